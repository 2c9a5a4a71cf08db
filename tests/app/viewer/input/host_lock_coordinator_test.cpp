// The full-screen keyboard lock on a real window with a recording key tap and banner hold.
#include "app/viewer/input/banner_hush.h"
#include "app/viewer/input/host_lock_coordinator.h"
#include "app/viewer/input/host_look.h"
#include "kovra_build_paths.h"
#include "platform/banner_hold.h"
#include "platform/sim/sim_key_grab.h"
#include "support/temp_home.h"
#include "tap/tap_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kovra::viewer {
namespace {

struct FakeKeyTap : KeyLockPort {
    CaptureLevel current = CaptureLevel::immersive;
    bool canLock = true;
    std::optional<std::string> dropReason;
    int locks = 0, releases = 0;
    CaptureLevel level() const override { return current; }
    bool lock() override
    {
        ++locks;
        if (canLock)
            current = CaptureLevel::locked;
        return canLock;
    }
    void releaseLock() override
    {
        ++releases;
        current = CaptureLevel::immersive;
    }
    std::optional<std::string> lockDropReason() const override { return dropReason; }
};

struct RecordingHush : BannerHush {
    std::vector<std::string> events;
    void hold(const std::string& reason) override { events.push_back("hold: " + reason); }
    void release(const std::string& reason) override { events.push_back("release: " + reason); }
};

class HostLockRig : public ::testing::Test {
protected:
    HostLockRig()
    {
        HostProfile::setLockOnFullScreen("studio-1", true, defaults);
        window.setWindowState(Qt::WindowFullScreen);
    }
    std::unique_ptr<HostLockCoordinator> make(QWidget* shown = nullptr)
    {
        HostLockCoordinator::Parts parts { &tap, &hush, defaults, [this] { return frameAge; },
            [this] { return focused; }, [this](const std::string& l) { lines.push_back(l); }, 3'600'000 };
        return std::make_unique<HostLockCoordinator>(shown ? shown : &window, "Studio-1", "Studio", parts);
    }
    // Runs the loop until `done` holds (at most 5 s).
    static bool settles(const std::function<bool()>& done)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
    kovra::test::TempHome home;
    platform::Defaults defaults { home.path().toStdString() + "/settings.ini" };
    FakeKeyTap tap;
    RecordingHush hush;
    QWidget window;
    std::optional<double> frameAge = 0.5;
    bool focused = true;
    std::vector<std::string> lines;
};

TEST_F(HostLockRig, LocksReleasesAndHonoursTheEscapeChord)
{
    auto coordinator = make();
    EXPECT_EQ(tap.current, CaptureLevel::locked);
    EXPECT_EQ(hush.events, std::vector<std::string> { "hold: Locked full screen on Studio" });
    EXPECT_EQ(lines.back(),
        "hostlock: Studio full screen with a live picture -> Locked (his per-host setting); escape Ctrl+Alt+Shift+Esc");

    focused = false; // switching to another application releases
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::immersive);
    EXPECT_EQ(lines.back(),
        "hostlock: Studio released (fullScreen=true key=false session=true wanted=true); keyboard back to "
        "Immersive");
    focused = true;
    coordinator->evaluate();
    EXPECT_EQ(tap.locks, 2);

    // The escape chord: the tap drops the lock with a "you …" reason; no re-lock in this stay.
    tap.current = CaptureLevel::immersive;
    tap.dropReason = "you pressed Ctrl+Alt+Shift+Esc";
    coordinator->levelChanged(CaptureLevel::immersive);
    EXPECT_TRUE(coordinator->state().releasedByHim);
    coordinator->evaluate();
    EXPECT_EQ(tap.locks, 2);
    // Leaving full screen (seen through the window's own state change) and coming back locks again.
    window.setWindowState(Qt::WindowNoState);
    QElapsedTimer waited;
    waited.start();
    while (coordinator->state().releasedByHim && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(coordinator->state().releasedByHim);
    window.setWindowState(Qt::WindowFullScreen);
    coordinator->evaluate();
    EXPECT_EQ(tap.locks, 3);

    // The window goes away: released, banners back.
    hush.events.clear();
    coordinator->sessionClosed();
    EXPECT_EQ(tap.current, CaptureLevel::immersive);
    EXPECT_EQ(hush.events.front(), "release: left Locked full screen on Studio");
}

TEST_F(HostLockRig, ThePersonsOwnLockAndAFailingTap)
{
    tap.current = CaptureLevel::locked; // chosen by the person
    auto coordinator = make();
    EXPECT_FALSE(coordinator->state().armed);
    EXPECT_EQ(
        lines.back(), "hostlock: Studio full screen with a live picture; already Locked by him, left as is");
    window.setWindowState(Qt::WindowNoState);
    coordinator->evaluate();
    EXPECT_EQ(tap.releases, 0); // not ours to release
    coordinator.reset();

    // A tap that cannot lock is retried on every evaluation, but said once per run of failures.
    tap.current = CaptureLevel::immersive;
    tap.canLock = false;
    window.setWindowState(Qt::WindowFullScreen);
    lines.clear();
    coordinator = make();
    for (int i = 0; i < 5; ++i)
        coordinator->evaluate();
    EXPECT_EQ(tap.locks, 6);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(hush.events.empty());

    // Frames stop for more than 10 s while focused: a held lock stays until focus goes.
    tap.canLock = true;
    coordinator->evaluate();
    frameAge = 30;
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::locked);
    focused = false;
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::immersive);

    // Back in the window over a still screen (still no frame): the lock comes back.
    focused = true;
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::locked) << "re-armed by the window";
    // The desktop takes the keyboard for a while: the lock comes back with the keyboard, no frame
    // needed.
    tap.current = CaptureLevel::immersive;
    tap.dropReason = "this desktop would not give Kovra the keyboard";
    coordinator->levelChanged(CaptureLevel::immersive);
    tap.canLock = false; // not given back yet
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::immersive);
    tap.canLock = true;
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::locked) << "re-armed by the keyboard";
}

