// The whole road a person takes, driven from outside (xdotool on the viewer's display; pixels, X
// events and the clipboard read on the host's): paired by the host's code, the next run shows "Your
// Devices" and a click on the host's tile opens it; its first picture, a click and typing that
// land in a host window, a copy each way, the media server the session rides hanging and then killed
// (the trouble card, then the picture again), the host quitting (the card naming it), and the session ended
// from the window's own close button. Once in a native seat and once in a web seat; each case quits
// its host, so each has a suite of its own.
#include "support/viewer_window_road.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

class WholeRoadTest : public ViewerWindowDevicesTest {
protected:
    // The viewer's log from where this run of the road started.
    static std::string sinceRoad(const Road& road) { return output(viewer_, viewerOut_).substr(road.before); }

    // Waits for the viewer to log a line matching `pattern` after `from`; the line from the match on,
    // or none.
    static std::optional<std::string> viewerSays(
        const std::regex& pattern, size_t from, std::chrono::milliseconds wait)
    {
        std::smatch found;
        std::optional<std::string> said;
        pumpUntil(
            [&] {
                const std::string tail = output(viewer_, viewerOut_).substr(from);
                if (std::regex_search(tail, found, pattern)) {
                    const size_t start = size_t(found.position(0));
                    said = tail.substr(start, tail.find('\n', start) - start);
                }
                return said.has_value();
            },
            wait);
        return said;
    }

    // The window takes the host's screen one to one: sized to it plus what the window keeps
    // around the picture, as the person would drag it.
    static void sizeForTheHostScreen(const Road& road)
    {
        const std::string display = viewerDisplay_->display();
        const std::regex viewSize("viewSize: session window shows ([0-9]+)x([0-9]+) px");
        std::smatch view;
        std::string tail;
        const bool told = pumpUntil(
            [&] {
                tail = sinceRoad(road);
                return std::regex_search(tail, view, viewSize);
            },
            60s);
        const auto opened = windowGeometry(display, *road.window);
        ASSERT_TRUE(opened);
        // A web seat's page lays the picture itself (never enlarged): room enough is all it needs.
        const int around = told ? opened->height() - std::stoi(view[2].str()) : 200;
        ASSERT_TRUE(xdotool(display,
            { QStringLiteral("windowsize"), QString::number(*road.window), QStringLiteral("720"),
                QString::number(480 + around) }));
    }

