// Deeper access to a host as people use it, on one machine and judged from outside: an agent with
// the person's consent, and the privileged helper in place (the remote person past the lock screen
// is deep_access_remote_test.cpp).
// The agent: kovra-desktop hosting on a private Xvfb under openbox beside a small editor
// (kovra-test-window --editor); an agent script over loopback HTTP reads the status, lists the
// windows, captures the editor, types a line into it by process, finds and presses a button of
// another program (kovra-test-controls) through the accessibility bus, and asks for screen control; the
// person's click on Allow (a viewer's injected input, which the host counts as a person's) grants
// it, the agent clicks the editor's button, the person's mouse ends control at once and a later
// request meets the quiet period; the audit log names every action and holds no typed text.
// The helper in place: a copy installed with cmake --install (the helper's socket unit enabled
// with systemctl --root) and signed with a key of the test's own puts "Kovra Mic" in place with
// kovra-mictool and brings the home tunnel up through kovra-privd, started on its socket with the
// installed unit's command line (root and a network namespace; stand-in wg-quick and wg).
#include "app/rail/netns_case.h"
#include "deep_access_road.h"
#include "host_role_fixture.h"
#include "platform/crypto.h"
#include "platform/hidden_windows.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "support/desktop_road.h"
#include "support/fake_polkit.h"
#include "support/loopback_http.h"
#include "support/private_session_bus.h"
#include "support/root_only_dir.h"
#include "support/window_manager.h"
#include "support/xorg_dummy_server.h"
#include "support/xorg_test_hand.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace host_role {
namespace {

using namespace deep;

// One request of the agent script: status, JSON body and how long the answer took.
struct DeepAgentReply {
    int status = 0;
    nlohmann::json body;
    double ms = 0;
};

DeepAgentReply deepAgentCall(uint16_t port, const std::string& token, const std::string& method,
    const std::string& verb, const nlohmann::json& args,
    std::chrono::seconds limit = std::chrono::seconds(15))
{
    const std::string body = args.is_null() ? "" : args.dump();
    const auto started = DeepClock::now();
    const int fd = kovra::test::connectLoopback(port);
    if (fd < 0)
        return {};
    timeval wait { long(limit.count()), 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    kovra::test::sendAll(fd,
        method + " /agent/v1/" + verb + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kovra-Agent-Token: " + token
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Read to the end; a signal this process takes (a child's end) interrupts a read, not the reply.
    std::string reply;
    char buffer[16384];
    const auto deadline = DeepClock::now() + limit;
    while (DeepClock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            reply.append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return { kovra::test::statusOf(reply), nlohmann::json::parse(kovra::test::bodyOf(reply), nullptr, false),
        deepMs(DeepClock::now() - started) };
}

// ---------------------------------------------------------------------------------------------
// The agent with the person's consent.

// The panel's look in a received picture (`at`: where it lies on the host's 640 × 480 screen, in
// the picture's pixels once scaled): its dark ground over most of its left third, or the accent
// filling its Allow button. The pattern under it has neither colour; the host's own notice that
// may show at the top right shares the ground, but not that far left.
bool consentPanelShows(const kovra::test::ScriptedViewer::Picture& picture, QRect at)
{
    const double sx = picture.width / 640.0, sy = picture.height / 480.0;
    const auto share = [&](QRect area, int r, int g, int b, int within) {
        const QRect in
            = QRect(int(area.x() * sx), int(area.y() * sy), int(area.width() * sx), int(area.height() * sy))
                  .intersected(QRect(0, 0, picture.width, picture.height));
        int near = 0, all = 0;
        for (int y = in.top(); y <= in.bottom(); y += 2)
            for (int x = in.left(); x <= in.right(); x += 2) {
                const uint8_t* p = picture.bgra.data() + (size_t(y) * picture.width + x) * 4;
                ++all;
                near += std::abs(p[2] - r) <= within && std::abs(p[1] - g) <= within
                    && std::abs(p[0] - b) <= within;
            }
        return all ? double(near) / all : 0.0;
    };
    const QRect allow(at.x() + 440 - 18 - 70, at.y() + at.height() - 16 - 24, 56, 18);
    const QRect leftThird(at.x() + 8, at.y() + 8, at.width() / 3 - 8, at.height() - 16);
    return share(leftThird, 18, 17, 23, 12) > 0.5 || share(allow, 158, 140, 255, 30) > 0.25;
}

// Whether the panel's place in a received picture is the flat colour hidden windows are filled
// with (its edge left to the codec's blur).
bool hiddenPlaceIsFilled(const kovra::test::ScriptedViewer::Picture& picture, QRect at)
{
    const double sx = picture.width / 640.0, sy = picture.height / 480.0;
    const QRect in = QRect(int(at.x() * sx), int(at.y() * sy), int(at.width() * sx), int(at.height() * sy))
                         .adjusted(8, 8, -8, -8)
                         .intersected(QRect(0, 0, picture.width, picture.height));
    const uint32_t fill = kovra::platform::HiddenWindows::fill;
    int off = 0, all = 0;
    for (int y = in.top(); y <= in.bottom(); y += 2)
        for (int x = in.left(); x <= in.right(); x += 2) {
            const uint8_t* p = picture.bgra.data() + (size_t(y) * picture.width + x) * 4;
            ++all;
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int((fill >> (8 * c)) & 0xff)) > 20) {
                    ++off;
                    break;
                }
        }
    return all > 0 && off * 100 <= all;
}

// The window that holds `window` directly under the root (a window manager's frame).
std::optional<uint32_t> deepTopLevelOf(const std::string& display, uint32_t window)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<uint32_t> top;
    for (int depth = 0; c && !xcb_connection_has_error(c) && depth < 16; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            break;
        const bool atTop = tree->parent == tree->root;
        if (!atTop)
            window = tree->parent;
        free(tree);
        if (atTop) {
            top = window;
            break;
        }
    }
    if (c)
        xcb_disconnect(c);
    return top;
}

uint32_t deepRootOf(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    uint32_t root = 0;
    if (c && !xcb_connection_has_error(c))
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (c)
        xcb_disconnect(c);
    return root;
}

class DeepAccessAgentTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        agentPort_ = kovra::test::freeLoopbackPort();
        // A screen with a person's hand at it (a physical pointer of the X server's own test
        // driver): the person at the computer answers the consent panel. Where that X server
        // does not start, the host runs on the pattern's Xvfb, where only programs' input exists.
        xorg_ = new kovra::test::XorgDummyServer({ .small = true, .hand = true });
        std::printf("[ where    ] the person's hand: %s\n",
            xorg_->ok() ? ("Xorg's test pointer on " + xorg_->display()).c_str()
                        : "none (Xorg did not start)");
        if (xorg_->ok()) {
            hostDisplay_ = xorg_->display();
            hand_ = new kovra::test::XorgTestHand(xorg_->handSocket(), 640, 480);
            kovra::platform::ProcessSpec job;
            job.program = KOVRA_TEST_PATTERN_PATH;
            job.arguments = { "--fps", "30" };
            job.environment = kovra::platform::currentEnvironment();
            (*job.environment)["DISPLAY"] = xorg_->display();
            job.dieWithParent = true;
            try {
                pattern_ = kovra::platform::ChildProcess::start(job).release();
            } catch (const kovra::platform::ProcessError&) {
            }
        }
        // A desktop whose accessibility bus answers: the agent reaches another program's controls.
        busHome_ = new QTemporaryDir;
        bus_ = new kovra::test::PrivateSessionBus(busHome_->path());
        if (!bus_->address().isEmpty())
            hostExtraEnv_[QStringLiteral("DBUS_SESSION_BUS_ADDRESS")] = bus_->address();
        prepareDisplay_ = [](const std::string& display) {
            // The person turns the agent interface on in its switch file, acting while they are
            // at the computer included.
            const auto shared = kovra::platform::Paths::sharedConfig();
            std::filesystem::create_directories(shared);
            std::ofstream(shared / "agentwatch.json") << nlohmann::json { { "port", agentPort_ } }.dump();
            std::ofstream(shared / "agent-verbs.json") << R"({"enabled": true, "actWhilePresent": true})";
            wm_ = kovra::test::startOn(
                display, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
            // The editor maps its window once openbox runs (mapped before, it stays unmapped).
            kovra::test::waitForWindowManager(display);
            editor_ = kovra::test::startOn(display, QStringLiteral(KOVRA_TEST_WINDOW_PATH),
                { "--title", "Deep access editor", "--size", "360x220", "--no-pattern", "--editor" });
#ifdef KOVRA_TEST_CONTROLS
            if (!bus_->address().isEmpty()) {
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_->address());
                env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
                env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
                controls_ = kovra::test::startOn(
                    display, QStringLiteral(KOVRA_TEST_CONTROLS), { busHome_->path() }, env);
            }
#endif
        };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        kovra::test::endProcess(editor_);
        kovra::test::endProcess(controls_);
        kovra::test::endProcess(wm_);
        prepareDisplay_ = {};
        hostExtraEnv_.clear();
        delete std::exchange(bus_, nullptr);
        delete std::exchange(busHome_, nullptr);
        if (pattern_)
            pattern_->stop(std::chrono::seconds(3));
        delete std::exchange(pattern_, nullptr);
        delete std::exchange(hand_, nullptr);
        hostDisplay_.clear();
        delete std::exchange(xorg_, nullptr);
        hostServedACase_ = false;
    }

