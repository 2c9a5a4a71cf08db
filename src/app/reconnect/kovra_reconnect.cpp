#include "app/reconnect/kovra_reconnect.h"

#include "app/account/device_identity.h"
#include "app/host/permission_probes.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/reconnect/reconnect_wizard.h"
#include "app/services/app_seams.h"
#include "app/services/launch_at_login.h"
#include "app/services/login_item_gate.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/about_window.h"

#include <QMetaType>

#include <utility>

namespace kovra {

namespace VQReconnectPermissions {

std::string symbol(const std::string& settingsURL)
{
    static const std::pair<const char*, const char*> kNeedles[] = {
        { "Privacy_Accessibility", "accessibility" },
        { "Privacy_ScreenCapture", "rectangle.dashed.badge.record" },
        { "Privacy_AllFiles", "externaldrive" },
        { "Privacy_ListenEvent", "keyboard" },
        { "Privacy_Camera", "camera" },
        { "Privacy_Microphone", "mic" },
        { "Privacy_Automation", "gearshape.2" },
        { "Privacy_LocationServices", "location" },
        { "Privacy_Contacts", "person.2" },
        { "Privacy_Calendars", "calendar" },
        { "Privacy_Reminders", "checklist" },
        { "Privacy_Photos", "photo" },
        { "LoginItems", "power" },
        { "Notifications", "bell.badge" },
    };
    for (const auto& [needle, name] : kNeedles) {
        if (settingsURL.find(needle) != std::string::npos)
            return name;
    }
    return "lock.shield";
}

VQReconnectItem permission(const VQPermission& p, std::function<void(const std::string& url)> openPane,
    std::function<void()> stillMissing)
{
    VQReconnectItem item;
    item.id = "permission-" + p.id;
    item.title = p.title;
    item.systemImage = symbol(p.settingsURL);
    item.actionLabel = "Allow";
    item.isOptional = p.isOptional;
    const auto probe = p.probe;
    item.check = VQReconnectItem::answering([probe] {
        return probe && probe() ? VQReconnectStatus::connected("Allowed") : VQReconnectStatus::needsAction();
    });
    item.action
        = VQReconnectItem::doing([p, openPane = std::move(openPane), stillMissing = std::move(stillMissing)] {
              if (p.request)
                  p.request();
              else if (openPane)
                  openPane(p.settingsURL);
              // Linux shows no system prompt: a grant still missing is walked through in the permission
              // wizard.
              if (stillMissing && !(p.probe && p.probe()))
                  stillMissing();
          });
    return item;
}

} // namespace VQReconnectPermissions

namespace KovraReconnect {

namespace {

bool pairingShown = false;

constexpr const char* kRenewedNote = ". This computer has a new identity here, so it registers again";
constexpr const char* kRenewedSignIn = "This computer has a new identity here; sign in to register it";
constexpr const char* kRenewedPairing
    = "This computer has a new identity here, so devices paired with the old one pair again";

} // namespace

Owners Owners::live()
{
    Owners o;
    o.permissions = [] { return VQPermissionWizard::permissions; };
    o.account = [] { return account::AccountSession::shared().displayState(); };
    o.signIn = [](std::function<void()> done) {
        auto& session = account::AccountSession::shared();
        session.signIn(std::nullopt);
        if (!session.busy()) {
            done();
            return;
        }
        // The row shows its fix running until the browser sign-in ends.
        auto* waiter = new QObject(&session);
        auto ended = std::make_shared<bool>(false);
        QObject::connect(
            &session, &account::AccountSession::signInChanged, waiter, [waiter, ended, done, &session] {
                if (session.busy() || *ended)
                    return;
                *ended = true;
                waiter->deleteLater();
                done();
            });
    };
    o.railPhase = [] { return rail::RailTunnel::shared().phase().kind; };
    o.railNeedsApproval = [] { return rail::RailTunnel::shared().needsApproval(); };
    o.railSysex = [] { return rail::RailTunnel::shared().sysexState().kind; };
    o.railIntent = [] { return rail::RailTunnel::shared().intent(); };
    o.startRail = [] { rail::RailTunnel::shared().start(); };
    o.approveExtension = [] { rail::RailTunnel::shared().openExtensionApproval(); };
    o.loginStatus = [] { return LoginItemGate::shared().status(LoginItem::mainApp()); };
    o.turnOnLogin = [] { LaunchAtLogin::shared().set(true); };
    o.openPane = [](const std::string& url) { VQPermissionWizard::openPane(url); };
    o.presentPermissionWizard = [] {
        if (AppSeams::shared().presentPermissionWizard)
            AppSeams::shared().presentPermissionWizard(true);
    };
    o.identityRenewed = [] { return account::DeviceIdentity::renewedThisRun(); };
    o.showPairing = [] {
        if (ui::appShowMainWindow())
            ui::appShowMainWindow()();
    };
    return o;
}

VQReconnectStatus accountStatus(const account::AccountDisplayState& state, bool renewed)
{
    const std::string note = renewed ? kRenewedNote : "";
    switch (state.kind) {
    case account::AccountDisplayState::Kind::signedIn:
        return VQReconnectStatus::connected("Your Ostrel account, signed in with " + state.email + note);
    case account::AccountDisplayState::Kind::signInAgain:
        return VQReconnectStatus::needsAction(
            "Not signed in on this computer. Sign in again; you last signed in here with " + state.email + note);
    case account::AccountDisplayState::Kind::signedOut:
        break;
    }
    if (renewed)
        return VQReconnectStatus::needsAction(std::string(kRenewedSignIn));
    return VQReconnectStatus::needsAction();
}

VQReconnectStatus tunnelStatus(rail::RailPhase::Kind phase, bool needsApproval)
{
    if (phase == rail::RailPhase::up)
        return VQReconnectStatus::connected("Reachable away from home");
    // The helper's approval is polkit's password prompt; NetworkManager's tunnel asks for none.
    if (needsApproval)
        return VQReconnectStatus::needsAction("Waiting for your OK in the system's password prompt");
    if (phase == rail::RailPhase::starting)
        return VQReconnectStatus::needsAction("Starting\u2026");
    return VQReconnectStatus::needsAction();
}

TunnelFix tunnelFix(rail::RailPhase::Kind phase, bool needsApproval, rail::SysexState::Kind sysex)
{
    if (sysex == rail::SysexState::needsApproval)
        return TunnelFix::approveExtension;
    if (needsApproval)
        return TunnelFix::openLoginItems;
    if (phase == rail::RailPhase::up)
        return TunnelFix::nothing;
    return TunnelFix::start;
}

VQReconnectStatus loginStatus(const std::optional<platform::ServiceStatus>& status)
{
    if (!status)
        return VQReconnectStatus::needsAction("Set by the installed Kovra Desktop");
    // The autostart entry is on or off: no one approves it.
    if (*status == platform::ServiceStatus::enabled)
        return VQReconnectStatus::connected("Starts when you log in, so this computer stays reachable");
    return VQReconnectStatus::needsAction();
}

LoginFix loginFix(const std::optional<platform::ServiceStatus>& status)
{
    return status == platform::ServiceStatus::requiresApproval ? LoginFix::openLoginItems : LoginFix::turnOn;
}

std::string waitingLabel(const VQReconnectStatus& status)
{
    if (status.kind == VQReconnectStatus::Kind::needsAction && status.detail
        && status.detail->rfind("Waiting", 0) == 0)
        return "Open Settings";
    return "Turn On";
}

bool wantsLoginItem(const platform::Defaults& settings)
{
    const auto stored = settings.value(LaunchAtLogin::userChoiceKey);
    if (!stored)
        return true;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // The settings file keeps a Boolean as its word.
    const QString word = stored->toString();
    if (word == QLatin1String("true"))
        return true;
    if (word == QLatin1String("false"))
        return false;
    return true;
}

VQReconnectProduct product()
{
    return { "Kovra Desktop", "kovra" };
}

VQReconnectItem account(const Owners& owners)
{
    VQReconnectItem item;
    item.id = "account";
    item.title = "Kovra account";
    item.systemImage = "person.crop.circle";
    item.actionLabel = "Sign In";
    item.isOptional = true;
    item.group = "Accounts";
    item.check = VQReconnectItem::answering([owners] {
        return accountStatus(owners.account ? owners.account() : account::AccountDisplayState {},
            owners.identityRenewed && owners.identityRenewed());
    });
    item.action = [owners](std::function<void()> done) {
        if (owners.signIn)
            owners.signIn(std::move(done));
        else
            done();
    };
    return item;
}

VQReconnectItem anywhere(const Owners& owners)
{
    VQReconnectItem item;
    item.id = "anywhere";
    item.title = "Kovra from anywhere";
    item.systemImage = "globe";
    item.actionLabel = "Turn On";
    item.isOptional = true;
    item.group = "Connections";
    item.labelFor = waitingLabel;
    const auto read = [owners] {
        return std::make_tuple(owners.railPhase ? owners.railPhase() : rail::RailPhase::off,
            owners.railNeedsApproval && owners.railNeedsApproval(),
            owners.railSysex ? owners.railSysex() : rail::SysexState::idle);
    };
    item.check = VQReconnectItem::answering([read] {
        const auto [phase, approval, sysex] = read();
        return tunnelStatus(phase, approval);
    });
    item.action = VQReconnectItem::doing([owners, read] {
        const auto [phase, approval, sysex] = read();
        switch (tunnelFix(phase, approval, sysex)) {
        case TunnelFix::approveExtension:
            if (owners.approveExtension)
                owners.approveExtension();
            break;
        case TunnelFix::openLoginItems:
            if (owners.openPane)
                owners.openPane(VQPermissionProbes::Pane::loginItems);
            break;
        case TunnelFix::start:
            if (owners.startRail)
                owners.startRail();
            break;
        case TunnelFix::nothing:
            break;
        }
    });
    return item;
}

VQReconnectItem openAtLogin(const Owners& owners)
{
    VQReconnectItem item;
    item.id = "login-item";
    item.title = "Open at login";
    item.systemImage = "power";
    item.actionLabel = "Turn On";
    item.isOptional = true;
    item.group = "Connections";
    item.labelFor = waitingLabel;
    item.check = VQReconnectItem::answering(
        [owners] { return loginStatus(owners.loginStatus ? owners.loginStatus() : std::nullopt); });
    item.action = VQReconnectItem::doing([owners] {
        const auto status = owners.loginStatus ? owners.loginStatus() : std::nullopt;
        if (loginFix(status) == LoginFix::openLoginItems) {
            if (owners.openPane)
                owners.openPane(VQPermissionProbes::Pane::loginItems);
        } else if (owners.turnOnLogin) {
            owners.turnOnLogin();
        }
    });
    return item;
}

VQReconnectItem pairing(const Owners& owners)
{
    VQReconnectItem item;
    item.id = "pairing";
    item.title = "Paired devices";
    item.systemImage = "lock.shield";
    item.actionLabel = "Show Code";
    item.isOptional = true;
    item.group = "Connections";
    item.check = VQReconnectItem::answering([] {
        if (pairingShown)
            return VQReconnectStatus::connected(
                "Pairing code shown in Your Devices; scan it from each device");
        return VQReconnectStatus::needsAction(std::string(kRenewedPairing));
    });
    item.action = VQReconnectItem::doing([owners] {
        if (owners.showPairing)
            owners.showPairing();
        pairingShown = true;
    });
    return item;
}

std::vector<VQReconnectItem> items(const Owners& owners)
{
    std::vector<VQReconnectItem> out;
    const auto permissions = owners.permissions ? owners.permissions() : std::vector<VQPermission> {};
    for (const auto& p : permissions) {
        auto row = VQReconnectPermissions::permission(p, owners.openPane, owners.presentPermissionWizard);
        row.group = "Permissions";
        out.push_back(std::move(row));
    }
    out.push_back(account(owners));
    if (!owners.railIntent || owners.railIntent())
        out.push_back(anywhere(owners));
    if (owners.identityRenewed && owners.identityRenewed())
        out.push_back(pairing(owners));
    if (wantsLoginItem(owners.settings))
        out.push_back(openAtLogin(owners));
    return out;
}

QColor accent(bool dark)
{
    const ThemeScheme& scheme = ThemeStore::shared().scheme();
    return dark ? scheme.accent2 : scheme.accentFill;
}

void configure()
{
    VQReconnectWizard::onEvent = [](const std::string& name) { DiagLog::shared().log("reconnect: " + name); };
    VQReconnectWizard::configure(product(), &accent, items(Owners::live()));
    tookTheMove = VQReconnectWizard::presentIfMoved();
}

int windowshot(const std::string& outDir)
{
    VQReconnectWizard::product = product();
    VQReconnectWizard::accent = &accent;
    const auto row = [](const char* id, const char* title, const char* symbol, const char* label,
                         bool optional, const char* group, VQReconnectStatus status) {
        VQReconnectItem item;
        item.id = id;
        item.title = title;
        item.systemImage = symbol;
        item.actionLabel = label;
        item.isOptional = optional;
        item.group = group;
        item.check = VQReconnectItem::answering([status] { return status; });
        item.action = VQReconnectItem::doing({});
        return item;
    };
    std::vector<VQReconnectItem> rows {
        row("permission-screen", "Screen capture", "rectangle.dashed.badge.record", "Allow", false,
            "Permissions", VQReconnectStatus::needsAction()),
        row("permission-accessibility", "Input control", "accessibility", "Allow", false, "Permissions",
            VQReconnectStatus::connected("Allowed")),
        row("account", "Kovra account", "person.crop.circle", "Sign In", true, "Accounts",
            VQReconnectStatus::connected("Signed in as sam@example.com")),
        row("anywhere", "Kovra from anywhere", "globe", "Turn On", true, "Connections",
            VQReconnectStatus::needsAction("Waiting for your OK in Settings")),
        row("login-item", "Open at login", "power", "Turn On", true, "Connections",
            VQReconnectStatus::connected("Starts when you log in, so this computer stays reachable")),
    };
    rows[3].labelFor = waitingLabel;
    return VQReconnectWizard::runWindowshotCLI(outDir, rows, "Test User\u2019s MacBook Air");
}

} // namespace KovraReconnect

} // namespace kovra
