// kovra-desktop in both roles on one machine, each on its own Xvfb with a window manager: the host
// (its own media server and gateway on free loopback ports) on a display drawn by
// kovra-test-pattern, the viewer ("--open <address> --pair-code <code>") on another. The viewer
// pairs by the host's code through the pairing service (in process here), walks the connect ladder
// to the host's gateway, and its session window shows the host's screen; what xdotool gives that
// window as a person would lands on the host's display. Everything is read from outside: grabs of
// both displays and an X client on the host's.
#include "app/ui/session/window_state_memory.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/input/host_look.h"
#include "support/viewer_window_road.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointingDevice>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

// "--open" as a person types it: a host name instead of an address, and an open that cannot
// succeed, which says why in a window of its own (the person may have no terminal to read).
class ViewerWindowOpenTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265")); }
};

TEST_F(ViewerWindowOpenTest, AnOpenThatFailsSaysWhyInAWindowAndAHostNameOpensTheHost)
{
    waitForHost();
    if (HasFatalFailure())
        return;
    const std::string display = viewerDisplay_->display();
    struct Failing {
        QStringList arguments;
        int status; // the process status once the person closed the window
    };
    // Refused as written, then a name that finds no address (looked up before any pairing).
    const std::vector<Failing> failing {
        { { QStringLiteral("--open"), QStringLiteral("my host"), QStringLiteral("--pair-code"),
              QStringLiteral("k7m2px") },
            2 },
        { { QStringLiteral("--open"), QStringLiteral("no-such-host.invalid"), QStringLiteral("--pair-code"),
              QStringLiteral("k7m2px") },
            1 },
    };
    for (const Failing& f : failing) {
        const std::string what = f.arguments.join(' ').toStdString();
        QProcess* run = startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH), f.arguments, *viewerEnv_);
        ASSERT_TRUE(run);
        std::optional<uint32_t> box;
        pumpUntil(
            [&] {
                for (const uint32_t id : windowsTitled(display, kovra::viewer::kOpenErrorTitle))
                    if (managedByWindowManager(display, id))
                        box = id;
                return box.has_value() || run->state() == QProcess::NotRunning;
            },
            60s);
        const std::string said = run->readAll().toStdString();
        ASSERT_TRUE(box) << what << ": no window said why; the program "
                         << (run->state() == QProcess::NotRunning ? "ended" : "kept running") << "\n"
                         << said;
        EXPECT_EQ(run->state(), QProcess::Running) << what;
        ASSERT_TRUE(askWindowManagerToClose(display, *box));
        EXPECT_TRUE(run->waitForFinished(20000)) << what << ": closing the window left the program running";
        EXPECT_EQ(run->exitCode(), f.status) << what;
        endProcess(run);
    }

    // A name that resolves to the host's loopback addresses opens it.
    openViewerOnce(QStringLiteral("localhost"));
    if (HasFatalFailure())
        return;
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const PictureMatch match = matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); });
    ASSERT_TRUE(match.difference) << "the viewer window never showed a host frame";
    EXPECT_LT(*match.difference, kCloseMatch);
}

// The host left to negotiate: it publishes H.264 first and swaps to H.265 once the viewer has
// declared it, taking the first track down while the window shows it.
class ViewerWindowCodecSwapTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(std::nullopt); }
};

TEST_F(ViewerWindowCodecSwapTest, TheWindowKeepsShowingTheHostScreenAcrossTheSwapToH265)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    // The swap, and the H.265 track published after it.
    const std::string swapped = "codec negotiation: h264 → h265";
    ASSERT_TRUE(pumpUntil(
        [&] {
            const std::string out = output(host_, hostOut_);
            const size_t at = out.find(swapped);
            return at != std::string::npos
                && out.find("PUBLISHED screen track sid=", at) != std::string::npos;
        },
        60s))
        << "the host did not swap to H.265 for the viewer";

    // Host grabs taken from here on: a match is a frame of the new track, not the last H.264 one.
    const PictureMatch match
        = matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); });
    ASSERT_TRUE(match.difference) << "the viewer window showed no host frame after the swap";
    EXPECT_LT(*match.difference, kCloseMatch);
    EXPECT_EQ(viewer_->state(), QProcess::Running);
}

// The host's media server takes test-control requests here: a case can impair the links of the
// room's members through it.
class ViewerWindowLinkTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265"), true); }
};

TEST_F(ViewerWindowLinkTest, LossOnTheViewersLinkStepsThePictureDownAndItStepsBackUpOnceClean)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const auto grabShown = [&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); };
    ASSERT_TRUE(matchHostPicture(grabShown).difference) << "the window never showed the host's screen";

    // The media server drops a tenth of the viewer's packets both ways: the picture freezes and
    // loses packets, and the viewer's automatic quality steps the stream down.
    const std::string steppedDown = "autoquality: stepDown ";
    const size_t before = output(viewer_, viewerOut_).size();
    std::optional<std::string> seat;
    ASSERT_TRUE(pumpUntil([&] { return (seat = viewerIdentityInRoom()).has_value(); }, 30s))
        << "the host's room lists no viewer";
    const auto impair = [identity = *seat](int lossPercent) {
        return askHostServer("/test/control",
            { { "action", "impair" }, { "identity", identity }, { "loss_percent", lossPercent },
                { "delay_ms", lossPercent > 0 ? 50 : 0 } });
    };
    const size_t hostBefore = output(host_, hostOut_).size();
    const auto impaired = impair(10);
    ASSERT_EQ(impaired.status, 200) << impaired.body;
    const bool down = pumpUntil(
        [&] { return output(viewer_, viewerOut_).find(steppedDown, before) != std::string::npos; }, 150s);
    // The session window sends the step to the host, which applies it: a new size, or a lower frame
    // rate where the first step keeps the size ("full@host -> full@30").
    const std::regex appliedStep(
        "quality: maxDim=|fps: requested=\\d+ applied=\\d+ → capturing at \\d+ fps\n");
    const bool applied = pumpUntil(
        [&] { return std::regex_search(output(host_, hostOut_).substr(hostBefore), appliedStep); }, 30s);
    const auto lifted = impair(0);
    ASSERT_TRUE(down) << "the viewer's quality did not step down on a lossy link";
    EXPECT_TRUE(applied) << "the host never applied the stepped-down quality";
    ASSERT_EQ(lifted.status, 200) << lifted.body;
    // The server's own record of the conditions it imposed.
    std::ifstream serverLog(kovra::lanServerLogPath());
    const std::string serverRecord((std::istreambuf_iterator<char>(serverLog)), {});
    EXPECT_NE(serverRecord.find("link conditions of"), std::string::npos);

    // Clean again: after its clean run the quality climbs back (a probe or a step up).
    const size_t liftedAt = output(viewer_, viewerOut_).size();
    const std::regex steppedUp("autoquality: (probeUp|stepUp) ");
    EXPECT_TRUE(pumpUntil(
        [&] { return std::regex_search(output(viewer_, viewerOut_).substr(liftedAt), steppedUp); }, 180s))
        << "the viewer's quality did not climb back once the link was clean";
    const PictureMatch match = matchHostPicture(grabShown);
    ASSERT_TRUE(match.difference) << "the window did not show the host's screen again";
    EXPECT_LT(*match.difference, kCloseMatch);
}

