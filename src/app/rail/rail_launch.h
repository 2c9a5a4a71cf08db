// The tunnel at launch: the stored intent is followed through the helper engine.
#pragma once

namespace kovra {
class AppShell;
namespace rail {
/// Adds the launch step that restores the intent (after the host's own start).
void installRailLaunch(AppShell& shell);
} // namespace rail
} // namespace kovra