// A session shown as a tab page: the page itself is never full screen, the tab host holding it is.
// The page is taken into the host after the coordinator is made, as a session window becomes a tab.
TEST_F(HostLockRig, ATabPageLocksWhileItsHostWindowIsFullScreen)
{
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* stack = new QStackedWidget(&host);
    layout->addWidget(stack);
    auto* page = new QWidget(nullptr, Qt::Window);
    auto coordinator = make(page);
    stack->addWidget(page); // no longer a window of its own
    ASSERT_EQ(page->window(), &host);
    coordinator->evaluate();
    EXPECT_EQ(tap.locks, 0) << "the host is windowed";

    // The host's state changes reach the coordinator without anyone evaluating by hand.
    host.setWindowState(Qt::WindowFullScreen);
    EXPECT_TRUE(settles([&] { return tap.current == CaptureLevel::locked; }));
    EXPECT_TRUE(coordinator->inputs().fullScreen);
    host.setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(settles([&] { return tap.current == CaptureLevel::immersive; }));
    EXPECT_EQ(lines.back(),
        "hostlock: Studio released (fullScreen=false key=true session=true wanted=true); keyboard back to "
        "Immersive");
    coordinator.reset();
}

// The hold the session screen gives each coordinator, over the stand-in of Plasma's notification
// server on a private bus: a lock inhibits its banners, leaving the lock lets them show.
TEST_F(HostLockRig, TheDesktopsBannersAreHeldThroughItsNotificationServer)
{
    QProcess bus;
    bus.start("dbus-daemon", { "--session", "--nofork", "--print-address" });
    QByteArray address, said;
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(settles([&] { return (address += bus.readAll()).contains('\n'); }));
    QProcess server;
    server.start(
        KOVRA_FAKE_NOTIFICATIONS_PATH, { "--bus", QString::fromUtf8(address.trimmed()), "--kind", "plasma" });
    const auto serverSaid = [&](const QByteArray& line) {
        return settles([&] {
            server.waitForReadyRead(10);
            return (said += server.readAll()).contains(line + "\n");
        });
    };
    ASSERT_TRUE(server.waitForStarted(5000) && serverSaid("ready"));

    std::vector<std::string> hushLines;
    DesktopBannerHush desktop(
        std::make_unique<platform::BannerHold>(
            home.path().toStdString() + "/banner-hold.json", address.trimmed().toStdString()),
        [&](const std::string& line) { hushLines.push_back(line); });
    EXPECT_EQ(desktop.unavailable(), std::nullopt);
    HostLockCoordinator::Parts parts { &tap, &desktop, defaults, [this] { return frameAge; },
        [this] { return focused; }, [this](const std::string& l) { lines.push_back(l); }, 3'600'000 };
    auto coordinator = std::make_unique<HostLockCoordinator>(&window, "Studio-1", "Studio", parts);
    EXPECT_EQ(tap.current, CaptureLevel::locked);
    EXPECT_TRUE(serverSaid("inhibited 1"));
    EXPECT_TRUE(desktop.holding());
    focused = false;
    coordinator->evaluate();
    EXPECT_TRUE(serverSaid("inhibited 0"));
    EXPECT_EQ(hushLines,
        (std::vector<std::string> {
            "hostlock: this computer's banners held (Locked full screen on Studio); they show when the lock ends",
            "hostlock: this computer's banners back (left Locked full screen on Studio)" }));

    // Without the per-host banner setting the lock holds nothing.
    HostProfile::setQuietBanners("studio-1", false, defaults);
    focused = true;
    coordinator->evaluate();
    EXPECT_EQ(tap.current, CaptureLevel::locked);
    EXPECT_FALSE(desktop.holding());
    coordinator.reset();

    // A server without a way to hold banners: the lock says why it holds none.
    server.kill();
    server.waitForFinished(3000);
    EXPECT_TRUE(settles([&] { return desktop.unavailable() == "no notification server is running"; }));
    desktop.hold("Locked full screen on Studio");
    EXPECT_EQ(hushLines.back(),
        "hostlock: banners NOT held (no notification server is running); notifications show as usual");
    bus.kill();
    bus.waitForFinished(3000);
}