TEST_F(ViewerWindowTest, TheSessionWindowShowsTheHostScreen)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";

    // Host grabs by pattern counter; a viewer grab matches the host grab of the same counter.
    const PictureMatch match
        = matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); });
    ASSERT_TRUE(match.difference) << "the viewer window never showed a host frame";
    // One host pixel to one window pixel, and the picture is the host's (lossy video: a small mean).
    EXPECT_LT(*match.difference, kCloseMatch);
    // The window took the picture's size: the picture fills its screen's height under the menu bar
    // and is centred in its width (a session window is at least 720 wide).
    EXPECT_EQ(match.grabHeight, match.y + 480) << "window " << match.grabWidth << "x" << match.grabHeight;
    EXPECT_GT(match.y, 0) << "a menu bar above the picture";
    EXPECT_EQ(match.grabWidth, 720);
    EXPECT_EQ(match.x, (720 - 640) / 2);

    // The viewer's log tells where the connect's time went, one step a line, in order.
    const QString log = viewerEnv_->value("XDG_STATE_HOME") + "/KovraDesktop/Logs/kovra-desktop.log";
    const auto timeline = [&] {
        QFile file(log);
        std::vector<std::string> steps;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (const auto at = line.indexOf("connect: "); at >= 0)
                    steps.push_back(line.mid(at + 9).toStdString());
        return steps;
    };
    pumpUntil(
        [&] {
            return !timeline().empty() && timeline().back().find("first frame shown") != std::string::npos;
        },
        std::chrono::seconds(10));
    auto steps = timeline();
    // The last connect's (an earlier run of the viewer may have logged its own).
    const auto last = std::find_if(steps.rbegin(), steps.rend(),
        [](const std::string& s) { return s.find(" asked: ") != std::string::npos; });
    if (last != steps.rend())
        steps.erase(steps.begin(), std::prev(last.base()));
    const char* order[]
        = { "asked: --open", "seat chosen: native", "session window shown", "joining the room", "joined",
              "subscribed to the host's screen", "first frame decoded", "first frame shown" };
    ASSERT_EQ(steps.size(), std::size(order)) << ::testing::PrintToString(steps);
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_NE(steps[i].find(order[i]), std::string::npos) << steps[i];
}

TEST_F(ViewerWindowTest, AKilledMediaServerIsHealedAndTheWindowShowsTheHostAgain)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const auto grabShown = [&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); };
    ASSERT_TRUE(matchHostPicture(grabShown).difference) << "the window never showed the host's screen";

    // The host's media server hangs first: the outage lasts until the window has named it (a
    // crash alone is healed within a second or two, sometimes before the pill is due) ...
    const auto server = kovra::test::descendantNamed(pid_t(host_->processId()), "zadivur-server");
    ASSERT_TRUE(server) << "the host runs no media server";
    const size_t killedAt = output(viewer_, viewerOut_).size();
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    struct LetsItGoOn { // a case that fails on the way leaves no stopped server behind
        pid_t pid;
        ~LetsItGoOn() { ::kill(pid, SIGCONT); }
    } letsItGoOn { *server };

    // The frozen picture is not left without a sign: within the trouble layer's own times (a pill
    // from 5 s of trouble, the card from 15 s) the window names it, clear of the bar floating over
    // the picture's top.
    const std::regex shown(
        R"(session surface: trouble (pill "[^"]+"|card [A-Z ]+: [^\n]+) at y=(\d+), floating chrome ends at y=(\d+))");
    std::smatch trouble;
    std::string sinceKill;
    ASSERT_TRUE(pumpUntil(
        [&] {
            sinceKill = output(viewer_, viewerOut_).substr(killedAt);
            return std::regex_search(sinceKill, trouble, shown);
        },
        25s))
        << "no trouble pill or card while the host's media server was away";
    EXPECT_GE(std::stoi(trouble[2].str()), std::stoi(trouble[3].str()))
        << trouble[0].str() << " lies under the bar";

    // ... then dies as in a crash: no leave, its sockets gone with it. The host's watchdog starts
    // another on the same port ...
    ASSERT_EQ(::kill(*server, SIGKILL), 0);
    std::optional<pid_t> healed;
    ASSERT_TRUE(pumpUntil(
        [&] {
            healed = kovra::test::descendantNamed(pid_t(host_->processId()), "zadivur-server");
            return healed && *healed != *server && portAnswersOnLoopback(serverPort_);
        },
        90s))
        << "the host did not start its media server again";
    // ... and the viewer's ladder comes back to it: host frames grabbed from here on are newer than
    // the last picture the window had, so a match is a picture carried by the new server.
    const PictureMatch match = matchHostPicture(grabShown);
    ASSERT_TRUE(match.difference) << "the window did not show the host's screen again";
    EXPECT_LT(*match.difference, kCloseMatch);
    EXPECT_EQ(viewer_->state(), QProcess::Running);
    EXPECT_EQ(host_->state(), QProcess::Running);
}

// A suite of its own: its case quits the host.
class ViewerWindowHostQuitTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265")); }
};

TEST_F(ViewerWindowHostQuitTest, AHostThatQuitsIsNamedAsGoneOnTheCardAtOnce)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const auto grabShown = [&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); };
    ASSERT_TRUE(matchHostPicture(grabShown).difference) << "the window never showed the host's screen";

    // The host quits as a person quits it (its quit work leaves the room first).
    const size_t quitAt = output(viewer_, viewerOut_).size();
    host_->terminate();
    ASSERT_TRUE(host_->waitForFinished(20000)) << "the host did not quit";

    // The card names the host as gone, long before the link trouble's own card would come.
    const std::regex card("session surface: trouble card NOT SHARING: [^\n]+ stopped sharing");
    std::string since;
    EXPECT_TRUE(pumpUntil(
        [&] {
            since = output(viewer_, viewerOut_).substr(quitAt);
            return std::regex_search(since, card);
        },
        10s))
        << "no card naming the host as gone; the viewer said:\n"
        << since;
    EXPECT_EQ(since.find("card RECONNECTING"), std::string::npos) << "the card blamed the link";
    EXPECT_EQ(viewer_->state(), QProcess::Running);
}

