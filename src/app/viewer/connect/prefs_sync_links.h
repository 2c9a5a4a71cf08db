// The preference sync's links to the parts above the account: its requests carry the token of the
// viewer's connect services, and a pull hands its parts to the app's own stores (the dashboard's
// tile sizes, the host lock's policy, the colour scheme, the tunnel's intent).
#pragma once

namespace kovra {

/// Installs PrefsSync::links() (once; viewerConnectServices() does it when first made).
void installPrefsSyncLinks();

} // namespace kovra