// The app's key tap over a simulated grab, behind the port the session gives the coordinator.
struct TapLockPort : KeyLockPort {
    explicit TapLockPort(SystemKeyTap& t)
        : tap(t)
    {
    }
    CaptureLevel level() const override { return tap.level.get(); }
    bool lock() override { return tap.lock(); }
    void releaseLock() override { tap.releaseLock(std::nullopt); }
    std::optional<std::string> lockDropReason() const override { return tap.lockDropReason.get(); }
    SystemKeyTap& tap;
};

// The desktop takes the keyboard from a held lock (a binding of its own activated by a key handed
// back to it) and refuses it to the next tries: the drop is not the person's escape, and the lock
// comes back once the desktop gives the keyboard again, while the window stays full screen.
TEST_F(HostLockRig, ALockTheDesktopTakesIsNotThePersonsAndComesBackWithTheKeyboard)
{
    std::optional<platform::GrabRefusal> refusal;
    platform::SimKeyGrab* sim = nullptr;
    SystemKeyTap::Services services(defaults);
    services.decider = std::make_shared<test::TableTapDecider>();
    services.makeGrab = [&](platform::KeyGrab::Decide decide, platform::KeyGrab::Notify notify) {
        auto grab = std::make_unique<platform::SimKeyGrab>(std::move(decide), std::move(notify));
        grab->refuseRequests(refusal);
        sim = grab.get();
        return grab;
    };
    services.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    services.deliverKey = [](uint16_t, bool, uint64_t) { return std::optional<std::string>("seat"); };
    services.trusted = [] { return true; };
    services.log = [this](const std::string& line) { lines.push_back(line); };
    services.delayScale = 0.01; // retries after 20, 40, 80 ms …
    SystemKeyTap keyTap(std::move(services));
    keyTap.setLevel(CaptureLevel::immersive);
    keyTap.sessionDidStart();
    TapLockPort port(keyTap);
    HostLockCoordinator::Parts parts { &port, &hush, defaults, [this] { return frameAge; },
        [this] { return focused; }, [this](const std::string& l) { lines.push_back(l); }, 20 };
    HostLockCoordinator coordinator(&window, "Studio-1", "Studio", parts);
    const auto watch = keyTap.level.subscribe([&](const CaptureLevel& l) { coordinator.levelChanged(l); });
    const auto lockHeld = [&] {
        return keyTap.level.get() == CaptureLevel::locked && keyTap.tapRunning()
            && sim->heldMode() == platform::KeyGrabMode::keyboard;
    };
    ASSERT_TRUE(settles(lockHeld));
    const auto said = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    ASSERT_EQ(said("-> Locked (his per-host setting)"), 1);

    refusal = platform::GrabRefusal::conflict;
    sim->loseKeyboard(platform::GrabRefusal::conflict);
    ASSERT_TRUE(settles([&] { return keyTap.tapRetries() >= 3; })) << "the desktop refused no retry";
    EXPECT_NE(keyTap.level.get(), CaptureLevel::locked) << "locked without the keyboard";
    EXPECT_EQ(keyTap.lockDropReason.get(), "this desktop would not give Kovra the keyboard");
    EXPECT_EQ(said("hostlock: Studio lock left on its own (this desktop would not give Kovra the keyboard); "
                   "re-arms when the window and the keyboard are back"),
        1);
    EXPECT_EQ(said("lock left by his escape chord"), 0);
    EXPECT_FALSE(coordinator.state().releasedByHim);
    EXPECT_EQ(said("-> Locked (his per-host setting)"), 1) << "locked again while the keyboard was refused";

    refusal.reset(); // the desktop gives the keyboard back
    EXPECT_TRUE(settles(lockHeld)) << "the lock did not come back with the keyboard";
    EXPECT_EQ(said("-> Locked (his per-host setting)"), 2);
    EXPECT_EQ(hush.events,
        (std::vector<std::string> { "hold: Locked full screen on Studio", "release: the lock dropped",
            "hold: Locked full screen on Studio" }));

    // The person's own lock chord, then, is his: no re-lock in this stay.
    keyTap.toggleLock();
    EXPECT_EQ(keyTap.lockDropReason.get(), "you pressed Ctrl+Alt+Shift+K");
    EXPECT_TRUE(coordinator.state().releasedByHim);
    coordinator.evaluate();
    EXPECT_NE(keyTap.level.get(), CaptureLevel::locked);
}

} // namespace
} // namespace kovra::viewer