TEST_F(ViewerWindowTest, PointerKeysTextAndScrollGivenToTheWindowLandOnTheHost)
{
    // Keys reach the window itself here (only the desktop's shortcuts are taken by the key tap);
    // keys the tap takes have a case of their own. A viewer reads the level as it starts: the
    // case has a run of its own, which an earlier case's run would not be.
    if (viewer_)
        endProcess(viewer_);
    writeViewerSettings(
        [](const auto& settings) { settings.setString("viewer.capture.level", "shortcuts"); });
    // The viewer's home outlives the case, and so would this run: the next case's viewer starts
    // anew, at the standing level again.
    struct StandingLevelBack {
        ~StandingLevelBack()
        {
            writeViewerSettings([](const auto& settings) { settings.remove("viewer.capture.level"); });
            if (viewer_)
                endProcess(viewer_);
        }
    } standingLevelBack;
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    kovra::glass::XInputWatch hostInput(hostDisplay_->display());
    ASSERT_TRUE(hostInput.ok());
    const std::string id = std::to_string(*window);
    // Where the picture sits in the window (under the menu bar), once it shows.
    const PictureMatch picture
        = matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); });
    ASSERT_TRUE(picture.difference) << "the viewer window never showed a host frame";
    ASSERT_TRUE(xdotool(viewerDisplay_->display(),
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromStdString(id) }));

    using Event = kovra::glass::XInputWatch::Event;
    struct Step {
        const char* what;
        QStringList xdotoolArguments;
        std::function<bool(const Event&)> landed;
    };
    const std::vector<Step> steps {
        { "a click at the picture's (400, 300)",
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromStdString(id),
                QString::number(400 + picture.x), QString::number(300 + picture.y), QStringLiteral("click"),
                QStringLiteral("1") },
            [](const Event& e) {
                return e.type == XCB_BUTTON_PRESS && e.detail == 1 && std::abs(e.x - 400) <= 3
                    && std::abs(e.y - 300) <= 3;
            } },
        { "a key",
            { QStringLiteral("key"), QStringLiteral("--window"), QString::fromStdString(id),
                QStringLiteral("h") },
            [](const Event& e) { return e.type == XCB_KEY_PRESS && e.character == U'h'; } },
        // A character outside the viewer's keymap: xdotool remaps a spare keycode for it, the
        // input view sends it as text, and the host types it through its own spare keycode.
        { "text outside the keymap",
            { QStringLiteral("type"), QStringLiteral("--window"), QString::fromStdString(id),
                QString::fromUtf8("é") },
            [](const Event& e) { return e.type == XCB_KEY_PRESS && e.character == U'é'; } },
        { "text beyond Latin-1",
            { QStringLiteral("type"), QStringLiteral("--window"), QString::fromStdString(id),
                QString::fromUtf8("€") },
            [](const Event& e) { return e.type == XCB_KEY_PRESS && e.character == U'€'; } },
        // Modifiers held down while another key goes: the host's key arrives with them held.
        { "a key under a held Shift",
            { QStringLiteral("keydown"), QStringLiteral("shift"), QStringLiteral("key"), QStringLiteral("a"),
                QStringLiteral("keyup"), QStringLiteral("shift") },
            [](const Event& e) {
                return e.type == XCB_KEY_PRESS && e.character == U'A' && (e.state & XCB_MOD_MASK_SHIFT);
            } },
        { "a key under a held Control",
            { QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("key"), QStringLiteral("b"),
                QStringLiteral("keyup"), QStringLiteral("ctrl") },
            [](const Event& e) {
                return e.type == XCB_KEY_PRESS && e.character == U'b' && (e.state & XCB_MOD_MASK_CONTROL);
            } },
        { "a wheel turn down", { QStringLiteral("click"), QStringLiteral("5") },
            [](const Event& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 5; } },
    };
    for (const Step& step : steps) {
        hostInput.refocus();
        hostInput.clear();
        // Input before the floor is known may be held; a person gives it again, so does the test.
        bool landed = false;
        for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
            ASSERT_TRUE(xdotool(viewerDisplay_->display(), step.xdotoolArguments)) << step.what;
            landed = hostInput.waitFor(
                [&](const std::vector<Event>& events) {
                    return std::any_of(events.begin(), events.end(), step.landed);
                },
                3s, pumpBriefly);
        }
        EXPECT_TRUE(landed) << step.what << " did not reach the host's display";
    }
}

// Recents lists every session the person opened, whichever road: a run with the host's pairing
// code, and a run with the device id alone.
TEST_F(ViewerWindowTest, RecentsListsASessionOpenedByPairingCodeAndOneOpenedByDeviceId)
{
    const auto listed = [] {
        std::optional<std::vector<kovra::RecentSession>> items;
        writeViewerSettings([&](const kovra::platform::Defaults& settings) {
            if (const auto data = settings.data("ruvozozud_recents_v1"))
                items = kovra::RecentSessions::decode(*data);
        });
        return items && std::any_of(items->begin(), items->end(), [](const kovra::RecentSession& item) {
            return item.deviceId == kViewedDevice;
        });
    };
    // The host's log is read from the end it had when this run's viewer started.
    std::size_t hostFrom = 0;
    const auto joinedAndSeen = [&] {
        return pumpUntil(
                   [&] {
                       return output(host_, hostOut_).find("viewer joined: lan-viewer", hostFrom)
                           != std::string::npos;
                   },
                   60s)
            && pumpUntil(
                [] { return output(viewer_, viewerOut_).find("Room.connect Connected to") != std::string::npos; },
                60s);
    };
    const auto hostSawLeave = [&] {
        const bool left = pumpUntil(
            [&] { return output(host_, hostOut_).find("viewer left: lan-viewer", hostFrom) != std::string::npos; },
            30s);
        hostFrom = output(host_, hostOut_).size();
        return left;
    };
    // What the runs wrote: Recents, and the window's place (a window closed by hand keeps its
    // frame, and the next case's window would open there, partly past the screen's edge, where
    // the X server gives no picture of it).
    const auto forget = [] {
        writeViewerSettings([](const kovra::platform::Defaults& settings) {
            settings.remove("ruvozozud_recents_v1");
            settings.remove(kovra::ui::SessionDisplayState::keyFor(kViewedDevice));
        });
    };
    if (viewer_) {
        output(viewer_, viewerOut_);
        endProcess(viewer_);
    }
    forget();
    ASSERT_FALSE(listed());
    hostFrom = output(host_, hostOut_).size();
    openViewerOnce(); // --open 127.0.0.1 --pair-code …
    const auto paired = viewerWindow();
    ASSERT_TRUE(paired) << "the pairing run opened no session window";
    EXPECT_TRUE(pumpUntil(listed, 20s)) << "a session opened with --pair-code is not in Recents";
    // Each session is closed once both ends have it: a leave sent mid-join is dropped, and the
    // server would hold the seat from the next case until a time-out.
    ASSERT_TRUE(joinedAndSeen()) << output(viewer_, viewerOut_);
    ASSERT_TRUE(closeViewerWindow(*paired)) << "the viewer kept running after its window closed";
    ASSERT_TRUE(hostSawLeave()) << "the host never saw the pairing run's viewer go";
    output(viewer_, viewerOut_);
    delete std::exchange(viewer_, nullptr);

    forget();
    viewer_ = startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--device"),
            QString::fromLatin1(kViewedDevice) },
        *viewerEnv_);
    const auto byId = viewerWindow();
    ASSERT_TRUE(byId) << "the run with --device opened no session window\n" << output(viewer_, viewerOut_);
    EXPECT_TRUE(pumpUntil(listed, 20s)) << "a session opened with --device is not in Recents";
    ASSERT_TRUE(joinedAndSeen()) << output(viewer_, viewerOut_);
    ASSERT_TRUE(closeViewerWindow(*byId)) << "the viewer kept running after its window closed";
    ASSERT_TRUE(hostSawLeave()) << "the host never saw the --device run's viewer go";
    output(viewer_, viewerOut_);
    delete std::exchange(viewer_, nullptr);
    forget();
}

