#include "app/services/launch_at_login.h"
#include "app/services/login_items.h"
#include "app/viewer/bar/keep_connected.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <gtest/gtest.h>

#include <memory>

namespace kovra {
namespace {

TEST(KeepConnectedRulesTest, FirstMatchingRowDecides)
{
    using F = KeepConnectedRules::Facts;
    const auto base = [] {
        F f;
        f.listed = true;
        f.idleSeconds = 12.7;
        return f;
    };
    struct Case {
        const char* what;
        F facts;
        bool opening;
        const char* reason; // a pointer: g++ 12 misreads copies of string members here (-Warray-bounds)
    };
    std::vector<Case> cases;
    cases.push_back({ "opening", base(), true, "he is here (input 12s ago) and the session is closed" });
    {
        F f = base();
        f.open = true;
        f.connecting = true;
        cases.push_back({ "open beats connecting", f, false, "already open" });
    }
    {
        F f = base();
        f.connecting = true;
        f.listed = false;
        cases.push_back({ "connecting", f, false, "a connect is already running" });
    }
    {
        F f = base();
        f.listed = false;
        f.heldClosed = true;
        cases.push_back({ "unlisted", f, false, "not in the device list yet" });
    }
    {
        F f = base();
        f.heldClosed = true;
        f.idleSeconds.reset();
        cases.push_back(
            { "held", f, false, "closed by hand: stays closed until he opens it or starts Kovra himself" });
    }
    {
        F f = base();
        f.idleSeconds.reset();
        cases.push_back({ "unreadable", f, false, "input unreadable" });
    }
    {
        F f = base();
        f.idleSeconds = 600.4;
        f.attemptAge = 3;
        cases.push_back({ "nobody here", f, false, "nobody at this computer for 600s" });
    }
    {
        F f = base();
        f.attemptAge = 44.9;
        cases.push_back({ "tried", f, false, "tried 44s ago" });
    }
    {
        F f = base();
        f.attemptAge = 45;
        cases.push_back({ "45 s later", f, true, "he is here (input 12s ago) and the session is closed" });
    }
    {
        F f = base();
        f.attemptAge = -1;
        cases.push_back(
            { "attempt in the future", f, true, "he is here (input 12s ago) and the session is closed" });
    }
    for (const auto& c : cases)
        EXPECT_EQ(KeepConnectedRules::decide(c.facts), (KeepConnectedRules::Decision { c.opening, c.reason }))
            << c.what;
}

ViewerDevice keptDevice(const std::string& id)
{
    ViewerDevice d;
    d.deviceId = id;
    d.name = id;
    return d;
}

class KeepConnectedTest : public testing::Test {
protected:
    std::unique_ptr<KeepConnected> make(bool relaunched = false)
    {
        KeepConnected::Dependencies deps;
        deps.defaults = defaults;
        deps.now = [this] { return clock; };
        deps.log = [this](const std::string& l) { lines.push_back(l); };
        deps.idleSeconds = [this] { return idle; };
        deps.openKeys = [this] { return open; };
        deps.model = [this] {
            KeepConnected::Model m;
            m.devices = [this] { return devices; };
            m.multiConnecting = [] { return std::set<std::string>(); };
            m.connectTogether = [this](const std::vector<ViewerDevice>& ds) {
                for (const auto& d : ds)
                    opened.push_back(d.deviceId);
            };
            return std::optional<KeepConnected::Model>(m);
        };
        deps.markAutomatic = [this](const std::vector<std::string>& keys) {
            marked.insert(marked.end(), keys.begin(), keys.end());
        };
        deps.relaunchedByApp = [relaunched] { return relaunched; };
        deps.launchAtLoginEnabled = [this] { return loginOn; };
        deps.enableLaunchAtLogin = [this] { return loginOn = true; };
        deps.timer = false;
        return std::make_unique<KeepConnected>(std::move(deps));
    }

    int count(const std::string& text) const
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }

    test::TempHome home;
    platform::Defaults defaults { QDir(home.path()).filePath("keep.ini").toStdString() };
    double clock = 100;
    std::optional<double> idle = 2;
    std::set<std::string> open;
    std::vector<ViewerDevice> devices { keptDevice("mac1"), keptDevice("mac2") };
    std::vector<std::string> opened;
    std::vector<std::string> marked;
    std::vector<std::string> lines;
    bool loginOn = false;
};

TEST_F(KeepConnectedTest, ReopensAfterAReasonedCloseButNotAfterAHandClose)
{
    auto keeper = make();
    keeper->toggle("mac1", "Mac One");
    EXPECT_TRUE(loginOn);
    EXPECT_EQ(count("keep-connected: Launch at login turned on so Mac One opens at login"), 1);
    EXPECT_EQ(opened, std::vector<std::string> { "mac1" }); // toggling on checks at once
    EXPECT_EQ(marked, std::vector<std::string> { "mac1" });
    EXPECT_TRUE(keeper->timerRunning());
    EXPECT_EQ(defaults.value("keep_connected_devices")->toStringList(), QStringList { "mac1" });

    open = { "mac1" };
    keeper->check();
    EXPECT_EQ(count("keep-connected: mac1 waiting: already open"), 1);
    // Closed for idling: reopened by the next check while someone is here.
    open.clear();
    keeper->windowClosed("mac1", std::string("idle 20 minutes"));
    clock += 50;
    keeper->check();
    EXPECT_EQ(opened.size(), 2u);
    // A second check 5 s later waits quietly ("tried" is never logged).
    clock += 5;
    const auto before = lines.size();
    keeper->check();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(lines.size(), before);

    // Closed by hand: held until the person opens it.
    keeper->windowClosed("mac1", std::nullopt);
    EXPECT_EQ(keeper->closedByHand(), std::set<std::string> { "mac1" });
    EXPECT_EQ(defaults.value("keep_connected_closed_by_hand")->toStringList(), QStringList { "mac1" });
    clock += 100;
    keeper->check();
    keeper->check();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(count("keep-connected: mac1 waiting: closed by hand: stays closed until he opens it or starts "
                    "Kovra himself"),
        1);
    keeper->personOpened({ "mac1", "mac2" });
    EXPECT_EQ(count("keep-connected: he opened mac1; no longer held closed"), 1);
    keeper->check();
    EXPECT_EQ(opened.size(), 3u);

    // Nobody here: every check logs its changing idle seconds.
    idle = 400;
    clock += 100;
    keeper->check();
    idle = 405;
    keeper->check();
    EXPECT_EQ(count("keep-connected: mac1 waiting: nobody at this computer for 400s"), 1);
    EXPECT_EQ(count("keep-connected: mac1 waiting: nobody at this computer for 405s"), 1);

    // Quitting holds nothing; removing the last device stops the timer at the next check.
    keeper->quitting();
    keeper->windowClosed("mac1", std::nullopt);
    EXPECT_TRUE(keeper->closedByHand().empty());
    keeper->toggle("mac1", "Mac One");
    EXPECT_TRUE(keeper->timerRunning());
    keeper->check();
    EXPECT_FALSE(keeper->timerRunning());
}

// Qt closes every window on the application's quit request, before about-to-quit: a kept
// session closing then was not closed by hand.
TEST_F(KeepConnectedTest, AWindowClosedByTheQuitRequestIsNotHeldClosed)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    // Installed first, so it runs after the keeper's watch and keeps the test's app from quitting.
    struct Swallow : QObject {
        bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Quit; }
    } swallow;
    QCoreApplication::instance()->installEventFilter(&swallow);
    auto keeper = make();
    keeper->toggle("mac1", "Mac One");
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    keeper->windowClosed("mac1", std::nullopt);
    EXPECT_TRUE(keeper->closedByHand().empty());
    EXPECT_FALSE(defaults.value("keep_connected_closed_by_hand").has_value()
        && !defaults.value("keep_connected_closed_by_hand")->toStringList().isEmpty());
}

