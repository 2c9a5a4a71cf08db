// Plug in and go: the matcher and readers as tables, the controller over the usbmuxd stand-in on
// a real Unix socket with the extra-screen sim, the link and the session-bus request, and
// kovra-desktop's two switches (against the stand-in and Debian's usbmuxd).
#include "app/host/plug_in/display_modes.h"
#include "app/host/plug_in/plug_in_screen.h"
#include "app/host/plug_in/plug_in_screen_controller.h"
#include "app/host/plug_in/sidecar.h"
#include "fake_usbmuxd.h"
#include "kovra_build_paths.h"
#include "platform/distributed_notifications.h"
#include "platform/process_runner.h"
#include "platform/usbmux.h"
#include "support/debian_usbmuxd.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>

namespace kovra {
namespace {

using K = PlugInMatch::Kind;
const std::string kPro = "Test User\u2019s iPad Pro M4, 256GB";

CabledDevice ipad(std::string name = "Test User's iPad Pro M4, 256GB", std::string model = "iPad16,5")
{
    return { "U1", std::move(name), std::move(model), "iPad", true };
}

TEST(PlugInMatching, Table)
{
    const SidecarScreen pro { kPro, "iPad16,5", false, "PRO-1" };
    const SidecarScreen pro13 { kPro, "iPad16,6", false, "PRO-13" };
    const SidecarScreen air { "Test User\u2019s iPad Air M3, 128GB", "iPad15,3", false, "AIR-1" };
    SidecarScreen proOn = pro;
    proOn.connected = true;
    SidecarScreen noId = pro;
    noId.id.clear();
    SidecarScreen pro2 = pro;
    pro2.id = "PRO-2";
    CabledDevice untrusted = ipad();
    untrusted.trusted = false;
    CabledDevice phone { "x", "Test iPhone", "iPhone14,2", "iPhone", true };
    const struct {
        const char* what;
        CabledDevice device;
        std::vector<SidecarScreen> list;
        PlugInMatch want;
    } cases[] = {
        { "folded name and model", ipad(), { air, pro }, { K::connect, pro, 0 } },
        { "only another iPad", ipad(), { air }, { K::noMatch, {}, 0 } },
        { "another model", ipad(kPro, "iPad16,6"), { pro }, { K::noMatch, {}, 0 } },
        { "a part of the name", ipad("Test User\u2019s iPad Pro M4"), { pro }, { K::noMatch, {}, 0 } },
        { "two of one name and model", ipad(), { pro, pro2 }, { K::ambiguous, {}, 2 } },
        { "an iPhone", phone, { pro }, { K::notAnIPad, {}, 0 } },
        { "untrusted", untrusted, { pro }, { K::notTrusted, {}, 0 } },
        { "no id", ipad(), { noId }, { K::noMatch, {}, 0 } },
        { "already a screen", ipad(), { proOn }, { K::alreadyOn, proOn, 0 } },
        { "other model listed first", ipad(), { pro13, pro }, { K::connect, pro, 0 } },
        { "spaces and letter case", ipad("  TEST USER'S ipad pro m4, 256gb\n"), { pro },
            { K::connect, pro, 0 } },
        { "model letter case", ipad(kPro, "IPAD16,5"), { pro }, { K::noMatch, {}, 0 } },
        { "class letter case", CabledDevice { "U1", kPro, "iPad16,5", "ipad", true }, { pro },
            { K::notAnIPad, {}, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlugInScreen::match(c.device, c.list), c.want) << c.what;
}

TEST(PlugInMatching, LinkRequestAndNames)
{
    using Link = std::optional<std::optional<bool>>;
    const Link on { std::optional<bool> { true } }, off { std::optional<bool> { false } },
        unreadable { std::optional<bool> {} }, foreign;
    const std::pair<const char*, Link> links[] = {
        { "kovradesktop://plug-in-screen?on=1", on },
        { "kovradesktop://plug-in-screen?on=0", off },
        { "kovradesktop://plug-in-screen?on=YES", on },
        { "kovradesktop://plug-in-screen?on=TRUE", on },
        { "kovradesktop://plug-in-screen?on=NO", off },
        { "KOVRADESKTOP://PLUG-IN-SCREEN?on=1", on },
        { "kovradesktop://plug-in-screen?on=maybe", unreadable },
        { "kovradesktop://plug-in-screen", unreadable },
        { "kovradesktop://plug-in-screen?on=", unreadable },
        { "kovradesktop://plug-in-screen?ON=1", unreadable },
        { "kovradesktop://plug-in-screen?on=0&on=1", off },
        { "kovradesktop://connect?room=abc", foreign },
        { "plug-in-screen", foreign },
    };
    for (const auto& [url, want] : links)
        EXPECT_EQ(PlugInScreen::parse(QUrl(QString::fromLatin1(url))), want) << url;

    EXPECT_EQ(PlugInScreenRequest::setRequest("on", false), true);
    EXPECT_EQ(PlugInScreenRequest::setRequest("off", false), false);
    EXPECT_EQ(PlugInScreenRequest::setRequest("on", true), std::nullopt);
    EXPECT_EQ(PlugInScreenRequest::setRequest("On", false), std::nullopt);
    EXPECT_EQ(PlugInScreenRequest::setRequest(std::nullopt, false), std::nullopt);

    const std::pair<const char*, const char*> names[] = {
        { "Test User\u2019s iPad Pro M4, 256GB", "iPad Pro M4" },
        { "Test User's iPad Pro M4, 256GB", "iPad Pro M4" },
        { "Test User\u2019s iPad Pro M4", "iPad Pro M4" },
        { "iPad Pro M4", "iPad Pro M4" },
        { "A Very Long Owner Name Here's iPad", "A Very Long Owner Name Here's iPad" },
        { "iPad, 64 GB", "iPad" },
        { "iPad, 64GB spare", "iPad, 64GB spare" },
        { ", 64GB", ", 64GB" },
    };
    for (const auto& [name, want] : names)
        EXPECT_EQ(SidecarScreen::shortDeviceName(name), want) << name;
    EXPECT_EQ(PlugInScreen::milliseconds(1234), "1,234");
    EXPECT_EQ(PlugInScreen::milliseconds(12), "12");
}

TEST(PlugInMatching, StatusLineAndOwner)
{
    const QDateTime now(QDate(2026, 12, 19), QTime(15, 0));
    PlugInAndGo::State s;
    s.lastEvent = "Connected iPad Pro M4 as a screen in 812 ms";
    EXPECT_EQ(PlugInAndGo::eventLine(s, now), s.lastEvent);
    s.lastEventAt = QDateTime(QDate(2026, 12, 19), QTime(9, 0));
    EXPECT_EQ(PlugInAndGo::eventLine(s, now), *s.lastEvent + " \u00B7 9am");
    s.lastEventAt = QDateTime(QDate(2026, 12, 18), QTime(9, 30));
    EXPECT_EQ(PlugInAndGo::eventLine(s, now), *s.lastEvent + " \u00B7 Dec 18, 9:30am");
    EXPECT_EQ(PlugInAndGo::clock(QDateTime(QDate(2026, 12, 19), QTime(15, 5)), now), "3:05pm");
    PlugInAndGo::State empty = s;
    empty.lastEvent = "";
    EXPECT_EQ(PlugInAndGo::eventLine(empty, now), std::nullopt);
    PlugInAndGo::State unset = s;
    unset.lastEventAt.reset();
    EXPECT_FALSE(unset == s);

    QTemporaryDir dir;
    const std::vector<std::string> dirs { dir.path().toStdString() };
    EXPECT_EQ(PlugInAndGo::kovraBundleID(dirs), "com.ostrel.kovradesktop");
    EXPECT_EQ(ExtraScreen::owner(dirs), std::nullopt);
    ASSERT_TRUE(QDir(dir.path()).mkpath("applications"));
    QFile old(dir.path() + "/applications/com.morvith.kovramymac.mac.desktop");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    EXPECT_EQ(PlugInAndGo::kovraBundleID(dirs), "com.morvith.kovramymac.mac");
    EXPECT_EQ(ExtraScreen::owner(dirs), ExtraScreen::App::kovraDesktop);
    QFile own(dir.path() + "/applications/kovra-desktop.desktop"); // as the project installs it
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    EXPECT_EQ(PlugInAndGo::kovraBundleID(dirs), "com.ostrel.kovradesktop");
}

TEST(DisplayModeKeeper, PutsBackWhatMovedAndSaysSoOnSimulatedScreens)
{
    auto sim = std::make_shared<platform::SimDisplayConfiguration>();
    using Mode = platform::ScreenMode;
    platform::SimDisplayConfiguration::Screen a;
    a.id = 1;
    a.modes = { Mode { 10, 1512, 982, 3024, 1964, 120.0 }, Mode { 11, 1512, 982, 3024, 1964, 60.0 },
        Mode { 12, 1280, 800, 2560, 1600, 60.0 } };
    a.current = 10;
    platform::SimDisplayConfiguration::Screen b;
    b.id = 2;
    b.x = 1512;
    b.modes = { Mode { 20, 1920, 1080, 1920, 1080, 60.0 }, Mode { 21, 1280, 720, 1280, 720, 60.0 } };
    b.current = 20;
    platform::SimDisplayConfiguration::Screen skipped = b;
    skipped.id = 3;
    skipped.x = 4000;
    skipped.vendor = DisplayModes::untouchedVendor;
    sim->setScreens({ a, b, skipped });
    const auto before = DisplayModes::snapshot(*sim);
    ASSERT_EQ(before.size(), 2u); // the system's own display is never in a snapshot
    EXPECT_EQ(before.at(1).text(), "1512 x 982 @ 120 Hz");
    EXPECT_EQ((DisplayModes::Mode { 1512, 982, 0, 0, 0, 0 }).text(), "1512 x 982");

    std::vector<std::string> lines;
    const auto log = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_EQ(DisplayModes::restore(sim, before, "connect", log), 0);
    EXPECT_TRUE(lines.empty()); // nothing moved: nothing said

    // The rate alone moved on 1; 2 moved to a mode that the snapshot's is still offered beside.
    a.current = 11;
    b.current = 21;
    sim->setScreens({ a, b, skipped });
    EXPECT_EQ(DisplayModes::moved(before, DisplayModes::snapshot(*sim)).size(), 2u);
    EXPECT_EQ(DisplayModes::restore(sim, before, "connect", log), 2);
    a.current = 10;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
        "extra screen: put display 1 back to 1512 x 982 @ 120 Hz (it moved to 1512 x 982 @ 60 Hz when the "
        "iPad's screen came on)");
    EXPECT_EQ(sim->currentMode(1)->id, 10u);
    EXPECT_EQ(sim->currentMode(2)->id, 20u);

    // A mode no longer offered stays, and is said so.
    lines.clear();
    b.modes = { Mode { 21, 1280, 720, 1280, 720, 60.0 } };
    b.current = 21;
    sim->setScreens({ a, b, skipped });
    EXPECT_EQ(DisplayModes::restore(sim, before, "disconnect", log), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "extra screen: display 2 moved from 1920 x 1080 @ 60 Hz to 1280 x 720 @ 60 Hz when the iPad's screen "
        "went off, and 1920 x 1080 @ 60 Hz is no longer offered, so it stays");
}

// The controller with live identification over the stand-in and the sim bridge.
class PlugInControllerOnSimulatedSidecar : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const std::string socket = (dir.path() + "/usbmuxd").toStdString();
        platform::Usbmux::setSocketPath(socket);
        daemon = std::make_unique<standins::FakeUsbmuxd>(socket);
        ASSERT_TRUE(daemon->start());
        sidecar = std::make_shared<SimSidecar>();
        sidecar->setAvailable(true);
        sidecar->setDevices(
            { { { "Test User\u2019s iPad Air M3, 128GB", "iPad15,3", false, "AIR-1" }, std::nullopt },
                { { kPro, "iPad16,5", false, "PRO-1" }, 0x41 } });
        auto deps = PlugInScreenController::Deps::live(sidecar);
        deps.defaults = platform::Defaults((dir.path() + "/settings.ini").toStdString());
        deps.announce = [this] { ++announced; };
        deps.log = [this](const std::string& l) {
            std::lock_guard g(lock);
            lines.push_back(l);
        };
        deps.identifyWindow = 2;
        deps.sidecarWindow = 0.5;
        deps.poll = 0.05;
        defaults = std::make_unique<platform::Defaults>(deps.defaults);
        controller = PlugInScreenController::make(std::move(deps));
    }
    void TearDown() override
    {
        controller.reset();
        daemon.reset();
        platform::Usbmux::setSocketPath(std::nullopt);
    }
    bool logged(const std::string& line)
    {
        std::lock_guard g(lock);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    standins::FakeUsbDevice tablet(bool paired)
    {
        standins::FakeUsbDevice d;
        d.id = 5;
        d.serial = "00008132-00TESTTEST001C";
        d.paired = paired;
        d.lockdownValues = { { "DeviceName", "Test User's iPad Pro M4, 256GB" },
            { "ProductType", "iPad16,5" }, { "DeviceClass", "iPad" } };
        return d;
    }
    std::optional<std::string> lastEvent() { return defaults->string(PlugInAndGo::lastEventKey); }

    QTemporaryDir dir;
    std::unique_ptr<standins::FakeUsbmuxd> daemon;
    std::shared_ptr<SimSidecar> sidecar;
    std::shared_ptr<PlugInScreenController> controller;
    std::unique_ptr<platform::Defaults> defaults;
    std::mutex lock;
    std::vector<std::string> lines;
    int announced = 0;
};

TEST_F(PlugInControllerOnSimulatedSidecar, ATabletPluggedInBecomesAScreen)
{
    controller->apply(); // off: nothing watches
    EXPECT_FALSE(controller->watching());
    EXPECT_TRUE(controller->handle(QUrl("kovradesktop://plug-in-screen?on=1")));
    EXPECT_TRUE(logged("plug-in screen: turned on (a kovradesktop:// link)"));
    EXPECT_TRUE(controller->watching());
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon->subscribers() == 1; }, 5000));

    daemon->attach(tablet(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastEvent().has_value(); }, 8000));
    EXPECT_EQ(lastEvent()->rfind("Connected iPad Pro M4 as a screen in ", 0), 0u) << *lastEvent();
    EXPECT_EQ(sidecar->asked(), std::vector<std::string> { "PRO-1" });
    EXPECT_TRUE(logged("plug-in screen: connecting " + kPro + " [iPad16,5] id PRO-1, screen service status 0x41"));
    EXPECT_TRUE(logged("plug-in screen: " + *lastEvent()));
    EXPECT_GT(defaults->doubleValue(PlugInAndGo::lastEventAtKey), 1.7e9);
    EXPECT_GT(announced, 1);

    // Leaving and the link turning it off.
    daemon->detach(5);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logged("plug-in screen: 00008132-00TESTTEST001C left the cable"); }, 5000));
    EXPECT_TRUE(controller->handle(QUrl("kovradesktop://plug-in-screen?on=maybe")));
    EXPECT_TRUE(
        logged("plug-in screen: ignored kovradesktop://plug-in-screen?on=maybe (on= must be 1 or 0)"));
    EXPECT_TRUE(defaults->boolValue(PlugInAndGo::enabledKey));
    EXPECT_FALSE(controller->handle(QUrl("kovradesktop://connect?room=abc")));
    EXPECT_TRUE(controller->handle(QUrl("kovradesktop://plug-in-screen?on=0")));
    EXPECT_FALSE(controller->watching());
    EXPECT_TRUE(logged("plug-in screen: stopped watching the USB cable"));
}