    // The viewer's display as xdotool gives it, retried as a person retries a click that went
    // before the floor was known; true once `landed` was seen on the host's display.
    static bool landsOnTheHost(kovra::glass::XInputWatch& hostInput, const QStringList& arguments,
        const std::function<bool(const kovra::glass::XInputWatch::Event&)>& landed)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            hostInput.refocus();
            hostInput.clear();
            if (!xdotool(viewerDisplay_->display(), arguments))
                return false;
            if (hostInput.waitFor(
                    [&](const auto& events) { return std::any_of(events.begin(), events.end(), landed); }, 3s,
                    pumpBriefly))
                return true;
        }
        return false;
    }

    void walk(bool nativeSeat)
    {
        const std::string display = viewerDisplay_->display(), hostDisplay = hostDisplay_->display();
        Road road;
        {
            SCOPED_TRACE("pair by code, then a click on the host's tile in \"Your Devices\"");
            openFromYourDevices(nativeSeat, &road);
            if (HasFatalFailure())
                return;
            EXPECT_TRUE(viewerSays(
                std::regex(nativeSeat ? "seat chosen: native" : "web seat \\(the native seat is off\\)"),
                road.before, 10s))
                << "the session did not open in the seat asked for";
        }
        const auto grab = [&] { return kovra::glass::grabWindow(display, *road.window); };
        PictureMatch picture;
        {
            SCOPED_TRACE("the first picture");
            sizeForTheHostScreen(road);
            if (HasFatalFailure())
                return;
            picture = matchHostPicture(grab);
            ASSERT_TRUE(picture.difference && *picture.difference < kCloseMatch)
                << "the window never showed the host's screen";
        }
        // The road the session took: the tile finds the host at the LAN address it published (its
        // own media server), else rides the relay.
        const bool onTheRelay = sinceRoad(road).find("viewer: ladder lan ANSWERED") == std::string::npos;

        kovra::glass::XInputWatch hostInput(hostDisplay);
        ASSERT_TRUE(hostInput.ok());
        {
            SCOPED_TRACE("a click and typing into a host window");
            const QString id = QString::number(*road.window);
            ASSERT_TRUE(xdotool(display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), id }));
            using Event = kovra::glass::XInputWatch::Event;
            EXPECT_TRUE(landsOnTheHost(hostInput,
                { QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                    QString::number(400 + picture.x), QString::number(300 + picture.y),
                    QStringLiteral("click"), QStringLiteral("1") },
                [](const Event& e) {
                    return e.type == XCB_BUTTON_PRESS && e.detail == 1 && std::abs(e.x - 400) <= 3
                        && std::abs(e.y - 300) <= 3;
                }))
                << "the click did not land at the picture's (400, 300) on the host";
            // A word typed: every key lands, in order.
            hostInput.clear();
            ASSERT_TRUE(xdotool(display,
                { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                    QStringLiteral("kovra") }));
            std::u32string typed;
            hostInput.waitFor(
                [&](const std::vector<Event>& events) {
                    typed.clear();
                    for (const Event& e : events)
                        if (e.type == XCB_KEY_PRESS && e.character)
                            typed += *e.character;
                    return typed.find(U"kovra") != std::u32string::npos;
                },
                10s, pumpBriefly);
            EXPECT_NE(typed.find(U"kovra"), std::u32string::npos)
                << "the host's window got " << typed.size() << " characters of \"kovra\"";
        }
        {
            SCOPED_TRACE("a copy on each side reaches the other");
            // Copied here, pasted there with ⌘V (Super+V on this keyboard): the paste takes the copy
            // across before the chord.
            QProcess* serving = copyOnDisplay(display, "copied on the viewer");
            bool pasted = false;
            for (int attempt = 0; attempt < 3 && !pasted; ++attempt) {
                ASSERT_TRUE(xdotool(display,
                    { QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                        QString::number(*road.window) }));
                ASSERT_TRUE(xdotool(display, { QStringLiteral("key"), QStringLiteral("super+v") }));
                pasted = pumpUntil([&] { return clipboardOf(hostDisplay) == "copied on the viewer"; }, 10s);
            }
            EXPECT_TRUE(pasted) << "the host's clipboard holds '" << clipboardOf(hostDisplay) << "'";
            endProcess(serving);
            // A host copy within 10 s of the person's own copy here is kept out by design. The
            // viewer counts its copy as the person's when it sees the change within 3 s of a key
            // or click (the typing above, a paste chord), at the latest before the paste pushed
            // it: the host copies once 10 s have passed since the paste landed.
            pumpUntil([] { return false; }, 10500ms);
            serving = copyOnDisplay(hostDisplay, "copied on the host");
            EXPECT_TRUE(pumpUntil([&] { return clipboardOf(display) == "copied on the host"; }, 20s))
                << "the viewer's clipboard holds '" << clipboardOf(display) << "'";
            endProcess(serving);
        }
        {
            SCOPED_TRACE("the media server the session rides hangs, then dies and comes back");
            const size_t stoppedAt = output(viewer_, viewerOut_).size();
            // It hangs first (stopped, its sockets open and silent), long enough for the trouble
            // layer's times (a pill from 5 s of trouble, the card from 15 s): a server that dies and
            // is back within a few seconds rightly shows nothing.
            const auto server = onTheRelay ? std::optional<pid_t>(pid_t(relay_->pid()))
                                           : descendantNamed(pid_t(host_->processId()), "zadivur-server");
            ASSERT_TRUE(server && *server > 0) << "no media server to stop";
            ASSERT_EQ(::kill(*server, SIGSTOP), 0);
            const auto trouble = viewerSays(
                std::regex(R"((session surface|web seat): trouble (pill "[^"]+"|card [A-Z ]+: [^\n]+))"),
                stoppedAt, 25s);
            EXPECT_TRUE(trouble) << "no trouble shown while the media server did not answer";
            std::smatch at;
            if (trouble
                && std::regex_search(
                    *trouble, at, std::regex(R"(at y=(\d+), floating chrome ends at y=(\d+))"))) {
                EXPECT_GE(std::stoi(at[1].str()), std::stoi(at[2].str()))
                    << *trouble << " lies under the bar";
            }
            // Then it dies as in a crash: the relay is the cloud's to bring back, the host's own server
            // its watchdog's.
            if (onTheRelay) {
                relay_->kill9();
                ASSERT_TRUE(relay_->start()) << "the relay did not start again";
            } else {
                ASSERT_EQ(::kill(*server, SIGKILL), 0);
                ASSERT_TRUE(pumpUntil(
                    [&] {
                        const auto healed = descendantNamed(pid_t(host_->processId()), "zadivur-server");
                        return healed && *healed != *server && portAnswersOnLoopback(serverPort_);
                    },
                    90s))
                    << "the host did not start its media server again";
            }
            const size_t killedAt = output(viewer_, viewerOut_).size();
            const PictureMatch back = matchHostPicture(grab);
            ASSERT_TRUE(back.difference && *back.difference < kCloseMatch)
                << "the window did not show the host's screen again";
            EXPECT_TRUE(viewerSays(std::regex("trouble (layer|card) is gone"), killedAt, 10s))
                << "the trouble card stayed over the picture";
        }
        {
            SCOPED_TRACE("the host quits");
            const size_t quitAt = output(viewer_, viewerOut_).size();
            host_->terminate();
            ASSERT_TRUE(host_->waitForFinished(20000)) << "the host did not quit";
            const auto card
                = viewerSays(std::regex("trouble card NOT SHARING: [^\n]+ stopped sharing"), quitAt, 10s);
            EXPECT_TRUE(card) << "no card naming the host as gone; the viewer said:\n"
                              << output(viewer_, viewerOut_).substr(quitAt);
            EXPECT_EQ(output(viewer_, viewerOut_).find("card RECONNECTING", quitAt), std::string::npos)
                << "the card blamed the link";
        }
        {
            SCOPED_TRACE("the session ended by the window's close button");
            bool closed = false;
            for (int click = 0; click < 3 && !closed; ++click) {
                ASSERT_TRUE(clickTitleBarClose(display, *road.window)) << "the window has no title bar";
                closed = pumpUntil([&] { return !road.sessionWindow(); }, 8s);
            }
            EXPECT_TRUE(closed) << "the session window stayed; windows:" << visibleWindows(display);
            EXPECT_EQ(viewer_->state(), QProcess::Running) << "the program ended with \"Your Devices\" open";
            const auto children = descendantsOf(pid_t(viewer_->processId()));
            ASSERT_TRUE(closeViewerWindow(*road.devices)) << "the program kept running after its last window";
            EXPECT_EQ(viewer_->exitCode(), 0);
            // The web engine's helpers end as their pipe to the program closes, a moment after it.
            for (const pid_t child : children) {
                const auto facts = processFacts(child);
                EXPECT_TRUE(pumpUntil([&] { return !processFacts(child).has_value(); }, 20s))
                    << "a child of the viewer outlived it: " << (facts ? facts->second : std::string("?"));
            }
        }
    }
};

// The native seat: its session window's own picture; the host publishes H.265, which it declares.
class WholeRoadNativeSeatTest : public WholeRoadTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265"), false, true); }
};

TEST_F(WholeRoadNativeSeatTest, PairOpenTypeCopySurviveAServerKillSeeTheHostGoAndEnd)
{
    walk(true);
}

// The web seat, the tile's seat while the native one is off: the host negotiates a codec its page
// decodes.
class WholeRoadWebSeatTest : public WholeRoadTest {
protected:
    static void SetUpTestSuite() { startBothRoles(std::nullopt, false, true); }
};

TEST_F(WholeRoadWebSeatTest, PairOpenTypeCopySurviveAServerKillSeeTheHostGoAndEnd)
{
    walk(false);
}

} // namespace