TEST_F(ViewerWindowTest, ClosingTheWindowEndsTheViewerAndItsChildren)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    // The window shows before its session has joined; a loaded machine may still be joining.
    // The case closes a session both ends have: until the viewer's own join has finished, its
    // signalling drops a leave by design (the server then holds the viewer until a time-out).
    ASSERT_TRUE(pumpUntil(
        [] { return output(host_, hostOut_).find("viewer joined: lan-viewer") != std::string::npos; }, 60s))
        << "the host never had the viewer";
    ASSERT_TRUE(pumpUntil(
        [] { return output(viewer_, viewerOut_).find("Room.connect Connected to") != std::string::npos; },
        60s))
        << "the viewer never finished joining";
    const auto seat = viewerIdentityInRoom();
    ASSERT_TRUE(seat) << "the host's media server does not list the viewer in its room";
    const std::vector<pid_t> children = kovra::test::descendantsOf(pid_t(viewer_->processId()));
    ASSERT_TRUE(closeViewerWindow(*window)) << "the viewer kept running after its window closed";
    EXPECT_EQ(viewer_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer_->exitCode(), 0);
    for (const pid_t child : children)
        EXPECT_FALSE(kovra::test::processFacts(child).has_value()) << "a child of the viewer outlived it";
    // The session left the host's room (the host saw the viewer go, without waiting out a time-out),
    // and the media server's room keeps the host alone.
    EXPECT_TRUE(pumpUntil(
        [] { return output(host_, hostOut_).find("viewer left: lan-viewer") != std::string::npos; }, 15s));
    std::optional<std::vector<std::string>> left;
    EXPECT_TRUE(pumpUntil(
        [&] {
            left = roomIdentities();
            return left && std::find(left->begin(), left->end(), *seat) == left->end();
        },
        15s))
        << "the viewer is still in the host's room";
    if (left) {
        EXPECT_EQ(*left, std::vector<std::string> { kHostIdentity });
    }
    // The host is left as it was: it still serves.
    EXPECT_EQ(host_->state(), QProcess::Running);
}

// The banner hold on the running viewer: with the keyboard lock asked for this host, its session
// full screen holds the desktop's banners through the notification server (the stand-in of
// Plasma's, on a private session bus), and leaving full screen lets them show again.
TEST_F(ViewerWindowTest, FullScreenWithTheLockHoldsTheDesktopsBannersUntilItEnds)
{
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address" });
    QByteArray address;
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(pumpUntil([&] { return (address += bus.readAll()).contains('\n'); }, 10s));
    address = address.trimmed();
    QProcess server;
    server.start(QStringLiteral(KOVRA_FAKE_NOTIFICATIONS_PATH),
        { "--bus", QString::fromUtf8(address), "--kind", "plasma" });
    QByteArray said;
    const auto serverSaid = [&](const QByteArray& line) {
        return pumpUntil([&] { return (said += server.readAll()).contains(line + "\n"); }, 30s);
    };
    ASSERT_TRUE(server.waitForStarted(5000) && serverSaid("ready"));

    // A viewer run of its own on that bus, with the lock asked for the host.
    if (viewer_)
        endProcess(viewer_);
    writeViewerSettings([](const kovra::platform::Defaults& settings) {
        kovra::viewer::HostProfile::setLockOnFullScreen(kViewedDevice, true, settings);
    });
    viewerEnv_->insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
    const auto restore = qScopeGuard([] {
        viewerEnv_->remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        writeViewerSettings([](const kovra::platform::Defaults& settings) {
            kovra::viewer::HostProfile::setLockOnFullScreen(kViewedDevice, false, settings);
        });
        if (viewer_)
            endProcess(viewer_);
    });
    openViewerOnce();
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const PictureMatch shown = matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); });
    ASSERT_TRUE(shown.difference) << "the window never showed a host frame\n" << output(viewer_, viewerOut_);
    EXPECT_FALSE(said.contains("Inhibit")) << "banners held while windowed";

    ASSERT_TRUE(askFullScreenUntil(display, *window, true))
        << "no full screen; windows:" << visibleWindows(display);
    EXPECT_TRUE(serverSaid("Inhibit kovra-desktop")) << output(viewer_, viewerOut_);
    EXPECT_TRUE(serverSaid("inhibited 1"));
    const auto viewerSaid = [&](const std::string& line) {
        return pumpUntil([&] { return output(viewer_, viewerOut_).find(line) != std::string::npos; }, 20s);
    };
    EXPECT_TRUE(viewerSaid("hostlock: this computer's banners held (Locked full screen on "));
    ASSERT_TRUE(askFullScreenUntil(display, *window, false)) << "stayed full screen";
    EXPECT_TRUE(serverSaid("inhibited 0")) << output(viewer_, viewerOut_);
    EXPECT_TRUE(viewerSaid("hostlock: this computer's banners back (left Locked full screen on "));
    server.kill();
    server.waitForFinished(3000);
    bus.kill();
    bus.waitForFinished(3000);
}

// The live session's window under openbox: full screen and back, minimised and back, moved, and
// the next opening of the host (another run of the viewer) finds it where it was left.
TEST_F(ViewerWindowTest, TheWindowGoesFullScreenAndBackMinimisesAndReopensWhereItWasLeft)
{
    openViewerOnce();
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const auto grab = [&] { return kovra::glass::grabWindow(display, *window); };
    // A close match is the picture one to one: the window has taken the picture's size.
    const PictureMatch shown = matchHostPicture(grab);
    ASSERT_TRUE(shown.difference && *shown.difference < kCloseMatch)
        << "the window never showed a host frame";
    const auto shownAt = [&](const QRect& frame) {
        return pumpUntil([&] { return windowGeometry(display, *window) == frame; }, 20s);
    };
    const auto windowed = windowGeometry(display, *window);
    ASSERT_TRUE(windowed);
    expectOneWindowTitled(viewedName(), *window);
    const auto askUntil = [&](bool on) { return askFullScreenUntil(display, *window, on); };

    // Full screen: the whole display, then the same frame again.
    const size_t before = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(askUntil(true)) << "the window did not go full screen; windows:" << visibleWindows(display);
    EXPECT_TRUE(shownAt(QRect(0, 0, 1024, 768))) << "full screen did not cover the display";
    // The viewer has taken the full screen in (its screen reports the new size to the host)
    // before it is asked out again: a busy viewer would otherwise see only the end state.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return output(viewer_, viewerOut_).find("viewSize: session window shows 1024x", before)
                != std::string::npos;
        },
        20s));
    // Out again by the chord the View menu gives (⌃⌘F, Control+Super+F), typed on the viewer's
    // keyboard where the key tap has every key (Esc would go to the host): it stays here. A busy
    // manager may let the first toggle pass: at most three presses.
    kovra::glass::XInputWatch hostInput(hostDisplay_->display());
    ASSERT_TRUE(hostInput.ok());
    ASSERT_TRUE(xdotool(
        display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }));
    bool out = false;
    for (int press = 0; press < 3 && !out; ++press) {
        ASSERT_TRUE(xdotool(display, { QStringLiteral("key"), QStringLiteral("ctrl+super+f") }));
        out = pumpUntil(
            [&] { return windowManagerStates(display, *window).count("_NET_WM_STATE_FULLSCREEN") == 0; }, 8s);
    }
    ASSERT_TRUE(out) << "the chord did not take the window out of full screen; windows:"
                     << visibleWindows(display);
    // The viewer's log comes through a pipe: its line may be read after the window manager's state.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return output(viewer_, viewerOut_)
                       .find("viewer: the full-screen chord Ctrl+Super+F for '" + viewedName()
                               + "': leaving full screen",
                           before)
                != std::string::npos;
        },
        10s));
    EXPECT_FALSE(hostInput.waitFor(
        [](const std::vector<kovra::glass::XInputWatch::Event>& events) {
            return sawKey(events, XCB_KEY_PRESS, kKeysymF);
        },
        1s, pumpBriefly))
        << "the chord went to the host too";
    EXPECT_TRUE(shownAt(*windowed)) << "the window did not come back to its frame";
    EXPECT_TRUE(pumpUntil(
        [] {
            return output(viewer_, viewerOut_).find("'" + viewedName() + "' left full screen")
                != std::string::npos;
        },
        10s));

    // Minimised, then brought back.
    ASSERT_TRUE(xdotool(display, { QStringLiteral("windowminimize"), QString::number(*window) }));
    const auto hidden
        = [&] { return windowManagerStates(display, *window).count("_NET_WM_STATE_HIDDEN") > 0; };
    EXPECT_TRUE(pumpUntil(hidden, 20s));
    EXPECT_TRUE(pumpUntil(
        [] {
            return output(viewer_, viewerOut_).find("'" + viewedName() + "' minimized") != std::string::npos;
        },
        10s));
    ASSERT_TRUE(xdotool(display, { QStringLiteral("windowactivate"), QString::number(*window) }));
    EXPECT_TRUE(pumpUntil([&] { return !hidden(); }, 20s));

    // Moved by the person, then closed: the next run opens the host there.
    ASSERT_TRUE(xdotool(display,
        { QStringLiteral("windowmove"), QString::number(*window), QStringLiteral("150"),
            QStringLiteral("110") }));
    std::optional<QRect> left;
    ASSERT_TRUE(pumpUntil(
        [&] {
            left = windowGeometry(display, *window);
            return left && *left != *windowed;
        },
        20s))
        << "the window did not move";
    pumpUntil([] { return false; }, 1500ms); // the frame is saved after a quiet moment (or at the close)
    left = windowGeometry(display, *window);
    ASSERT_TRUE(closeViewerWindow(*window)) << "the viewer kept running after its window closed";
    output(viewer_, viewerOut_);
    delete std::exchange(viewer_, nullptr);

    viewer_ = startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--device"),
            QString::fromLatin1(kViewedDevice) },
        *viewerEnv_);
    // Opened by its device id alone, the window is titled with the device's name all the same.
    const auto again = viewerWindow();
    ASSERT_TRUE(again) << "the second run opened no session window";
    EXPECT_TRUE(pumpUntil([&] { return windowGeometry(display, *again) == left; }, 20s))
        << "reopened elsewhere than it was left";
    EXPECT_TRUE(pumpUntil(
        [] {
            return output(viewer_, viewerOut_).find("(primary display; saved frame already there)")
                != std::string::npos;
        },
        10s));
    EXPECT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(display, *again); }).difference)
        << "the reopened window never showed a host frame";
}