TEST_F(PlugInControllerOnSimulatedSidecar, AnUntrustedTabletBecomesAScreenOnceItPairs)
{
    controller->setEnabled(true, "test");
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon->subscribers() == 1; }, 5000));
    daemon->attach(tablet(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastEvent().has_value(); }, 8000));
    EXPECT_EQ(*lastEvent(),
        "iPad Pro M4 has not trusted this computer yet. Unlock it and tap Trust, and it becomes a screen");
    EXPECT_TRUE(sidecar->asked().empty());
    daemon->pair(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastEvent()->rfind("Connected", 0) == 0; }, 8000))
        << *lastEvent();
    EXPECT_EQ(sidecar->asked(), std::vector<std::string> { "PRO-1" });
}

TEST_F(PlugInControllerOnSimulatedSidecar, WithoutTheBridgeThePlainReasonIsRecorded)
{
    sidecar->setAvailable(false);
    controller->setEnabled(true, "test");
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon->subscribers() == 1; }, 5000));
    daemon->attach(tablet(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastEvent().has_value(); }, 8000));
    EXPECT_EQ(*lastEvent(),
        "iPad Pro M4 is on the cable, but this desktop has no service that makes a tablet a screen, so no screen changed");
}

TEST_F(PlugInControllerOnSimulatedSidecar, TheSessionBusRequestSwitchesIt)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.canReadLine(); }, 5000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());

    int changed = 0;
    platform::DistributedNotificationListener changes(
        PlugInAndGo::changedNotice, [&](const std::optional<std::string>&) { ++changed; });
    ASSERT_TRUE(changes.listening());
    auto deps = PlugInScreenController::Deps::live(sidecar);
    deps.defaults = *defaults;
    deps.log = [this](const std::string& l) {
        std::lock_guard g(lock);
        lines.push_back(l);
    };
    deps.watchCable = false;
    controller = PlugInScreenController::make(std::move(deps));
    controller->startListening();

    ASSERT_TRUE(platform::postDistributedNotice(PlugInAndGo::setNotice, std::string("on")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return defaults->boolValue(PlugInAndGo::enabledKey); }, 5000));
    EXPECT_TRUE(logged("plug-in screen: turned on (asked by another app)"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return changed >= 1; }, 5000));

    ASSERT_TRUE(platform::postDistributedNotice(PlugInAndGo::setNotice, std::string("off"), "{\"why\":1}"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return logged("plug-in screen: refused a request (object off, payload present); it takes \"on\" "
                          "or \"off\" and nothing else");
        },
        5000));
    EXPECT_TRUE(defaults->boolValue(PlugInAndGo::enabledKey));
    ASSERT_TRUE(platform::postDistributedNotice(PlugInAndGo::setNotice, std::nullopt));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return logged("plug-in screen: refused a request (object none, payload none); it takes \"on\" or "
                          "\"off\" and nothing else");
        },
        5000));
    ASSERT_TRUE(platform::postDistributedNotice(PlugInAndGo::setNotice, std::string("off")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !defaults->boolValue(PlugInAndGo::enabledKey); }, 5000));
    bus.kill();
    bus.waitForFinished(5000);
}

