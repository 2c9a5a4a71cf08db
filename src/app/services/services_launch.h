// The app services' part of the launch: the login-item gate's self-test switch, the legacy
// settings carry and the launch read of the login items.
#pragma once

namespace kovra {

class AppShell;

void installAppServicesLaunch(AppShell& shell);

} // namespace kovra