// The host's screen has the viewer's display's size: in full screen its picture is the display.
class ViewerWindowFullScreenTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265"), false, false, QSize(1024, 768)); }
};

// A session opened windowed (the default mode, a tab of a tab host) taken into full screen by the
// View menu's chord and by the window manager (a pager's request), and a session that opens in full
// screen (the setting's default, a window of its own): the whole display shows the host's screen
// pixel for pixel, from its corner, with no tab strip, menu bar or frame above it.
TEST_F(ViewerWindowFullScreenTest, InFullScreenTheHostsScreenFillsTheDisplayOneToOne)
{
    openViewerOnce();
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const auto fullScreen
        = [&] { return windowManagerStates(display, *window).count("_NET_WM_STATE_FULLSCREEN") > 0; };
    // What the display shows, grabbed from its root as a person sees it.
    const auto fillsTheDisplay = [&](const std::string& road, uint32_t shown) {
        EXPECT_TRUE(pumpUntil([&] { return windowGeometry(display, shown) == QRect(0, 0, 1024, 768); }, 20s))
            << road << ": full screen did not cover the display";
        const PictureMatch match = matchHostPicture([&] { return kovra::glass::grabWindow(display); });
        ASSERT_TRUE(match.difference)
            << road << ": the display never showed a host frame one to one (" << match.missed << ")";
        EXPECT_LT(*match.difference, kCloseMatch) << road;
        EXPECT_EQ(QPoint(match.x, match.y), QPoint(0, 0))
            << road << ": the picture is not at the display's corner";
        EXPECT_EQ(QSize(match.grabWidth, match.grabHeight), QSize(1024, 768)) << road;
    };

    // The View menu's chord (⌃⌘F, Control+Super+F) on the viewer's keyboard; a busy window manager
    // may let a toggle pass, so at most three presses each way.
    const auto chordUntil = [&](bool on) {
        if (!xdotool(display,
                { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }))
            return false;
        for (int press = 0; press < 3; ++press) {
            if (!xdotool(display, { QStringLiteral("key"), QStringLiteral("ctrl+super+f") }))
                return false;
            if (pumpUntil([&] { return fullScreen() == on; }, 8s))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(chordUntil(true)) << "the chord took the window into no full screen; windows:"
                                  << visibleWindows(display);
    fillsTheDisplay("the View menu's chord", *window);
    ASSERT_TRUE(chordUntil(false)) << "the chord left full screen on";

    ASSERT_TRUE(askFullScreenUntil(display, *window, true))
        << "no full screen at the window manager's request; windows:" << visibleWindows(display);
    fillsTheDisplay("the window manager's request", *window);
    ASSERT_TRUE(askFullScreenUntil(display, *window, false)) << "stayed full screen";

    // The next run opens the host in full screen, as sessions open unless the person said otherwise.
    ASSERT_TRUE(closeViewerWindow(*window)) << "the viewer kept running after its window closed";
    output(viewer_, viewerOut_);
    delete std::exchange(viewer_, nullptr);
    writeViewerSettings([](const auto& settings) { settings.setBool("viewer_fullscreen_default", true); });
    const auto windowedAgain = qScopeGuard([] {
        writeViewerSettings(
            [](const auto& settings) { settings.setBool("viewer_fullscreen_default", false); });
    });
    viewer_ = startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--device"),
            QString::fromLatin1(kViewedDevice) },
        *viewerEnv_);
    const auto opened = viewerWindow();
    ASSERT_TRUE(opened) << "the second run opened no session window";
    EXPECT_TRUE(pumpUntil(
        [&] { return windowManagerStates(display, *opened).count("_NET_WM_STATE_FULLSCREEN") > 0; }, 20s))
        << "the session did not open in full screen; windows:" << visibleWindows(display);
    fillsTheDisplay("opened in full screen", *opened);
}

