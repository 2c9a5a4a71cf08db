// This app's side of the reconnect wizard: its checklist (the permission kit's grants, the account
// sign-in, the tunnel from anywhere, open at login, and after a renewed identity the pairing), each
// row's check and fix as pure decisions over its owner's state, the accent, the event hook, the
// launch wiring and the window shot with fixed sample rows.
#pragma once

#include "app/account/account_session.h"
#include "app/host/permission_model.h"
#include "app/rail/rail_tunnel.h"
#include "app/reconnect/reconnect_model.h"
#include "platform/defaults.h"
#include "platform/service_registry.h"

#include <QColor>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// The permission kit's records as checklist rows.
namespace VQReconnectPermissions {
/// The symbol for a settings pane link: the first needle it contains, else "lock.shield".
std::string symbol(const std::string& settingsURL);
/// "permission-<id>", "Allow", no group; granted reads connected("Allowed"). The fix asks through
/// the permission's request (else opens its pane), then `stillMissing` runs when it is not granted.
VQReconnectItem permission(const VQPermission& p, std::function<void(const std::string& url)> openPane,
    std::function<void()> stillMissing = {});
} // namespace VQReconnectPermissions

namespace KovraReconnect {

/// presentIfMoved()'s answer at this launch.
inline bool tookTheMove = false;

/// What the rows read and call; `live()` is the running app's owners.
struct Owners {
    platform::Defaults settings = platform::Defaults::standard();
    std::function<std::vector<VQPermission>()> permissions;
    std::function<account::AccountDisplayState()> account;
    /// Starts the browser sign-in; `done` once it ended (signed in, failed or abandoned).
    std::function<void(std::function<void()> done)> signIn;
    std::function<rail::RailPhase::Kind()> railPhase;
    std::function<bool()> railNeedsApproval;
    std::function<rail::SysexState::Kind()> railSysex;
    std::function<bool()> railIntent;
    std::function<void()> startRail;
    std::function<void()> approveExtension;
    std::function<std::optional<platform::ServiceStatus>()> loginStatus;
    std::function<void()> turnOnLogin;
    std::function<void(const std::string& url)> openPane;
    std::function<void()> presentPermissionWizard;
    std::function<bool()> identityRenewed;
    std::function<void()> showPairing;
    static Owners live();
};

// Pure decisions.
VQReconnectStatus accountStatus(const account::AccountDisplayState& state, bool renewed);
VQReconnectStatus tunnelStatus(rail::RailPhase::Kind phase, bool needsApproval);
enum class TunnelFix { approveExtension, openLoginItems, start, nothing };
TunnelFix tunnelFix(rail::RailPhase::Kind phase, bool needsApproval, rail::SysexState::Kind sysex);
VQReconnectStatus loginStatus(const std::optional<platform::ServiceStatus>& status);
enum class LoginFix { openLoginItems, turnOn };
LoginFix loginFix(const std::optional<platform::ServiceStatus>& status);
/// "Open Settings" while waiting for an approval, else "Turn On".
std::string waitingLabel(const VQReconnectStatus& status);
/// "kovra.launchAtLogin.userChoice" as a Boolean, true when absent or of another type.
bool wantsLoginItem(const platform::Defaults& settings);

VQReconnectProduct product();
VQReconnectItem account(const Owners& owners);
VQReconnectItem anywhere(const Owners& owners);
VQReconnectItem openAtLogin(const Owners& owners);
/// Only after the clone guard renewed the identity: devices paired with the old one pair again.
VQReconnectItem pairing(const Owners& owners);
/// Permission rows ("Permissions"), account, anywhere (intent on), pairing (identity renewed),
/// open at login (wanted).
std::vector<VQReconnectItem> items(const Owners& owners);
/// The theme's accent2 in dark, accentFill in light.
QColor accent(bool dark);

/// Launch: the event hook, the wizard's configuration with items(live()), presentIfMoved().
void configure();
/// "--reconnect-windowshot": five sample rows, light and dark; the status.
int windowshot(const std::string& outDir);

} // namespace KovraReconnect

} // namespace kovra
