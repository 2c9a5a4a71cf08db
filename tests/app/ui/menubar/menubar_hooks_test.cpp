// The tray label's hooks: the start-up steps, the update card's watch, the window notices and the
// developers' hooks as tables over their inputs, and live: a stored "kmm.pendingUpdate" opens the
// update card once through its seam, the notices open windows, the hooks run in their order.
#include "app/services/app_seams.h"
#include "app/shell/app_notifications.h"
#include "app/ui/menubar/menubar_hooks.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QTest>
#include <gtest/gtest.h>

#include <map>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using L = LaunchStepKind;
using D = DevHook;

TEST(MenuBarHooks, LaunchStepTable)
{
    EXPECT_TRUE(launchSteps(false, true).empty()) << "the self-tests' label runs nothing";
    EXPECT_EQ(launchSteps(true, false),
        (std::vector<L> { L::keepConnected, L::autoStart, L::reachabilityNotice, L::keepSignInFresh }));
    EXPECT_EQ(launchSteps(true, true),
        (std::vector<L> {
            L::keepConnected, L::autoStart, L::reachabilityNotice, L::pullPreferences, L::keepSignInFresh }));
}

TEST(MenuBarHooks, UpdateCardTable)
{
    struct Case {
        std::string value;
        bool silent;
        UpdateCardStep expected;
    };
    const Case cases[] = {
        { "0.37.0", false, { true, "" } },
        { "0.37.0", true,
            { false, "update: v0.37.0 held quietly, no card (update silently while working is on)" } },
        { "", false, {} },
        { "", true, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + (c.silent ? " silent" : ""));
        EXPECT_EQ(updateCardStep(c.value, c.silent), c.expected);
    }
}

TEST(MenuBarHooks, WindowNoticeTable)
{
    const std::string request = demoRequest(0).toJson().dump();
    struct Case {
        const char* name;
        std::optional<std::string> object;
        bool tookTheMove;
        std::optional<WindowNoticeStep> expected;
    };
    const Case cases[] = {
        { AppNotifications::needsPermissions, std::nullopt, false,
            WindowNoticeStep { true, true, true, {} } },
        { AppNotifications::needsPermissions, std::nullopt, true,
            WindowNoticeStep { true, true, false, {} } },
        { AppNotifications::openDashboardQuietly, std::nullopt, false,
            WindowNoticeStep { false, true, false, {} } },
        { AppNotifications::openViewer, std::nullopt, false, WindowNoticeStep { true, true, false, {} } },
        { AppNotifications::openSessionQuietly, request, false,
            WindowNoticeStep { false, false, false, demoRequest(0) } },
        { AppNotifications::openSessionQuietly, std::string("Studio Mac"), false, std::nullopt },
        { AppNotifications::openSessionQuietly, std::string("{\"name\":1}"), false, std::nullopt },
        { AppNotifications::openSessionQuietly, std::nullopt, false, std::nullopt },
        { "kovra.somethingElse", std::nullopt, false, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.object.value_or("-"));
        EXPECT_EQ(windowNoticeStep(c.name, c.object, c.tookTheMove), c.expected);
    }
}