TEST_F(ViewerWindowTest, AGrabbedChordReachesTheHostAndEndingTheSessionSendsItsUps)
{
    openViewerOnce();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    kovra::glass::XInputWatch hostInput(hostDisplay_->display());
    ASSERT_TRUE(hostInput.ok());
    ASSERT_TRUE(xdotool(viewerDisplay_->display(),
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }));

    // Super+J pressed on the viewer's keyboard (through the X server, where the key tap's grab
    // takes it) and held: Command+J reaches the host as Super and J going down.
    ASSERT_TRUE(autoRepeatOff(viewerDisplay_->display()) && autoRepeatOff(hostDisplay_->display()));
    const auto seen = [&](uint8_t type, uint32_t keysym) {
        return hostInput.waitFor(
            [&](const std::vector<kovra::glass::XInputWatch::Event>& events) {
                return sawKey(events, type, keysym);
            },
            3s, pumpBriefly);
    };
    // Held means pressed there and still down on the host's keyboard a second later (keys given
    // before the floor was known may still arrive late, ups included: then the person presses
    // again). What is down is read from the host's X server, whichever window has the focus.
    const auto jDown = [&] { return hostInput.keyDown(kKeysymJ); };
    bool held = false;
    for (int attempt = 0; attempt < 10 && !held; ++attempt) {
        hostInput.refocus();
        hostInput.clear();
        ASSERT_TRUE(
            xdotool(viewerDisplay_->display(), { QStringLiteral("keydown"), QStringLiteral("super+j") }));
        if (seen(XCB_KEY_PRESS, kKeysymJ)) {
            pumpUntil([] { return false; }, 1s);
            held = jDown() == true;
        }
        if (!held)
            xdotool(viewerDisplay_->display(), { QStringLiteral("keyup"), QStringLiteral("super+j") });
    }
    ASSERT_TRUE(held) << "Super+J was not held on the host's display";
    // The tap thread had it as the Mac's J (38) with Command among its flags.
    const std::regex traced("keytrace: key code=38 down flags=0x1[0-9a-f]{5} -> remote seat 'native'");
    EXPECT_TRUE(pumpUntil([&] { return std::regex_search(output(viewer_, viewerOut_), traced); }, 5s))
        << "no trace of the tapped key";

    // The session ends with both keys still held here: J goes up on the host (the host lets go of
    // held modifiers by itself when a viewer leaves, but never of other keys). The host's key
    // state says so; a release event would reach the watch only while it holds the focus, which
    // the host's display may give elsewhere while the session ends.
    hostInput.clear();
    const bool ended = closeViewerWindow(*window);
    xdotool(viewerDisplay_->display(), { QStringLiteral("keyup"), QStringLiteral("super+j") });
    ASSERT_TRUE(ended) << "the viewer kept running after its window closed";
    EXPECT_TRUE(pumpUntil([&] { return jDown() == false; }, 3s)) << "J stayed down on the host";
    const bool releaseSeen = hostInput.waitFor(
        [](const std::vector<kovra::glass::XInputWatch::Event>& events) {
            return sawKey(events, XCB_KEY_RELEASE, kKeysymJ);
        },
        100ms, pumpBriefly);
    if (!releaseSeen)
        std::fprintf(stderr, "J went up on the host without a release event at the watch (focus %s)\n",
            hostInput.hasFocus() ? "held" : "elsewhere");
}

TEST_F(ViewerWindowTest, ATileOpensTheHostInASessionWindowAPinchThereReachesItAndDisconnectEndsIt)
{
    waitForHost();
    if (HasFatalFailure())
        return;
    // This process is the viewer here, with its own settings and pairing.
    kovra::test::TempHome viewerHere;
    {
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", "e2e0000view3");
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kPairingBearer);
        settings.setString("cloud.defaultRelayUrl", "");
        settings.setString("viewer.capture.level", "immersive");
        settings.setBool("viewer_fullscreen_default", false);
    }
    kovra::viewerConnectServices().gatewayPort = gatewayPort_;
    // The roster carries no addresses: the LAN leg finds the host by its service announcement,
    // which on loopback is the simulated browser's.
    auto browser = std::make_unique<kovra::platform::SimBonjourBrowser>();
    browser->announce({ viewedName(), "127.0.0.1", gatewayPort_, { { "id", kViewedDevice } } });
    kovra::LANBrowser::shared().setBrowser(std::move(browser));
    auto viewerCredentials = kovra::deviceCredentialsSource();
    const size_t hostMark = output(host_, hostOut_).size();
    const auto request = await(kovra::ViewerAPI::requestPair(kShownCode), 10s);
    ASSERT_TRUE(request) << "the pairing service did not take the code";
    useHostCredentials();
    approveAsHost([] { return false; }, hostMark);
    kovra::deviceCredentialsSource() = viewerCredentials;
    ASSERT_TRUE(pumpUntil(
        [&] { return await(kovra::ViewerAPI::pollPair(*request), 10s).status == "approved"; }, 30s));

    // Keys are not grabbed here (no X display); gestures come as a touchpad gives them.
    kovra::viewer::SystemKeyTap keyTap(
        kovra::viewer::SystemKeyTap::Services(kovra::platform::Defaults::standard()));
    kovra::viewer::SessionInput input(keyTap, true);
    kovra::DashboardModel model;
    kovra::viewer::ViewerSessionOpener opener({ &model, &input, true, nullptr, {} });
    model.opener = &opener;
    // The dashboard's grid, as the home window's devices pane shows it.
    kovra::ui::DeviceTileGrid devices(
        { model, kovra::TileLayoutStore::shared(), kovra::CombinedTiles::shared(), kovra::AutoStart::shared(),
            kovra::DeviceAliases::shared(), kovra::ThemeStore::shared(), kovra::appDashboardNeighbours() },
        {});
    devices.show();
    opener.refreshQuietly(); // the pane lists the roster when it shows

    // The person clicks the host's tile.
    kovra::ui::DeviceTileView* tile = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (auto* shown : devices.findChildren<kovra::ui::DeviceTileView*>())
                if (shown->device().deviceId == kViewedDevice && shown->isVisible())
                    tile = shown;
            return tile != nullptr;
        },
        30s))
        << "no tile for the paired host";
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return !opener.windows().empty(); }, 30s))
        << "the tile opened no session window";
    kovra::ui::SessionWindow* window = opener.windows().front();
    ASSERT_FALSE(window->menuBar()->actions().isEmpty());
    EXPECT_EQ(window->menuBar()->actions().front()->text(), QStringLiteral("Session"));

    const PictureMatch match = matchHostPicture([&]() -> std::optional<kovra::glass::WindowGrab> {
        const QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            return std::nullopt;
        kovra::glass::WindowGrab grab;
        grab.width = image.width();
        grab.height = image.height();
        grab.bgra.resize(size_t(grab.width) * size_t(grab.height) * 4);
        for (int y = 0; y < grab.height; ++y)
            std::memcpy(grab.bgra.data() + size_t(y) * size_t(grab.width) * 4, image.constScanLine(y),
                size_t(grab.width) * 4);
        return grab;
    });
    ASSERT_TRUE(match.difference) << "the session window never showed a host frame";
    EXPECT_LT(*match.difference, kCloseMatch);

    // A pinch outward over the session window is Command+= on the host (zoom in).
    window->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == window->window(); }, 5s));
    kovra::glass::XInputWatch hostInput(hostDisplay_->display());
    ASSERT_TRUE(hostInput.ok());
    const QPointF middle = QRectF(window->rect()).center();
    const auto gesture = [&](Qt::NativeGestureType type, double value) {
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, middle, middle,
            window->mapToGlobal(middle), value, {});
        QApplication::sendEvent(window, &event);
    };
    bool zoomed = false;
    for (int attempt = 0; attempt < 10 && !zoomed; ++attempt) {
        hostInput.refocus();
        hostInput.clear();
        gesture(Qt::BeginNativeGesture, 0);
        gesture(Qt::ZoomNativeGesture, 0.5);
        gesture(Qt::EndNativeGesture, 0);
        zoomed = hostInput.waitFor(
            [](const std::vector<kovra::glass::XInputWatch::Event>& events) {
                return sawKey(events, XCB_KEY_PRESS, kKeysymEqual);
            },
            3s, pumpBriefly);
    }
    EXPECT_TRUE(zoomed) << "the pinch did not reach the host's display";

    // The session bar's capture chip opens the keyboard panel, which holds the way to end the
    // session: "Disconnect" closes the window and the viewer leaves the host's room.
    // (The bar floats over the picture in a window of its own; this is the only session.)
    kovra::ui::RibbonBar* bar = nullptr;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* ribbon = qobject_cast<kovra::ui::RibbonBar*>(widget))
            bar = ribbon;
    ASSERT_TRUE(bar) << "the session window has no session bar";
    const auto inRoom = roomIdentities();
    ASSERT_TRUE(inRoom && inRoom->size() >= 2) << "the viewer is not in the host's room";
    bar->activate(kovra::viewer::StripEntry::keys);
    // Without a key tap (this offscreen display has none) the panel holds only the sentence that
    // shortcuts cannot reach the host; with one, its "Disconnect" row. The window's own close is the
    // road left without one.
    QPointer<QPushButton> disconnect;
    bool cannotReach = false;
    pumpUntil(
        [&] {
            for (QWidget* widget : QApplication::allWidgets()) {
                if (!widget->isVisible() || widget->window() == window->window())
                    continue;
                if (auto* button = qobject_cast<QPushButton*>(widget);
                    button && button->text() == QStringLiteral("Disconnect"))
                    disconnect = button;
                if (auto* label = qobject_cast<QLabel*>(widget))
                    cannotReach = cannotReach
                        || label->text().startsWith(QStringLiteral("This display does not let shortcuts reach"));
            }
            return !disconnect.isNull() || cannotReach;
        },
        5s);
    ASSERT_TRUE(disconnect || cannotReach) << "the capture chip opened no keyboard panel";
    const QPointer<kovra::ui::SessionWindow> open(window);
    if (disconnect)
        disconnect->click();
    else
        window->window()->close();
    EXPECT_TRUE(pumpUntil([&] { return !open || !open->isVisible(); }, 20s)) << "the session window stayed";
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto now = roomIdentities();
            return now && now->size() < inRoom->size();
        },
        30s))
        << "the viewer stayed in the host's room";
    opener.closeAll("the test ends");
}

