// The app's checklist: the rows' decisions as tables (account, tunnel, login item, fix labels,
// permission symbols), the list as the owners' state makes it, each fix reaching its owner, a
// permission still missing handed to the permission wizard, and the headers the view draws.
#include "app/reconnect/kovra_reconnect.h"
#include "app/reconnect/reconnect_view.h"
#include "support/temp_home.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace K = KovraReconnect;
using S = VQReconnectStatus;
using platform::ServiceStatus;
using rail::RailPhase;
using rail::SysexState;

TEST(KovraReconnectRows, AccountRowReadsTheSessionAndTheRenewal)
{
    using A = account::AccountDisplayState;
    EXPECT_EQ(K::accountStatus({ A::Kind::signedIn, "a@b.c" }, false),
        S::connected("Your Ostrel account, signed in with a@b.c"));
    EXPECT_EQ(K::accountStatus({ A::Kind::signInAgain, "a@b.c" }, false),
        S::needsAction("Not signed in on this computer. Sign in again; you last signed in here with a@b.c"));
    EXPECT_EQ(K::accountStatus({}, false), S::needsAction());
    EXPECT_EQ(K::accountStatus({}, true),
        S::needsAction("This computer has a new identity here; sign in to register it"));
    EXPECT_EQ(K::accountStatus({ A::Kind::signedIn, "a@b.c" }, true).detail,
        "Your Ostrel account, signed in with a@b.c. This computer has a new identity here, so it registers "
        "again");
}

TEST(KovraReconnectRows, TunnelAndLoginDecisions)
{
    struct Tunnel {
        RailPhase::Kind phase;
        bool approval;
        SysexState::Kind sysex;
        S status;
        K::TunnelFix fix;
        std::string label;
    };
    const S waiting = S::needsAction("Waiting for your OK in the system's password prompt");
    const Tunnel tunnels[] = {
        { RailPhase::up, true, SysexState::needsApproval, S::connected("Reachable away from home"),
            K::TunnelFix::approveExtension, "Turn On" },
        { RailPhase::up, false, SysexState::idle, S::connected("Reachable away from home"),
            K::TunnelFix::nothing, "Turn On" },
        { RailPhase::off, true, SysexState::idle, waiting, K::TunnelFix::openLoginItems, "Open Settings" },
        { RailPhase::off, false, SysexState::needsApproval, S::needsAction(), K::TunnelFix::approveExtension,
            "Turn On" },
        { RailPhase::starting, false, SysexState::idle, S::needsAction("Starting\u2026"), K::TunnelFix::start,
            "Turn On" },
        { RailPhase::stopping, false, SysexState::idle, S::needsAction(), K::TunnelFix::start, "Turn On" },
        { RailPhase::off, false, SysexState::failed, S::needsAction(), K::TunnelFix::start, "Turn On" },
    };
    for (const Tunnel& t : tunnels) {
        const S status = K::tunnelStatus(t.phase, t.approval);
        EXPECT_EQ(status, t.status) << t.phase << t.approval << static_cast<int>(t.sysex);
        EXPECT_EQ(K::tunnelFix(t.phase, t.approval, t.sysex), t.fix) << t.phase;
        EXPECT_EQ(K::waitingLabel(status), t.label);
    }
    struct Login {
        std::optional<ServiceStatus> status;
        S reading;
        K::LoginFix fix;
    };
    const Login logins[] = {
        { std::nullopt, S::needsAction("Set by the installed Kovra Desktop"), K::LoginFix::turnOn },
        { ServiceStatus::enabled, S::connected("Starts when you log in, so this computer stays reachable"),
            K::LoginFix::turnOn },
        { ServiceStatus::requiresApproval, S::needsAction(), K::LoginFix::openLoginItems },
        { ServiceStatus::notRegistered, S::needsAction(), K::LoginFix::turnOn },
        { ServiceStatus::notFound, S::needsAction(), K::LoginFix::turnOn },
    };
    for (const Login& l : logins) {
        EXPECT_EQ(K::loginStatus(l.status), l.reading);
        EXPECT_EQ(K::loginFix(l.status), l.fix);
    }
    EXPECT_EQ(K::waitingLabel(waiting), "Open Settings");
    EXPECT_EQ(K::waitingLabel(S::checking()), "Turn On");
}

TEST(KovraReconnectRows, PermissionSymbols)
{
    const std::pair<const char*, const char*> cases[] = {
        { "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
            "rectangle.dashed.badge.record" },
        { "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", "accessibility" },
        { "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent", "keyboard" },
        { "x-apple.systempreferences:com.apple.LoginItems-Settings.extension", "power" },
        { "settings://somewhere-else", "lock.shield" },
    };
    for (const auto& [url, symbol] : cases)
        EXPECT_EQ(VQReconnectPermissions::symbol(url), symbol) << url;
}

struct Calls {
    std::vector<std::string> made;
    bool screenGranted = false;
    RailPhase::Kind phase = RailPhase::off;
    bool intent = true;
    bool renewed = false;
    std::optional<ServiceStatus> login = ServiceStatus::notRegistered;
};