TEST(MenuBarHooks, DevelopmentHookTable)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<DevHookStep> expected;
    };
    const Case cases[] = {
        { "nothing set", {}, {} },
        { "only exactly 1 counts", { { "KOVRA_OPEN_MAIN", "true" }, { "KOVRA_OPEN_UPDATE_CARD", "yes" } },
            {} },
        { "main then card", { { "KOVRA_OPEN_UPDATE_CARD", "1" }, { "KOVRA_OPEN_MAIN", "1" } },
            { { D::openMain, 800 }, { D::openUpdateCard, 800 } } },
        { "every hook in its order",
            { { "KOVRA_OPEN_SESSION_DEMO2", "1" }, { "KOVRA_TABGUARD_HARNESS", "1" },
                { "KOVRA_OPEN_SESSION_DEMO", "1" }, { "KOVRA_OPEN_UPDATE_TOAST", "1" },
                { "KOVRA_OPEN_UPDATE_CARD", "1" }, { "KOVRA_OPEN_MAIN", "1" } },
            { { D::openMain, 800 }, { D::openUpdateCard, 800 }, { D::openUpdateToast, 800 },
                { D::openSessionDemo, 800 }, { D::tabGuardHarness, 1200 }, { D::sessionTabsDemo, 800 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto env = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(devHookPlan(env), c.expected);
    }
}

TEST(MenuBarHooks, HarnessVerdictTable)
{
    const WindowTabFacts session { kDemoNameA, "kovra-session", 1, "0x1" };
    const WindowTabFacts apart { kMainWindowTitle, "kovra-dashboard", 2, "" };
    const WindowTabFacts merged { kMainWindowTitle, "kovra-dashboard", 2, "0x1" };
    EXPECT_TRUE(tabGuardLine(1, { session, apart }).endsWith("→ BOTH PRESENT ✓"));
    EXPECT_TRUE(tabGuardLine(1, { session, merged }).endsWith("→ MERGED/MISSING ✗"));
    EXPECT_TRUE(tabGuardLine(1, { apart }).endsWith("→ MERGED/MISSING ✗"))
        << "the session window never opened";
    EXPECT_EQ(tabGuardLine(0, { session, apart }),
        "tabguard harness: userTabbingPreference=0 visible=2 'Studio Mac'[tabId=kovra-session mode=1 "
        "group=0x1] 'Your Devices'[tabId=kovra-dashboard mode=2 group=none] → BOTH PRESENT ✓");
    EXPECT_EQ(sessionTabsLine(2, 1), "session-tabs demo: 2 session windows, 1 tab group(s) → CONSOLIDATED ✓");
    EXPECT_EQ(sessionTabsLine(1, 1), "session-tabs demo: 1 session windows, 1 tab group(s) → SEPARATE ✗");
    EXPECT_EQ(sessionTabsLine(2, 2), "session-tabs demo: 2 session windows, 2 tab group(s) → SEPARATE ✗");
}

// The hooks over a real settings file and the process's notice centre.
struct HooksFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path file { home.path().toStdString() + "/KovraDesktop.ini" };
    platform::Defaults defaults { file };
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        AppSeams::shared().reset();
        AppSeams::shared().clearRecorded();
    }
    void TearDown() override
    {
        AppSeams::shared().reset();
        AppSeams::shared().clearRecorded();
    }

    MenuBarHooks::Parts parts(bool runLaunchHooks = true)
    {
        MenuBarHooks::Parts p;
        p.runLaunchHooks = runLaunchHooks;
        p.settings = defaults;
        p.bringForward = [this] { calls.push_back("forward"); };
        p.openMain = [this] { calls.push_back("main"); };
        p.openMainQuietly = [this] { calls.push_back("main quietly"); };
        p.openSession = [this](const viewer::SessionRequest& r) { calls.push_back("session " + r.deviceId); };
        p.keepConnected = [this] { calls.push_back("keep connected"); };
        p.autoStart = [this](bool on) { calls.push_back(on ? "autostart on" : "autostart off"); };
        p.keepSignInFresh = [this] { calls.push_back("keep sign-in fresh"); };
        p.hasAccountToken = [] { return false; };
        p.environment = [this](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        p.log = [this](const std::string& line) { logs.push_back(line); };
        p.notices = &viewer::NotificationCenter::shared();
        p.watchMs = 50;
        return p;
    }
    static int count(const std::vector<std::string>& list, const std::string& what)
    {
        return int(std::count(list.begin(), list.end(), what));
    }
};

TEST_F(HooksFixture, PendingUpdateOpensTheCardOnceOnChangeOnly)
{
    // A version stored before launch opens nothing by itself.
    defaults.setString("kmm.pendingUpdate", "0.36.9");
    MenuBarHooks hooks(parts());
    QTest::qWait(200);
    EXPECT_EQ(count(AppSeams::shared().recorded(), "update card: open"), 0);

    // The updater stages a version (another writer of the same file): the card opens once.
    platform::Defaults(file).setString("kmm.pendingUpdate", "0.37.0");
    ASSERT_TRUE(
        test::pumpUntil([&] { return count(AppSeams::shared().recorded(), "update card: open") == 1; }, 3s));
    QTest::qWait(200);
    EXPECT_EQ(count(AppSeams::shared().recorded(), "update card: open"), 1) << "once, not at every read";

    // Emptied: nothing. Silent while working: held with its line, no card.
    defaults.setString("kmm.pendingUpdate", "");
    QTest::qWait(200);
    defaults.setBool("VQUpdateSilentWhenActive", true);
    defaults.setString("kmm.pendingUpdate", "0.38.0");
    ASSERT_TRUE(test::pumpUntil([&] { return !logs.empty(); }, 3s));
    EXPECT_EQ(logs.back(), "update: v0.38.0 held quietly, no card (update silently while working is on)");
    EXPECT_EQ(count(AppSeams::shared().recorded(), "update card: open"), 1);
}

TEST_F(HooksFixture, NoticesOpenWindowsAndTheWizardUnlessTheReconnectTookTheMove)
{
    MenuBarHooks hooks(parts());
    auto& center = viewer::NotificationCenter::shared();
    center.post(AppNotifications::openDashboardQuietly);
    EXPECT_EQ(calls, std::vector<std::string>({ "main quietly" }));
    calls.clear();
    center.post(AppNotifications::openViewer);
    EXPECT_EQ(calls, std::vector<std::string>({ "forward", "main" }));
    calls.clear();
    center.post(AppNotifications::needsPermissions);
    EXPECT_EQ(calls, std::vector<std::string>({ "forward", "main" }));
    EXPECT_EQ(count(AppSeams::shared().recorded(), "permission wizard: present if needed after 1.5 s"), 1);
    AppSeams::shared().reconnectTookTheMove = [] { return true; };
    center.post(AppNotifications::needsPermissions);
    EXPECT_EQ(count(AppSeams::shared().recorded(), "permission wizard: present if needed after 1.5 s"), 1);
    calls.clear();
    center.post(AppNotifications::openSessionQuietly, std::string("not a request"));
    EXPECT_TRUE(calls.empty());
    center.post(AppNotifications::openSessionQuietly, demoRequest(2).toJson().dump());
    EXPECT_EQ(calls, std::vector<std::string>({ "session demo2" }));
}

TEST_F(HooksFixture, LaunchTaskRunsTheStepsThenTheDevelopmentHooksInOrder)
{
    defaults.setBool("autostart2", false);
    env = { { "KOVRA_OPEN_UPDATE_CARD", "1" }, { "KOVRA_OPEN_MAIN", "1" },
        { "KOVRA_OPEN_SESSION_DEMO", "1" } };
    MenuBarHooks hooks(parts());
    hooks.start();
    EXPECT_EQ(calls, std::vector<std::string>({ "keep connected", "autostart off", "keep sign-in fresh" }));
    EXPECT_EQ(AppSeams::shared().recorded().front(), "reachability notice: arm (autostart off)");
    calls.clear();
    ASSERT_TRUE(test::pumpUntil([&] { return calls.size() >= 4; }, 5s));
    EXPECT_EQ(calls, std::vector<std::string>({ "forward", "main", "forward", "session demo" }));
    EXPECT_EQ(count(AppSeams::shared().recorded(), "update card: open"), 1);

    // The self-tests' label runs none of it.
    calls.clear();
    MenuBarHooks quiet(parts(false));
    quiet.start();
    QTest::qWait(1000);
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace kovra