// The clipboard of a native session, both ways: the session menu's "Send Clipboard to <host>" puts
// this computer's text on the host's clipboard, and a person's copy on the host lands on this
// computer's clipboard.
TEST_F(ViewerWindowTest, TheSessionMenuSendsTheClipboardAndAHostCopyComesBack)
{
    waitForHost();
    if (HasFatalFailure())
        return;
    kovra::test::TempHome viewerHere;
    {
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", "e2e0000view4");
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kPairingBearer);
        settings.setString("cloud.defaultRelayUrl", "");
        settings.setBool("viewer_fullscreen_default", false);
    }
    kovra::viewerConnectServices().gatewayPort = gatewayPort_;
    auto browser = std::make_unique<kovra::platform::SimBonjourBrowser>();
    browser->announce({ viewedName(), "127.0.0.1", gatewayPort_, { { "id", kViewedDevice } } });
    kovra::LANBrowser::shared().setBrowser(std::move(browser));
    auto viewerCredentials = kovra::deviceCredentialsSource();
    const size_t hostMark = output(host_, hostOut_).size();
    const auto request = await(kovra::ViewerAPI::requestPair(kShownCode), 10s);
    ASSERT_TRUE(request) << "the pairing service did not take the code";
    useHostCredentials();
    approveAsHost([] { return false; }, hostMark);
    kovra::deviceCredentialsSource() = viewerCredentials;
    ASSERT_TRUE(pumpUntil(
        [&] { return await(kovra::ViewerAPI::pollPair(*request), 10s).status == "approved"; }, 30s));

    kovra::viewer::SystemKeyTap keyTap(
        kovra::viewer::SystemKeyTap::Services(kovra::platform::Defaults::standard()));
    kovra::viewer::SessionInput input(keyTap, true);
    kovra::DashboardModel model;
    kovra::viewer::ViewerSessionOpener opener({ &model, &input, true, nullptr, {} });
    model.opener = &opener;
    // The dashboard's grid, as the home window's devices pane shows it.
    kovra::ui::DeviceTileGrid devices(
        { model, kovra::TileLayoutStore::shared(), kovra::CombinedTiles::shared(), kovra::AutoStart::shared(),
            kovra::DeviceAliases::shared(), kovra::ThemeStore::shared(), kovra::appDashboardNeighbours() },
        {});
    devices.show();
    opener.refreshQuietly(); // the pane lists the roster when it shows
    kovra::ui::DeviceTileView* tile = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (auto* shown : devices.findChildren<kovra::ui::DeviceTileView*>())
                if (shown->device().deviceId == kViewedDevice && shown->isVisible())
                    tile = shown;
            return tile != nullptr;
        },
        30s));
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return !opener.windows().empty(); }, 30s)) << "the tile opened no window";
    kovra::ui::SessionWindow* window = opener.windows().front();
    const PictureMatch match = matchHostPicture([&]() -> std::optional<kovra::glass::WindowGrab> {
        const QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            return std::nullopt;
        kovra::glass::WindowGrab grab;
        grab.width = image.width();
        grab.height = image.height();
        grab.bgra.resize(size_t(grab.width) * size_t(grab.height) * 4);
        for (int y = 0; y < grab.height; ++y)
            std::memcpy(grab.bgra.data() + size_t(y) * size_t(grab.width) * 4, image.constScanLine(y),
                size_t(grab.width) * 4);
        return grab;
    });
    ASSERT_TRUE(match.difference) << "the session window never showed a host frame";
    window->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == window->window(); }, 5s));

    // This computer to the host: the person's copy, then the Session menu's item.
    const std::string host = hostDisplay_->display();
    QGuiApplication::clipboard()->setText(QStringLiteral("copied on the viewer"));
    QMenu* session = window->menuBar()->actions().front()->menu();
    ASSERT_TRUE(session);
    bool sent = false;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
        Q_EMIT session->aboutToShow();
        QAction* item = nullptr;
        for (QAction* action : session->actions())
            if (action->text().startsWith(QStringLiteral("Send Clipboard to ")))
                item = action;
        ASSERT_TRUE(item) << "the Session menu has no \"Send Clipboard to\" item";
        item->trigger();
        sent = pumpUntil([&] { return kovra::test::clipboardOf(host) == "copied on the viewer"; }, 10s);
    }
    EXPECT_TRUE(sent) << "the host's clipboard holds '" << kovra::test::clipboardOf(host) << "'";

    // The host to this computer: a person's copy there.
    QProcess* serving = kovra::test::copyOnDisplay(host, "copied on the host");
    EXPECT_TRUE(pumpUntil(
        [&] { return QGuiApplication::clipboard()->text() == QStringLiteral("copied on the host"); }, 30s))
        << "this computer's clipboard holds '" << QGuiApplication::clipboard()->text().toStdString() << "'";
    kovra::test::endProcess(serving);
    opener.closeAll("the test ends");
}

} // namespace