// The switches as a person runs them: kovra-desktop with usbmuxd at USBMUXD_SOCKET_ADDRESS.
platform::ProcessResult runSwitch(const std::string& flag, const std::optional<std::string>& socket)
{
    QTemporaryDir home;
    platform::ProcessSpec job;
    job.program = KOVRA_DESKTOP_PATH;
    job.arguments = { flag };
    job.environment = platform::currentEnvironment();
    (*job.environment)["HOME"] = home.path().toStdString();
    (*job.environment)["QT_QPA_PLATFORM"] = "offscreen";
    if (socket)
        (*job.environment)["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + *socket;
    return platform::runProcess(job, std::chrono::seconds(60));
}

TEST(PlugInScreenSwitches, TheSelftestPasses)
{
    const auto run = runSwitch("--plug-in-screen-selftest", std::nullopt);
    EXPECT_TRUE(run.status.succeeded()) << run.standardOutput << run.standardError;
    EXPECT_NE(run.standardOutput.find("plug-in screen selftest: all passed\n"), std::string::npos)
        << run.standardOutput;
    EXPECT_EQ(run.standardOutput.find("FAIL "), std::string::npos) << run.standardOutput;
}

TEST(PlugInScreenSwitches, TheProbeNamesTheCablesDevicesAndSidecarAsNotMeasured)
{
    QTemporaryDir dir;
    const std::string socket = (dir.path() + "/usbmuxd").toStdString();
    standins::FakeUsbmuxd daemon(socket);
    standins::FakeUsbDevice pad;
    pad.id = 3;
    pad.serial = "00008132-00PROBE";
    pad.paired = true;
    pad.lockdownValues = { { "DeviceName", "Test User's iPad Pro M4, 256GB" }, { "ProductType", "iPad16,5" },
        { "DeviceClass", "iPad" } };
    daemon.attach(pad, false);
    ASSERT_TRUE(daemon.start());
    const auto run = runSwitch("--plug-in-screen-probe", socket);
    const std::string& out = run.standardOutput;
    EXPECT_TRUE(run.status.exited && run.status.code == 2) << out << run.standardError;
    EXPECT_NE(
        out.find("extra screen: NOT MEASURED (this desktop has no service that makes a cabled tablet a screen; the cable is still read)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("usbmuxd answers: 1 device(s), 1 on a USB cable\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("  00008132-00PROBE: \"Test User's iPad Pro M4, 256GB\" iPad16,5 iPad trusted=true -> "),
        std::string::npos)
        << out;

    // No usbmuxd: said so, same status.
    daemon.stop();
    const auto absent = runSwitch("--plug-in-screen-probe", socket);
    EXPECT_TRUE(absent.status.exited && absent.status.code == 2);
    EXPECT_NE(absent.standardOutput.find("usbmuxd: NOT MEASURED (no answer on " + socket + ")\n"),
        std::string::npos)
        << absent.standardOutput;

    // Debian's usbmuxd (no device on this machine's USB, where it has none).
    test::DebianUsbmuxd debian;
    if (!debian.ok())
        GTEST_SKIP() << debian.reason();
    const auto real = runSwitch("--plug-in-screen-probe", debian.path());
    EXPECT_TRUE(real.status.exited && real.status.code == 2) << real.standardOutput;
    EXPECT_NE(real.standardOutput.find("usbmuxd answers: "), std::string::npos) << real.standardOutput;
    EXPECT_NE(real.standardOutput.find("Plug in and go is "), std::string::npos) << real.standardOutput;
}

} // namespace
} // namespace kovra
