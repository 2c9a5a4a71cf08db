// The reconnect kit's place in kovra-desktop: "--reconnect-selftest", "--reconnect-windowshot"
// behind the capture gate, the wizard's configuration at launch (after a move it opens), the
// "connections" link, and the tray's two calls (whether the app took the move, the reachability
// notice).
#pragma once

namespace kovra {

class AppShell;

void installReconnectLaunch(AppShell& shell);

} // namespace kovra