    // Each case meets a host no case before it has asked for control: the lease and the quiet
    // period a takeover starts (two minutes) live in the host process, so a later case of the same
    // process starts the host again, with a new agent token.
    void SetUp() override
    {
        HostRoleTest::SetUp();
        if (std::exchange(hostServedACase_, true)) {
            std::filesystem::remove(kovra::platform::Paths::sharedConfig() / "agent-verbs.token");
            startHost();
        }
    }

    static std::string token()
    {
        std::string token;
        pumpUntil(
            [&] {
                std::ifstream in(kovra::platform::Paths::sharedConfig() / "agent-verbs.token");
                in >> token;
                return token.size() == 48;
            },
            60s);
        return token;
    }
    static DeepAgentReply call(const std::string& method, const std::string& verb, const nlohmann::json& args)
    {
        return deepAgentCall(agentPort_, token(), method, verb, args);
    }

    // What the editor printed of its input so far.
    static std::string editorSaw()
    {
        editorOut_ += editor_->readAll().toStdString();
        return editorOut_;
    }

    // The viewer's click at a point of the host's 640 × 480 screen.
    void personClicksAt(QPoint at)
    {
        send(
            *viewer_, { { "t", "click" }, { "x", (at.x() + 0.5) / 640.0 }, { "y", (at.y() + 0.5) / 480.0 } });
    }