// The road a person takes: paired by code, the next run of the program shows "Your Devices"; a
// click on the host's tile opens its session window, which shows the host's screen, goes full
// screen and back; closing the session and then the devices window ends the program with its
// children, and the host's room on the relay is left as it was before the session.
TEST_F(ViewerWindowDevicesTest, YourDevicesOpensThePairedHostByAClickAndClosingItAllLeavesNothingRunning)
{
    Road road;
    openFromYourDevices(true, &road);
    if (HasFatalFailure())
        return;
    const std::string display = viewerDisplay_->display();
    const auto window = road.window;
    const size_t before = road.before;
    // The window may open larger than the picture (scaled up to fill it): the person sizes it to
    // the host's screen plus what the window keeps above the picture, and then it shows one to one.
    std::smatch view;
    const std::regex viewSize("viewSize: session window shows ([0-9]+)x([0-9]+) px");
    std::string tail;
    ASSERT_TRUE(pumpUntil(
        [&] {
            tail = output(viewer_, viewerOut_).substr(before);
            return std::regex_search(tail, view, viewSize);
        },
        60s));
    const auto opened = windowGeometry(display, *window);
    ASSERT_TRUE(opened);
    const int above = opened->height() - std::stoi(view[2].str());
    ASSERT_TRUE(xdotool(display,
        { QStringLiteral("windowsize"), QString::number(*window), QStringLiteral("720"),
            QString::number(480 + above) }));
    const auto grab = [&] { return kovra::glass::grabWindow(display, *window); };
    const PictureMatch shown = matchHostPicture(grab);
    ASSERT_TRUE(shown.difference && *shown.difference < kCloseMatch) << "the window never showed the host";
    // The tile took the LAN leg at the address the host published, with no dead legs before it.
    const std::string ladder = output(viewer_, viewerOut_).substr(before);
    EXPECT_NE(
        ladder.find("leg for " + road.title.toStdString() + " is using the PUBLISHED address 127.0.0.1"),
        std::string::npos);
    EXPECT_NE(ladder.find("viewer: ladder lan ANSWERED"), std::string::npos);
    EXPECT_EQ(ladder.find("viewer: ladder relay"), std::string::npos) << "the tile rode the relay";

    // Full screen and back, as the window manager's key asks.
    expectOneWindowTitled(road.title.toStdString(), *window);
    const auto askUntil = [&](bool on) { return askFullScreenUntil(display, *window, on); };
    const auto windowed = windowGeometry(display, *window);
    ASSERT_TRUE(windowed);
    ASSERT_TRUE(askUntil(true)) << "the window did not go full screen; windows:" << visibleWindows(display);
    EXPECT_TRUE(pumpUntil([&] { return windowGeometry(display, *window) == QRect(0, 0, 1024, 768); }, 20s));
    ASSERT_TRUE(askUntil(false)) << "the window stayed in full screen; windows:" << visibleWindows(display);
    EXPECT_TRUE(pumpUntil([&] { return windowGeometry(display, *window) == windowed; }, 20s));
    EXPECT_TRUE(matchHostPicture(grab).difference) << "the window showed no host frame after full screen";

    // The session closed, the devices window stays and the program with it; closing that ends it.
    const std::vector<pid_t> children = kovra::test::descendantsOf(pid_t(viewer_->processId()));
    // Asked again when a busy window manager missed the first request.
    bool closed = false;
    for (int ask = 0; ask < 3 && !closed; ++ask) {
        ASSERT_TRUE(askWindowManagerToClose(display, *window));
        closed = pumpUntil([&] { return !road.sessionWindow(); }, ask < 2 ? 8s : 20s);
    }
    EXPECT_TRUE(closed) << "the session window stayed; windows:" << visibleWindows(display);
    EXPECT_EQ(viewer_->state(), QProcess::Running) << "the program ended with \"Your Devices\" still open";
    ASSERT_TRUE(closeViewerWindow(*road.devices))
        << "the program kept running after its last window closed; windows:" << visibleWindows(display);
    EXPECT_EQ(viewer_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer_->exitCode(), 0);
    for (const pid_t child : children)
        EXPECT_FALSE(kovra::test::processFacts(child).has_value()) << "a child of the viewer outlived it";
    std::optional<std::vector<std::string>> left;
    EXPECT_TRUE(pumpUntil(
        [&] {
            left = relayRoomIdentities();
            return left == road.hostAlone;
        },
        20s))
        << "the viewer is still in the host's relay room";
    EXPECT_EQ(host_->state(), QProcess::Running);
}

// The relay refuses the tokens the pairing service mints for it (the two no longer share their key)
// and the viewer is sent there: the tile's session says so on its card, with the cause, and stops
// trying, instead of a "waking up" card that retries for ever.
class ViewerWindowRefusedRelayTest : public ViewerWindowDevicesTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265"), false, true); }
};

// The same in a web seat, the tile's seat while the native seat is off: its page's signalling is
// refused before it joins.
class ViewerWindowRefusedRelayWebSeatTest : public ViewerWindowDevicesTest {
protected:
    static void SetUpTestSuite() { startBothRoles(std::nullopt, false, true); }
};

TEST_F(ViewerWindowRefusedRelayWebSeatTest, ARelayThatRefusesTheTokenEndsTheSessionWithTheCauseOnItsCard)
{
    Road road;
    openFromYourDevices(false, &road, [] {
        cloud_->setRelaySecret("not-the-relays-key");
        viewerEnv_->insert(QStringLiteral("KOVRA_FORCE_LEG"), QStringLiteral("relay"));
    });
    if (HasFatalFailure())
        return;
    std::string tail;
    EXPECT_TRUE(pumpUntil(
        [&] {
            tail = output(viewer_, viewerOut_).substr(road.before);
            return tail.find("card DISCONNECTED: This session ended") != std::string::npos;
        },
        90s))
        << "no card said the session ended; the viewer said:\n"
        << output(viewer_, viewerOut_).substr(road.before);
    // The card says what the refusal means; the log line keeps the server's status.
    EXPECT_NE(tail.find("refused this computer's credentials (it asked for a sign-in"), std::string::npos);
    EXPECT_NE(tail.find("[HTTP 401]"), std::string::npos);
    EXPECT_EQ(tail.find("Still reaching"), std::string::npos) << "a waking-up card was shown";
    pumpUntil([] { return false; }, 8s);
    const std::string later = output(viewer_, viewerOut_).substr(road.before + tail.size());
    EXPECT_EQ(later.find("session page joins again"), std::string::npos) << "it kept retrying";
}

TEST_F(ViewerWindowRefusedRelayTest, ARelayThatRefusesTheTokenEndsTheSessionWithTheCauseOnItsCard)
{
    Road road;
    openFromYourDevices(true, &road, [] {
        cloud_->setRelaySecret("not-the-relays-key");
        viewerEnv_->insert(QStringLiteral("KOVRA_FORCE_LEG"), QStringLiteral("relay"));
    });
    if (HasFatalFailure())
        return;
    std::string tail;
    EXPECT_TRUE(pumpUntil(
        [&] {
            tail = output(viewer_, viewerOut_).substr(road.before);
            return tail.find("card DISCONNECTED: This session ended") != std::string::npos;
        },
        90s))
        << "no card said the session ended";
    // The card says what the refusal meant; the status code stays in the log's refusal line.
    EXPECT_NE(tail.find("refused this computer's credentials (it could not verify them)"), std::string::npos);
    EXPECT_NE(tail.find("was REFUSED again after every leg was re-minted"), std::string::npos);
    EXPECT_NE(tail.find("HTTP 401"), std::string::npos);
    EXPECT_EQ(tail.find("Still reaching"), std::string::npos) << "a waking-up card was shown";
    // No attempt follows the card.
    pumpUntil([] { return false; }, 5s);
    const std::string later = output(viewer_, viewerOut_).substr(road.before);
    EXPECT_EQ(later.find("hard resubscribe #", tail.size()), std::string::npos) << "it kept retrying";
}