TEST_F(KeepConnectedTest, HandClosesSurviveOnlyTheAppsOwnRelaunch)
{
    defaults.setValue("keep_connected_devices", QStringList { "mac1" });
    for (const bool relaunched : { true, false }) {
        defaults.setValue("keep_connected_closed_by_hand", QStringList { "mac1" });
        lines.clear();
        opened.clear();
        auto keeper = make(relaunched);
        keeper->check();
        if (relaunched) {
            EXPECT_EQ(
                count(
                    "keep-connected: 1 session(s) he closed by hand before this launch: still closed (Kovra "
                    "relaunched itself)"),
                1);
            EXPECT_TRUE(opened.empty());
        } else {
            EXPECT_EQ(
                count(
                    "keep-connected: 1 session(s) he closed by hand before this launch: cleared (he started "
                    "Kovra)"),
                1);
            EXPECT_EQ(opened, std::vector<std::string> { "mac1" });
            EXPECT_TRUE(defaults.value("keep_connected_closed_by_hand")
                            .value_or(QVariant())
                            .toStringList()
                            .isEmpty());
        }
    }
}

TEST_F(KeepConnectedTest, AHeldDeviceSeenOpenIsFreed)
{
    defaults.setValue("keep_connected_devices", QStringList { "kovra-mac2" });
    auto keeper = make();
    keeper->windowClosed("mac2", std::nullopt);
    open = { "mac2" };
    keeper->check();
    EXPECT_EQ(count("keep-connected: mac2 open again; no longer held closed"), 1);
    EXPECT_TRUE(keeper->closedByHand().empty());
    // A close of an unkept device is ignored.
    keeper->windowClosed("mac1", std::nullopt);
    EXPECT_TRUE(keeper->closedByHand().empty());
}

// The program's own keeper turns the app's autostart entry on when a device is kept, and says
// so only when the entry was written.
TEST_F(KeepConnectedTest, KeepingADeviceTurnsTheAppsLaunchAtLoginOn)
{
    const std::filesystem::path root = home.path().toStdString();
    const std::filesystem::path folder = root / "autostart";
    for (const bool installed : { true, false }) {
        SCOPED_TRACE(installed ? "an installed copy" : "a copy that may not ask");
        lines.clear();
        std::filesystem::remove_all(folder);
        LoginItemGate gate { { .program
            = installed ? "/opt/kovra/bin/kovra-desktop" : root / "build/kovra-desktop",
            .home = root,
            .anyCopyAsks = false,
            .systemLog = [](const std::string&) {} } };
        gate.provide(
            LoginItem::mainApp(), std::make_shared<AutostartLoginItem>(folder, "/opt/kovra/kovra-desktop"));
        platform::Defaults settings { root / (installed ? "a.ini" : "b.ini") };
        LaunchAtLogin launch(gate, settings);
        ASSERT_FALSE(launch.enabled());

        auto deps = KeepConnected::standardDependencies(&launch);
        deps.defaults = defaults;
        deps.log = [this](const std::string& l) { lines.push_back(l); };
        deps.idleSeconds = [] { return std::optional<double>(); };
        deps.timer = false;
        KeepConnected keeper(std::move(deps));
        keeper.toggle(installed ? "mac1" : "mac2", "Mac One");

        const QString entry = QString::fromStdString((folder / LaunchAtLogin::entryName).string());
        EXPECT_EQ(QFile::exists(entry), installed);
        EXPECT_EQ(launch.enabled(), installed);
        EXPECT_EQ(
            count("keep-connected: Launch at login turned on so Mac One opens at login"), installed ? 1 : 0);
        EXPECT_EQ(count("keep-connected: Launch at login could not be turned on; Mac One opens when Kovra is "
                        "started"),
            installed ? 0 : 1);
        keeper.toggle(installed ? "mac1" : "mac2", "Mac One"); // off again: the stored list is shared
    }
}

} // namespace
} // namespace kovra