    inline static uint16_t agentPort_ = 0;
    inline static kovra::test::XorgDummyServer* xorg_ = nullptr;
    inline static kovra::test::XorgTestHand* hand_ = nullptr;
    inline static kovra::platform::ChildProcess* pattern_ = nullptr;
    inline static QProcess* wm_ = nullptr;
    inline static QProcess* editor_ = nullptr;
    inline static QProcess* controls_ = nullptr;
    inline static QTemporaryDir* busHome_ = nullptr;
    inline static kovra::test::PrivateSessionBus* bus_ = nullptr;
    inline static std::string editorOut_;
    inline static bool hostServedACase_ = false;
};

TEST_F(DeepAccessAgentTest, AnAgentDoesASmallJobWithThePersonsConsent)
{
    const std::string display = hostDisplay();
    waitUntilHostServes();
    ASSERT_FALSE(token().empty()) << hostOutput();

    // The agent reads the status.
    const auto status = call("GET", "status", nullptr);
    ASSERT_EQ(status.status, 200) << status.body.dump();
    EXPECT_EQ(status.body["ok"], true);
    EXPECT_EQ(status.body["screenLocked"], false);
    EXPECT_TRUE(status.body["control"].is_null()) << status.body.dump();
    deepFigure("agent status round trip", status.ms);

    // Out of the way of the panels at the top of the screen.
    const auto editorWindow = kovra::test::findWindow(display, QStringLiteral("Deep access editor"), 20s);
    ASSERT_TRUE(editorWindow) << "the editor never showed";
    ASSERT_TRUE(deepLowerThePattern(display));
    kovra::test::xdotool(display, { "windowmove", QString::number(*editorWindow), "140", "200" });

    // Listed where it was moved, and settled there (the window manager places its frame after
    // the move): the same bounds in two listings in a row.
    nlohmann::json target;
    nlohmann::json previous;
    ASSERT_TRUE(pumpUntil(
        [&] {
            pumpUntil([] { return false; }, 200ms);
            const auto listed = call("POST", "windows", { { "pid", editor_->processId() } });
            nlohmann::json shown;
            for (const auto& w : listed.body.value("windows", nlohmann::json::array()))
                if (w["onScreen"] == true && w["bounds"]["y"].get<int>() >= 200)
                    shown = w;
            const bool settled
                = !shown.is_null() && !previous.is_null() && shown["bounds"] == previous["bounds"];
            previous = shown;
            if (settled)
                target = shown;
            return settled;
        },
        20s))
        << "the editor is not listed where it was moved: " << previous.dump();
    EXPECT_EQ(target["title"], "Deep access editor");
    EXPECT_EQ(target["bounds"]["w"], 360);

    // The agent captures the editor: the editor's own pixels, not the screen's pattern.
    QImage image;
    DeepAgentReply capture;
    ASSERT_TRUE(pumpUntil(
        [&] {
            capture = call("POST", "capture", { { "windowId", target["windowId"] } });
            const auto bytes = kovra::platform::crypto::base64DecodeStrict(capture.body.value("png", ""));
            return bytes && image.loadFromData(QByteArray::fromStdString(*bytes), "PNG")
                && image.pixelColor(180, 200) == QColor(0, 160, 0);
        },
        20s))
        << capture.body.dump().substr(0, 300);
    EXPECT_EQ(image.size(), QSize(360, 220));
    EXPECT_EQ(image.pixelColor(330, 120), QColor(255, 255, 255))
        << "the editor's text field is not in the capture";
    deepFigure("agent capture round trip", capture.ms);

    // The agent types a line into the editor by its process.
    const std::string line = "The agent was here: Grüße";
    const auto typed = call("POST", "type", { { "pid", editor_->processId() }, { "text", line + "\n" } });
    ASSERT_EQ(typed.status, 200) << typed.body.dump();
    EXPECT_TRUE(pumpUntil([&] { return editorSaw().find("line " + line + "\n") != std::string::npos; }, 10s))
        << editorSaw();
    deepFigure("agent type round trip", typed.ms);

    // In another program, through the accessibility bus: the agent finds a button by its label
    // and presses it; the program's own handler writes that it ran.
    if (controls_) {
        const nlohmann::json program = { { "bundle", "kovra-test-controls" } };
        std::optional<DeepAgentReply> found;
        EXPECT_TRUE(pumpUntil(
            [&] {
                nlohmann::json ask = program;
                ask.update({ { "role", "AXButton" }, { "label", "Write File" } });
                found = call("POST", "ax/find", ask);
                return found->status == 200 && found->body.value("count", 0) == 1;
            },
            20s))
            << (found ? found->body.dump() : "no answer");
        nlohmann::json press = program;
        press["label"] = "Write File";
        const auto pressed = call("POST", "ax/press", press);
        ASSERT_EQ(pressed.status, 200) << pressed.body.dump();
        EXPECT_EQ(pressed.body["element"]["role"], "AXButton");
        EXPECT_TRUE(pumpUntil(
            [&] {
                QFile note(busHome_->filePath(QStringLiteral("pressed")));
                return note.open(QIODevice::ReadOnly) && note.readAll() == "1";
            },
            5s))
            << "the other program's button handler did not run";
        if (const auto window = kovra::test::findWindow(display, QStringLiteral("Controls"), 5s))
            deepShot(display, QStringLiteral("another-program-after-the-agent"), *window);
        deepFigure("agent find round trip in another program", found ? found->ms : 0);
        deepFigure("agent press round trip in another program", pressed.ms);
    }

    // Without a lease a raw click is refused: nothing happens the person did not allow.
    const int buttonX = target["bounds"]["x"].get<int>() + 180;
    const int buttonY = target["bounds"]["y"].get<int>() + 26; // the button's middle
    const auto early = call("POST", "click", { { "x", buttonX }, { "y", buttonY }, { "via", "raw" } });
    EXPECT_EQ(early.status, 423) << early.body.dump();

    // The remote person, in control at a viewer, watching the screen.
    joinViewer();
    ASSERT_TRUE(viewer_);
    viewer_->keepPictures();
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return viewer_->lastPicture().has_value(); }, 30s)) << hostOutput();

    // The agent asks for screen control; the consent panel shows on the host's screen.
    const std::string agentToken = token();
    const uint16_t port = agentPort_;
    const auto asked = DeepClock::now();
    auto request = std::async(std::launch::async, [port, agentToken] {
        return deepAgentCall(port, agentToken, "POST", "control/request",
            { { "requester", "A deep access test agent" }, { "reason", "press the editor's button" },
                { "minutes", 5 } },
            std::chrono::seconds(90));
    });
    const auto answered = [&] { return request.wait_for(0s) == std::future_status::ready; };
    // Every picture the viewer gets from the ask on: none shows the panel.
    std::vector<kovra::test::ScriptedViewer::Picture> seen;
    const auto follow = [&] {
        const auto p = viewer_->lastPicture();
        if (p && (seen.empty() || p->at != seen.back().at) && p->at >= asked)
            seen.push_back(*p);
    };
    std::optional<uint32_t> panel;
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            panel = kovra::test::findWindow(display, QStringLiteral("Kovra screen control"), 0s);
            return panel.has_value();
        },
        30s))
        << hostOutput();
    deepFigure("control request to the consent panel on screen", deepMs(DeepClock::now() - asked));
    const auto frame = kovra::test::windowGeometry(display, *panel);
    ASSERT_TRUE(frame);
    pumpUntil([] { return false; }, 300ms); // drawn
    deepShot(display, QStringLiteral("consent-panel"));
    EXPECT_EQ(frame->width(), 440);
    EXPECT_GE(frame->height(), 206); // as tall as its texts need
    EXPECT_FALSE(answered()) << "granted before the person answered";
    // The panel is on the host's screen, where the person sees it, …
    if (const auto grab = kovra::glass::grabWindow(display, 0)) {
        kovra::test::ScriptedViewer::Picture screen { grab->width, grab->height, grab->bgra, {} };
        EXPECT_TRUE(consentPanelShows(screen, *frame)) << "the panel is not drawn on the host's screen";
    }
    // … and in no picture a viewer gets: its place is filled while it shows.
    const auto shownAt = DeepClock::now();
    pumpUntil(
        [&] {
            follow();
            return seen.size() >= 20 && seen.back().at > shownAt + 1s;
        },
        10s);
    ASSERT_FALSE(seen.empty()) << "no pictures while the panel showed";
    int filled = 0;
    for (const auto& picture : seen) {
        EXPECT_FALSE(consentPanelShows(picture, *frame))
            << "a viewer's picture " << deepMs(picture.at - asked) << " ms after the ask shows the panel";
        filled += picture.at > shownAt && hiddenPlaceIsFilled(picture, *frame);
    }
    EXPECT_GT(filled, 0) << "the panel's place is not filled in the viewer's pictures";
    if (HasFailure() && deepShotFolder() && !seen.empty())
        deepImage(seen.back().width, seen.back().height, seen.back().bgra)
            .save(*deepShotFolder() + "/viewer-while-asked.png");

    // The agent's capture verb shows no window that holds the panel: the screen's root, the
    // window manager's frame around the panel, the panel itself.
    for (const uint32_t holder :
        { deepRootOf(display), deepTopLevelOf(display, *panel).value_or(0), *panel }) {
        const auto captured = call("POST", "capture", { { "windowId", holder } });
        EXPECT_EQ(captured.status, 404) << "window " << holder << ": " << captured.body.dump().substr(0, 200);
    }

    // The agent's own raw click on Allow is refused and answers nothing.
    const QPoint allow(frame->x() + 440 - 18 - 30, frame->y() + frame->height() - 16 - 14);
    const auto selfAllow
        = call("POST", "click", { { "x", allow.x() }, { "y", allow.y() }, { "via", "raw" } });
    EXPECT_TRUE(selfAllow.status == 403 || selfAllow.status == 423) << selfAllow.body.dump();
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(answered()) << "the agent's click answered the panel";

    // The viewer clicks Allow through the session: not the person at this computer. Refused,
    // logged, and the panel keeps waiting.
    const size_t logBefore = hostOutput().size();
    personClicksAt(allow);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return hostOutput().find(
                       "screen control: refused an Allow that was not a person's click", logBefore)
                != std::string::npos;
        },
        15s))
        << "the viewer's click on Allow was not refused\n"
        << hostOutput().substr(logBefore);
    ASSERT_FALSE(answered()) << "a viewer's click answered the panel: " << request.get().body.dump();
    EXPECT_TRUE(kovra::test::findWindow(display, QStringLiteral("Kovra screen control"), 0s))
        << "the panel went away";

    if (!hand_ || !hand_->ok()) {
        std::printf("[ skipped  ] no physical pointer here: the person's Allow is left to the tests of "
                    "screen control with the device seam\n");
        GTEST_SKIP() << "no X server with a physical test pointer here";
    }

    // The person at the computer clicks Allow with their own mouse.
    const auto clicked = DeepClock::now();
    ASSERT_TRUE(hand_->clickAt(allow.x(), allow.y()));
    ASSERT_TRUE(pumpUntil(answered, 30s))
        << "the panel at " << frame->x() << "," << frame->y() << "; the pointer at "
        << kovra::test::xdotool(display, { "getmouselocation" }).value_or("?") << hostOutput();
    const auto granted = request.get();
    ASSERT_EQ(granted.status, 200) << granted.body.dump() << hostOutput();
    EXPECT_EQ(granted.body["control"].value("personApproved", false), true) << granted.body.dump();
    const std::string controlId = granted.body["control"].value("id", "");
    ASSERT_FALSE(controlId.empty()) << granted.body.dump();
    deepFigure("control request: the person's Allow to the grant", deepMs(DeepClock::now() - clicked));
    const auto bar = kovra::test::findWindow(display, QStringLiteral("Kovra control bar"), 10s);
    ASSERT_TRUE(bar) << hostOutput();
    // On the 640-wide screen, Stop included.
    const auto barFrame = kovra::test::windowGeometry(display, *bar);
    ASSERT_TRUE(barFrame);
    EXPECT_TRUE(QRect(0, 0, 640, 480).contains(*barFrame))
        << "the control bar at " << barFrame->x() << "," << barFrame->y() << " is " << barFrame->width()
        << " wide";
    pumpUntil([] { return false; }, 300ms);
    deepShot(display, QStringLiteral("control-bar"));

    // The agent clicks the editor's button under its lease.
    const size_t before = editorSaw().size();
    const auto click = call("POST", "click",
        { { "x", buttonX }, { "y", buttonY }, { "via", "raw" }, { "controlId", controlId } });
    ASSERT_EQ(click.status, 200) << click.body.dump() << hostOutput();
    const auto posted = DeepClock::now();
    ASSERT_TRUE(pumpUntil([&] { return editorSaw().find("clicked\n", before) != std::string::npos; }, 10s))
        << editorSaw();
    deepFigure("agent click round trip", click.ms);
    pumpUntil([] { return false; }, 300ms);
    deepShot(display, QStringLiteral("editor-after-the-agent"), *editorWindow);
    deepFigure("agent click to the editor's X event (its report of the click)",
        click.ms + deepMs(DeepClock::now() - posted));

    // The person moves the mouse: control ends at once.
    send(*viewer_, { { "t", "move" }, { "x", 0.9 }, { "y", 0.9 } });
    nlohmann::json after;
    ASSERT_TRUE(pumpUntil(
        [&] {
            after = call("GET", "status", nullptr).body;
            return after.is_object() && after["control"].is_null();
        },
        10s))
        << after.dump();
    EXPECT_EQ(after.value("controlLastEnded", ""), "the person took over (the mouse)") << after.dump();
    const auto late = call("POST", "click",
        { { "x", buttonX }, { "y", buttonY }, { "via", "raw" }, { "controlId", controlId } });
    EXPECT_EQ(late.status, 423) << late.body.dump();

    // A later request meets the quiet period, without a panel.
    const auto again = deepAgentCall(agentPort_, token(), "POST", "control/request",
        { { "requester", "A deep access test agent" }, { "minutes", 5 } });
    EXPECT_EQ(again.status, 423) << again.body.dump();
    EXPECT_EQ(
        again.body.value("reason", "").rfind("the person took over (the mouse); asking again in ", 0), 0u)
        << again.body.dump();

    // The audit log names each action (refused ones too), and the typed text is in none of it.
    std::string lines;
    pumpUntil(
        [&] {
            std::ifstream in(kovra::platform::Paths::logs() / "agent-actions.jsonl");
            lines.assign(std::istreambuf_iterator<char>(in), {});
            return std::count(lines.begin(), lines.end(), '\n') >= 4;
        },
        10s);
    std::vector<std::string> verbs;
    std::istringstream in(lines);
    for (std::string one; std::getline(in, one);) {
        const auto record = nlohmann::json::parse(one, nullptr, false);
        ASSERT_TRUE(record.is_object()) << one;
        verbs.push_back(record.value("verb", "") + " " + std::to_string(record.value("status", 0)));
    }
    for (const char* wanted : { "capture 200", "type 200", "click 423", "click 200" })
        EXPECT_NE(std::find(verbs.begin(), verbs.end(), wanted), verbs.end()) << wanted << " not in\n"
                                                                              << lines;
    EXPECT_EQ(lines.find("The agent was here"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Gr\u00fc\u00dfe"), std::string::npos) << lines;
}

// The consent panel dragged about as fast as a program can move its window manager's frame,
// between the top and the bottom of the screen: no picture a viewer gets shows it at either place
// (its place is filled where it lies when the picture is read, however soon it moves on, and what
// it uncovers stays filled until the window under it draws again). The request is left unanswered.
TEST_F(DeepAccessAgentTest, TheConsentPanelMovedFastReachesNoViewer)
{
    const std::string display = hostDisplay();
    waitUntilHostServes();
    ASSERT_FALSE(token().empty()) << hostOutput();
    ASSERT_TRUE(deepLowerThePattern(display));
    joinViewer();
    ASSERT_TRUE(viewer_);
    viewer_->keepPictures();
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return viewer_->lastPicture().has_value(); }, 30s)) << hostOutput();

    const std::string agentToken = token();
    const uint16_t port = agentPort_;
    // Left unanswered: the call ends when the host does (at the latest after its 90 s).
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread([port, agentToken, answered] {
        deepAgentCall(port, agentToken, "POST", "control/request",
            { { "requester", "A deep access test agent" }, { "reason", "watch the panel move" },
                { "minutes", 5 } },
            std::chrono::seconds(90));
        *answered = true;
    }).detach();
    std::optional<uint32_t> panel;
    ASSERT_TRUE(pumpUntil(
        [&] {
            panel = kovra::test::findWindow(display, QStringLiteral("Kovra screen control"), 0s);
            return panel.has_value();
        },
        30s))
        << hostOutput();
    const auto top = deepTopLevelOf(display, *panel);
    ASSERT_TRUE(top);
    const auto client = kovra::test::windowGeometry(display, *panel);
    const auto outer = kovra::test::windowGeometry(display, *top);
    ASSERT_TRUE(client && outer);
    // The panel as tall as its texts need may not fit twice on the 480-high screen: its two places
    // may overlap, but must lie far enough apart that each move is one a viewer could see.
    ASSERT_GT(480 - outer->height(), client->height() / 3) << "the two places are too close";
    // The frame's two places, and where the panel lies in each.
    const int places[2] = { 0, 480 - outer->height() };
    const QRect at[2] = { client->translated(-outer->x(), places[0] - outer->y()),
        client->translated(-outer->x(), places[1] - outer->y()) };

    std::vector<kovra::test::ScriptedViewer::Picture> seen;
    const auto started = DeepClock::now();
    const auto follow = [&] {
        const auto p = viewer_->lastPicture();
        if (p && (seen.empty() || p->at != seen.back().at) && p->at >= started)
            seen.push_back(*p);
    };
    std::atomic<bool> enough { false };
    std::atomic<int> moves { 0 };
    std::thread mover([&, frame = *top] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        for (int i = 0; i < 400'000 && !enough && !xcb_connection_has_error(c); ++i) {
            const uint32_t where[] = { 0, uint32_t(places[i % 2]) };
            xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // each move done
            ++moves;
        }
        xcb_disconnect(c);
    });
    // 150 pictures while it moves.
    pumpUntil(
        [&] {
            follow();
            return seen.size() >= 150;
        },
        60s);
    enough = true;
    mover.join();
    const size_t whileMoving = seen.size();
    std::printf("[ measure  ] consent panel moves while the viewer got %zu pictures: %d\n", whileMoving, moves.load());
    EXPECT_GE(whileMoving, 150u) << "the viewer got too few pictures while the panel moved";
    int filled = 0;
    int shown = 0;
    for (const auto& picture : seen) {
        const bool holds = consentPanelShows(picture, at[0]) || consentPanelShows(picture, at[1]);
        shown += holds;
        filled += hiddenPlaceIsFilled(picture, at[0]) || hiddenPlaceIsFilled(picture, at[1]);
        if (holds && deepShotFolder())
            deepImage(picture.width, picture.height, picture.bgra)
                .save(*deepShotFolder() + "/viewer-panel-moving-" + QString::number(shown) + ".png");
    }
    EXPECT_EQ(shown, 0) << shown << " of " << seen.size() << " pictures show the moving panel";
    EXPECT_GT(filled, 0) << "the panel's place is filled in none of the pictures";
    EXPECT_FALSE(*answered) << "answered without the person";
}