K::Owners owners(Calls& c, const platform::Defaults& settings)
{
    K::Owners o;
    o.settings = settings;
    o.permissions = [&c] {
        VQPermission screen;
        screen.id = "screen";
        screen.title = "Screen Recording";
        screen.settingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
        screen.probe = [&c] { return c.screenGranted; };
        screen.request = [&c] { c.made.push_back("request screen"); };
        VQPermission input;
        input.id = "accessibility";
        input.title = "Accessibility";
        input.isOptional = true;
        input.settingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
        input.probe = [] { return true; };
        return std::vector { screen, input };
    };
    o.account = [] { return account::AccountDisplayState {}; };
    o.signIn = [&c](std::function<void()> done) {
        c.made.push_back("sign in");
        done();
    };
    o.railPhase = [&c] { return c.phase; };
    o.railNeedsApproval = [] { return false; };
    o.railSysex = [] { return SysexState::idle; };
    o.railIntent = [&c] { return c.intent; };
    o.startRail = [&c] { c.made.push_back("start rail"); };
    o.approveExtension = [&c] { c.made.push_back("approve extension"); };
    o.loginStatus = [&c] { return c.login; };
    o.turnOnLogin = [&c] { c.made.push_back("login on"); };
    o.openPane = [&c](const std::string& url) { c.made.push_back("pane " + url); };
    o.presentPermissionWizard = [&c] { c.made.push_back("permission wizard"); };
    o.identityRenewed = [&c] { return c.renewed; };
    o.showPairing = [&c] { c.made.push_back("pairing code"); };
    return o;
}

std::vector<std::string> ids(const std::vector<VQReconnectItem>& items)
{
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.id);
    return out;
}

TEST(KovraReconnectRows, TheListFollowsTheOwnersState)
{
    test::TempHome home;
    const auto settings = platform::Defaults::standard();
    Calls c;
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(K::items(owners(c, settings))),
        (V { "permission-screen", "permission-accessibility", "account", "anywhere", "login-item" }));
    c.intent = false;
    settings.setBool("kovra.launchAtLogin.userChoice", false);
    EXPECT_EQ(ids(K::items(owners(c, settings))),
        (V { "permission-screen", "permission-accessibility", "account" }));
    settings.setString("kovra.launchAtLogin.userChoice", "maybe");
    c.renewed = true;
    EXPECT_EQ(ids(K::items(owners(c, settings))),
        (V { "permission-screen", "permission-accessibility", "account", "pairing", "login-item" }));
    settings.setBool("kovra.launchAtLogin.userChoice", true);
    c.intent = true;
    const auto items = K::items(owners(c, settings));
    ASSERT_EQ(items.size(), 6u);
    EXPECT_FALSE(items[0].isOptional) << "screen recording is required";
    EXPECT_TRUE(items[1].isOptional);
    EXPECT_EQ(items[0].group, "Permissions");
    EXPECT_EQ(items[0].systemImage, "rectangle.dashed.badge.record");

    // The view draws three headers, upper case.
    auto model = std::make_shared<VQReconnectModel>(
        K::product(), items, "Studio", std::map<std::string, std::string> {});
    VQReconnectView view(
        model, [](bool) { return QColor(Qt::darkGreen); }, {}, false);
    QStringList labels;
    for (auto* l : view.findChildren<QLabel*>())
        labels << l->text();
    for (const char* header : { "PERMISSIONS", "ACCOUNTS", "CONNECTIONS" })
        EXPECT_EQ(labels.count(header), 1) << header;
}

TEST(KovraReconnectRows, EachFixReachesItsOwner)
{
    test::TempHome home;
    Calls c;
    const auto items = K::items(owners(c, platform::Defaults::standard()));
    const auto fix = [&](std::size_t index) {
        bool ended = false;
        items[index].action([&] { ended = true; });
        EXPECT_TRUE(ended);
    };
    const auto read = [&](std::size_t index) {
        S got;
        items[index].check([&](S s) { got = s; });
        return got;
    };
    EXPECT_EQ(read(0), S::needsAction());
    fix(0);
    EXPECT_EQ(c.made, (std::vector<std::string> { "request screen", "permission wizard" }))
        << "no prompt on this system: the permission wizard walks the person through";
    c.made.clear();
    c.screenGranted = true;
    fix(0);
    EXPECT_EQ(c.made, std::vector<std::string> { "request screen" });
    EXPECT_EQ(read(0), S::connected("Allowed"));
    c.made.clear();
    fix(2);
    fix(3);
    fix(4);
    EXPECT_EQ(c.made, (std::vector<std::string> { "sign in", "start rail", "login on" }));
    c.made.clear();
    c.phase = RailPhase::up;
    c.login = ServiceStatus::requiresApproval;
    fix(3);
    fix(4);
    EXPECT_EQ(c.made,
        (std::vector<std::string> {
            "pane x-apple.systempreferences:com.apple.LoginItems-Settings.extension" }))
        << "the tunnel up: nothing; the login item waiting: only the pane";
}

} // namespace
} // namespace kovra