// ---------------------------------------------------------------------------------------------
// The privileged helper in place: an installed copy puts "Kovra Mic" in place and brings the home
// tunnel up through kovra-privd.

std::string deepShell(const std::string& command)
{
    const auto r = kovra::platform::runProcess({ .program = "sh", .arguments = { "-c", command } }, 120s);
    return r.status.succeeded() ? r.standardOutput : std::string();
}

std::string deepFileText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void deepScript(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

TEST(DeepAccessHelperTest, AnInstalledCopyPutsKovraMicInPlaceAndBringsTheHomeTunnelUpThroughKovraPrivd)
{
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "kovra-privd serves root-owned copies only: run as root";
    if (!fs::exists("/usr/bin/systemd-socket-activate"))
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    RAIL_IN_NAMESPACE();
    kovra::platform::runProcess({ .program = "ip", .arguments = { "link", "set", "lo", "up" } }, 5s);

    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::permissions(root, fs::perms(0755));
    const fs::path prefix = root / "usr";
    std::error_code error;

    // Installed as a person installs it: cmake --install of the program, the helper, the
    // microphone tool and its device into a prefix of the test's own.
    for (const char* part : { "programs/kovra-desktop", "programs/kovra-privd", "programs/kovra-mictool",
             "programs/mic-plugin" }) {
        const auto done = kovra::platform::runProcess(
            { .program = "cmake",
                .arguments = { "--install", std::string(KOVRA_BUILD_DIR) + "/" + part, "--prefix",
                    prefix.string(), "--strip" } },
            120s);
        ASSERT_TRUE(done.status.succeeded()) << part << ": " << done.standardOutput << done.standardError;
    }
    const std::string service = deepFileText(prefix / "lib/systemd/system/kovra-privd.service");
    const std::string unitSocket = deepFileText(prefix / "lib/systemd/system/kovra-privd.socket");
    const std::string execStart
        = "ExecStart=" + (prefix / "libexec/kovra-privd").string() + " --prefix " + prefix.string() + "\n";
    ASSERT_NE(service.find(execStart), std::string::npos) << service;
    EXPECT_NE(unitSocket.find("ListenStream=/run/kovra-privd/rail.sock"), std::string::npos) << unitSocket;
    EXPECT_NE(unitSocket.find("SocketGroup=kovra\nSocketMode=0660\n"), std::string::npos) << unitSocket;
    EXPECT_NE(
        deepFileText(prefix / "lib/sysusers.d/kovra-desktop.conf").find("\ng kovra -\n"), std::string::npos);
    // Enabled as a person enables it, offline in the install's own root (systemctl --root): the
    // socket wanted by sockets.target.
    if (!QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty()) {
        const auto enabled = kovra::platform::runProcess(
            { .program = "systemctl",
                .arguments = { "--root=" + root.string(), "enable", "kovra-privd.socket" } },
            30s);
        EXPECT_TRUE(enabled.status.succeeded()) << enabled.standardOutput << enabled.standardError;
        EXPECT_EQ(
            fs::read_symlink(root / "etc/systemd/system/sockets.target.wants/kovra-privd.socket", error),
            fs::path("/usr/lib/systemd/system/kovra-privd.socket"));
    }
    const fs::path bundle = prefix / "share/kovra-desktop/KovraMicPlugin.driver";
    ASSERT_TRUE(fs::exists(bundle / "Contents/Linux/libKovraMicPlugin.so")) << "the device is not installed";

    // The release's signing step, with a key of the test's own that the helper is told to trust.
    const fs::path key = root / "key.pem";
    ASSERT_FALSE(
        deepShell("openssl genpkey -algorithm ed25519 -out '" + key.string() + "' && echo ok").empty());
    const std::string signer = std::string(KOVRA_SOURCE_DIR) + "/scripts/sign-file";
    ASSERT_FALSE(deepShell("'" + signer + "' '" + key.string() + "' '"
        + (prefix / "bin/kovra-desktop").string() + "' '" + (prefix / "bin/kovra-mictool").string() + "' && '"
        + signer + "' '" + key.string() + "' --bundle '" + bundle.string() + "' && echo ok")
                     .empty());
    const std::string publicKey = deepShell("openssl pkey -in '" + key.string()
        + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    ASSERT_EQ(publicKey.size(), 64u) << publicKey;

    // Stand-in wg-quick and wg (the kernel here may have no WireGuard): "wg0" is a veth pair, its
    // kind written where the helper reads a link's kind.
    const fs::path tools = root / "tools";
    const fs::path sysNet = root / "net";
    fs::create_directories(sysNet);
    const std::string mark = (sysNet / "wg0").string();
    {
        deepScript(tools / "wg-quick",
            "#!/bin/sh\ncase \"$1\" in\n"
            "up) ip link show dev wg0 >/dev/null 2>&1 && { echo \"wg-quick: \\`wg0' already exists\"; exit "
            "1; }\n"
            "    ip link add wg0 type veth peer name wg0p && ip addr add 10.77.0.3/24 dev wg0 && ip link set "
            "wg0p up"
            " && ip link set wg0 up || exit 1\n"
            "    mkdir -p '"
                + mark + "' && echo DEVTYPE=wireguard > '" + mark
                + "/uevent'; echo '[#] ip link add wg0 type wireguard';;\n"
                  "down) ip link del wg0 && rm -rf '"
                + mark + "' && echo '[#] ip link delete dev wg0';;\nesac\n");
        deepScript(tools / "wg",
            "#!/bin/sh\nip link show dev wg0 >/dev/null 2>&1 || { echo 'Unable to access interface: No such "
            "device'; exit 1; }\n[ \"$1 $3\" = \"show peers\" ] && echo aHViIGtleQ==\nexit 0\n");
    }

    // wg0's configuration, root's alone, and polkit's stand-in on a bus of the test's own.
    const fs::path config = root / "etc/wireguard/wg0.conf";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[Interface]\nAddress = 10.77.0.3/24\n";
    fs::permissions(config, fs::perms(0600));
    kovra::test::FakePolkit polkit(
        std::string(KOVRA_BUILD_DIR) + "/standins/fake-polkit/kovra-fake-polkit", root);
    ASSERT_TRUE(polkit.ready()) << "dbus-daemon or the polkit stand-in did not start";

    // kovra-privd as its socket unit starts it (the unit's own command line), on a socket of the
    // test's own, with the test's key, folders and polkit in place of the system's.
    kovra::test::RootOnlyDir sockets; // the app and kovra-mictool follow a socket only there
    const fs::path socket = sockets.path() / "rail.sock";
    auto daemon = kovra::platform::ChildProcess::start({ .program = "/usr/bin/systemd-socket-activate",
        .arguments
        = { "-l", socket.string(), (prefix / "libexec/kovra-privd").string(), "--prefix", prefix.string(),
            "--key", publicKey, "--tool-path", tools.string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "--sys-net",
            sysNet.string(), "--sound-config", (root / "etc/kovra-mic.conf").string(), "--wg-config",
            config.string(), "--polkit-bus", polkit.address() },
        .outputFile = root / "privd.log",
        .newProcessGroup = true });
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(socket); }, 5s)) << deepFileText(root / "privd.log");

    // "Kovra Mic" put in place with kovra-mictool.
    auto env = kovra::platform::currentEnvironment();
    env["KOVRA_PRIVD_SOCKET"] = socket.string();
    const auto mictool = [&](const char* verb) {
        return kovra::platform::runProcess(
            { .program = (prefix / "bin/kovra-mictool").string(), .arguments = { verb }, .environment = env },
            90s);
    };
    const auto installed = mictool("install");
    EXPECT_TRUE(installed.status.succeeded()) << installed.standardOutput << deepFileText(root / "privd.log");
    EXPECT_NE(installed.standardOutput.find("installed. audio daemon not restarted (no audio server on Linux "
                                            "loads this plug-in)"),
        std::string::npos)
        << installed.standardOutput;
    EXPECT_TRUE(fs::exists(
        prefix / "lib/kovra-desktop/HAL/KovraMicPlugin.driver/Contents/Linux/libKovraMicPlugin.so"));
    EXPECT_NE(mictool("status").standardOutput.find("installed, signature valid"), std::string::npos);

    // The installed kovra-desktop brings the home tunnel up through the helper at launch.
    kovra::test::TempHome home;
    auto settings = kovra::platform::Defaults::standard();
    settings.setBool("autostart2", false);
    settings.setString("anywhereEngine", "helper");
    settings.setString("rail.helperSocket", socket.string());
    QProcessEnvironment desktopEnv = QProcessEnvironment::systemEnvironment();
    desktopEnv.insert("QT_QPA_PLATFORM", "offscreen");
    desktopEnv.insert("KOVRA_LOGIN_GATE_ANY_COPY", "1"); // a temporary prefix is no install prefix
    QProcess desktop;
    desktop.setProcessEnvironment(desktopEnv);
    const auto launched = DeepClock::now();
    desktop.start(QString::fromStdString((prefix / "bin/kovra-desktop").string()), {});
    std::string said;
    const std::string up = "anywhere: rail UP at ";
    const bool wentUp
        = pumpUntil(
              [&] {
                  said += desktop.readAllStandardError().toStdString();
                  return said.find(up) != std::string::npos || desktop.state() == QProcess::NotRunning;
              },
              30s)
        && said.find(up) != std::string::npos;
    if (wentUp)
        deepFigure("home tunnel up through kovra-privd (launch to up)", deepMs(DeepClock::now() - launched));
    // The helper's account of the running copy's connections is read before the copy is killed: a
    // connection the kill cuts short is one the helper rightly closes (its peer is gone).
    const std::string privdLog = deepFileText(root / "privd.log");
    desktop.kill();
    desktop.waitForFinished(5000);
    EXPECT_TRUE(wentUp) << said << "\nkovra-privd: " << privdLog;
    EXPECT_EQ(privdLog.find("closed a connection"), std::string::npos) << privdLog;
    // polkit was asked about the plug-in and the tunnel, for the calling processes.
    EXPECT_NE(polkit.questions().find("com.ostrel.kovradesktop.privd.audio-driver pid="), std::string::npos);
    EXPECT_NE(polkit.questions().find("com.ostrel.kovradesktop.privd.rail pid="), std::string::npos);
}

} // namespace
} // namespace host_role
