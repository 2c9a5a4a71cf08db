// kovra-desktop in its host role, as a person's machine runs it: the program (a child process on a
// private Xvfb drawn by kovra-test-pattern) starts its own media server and gateway on free
// loopback ports, and a viewer here gets a LAN token from the gateway through the viewer's own
// connection code, joins and decodes the host's screen. Killing the media server is healed by the
// host's watchdog and the picture comes back; quitting the host ends every process it started.
// The viewer takes the floor and drives the host's display (pointer, keys and text read back by an
// X client there), copies text and images both ways through the X clipboard (read and written
// with xclip), and a second viewer device takes the host over, as the server's room service shows;
// a device joining under an identity of its own has the host remove the older one from the room.
// A viewer's extra screen is a RandR monitor right of the host's screen (the display is started
// with room to widen its framebuffer) until the viewer turns it off. An application captured in a
// phone shape with a takeover has its window reshaped and every other one hidden until the viewer
// asks for the whole display again. On a display split into two RandR monitors under openbox and
// trayer, Kovra Lock (from the tray menu and from the viewer's verb) covers both while the viewer's
// pictures of both still show the desktop and its input passes; quitting is refused while it holds.
// One host serves the cases of a process; each case waits for it to serve first.
#include "app/shell/kovra_lock_flag.h"
#include "host_role_fixture.h"
#include "parlane/core/transport.h"
#include "platform/paths.h"
#include "support/desktop_road.h"
#include "support/private_session_bus.h"
#include "support/window_manager.h"
#include "support/x_root_size.h"

#include <QColor>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

using namespace host_role;

using kovra::test::descendantsOf;

std::optional<std::pair<pid_t, std::string>> hostProcessFacts(pid_t pid)
{
    return kovra::test::processFacts(pid);
}

// What the host display's clipboard holds in `type`, read by xclip as any X client would.
QByteArray hostClipboard(const std::string& display, const QString& type)
{
    QProcess xclip;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    xclip.setProcessEnvironment(env);
    xclip.start(QStringLiteral("xclip"), { "-selection", "clipboard", "-t", type, "-o" });
    if (!xclip.waitForFinished(5000) || xclip.exitCode() != 0)
        return {};
    return xclip.readAllStandardOutput();
}

// A copy made on the host display by another X client: xclip owns the clipboard with `bytes` as
// `type` until it is dropped or another client copies.
class HostCopy {
public:
    HostCopy(const std::string& display, const QString& type, const QByteArray& bytes)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        xclip_.setProcessEnvironment(env);
        // -quiet keeps it in the foreground, so it ends with this object.
        xclip_.start(QStringLiteral("xclip"), { "-quiet", "-selection", "clipboard", "-t", type, "-i" });
        xclip_.waitForStarted(5000);
        xclip_.write(bytes);
        xclip_.closeWriteChannel();
    }
    ~HostCopy()
    {
        xclip_.kill();
        xclip_.waitForFinished(5000);
    }
    HostCopy(const HostCopy&) = delete;
    HostCopy& operator=(const HostCopy&) = delete;

private:
    QProcess xclip_;
};

// A person at the host presses a key (xdotool's events come from outside the host program, as the
// keyboard's do), so the next clipboard change within the copy window counts as that person's copy.
bool personPressesAKey(const std::string& display, const QString& key = QStringLiteral("shift"))
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), { "key", key });
    return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
}

// A cardinal property of the host display's root window, as the window manager sets it.
std::optional<uint32_t> rootCardinal(const std::string& display, const char* name)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<uint32_t> value;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_intern_atom_reply_t* atom
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
        if (atom && atom->atom != XCB_ATOM_NONE) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
                value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
            std::free(reply);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return value;
}

// A small picture with distinct pixels, as PNG bytes.
QByteArray pngOf(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(
                x, y, qRgb((x * 7 + seed) & 0xff, (y * 5 + seed * 3) & 0xff, (x * y + seed) & 0xff));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

bool samePixels(const QImage& a, const QImage& b)
{
    return !a.isNull() && !b.isNull()
        && a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

// The image the host sent the viewer through its clipboard relay: whole in one "clip" message or
// in numbered "chunk" parts of one id.
std::optional<QImage> imageFromHost(const std::vector<kovra::test::ScriptedViewer::Message>& messages)
{
    std::map<std::string, std::map<int64_t, std::string>> parts;
    std::map<std::string, int64_t> counts;
    for (const auto& m : messages) {
        const auto json = nlohmann::json::parse(m.data, nullptr, false);
        if (m.type == "clip" && json.contains("png") && json["png"].is_string())
            return QImage::fromData(
                QByteArray::fromBase64(QByteArray::fromStdString(json["png"].get<std::string>())));
        if (m.type == "chunk" && json.value("id", nlohmann::json()).is_string()) {
            const std::string id = json["id"];
            parts[id][json.value("i", int64_t(-1))] = json.value("b64", "");
            counts[id] = json.value("n", int64_t(0));
        }
    }
    for (const auto& [id, got] : parts) {
        if (int64_t(got.size()) != counts[id])
            continue;
        std::string b64;
        for (const auto& [i, text] : got)
            b64 += text;
        return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(b64)));
    }
    return std::nullopt;
}

TEST_F(HostRoleTest, AViewerWithALanTokenFromTheGatewayWatchesTheHostScreen)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 10, 3, 60s))
        << "frames " << viewer_->pictures().frames;
    EXPECT_EQ(viewer_->pictures().width, 640);
    // The host's own server serves the room, and the host's media server is its child.
    EXPECT_TRUE(mediaServerOf(pid_t(host_->processId())).has_value());
}

// The cable picture is asked for on the control channel; off the cable (this LAN leg on
// loopback) the host refuses, with the reason and sentence of each case, to the asker.
TEST_F(HostRoleTest, TheCableDisplayVerbIsRefusedOffTheCable)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    const std::pair<nlohmann::json, std::string> asks[] = {
        { { { "t", "cableDisplay" } }, "version" },
        { { { "t", "cableDisplay" }, { "on", true }, { "v", 1 } }, "leg" },
        { { { "t", "cableDisplay" }, { "on", true }, { "v", 1 }, { "via", "127.0.0.1" } }, "leg" },
    };
    // An ask that reaches a host whose control channel is not ready yet goes unanswered, as a real
    // viewer's first may: each is asked until its answer comes (the viewer asks every second).
    for (const auto& [ask, reason] : asks) {
        const size_t before = received(*viewer_, "cableDisplay").size();
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            send(*viewer_, ask);
            answered = pumpUntil([&] { return received(*viewer_, "cableDisplay").size() > before; }, 4s);
        }
        ASSERT_TRUE(answered) << "no answer to " << ask.dump() << "\n" << hostOutput();
        const auto reply = received(*viewer_, "cableDisplay").back();
        EXPECT_EQ(reply.value("on", true), false);
        EXPECT_EQ(reply.value("reason", std::string()), reason) << reply.dump();
    }
    EXPECT_EQ(received(*viewer_, "cableDisplay").back().value("message", std::string()),
        "The cable display runs on the Thunderbolt cable only.");
    EXPECT_TRUE(
        pumpUntil([&] { return hostOutput().find("cableDisplay: declined for ") != std::string::npos; }, 5s));
}

// Runs after the first viewer left (the host parks once a track is out). With nobody watching the
// host parks its sender statistics; a viewer that joins later gets the
// host's health and link readings again (its automatic quality and the bandwidth steps need them).
TEST_F(HostRoleTest, AViewerJoiningAParkedHostGetsItsStatistics)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    const auto lastStatsLine = [] {
        const std::string output = hostOutput();
        const auto at = output.rfind("stats: ");
        return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
    };
    // A first viewer comes and goes: with nobody left the host parks its statistics.
    {
        auto first = joinedViewer();
        ASSERT_TRUE(first);
        ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*first, 2, 2, 60s));
        await(first->leave(), 20s);
    }
    ASSERT_TRUE(pumpUntil([&] { return lastStatsLine().rfind("stats: parked", 0) == 0; }, 60s))
        << "the host with no viewer left never parked its statistics\n"
        << hostOutput();

    // A later viewer gets them again.
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    EXPECT_TRUE(pumpUntil([&] { return !received(*viewer_, "health").empty(); }, 20s))
        << "no health message while watching\n"
        << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return !received(*viewer_, "linkstat").empty(); }, 20s))
        << "no linkstat message while watching";
    EXPECT_EQ(lastStatsLine().rfind("stats: resumed", 0), 0u) << lastStatsLine();
}

TEST_F(HostRoleTest, AKilledMediaServerIsHealedAndThePictureComesBack)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    // The LAN leg is in its room, as the server's room service lists it: a server killed before
    // the leg ever joined is a different heal (a second restart for the missing leg).
    ASSERT_TRUE(pumpUntil(
        [] {
            const auto listed = roomParticipants();
            return listed && listed->count(std::string("mac-host-") + kHostDevice);
        },
        60s))
        << "the LAN leg never joined its room\n"
        << hostOutput();
    const auto server = mediaServerOf(pid_t(host_->processId()));
    ASSERT_TRUE(server) << "the host runs no media server";
    ::kill(*server, SIGKILL);

    // The watchdog restarts the host on its next tick; a new server of the host's listens again.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto next = mediaServerOf(pid_t(host_->processId()));
            return next && *next != *server && acceptsOnLoopback(serverPort_);
        },
        60s));
    EXPECT_NE(hostOutput().find("heal: zadivur-server process died → restart"), std::string::npos);

    // The viewer asks the gateway again, as the viewer app does when its room is gone, and the
    // picture follows the screen once more.
    joinViewer();
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 10, 3, 60s))
        << "frames " << viewer_->pictures().frames;
}

// The server dies before the host's LAN leg is in its room: one restart heals it, a viewer gets
// the picture, and the host counts that viewer. `killAt`: a line of the host's output to wait for
// before the kill (empty: as soon as the server runs).
} // namespace

namespace host_role {

void HostRoleTest::healsAnEarlyKill(const std::string& killAt)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    std::optional<pid_t> server;
    ASSERT_TRUE(pumpUntil(
        [&] {
            server = mediaServerOf(pid_t(host_->processId()));
            return server && (killAt.empty() || hostOutput().find(killAt) != std::string::npos);
        },
        60s))
        << hostOutput();
    ::kill(*server, SIGKILL);
    if (hostOutput().find("[lan] connected to room") != std::string::npos)
        GTEST_SKIP() << "the LAN leg joined before the kill (this host already served another case)";

    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto next = mediaServerOf(pid_t(host_->processId()));
            return next && *next != *server && acceptsOnLoopback(serverPort_);
        },
        60s))
        << hostOutput();
    // The restarted host has begun its start: its heal watchdog starts again with it.
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [] {
            const auto listed = roomParticipants();
            return listed && listed->count(std::string("mac-host-") + kHostDevice);
        },
        60s))
        << "the LAN leg never joined the new server's room\n"
        << hostOutput();

    joinViewer();
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 10, 3, 60s))
        << "frames " << viewer_->pictures().frames << "\n"
        << hostOutput();
    // Two heal ticks after the restarted start (8 s apart, the second one past the 15 s the LAN
    // repairs keep from the heal) the picture still flows (a host that counted no viewer stops its
    // capture) and there was one restart.
    const auto twoTicks = restarted + 17s - std::chrono::steady_clock::now();
    if (twoTicks > 0s)
        pumpUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(twoTicks));
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 3, 2, 30s));
    const std::string output = hostOutput();
    // The heal lines that restart: "heal: <what> → restart" and "→ LAN-only restart".
    size_t restarts = 0;
    for (size_t at = output.find("[host] heal: "); at != std::string::npos;
         at = output.find("[host] heal: ", at + 1)) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        const auto arrow = line.find("→ ");
        restarts += arrow != std::string::npos && line.find("restart", arrow) != std::string::npos;
    }
    EXPECT_EQ(restarts, 1u) << output;
}

} // namespace host_role

namespace {

TEST_F(HostRoleTest, AMediaServerKilledBeforeTheLegJoinedIsHealedOnce)
{
    healsAnEarlyKill("");
}

TEST_F(HostRoleTest, AMediaServerKilledWhileTheLegJoinsIsHealedOnce)
{
    healsAnEarlyKill("[lan] room connection: disconnected → connecting");
}

TEST_F(HostRoleTest, TheFloorHoldersPointerKeysAndTextLandOnTheHostDisplay)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    kovra::glass::XInputWatch watch(display_->display());
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_)) << "the host never named the viewer its floor holder";

    // A press and release a quarter across and three quarters down the 640 × 480 screen.
    send(*viewer_, { { "t", "move" }, { "x", 0.25 }, { "y", 0.75 } });
    send(*viewer_, { { "t", "down" }, { "x", 0.25 }, { "y", 0.75 } });
    send(*viewer_, { { "t", "up" }, { "x", 0.25 }, { "y", 0.75 } });
    auto count = [](const std::vector<kovra::glass::XInputWatch::Event>& events, uint8_t type) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.type == type; });
    };
    ASSERT_TRUE(watch.waitFor([&](const auto& events) { return count(events, XCB_BUTTON_RELEASE) >= 1; }, 20s,
        [] { pumpUntil([] { return false; }, 10ms); }))
        << hostOutput();
    // The key of "a" by its code, then text with shifted and unshifted characters.
    send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0 } });
    send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0 } });
    send(*viewer_, { { "t", "text" }, { "s", "Kv7!" } });
    std::u32string typed;
    watch.waitFor(
        [&](const auto& events) {
            typed.clear();
            for (const auto& e : events) {
                if (e.type == XCB_KEY_PRESS && e.character)
                    typed += *e.character;
            }
            return typed.size() >= 5;
        },
        20s, [] { pumpUntil([] { return false; }, 10ms); });
    EXPECT_TRUE(typed == U"aKv7!") << "typed " << typed.size() << " characters\n" << hostOutput();
    // The typing leaves a paste note that describes the text without its characters.
    EXPECT_TRUE(
        pumpUntil([] { return hostOutput().find("host typing len=4 shape=Aa#.") != std::string::npos; }, 10s))
        << hostOutput();

    std::vector<kovra::glass::XInputWatch::Event> buttons;
    watch.waitFor(
        [&](const auto& events) {
            buttons.clear();
            std::copy_if(events.begin(), events.end(), std::back_inserter(buttons),
                [](const auto& e) { return e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE; });
            return true;
        },
        0ms);
    ASSERT_EQ(buttons.size(), 2u);
    for (const auto& e : buttons) {
        EXPECT_EQ(e.detail, 1u) << "the left button";
        EXPECT_EQ(std::make_pair(int(e.x), int(e.y)), std::make_pair(160, 360));
    }
    EXPECT_EQ(buttons[0].type, XCB_BUTTON_PRESS);
}

// The lock flag says locked by `host`, and its heartbeat is renewed every second.
void expectFlagBeating(pid_t host)
{
    const auto flagFile = kovra::KovraLockFlag::lockFile();
    const auto first = kovra::KovraLockFlag::readState(flagFile);
    ASSERT_TRUE(first && first->locked);
    EXPECT_EQ(first->pid, host);
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto now = kovra::KovraLockFlag::readState(flagFile);
            return now && now->heartbeat > first->heartbeat && now->since == first->since;
        },
        5s))
        << "the flag's heartbeat was not renewed";
}

// Both signalling roads a viewer takes: a publisher and a subscriber connection, and one
// connection for both.
TEST_F(HostRoleTest, AViewersKovraLockCoversTheHostWhileItsPictureAndInputStayTheDesktops)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    const auto times = [](const std::string& text) {
        const std::string all = hostOutput();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    for (const bool singlePeerConnection : { false, true }) {
        SCOPED_TRACE(singlePeerConnection ? "one peer connection" : "two peer connections");
        if (viewer_) {
            await(viewer_->leave(), 10s);
            viewer_.reset();
        }
        viewer_ = joinedViewer(false, singlePeerConnection);
        ASSERT_TRUE(viewer_);
        const auto mode = viewer_->room()->state().get(&parlane::Room::State::transport);
        ASSERT_TRUE(mode);
        ASSERT_EQ(mode->kind() == parlane::TransportMode::Kind::publisherOnly, singlePeerConnection)
            << "the viewer joined on the road asked for";
        ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
        ASSERT_TRUE(takeFloor(*viewer_)) << "the host never named the viewer its floor holder";
        // An X client under the covers to come.
        kovra::glass::XInputWatch watch(display_->display());
        ASSERT_TRUE(watch.ok());

        const std::string me = identityOf(*viewer_);
        const int engagedBefore = times("kovra lock: ENGAGED on");
        const int verbBefore = times("kovraLock: 'on' from " + me);
        const int engagingBefore = times("kovra lock: engaging (" + me + ")");
        send(*viewer_, { { "t", "kovraLock" }, { "on", true } });
        ASSERT_TRUE(pumpUntil([&] { return times("kovra lock: ENGAGED on") > engagedBefore; }, 20s))
            << hostOutput();
        EXPECT_GT(times("kovraLock: 'on' from " + me), verbBefore);
        EXPECT_GT(times("kovra lock: engaging (" + me + ")"), engagingBefore);
        const auto lockedState = [&](bool locked) {
            for (const auto& state : received(*viewer_, "hoststate")) {
                if (state.value("kovraLocked", !locked) == locked)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(pumpUntil([&] { return lockedState(true); }, 10s))
            << "no host state with kovraLocked true";
        expectFlagBeating(pid_t(host_->processId()));
        // The viewer still sees the desktop under the covers: the pattern's counters keep moving.
        EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 30s)) << hostOutput();
        // The viewer's clicks pass the gate and the covers and land on the client underneath.
        watch.clear();
        send(*viewer_, { { "t", "move" }, { "x", 0.5 }, { "y", 0.5 } });
        send(*viewer_, { { "t", "down" }, { "x", 0.5 }, { "y", 0.5 } });
        send(*viewer_, { { "t", "up" }, { "x", 0.5 }, { "y", 0.5 } });
        EXPECT_TRUE(watch.waitFor(
            [](const auto& events) {
                return std::any_of(
                    events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_RELEASE; });
            },
            20s, [] { pumpUntil([] { return false; }, 10ms); }))
            << hostOutput();
        // And so do its keys ("a" by its key code).
        send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0 } });
        send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0 } });
        EXPECT_TRUE(watch.waitFor(
            [](const auto& events) {
                return std::any_of(events.begin(), events.end(),
                    [](const auto& e) { return e.type == XCB_KEY_PRESS && e.character == U'a'; });
            },
            20s, [] { pumpUntil([] { return false; }, 10ms); }))
            << hostOutput();

        const std::string released = "kovra lock: RELEASED (released remotely by " + me + ")";
        const int releasedBefore = times(released);
        send(*viewer_, { { "t", "kovraLock" }, { "on", false } });
        ASSERT_TRUE(pumpUntil([&] { return times(released) > releasedBefore; }, 20s)) << hostOutput();
        EXPECT_TRUE(pumpUntil(
            [&] {
                return lockedState(false)
                    && received(*viewer_, "hoststate").back().value("kovraLocked", true) == false;
            },
            10s));
        const auto after = kovra::KovraLockFlag::readState(kovra::KovraLockFlag::lockFile());
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->locked);
    }
}

// The viewer's curtain covers the host's screen while the viewer's picture stays the desktop; the
// viewer's own Esc reaches the host's window under it, a person's Esc at the host lifts it.
TEST_F(HostRoleTest, AViewersCurtainHidesTheHostScreenFromThePersonThereOnly)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    const auto times = [](const std::string& text) {
        const std::string all = hostOutput();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    const std::string up = "[curtain] up on 1 screen(s); local escape is Ctrl+Alt+Shift+C";
    for (const bool singlePeerConnection : { false, true }) {
        SCOPED_TRACE(singlePeerConnection ? "one peer connection" : "two peer connections");
        if (viewer_) {
            await(viewer_->leave(), 10s);
            viewer_.reset();
        }
        viewer_ = joinedViewer(false, singlePeerConnection);
        ASSERT_TRUE(viewer_);
        ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
        ASSERT_TRUE(takeFloor(*viewer_)) << "the host never named the viewer its floor holder";
        kovra::glass::XInputWatch watch(display_->display());
        ASSERT_TRUE(watch.ok());

        const int upBefore = times(up);
        send(*viewer_, { { "t", "curtain" }, { "on", true } });
        ASSERT_TRUE(pumpUntil([&] { return times(up) > upBefore; }, 20s)) << hostOutput();
        // The viewer still sees the desktop under the curtain: the pattern's counters keep moving.
        EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 30s)) << hostOutput();
        // The viewer's Esc passes the curtain's key watch and reaches the X client underneath.
        const int escDownBefore = times("[curtain] down: someone at this computer pressed Esc");
        watch.clear();
        send(*viewer_, { { "t", "key" }, { "code", 53 }, { "down", true }, { "flags", 0 } });
        send(*viewer_, { { "t", "key" }, { "code", 53 }, { "down", false }, { "flags", 0 } });
        EXPECT_TRUE(watch.waitFor(
            [](const auto& events) {
                return std::any_of(
                    events.begin(), events.end(), [](const auto& e) { return e.type == XCB_KEY_PRESS; });
            },
            20s, [] { pumpUntil([] { return false; }, 10ms); }))
            << hostOutput();
        pumpUntil([] { return false; }, 500ms);
        EXPECT_EQ(times("[curtain] down: someone at this computer pressed Esc"), escDownBefore)
            << hostOutput();

        // A person's Esc at the host lifts it.
        ASSERT_TRUE(personPressesAKey(display_->display(), QStringLiteral("Escape")));
        ASSERT_TRUE(pumpUntil(
            [&] { return times("[curtain] down: someone at this computer pressed Esc") > escDownBefore; },
            20s))
            << hostOutput();
        // Raised again, the viewer lowers it.
        const int endedBefore = times("[curtain] down: the remote operator ended it");
        send(*viewer_, { { "t", "curtain" }, { "on", true } });
        ASSERT_TRUE(pumpUntil([&] { return times(up) > upBefore + 1; }, 20s)) << hostOutput();
        send(*viewer_, { { "t", "curtain" }, { "on", false } });
        ASSERT_TRUE(pumpUntil(
            [&] { return times("[curtain] down: the remote operator ended it") > endedBefore; }, 20s))
            << hostOutput();
    }
}

TEST_F(HostRoleTest, TextAndAnImageAreCopiedBothWaysThroughTheClipboard)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_));
    const std::string display = display_->display();

    // The viewer's copies land on the host's clipboard, where any X client pastes them.
    const std::string fromViewer = "copied on the viewer — ünïcödé ✓";
    send(*viewer_, { { "t", "clip" }, { "s", fromViewer } });
    EXPECT_TRUE(
        pumpUntil([&] { return hostClipboard(display, "UTF8_STRING").toStdString() == fromViewer; }, 20s))
        << hostClipboard(display, "UTF8_STRING").toStdString() << "\n"
        << hostOutput();
    const QByteArray viewerPng = pngOf(48, 32, 1);
    send(*viewer_, { { "t", "clip" }, { "png", viewerPng.toBase64().toStdString() } });
    EXPECT_TRUE(pumpUntil(
        [&] {
            return samePixels(
                QImage::fromData(hostClipboard(display, "image/png")), QImage::fromData(viewerPng));
        },
        20s))
        << "the host's clipboard holds " << hostClipboard(display, "image/png").size() << " PNG bytes";

    // A copy a person makes on the host reaches the viewer. The host declares user activity as
    // the session starts, and a key within 0.75 s of that reads as its echo, not a person: the
    // press comes after that window (the session's start is only a second or two back here).
    const std::string fromHost = "copied on the host ✓";
    {
        pumpUntil([] { return false; }, 1s);
        ASSERT_TRUE(personPressesAKey(display));
        HostCopy copy(display, "UTF8_STRING", QByteArray::fromStdString(fromHost));
        EXPECT_TRUE(pumpUntil(
            [&] {
                const auto clips = received(*viewer_, "clip");
                return std::any_of(clips.begin(), clips.end(),
                    [&](const nlohmann::json& c) { return c.value("s", "") == fromHost; });
            },
            20s))
            << hostOutput();
    }
    const QByteArray hostPng = pngOf(40, 30, 2);
    ASSERT_TRUE(personPressesAKey(display));
    HostCopy copy(display, "image/png", hostPng);
    std::optional<QImage> image;
    EXPECT_TRUE(pumpUntil(
        [&] {
            image = imageFromHost(viewer_->messages());
            return image.has_value();
        },
        20s))
        << hostOutput();
    EXPECT_TRUE(image && samePixels(*image, QImage::fromData(hostPng)));
}

// A program that writes the host's clipboard while nobody there or at a viewer pressed a key or
// clicked is announced to the viewer as a program's write, without its content; the same write
// right after a person's key press goes out with its text.
TEST_F(HostRoleTest, AProgramsClipboardWriteIsAnnouncedWithoutItsText)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_));
    const std::string display = display_->display();
    const auto clipWith = [&](const std::string& text) {
        const auto clips = received(*viewer_, "clip");
        return std::any_of(
            clips.begin(), clips.end(), [&](const nlohmann::json& c) { return c.value("s", "") == text; });
    };
    size_t since = 0; // notices counted from this message on (a joining viewer may be told the last one)
    const auto noteCount = [&](bool person) {
        const auto messages = viewer_->messages();
        return std::count_if(messages.begin() + std::ptrdiff_t(std::min(since, messages.size())),
            messages.end(), [&](const kovra::test::ScriptedViewer::Message& m) {
                const auto note = nlohmann::json::parse(m.data, nullptr, false);
                return m.type == "clipnote" && note.value("p", !person) == person;
            });
    };

    pumpUntil([] { return false; }, 4s); // past the copy window of any earlier input
    since = viewer_->messages().size();
    const std::string programText = "prog-write-1";
    HostCopy programCopy(display, "UTF8_STRING", QByteArray::fromStdString(programText));
    EXPECT_TRUE(pumpUntil([&] { return noteCount(false) >= 1; }, 20s)) << "no notice of the program's write\n"
                                                                       << hostOutput();
    pumpUntil([] { return false; }, 2s);
    EXPECT_FALSE(clipWith(programText)) << "the program's text reached the viewer";
    EXPECT_EQ(noteCount(true), 0) << "the program's write was announced as a person's copy";

    // The next copy takes the clipboard over from the first (no ownerless moment between them).
    const std::string personText = "person-copy-2";
    ASSERT_TRUE(personPressesAKey(display));
    HostCopy personCopy(display, "UTF8_STRING", QByteArray::fromStdString(personText));
    EXPECT_TRUE(pumpUntil([&] { return clipWith(personText); }, 20s)) << hostOutput();
    EXPECT_GE(noteCount(true), 1);
}

// A viewer's swipes between workspaces on a host whose window manager offers them (openbox): each
// swipe moves one workspace, none past the last, and the swipe's keys reach no application.
TEST_F(HostRoleTest, SwipesMoveTheHostsWindowManagerOneWorkspaceEach)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty())
        GTEST_SKIP() << "needs openbox";
    QProcess wm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
    wm.setProcessEnvironment(env);
    wm.start(openbox, {});
    kovra::test::waitForWindowManager(display_->display());
    struct StopsTheManager {
        QProcess& wm;
        ~StopsTheManager()
        {
            wm.terminate();
            if (!wm.waitForFinished(5000)) {
                wm.kill();
                wm.waitForFinished(5000);
            }
        }
    } stops { wm };
    ASSERT_TRUE(pumpUntil(
        [] { return rootCardinal(display_->display(), "_NET_NUMBER_OF_DESKTOPS").value_or(0) >= 2; }, 20s))
        << "openbox offered no workspaces";
    const uint32_t count = *rootCardinal(display_->display(), "_NET_NUMBER_OF_DESKTOPS");

    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << "the host never named the viewer its floor holder";
    kovra::glass::XInputWatch watch(display_->display());
    ASSERT_TRUE(watch.ok());
    const auto swipe = [&](int code) {
        for (const bool down : { true, false })
            send(*viewer_,
                { { "t", "key" }, { "code", code }, { "down", down }, { "flags", down ? 262144 : 0 },
                    { "gk", 1 } });
    };
    const auto shows = [](uint32_t workspace) {
        return pumpUntil(
            [&] { return rootCardinal(display_->display(), "_NET_CURRENT_DESKTOP") == workspace; }, 10s);
    };
    ASSERT_TRUE(shows(0));
    swipe(124); // Control-Right
    EXPECT_TRUE(shows(1)) << hostOutput();
    for (uint32_t i = 1; i < count + 1; ++i)
        swipe(124);
    EXPECT_TRUE(shows(count - 1)) << "no swipe goes past the last workspace";
    for (uint32_t i = 0; i < count - 1; ++i)
        swipe(123); // Control-Left
    EXPECT_TRUE(shows(0)) << hostOutput();
    EXPECT_NE(hostOutput().find("input: swipe 81 — already on workspace " + std::to_string(count) + " of "
                  + std::to_string(count)),
        std::string::npos);
    std::vector<kovra::glass::XInputWatch::Event> keys;
    watch.waitFor(
        [&](const auto& events) {
            keys.clear();
            std::copy_if(events.begin(), events.end(), std::back_inserter(keys),
                [](const auto& e) { return e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE; });
            return true;
        },
        0ms);
    EXPECT_TRUE(keys.empty()) << keys.size() << " key events reached the display";
}

TEST_F(HostRoleTest, ASecondViewerDeviceTakesTheHostOver)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_));

    // A person opens the host on another device: that viewer stays, the first one is put out.
    const std::string first = identityOf(*viewer_);
    secondViewer_ = joinedViewer(true);
    ASSERT_TRUE(secondViewer_);
    EXPECT_TRUE(pumpUntil(
        [&] { return viewer_->room()->connectionState() == parlane::ConnectionState::disconnected; }, 30s))
        << "the first device is still in the room";
    const auto secondSid = secondViewer_->room()->localParticipant()->sid();
    ASSERT_TRUE(secondSid);
    const std::string second = identityOf(*secondViewer_);
    std::optional<std::map<std::string, std::string>> listed;
    EXPECT_TRUE(pumpUntil(
        [&] {
            listed = roomParticipants();
            return listed && listed->size() == 2 && !listed->count(first) && listed->count(second)
                && listed->at(second) == secondSid->stringValue();
        },
        30s))
        << "the room service lists " << (listed ? listed->size() : 0) << " participants";
    EXPECT_TRUE(listed && listed->count(std::string("mac-host-") + kHostDevice));

    // The newest device watches and drives.
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*secondViewer_, 5, 2, 60s));
    kovra::glass::XInputWatch watch(display_->display());
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(takeFloor(*secondViewer_));
    send(*secondViewer_, { { "t", "click" }, { "x", 0.5 }, { "y", 0.5 } });
    EXPECT_TRUE(watch.waitFor(
        [](const auto& events) {
            return std::any_of(events.begin(), events.end(),
                [](const auto& e) { return e.type == XCB_BUTTON_PRESS && e.x == 320 && e.y == 240; });
        },
        20s, [] { pumpUntil([] { return false; }, 10ms); }))
        << hostOutput();
}

TEST_F(HostRoleTest, AViewerOfAnotherDeviceIsRemovedFromTheRoomByTheHost)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));

    const std::string first = identityOf(*viewer_);
    // Another device joins under its own identity: the server would keep both, so the host itself
    // has the older one removed through the server's room service.
    const auto secret = hostSecret();
    ASSERT_TRUE(secret);
    const std::string other = "e2e-viewer-other";
    secondViewer_ = std::make_shared<kovra::test::ScriptedViewer>(engine_);
    await(secondViewer_->join("ws://127.0.0.1:" + std::to_string(serverPort_),
              kovra::DevToken::mint(
                  other, kHostRoom, kovra::LanAuth::kApiKey, *secret, 1, kovra::PublishRight::nothing)),
        30s);
    EXPECT_TRUE(pumpUntil(
        [&] { return viewer_->room()->connectionState() == parlane::ConnectionState::disconnected; }, 30s))
        << "the older device is still in the room\n"
        << hostOutput();
    std::optional<std::map<std::string, std::string>> listed;
    EXPECT_TRUE(pumpUntil(
        [&] {
            listed = roomParticipants();
            return listed && listed->size() == 2 && listed->count(other) && !listed->count(first);
        },
        30s))
        << "the room service lists " << (listed ? listed->size() : 0) << " participants";
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*secondViewer_, 5, 2, 60s));
}

// The monitors of the host display as any X client reads them.
std::vector<kovra::platform::CaptureRect> hostMonitors(const std::string& display)
{
    std::vector<kovra::platform::CaptureRect> out;
    const auto displays = kovra::platform::makeDisplays(kovra::platform::DisplaysBackend::x11, display);
    for (const uint32_t id : displays->activeDisplays()) {
        if (const auto frame = displays->bounds(id))
            out.push_back(*frame);
    }
    return out;
}

std::pair<int, int> hostScreenSize(const std::string& display)
{
    return kovra::test::xRootSize(display);
}

TEST_F(HostRoleTest, AnExtraScreenIsAMonitorBesideTheHostScreenUntilTheViewerTurnsItOff)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_));
    const std::string display = display_->display();
    ASSERT_EQ(hostMonitors(display).size(), 1u);
    send(*viewer_,
        { { "t", "extendScreen" }, { "on", true }, { "pxW", 800 }, { "pxH", 600 }, { "scale", 1 },
            { "hz", 60 } });
    // A second monitor right of the 640 × 480 screen, the framebuffer widened to hold it.
    std::optional<kovra::platform::CaptureRect> extra;
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (const auto& m : hostMonitors(display))
                if (m.x == 640 && m.y == 0 && !m.isEmpty())
                    extra = m;
            return extra.has_value();
        },
        30s))
        << hostOutput();
    if (extra) {
        EXPECT_EQ(hostScreenSize(display),
            std::make_pair(640 + int(extra->width), std::max(480, int(extra->height))));
    }

    send(*viewer_, { { "t", "extendScreen" }, { "on", false } });
    EXPECT_TRUE(pumpUntil([&] { return hostMonitors(display).size() == 1; }, 30s)) << hostOutput();
    // The framebuffer is narrowed back to the host's own screen (just after the monitor went).
    EXPECT_TRUE(pumpUntil([&] { return hostScreenSize(display) == std::make_pair(640, 480); }, 10s))
        << hostScreenSize(display).first << "x" << hostScreenSize(display).second;
}

// A window on the host display as an X client sees it: where it lies and whether it shows.
struct HostWindow {
    int x = 0, y = 0, width = 0, height = 0;
    bool shown = false;
    bool operator==(const HostWindow&) const = default;
};

std::optional<HostWindow> hostWindow(const std::string& display, uint32_t window)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<HostWindow> out;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        auto* place
            = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        if (attributes && geometry && place)
            out = HostWindow { place->dst_x, place->dst_y, geometry->width, geometry->height,
                attributes->map_state == XCB_MAP_STATE_VIEWABLE };
        std::free(attributes);
        std::free(geometry);
        std::free(place);
    }
    xcb_disconnect(c);
    return out;
}

std::string describe(const std::optional<HostWindow>& w)
{
    if (!w)
        return "no window";
    return std::to_string(w->x) + "," + std::to_string(w->y) + " " + std::to_string(w->width) + "x"
        + std::to_string(w->height) + (w->shown ? " shown" : " hidden");
}

// A program with a window on the host display, ended with the object.
class HostProgram {
public:
    HostProgram(const std::string& display, const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        process_.setProcessEnvironment(env);
        process_.start(program, arguments);
        process_.waitForStarted(5000);
    }
    ~HostProgram()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

private:
    QProcess process_;
};

// kovra-desktop once segfaulted now and then while it pointed the capture at the app, on the
// shareable-content cache's moved-out listing (mended since; eight runs in a row pass, four under load).
TEST_F(HostRoleTest, AnAppCapturedInAPhoneShapeIsAloneUntilTheWholeDisplayComesBack)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_));
    const std::string display = display_->display();
    // Two programs with windows: the one captured and another one.
    HostProgram app(display, QStringLiteral("xmessage"),
        { "-geometry", "300x200+20+20", "-title", "kovra-phone-app", "the app" });
    HostProgram other(
        display, QStringLiteral("xev"), { "-geometry", "200x100+400+300", "-name", "kovra-other-app" });
    std::optional<uint32_t> appWindow, otherWindow;
    ASSERT_TRUE(pumpUntil(
        [&] {
            appWindow = kovra::glass::windowNamed(display, "kovra-phone-app");
            otherWindow = kovra::glass::windowNamed(display, "kovra-other-app");
            return appWindow && otherWindow;
        },
        20s));
    const auto before = hostWindow(display, *appWindow);
    ASSERT_TRUE(before);

    send(*viewer_,
        { { "t", "captureApp" }, { "bundle", "xmessage" }, { "takeover", 1 }, { "shape", "phone" },
            { "aspect", 0.5 } });
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "captureTarget").empty(); }, 90s)) << hostOutput();
    const auto target = received(*viewer_, "captureTarget").back();
    EXPECT_EQ(target.value("mode", ""), "app");
    EXPECT_EQ(target.value("shape", ""), "phone") << target.dump();
    // As tall as the 640x480 display (no panels), half as wide, about its old centre, at the
    // top; the other program's window is hidden.
    const HostWindow shaped { before->x + before->width / 2 - 120, 0, 240, 480, true };
    EXPECT_TRUE(pumpUntil([&] { return hostWindow(display, *appWindow) == shaped; }, 10s))
        << describe(hostWindow(display, *appWindow)) << " from " << describe(before);
    // This display runs no window manager: the take-over says so and hides nothing (hiding with a
    // window manager is the take-over's own X11 test, under openbox).
    EXPECT_TRUE(pumpUntil(
        [&] { return hostOutput().find("takeover: no window manager; nothing hidden") != std::string::npos; },
        10s))
        << hostOutput();
    EXPECT_TRUE(hostWindow(display, *otherWindow)->shown) << "a window was hidden without a window manager";

    send(*viewer_, { { "t", "captureDisplay" } });
    EXPECT_TRUE(pumpUntil([&] { return hostWindow(display, *appWindow) == before; }, 30s))
        << describe(hostWindow(display, *appWindow));
    EXPECT_TRUE(pumpUntil([&] { return hostWindow(display, *otherWindow)->shown; }, 10s));
}

// The share of `bgra` pixels (tightly packed rows of `width`) in `area` within `tolerance` of one
// of `colours` (RGB).
double colourShare(
    const uint8_t* bgra, int width, QRect area, std::initializer_list<QRgb> colours, int tolerance)
{
    int looked = 0, matched = 0;
    for (int y = area.top(); y <= area.bottom(); y += 4) {
        for (int x = area.left(); x <= area.right(); x += 4) {
            const uint8_t* p = bgra + (size_t(y) * size_t(width) + size_t(x)) * 4;
            ++looked;
            matched += std::any_of(colours.begin(), colours.end(), [&](QRgb c) {
                return std::abs(p[2] - qRed(c)) <= tolerance && std::abs(p[1] - qGreen(c)) <= tolerance
                    && std::abs(p[0] - qBlue(c)) <= tolerance;
            });
        }
    }
    return looked ? double(matched) / looked : 0;
}

// The test pattern's share: its checkerboard and its white bar, loosely (a decoded picture's
// colours drift).
double patternShare(const uint8_t* bgra, int width, QRect area)
{
    return colourShare(bgra, width, area, { qRgb(40, 60, 90), qRgb(200, 180, 120), qRgb(250, 250, 250) }, 30);
}

// The checkerboard's share, exactly as the X server holds it. A lock cover has none: its ground
// is near black and its texts white (the clock's digits alone are a tenth of a small screen, as
// much white as the pattern's bar, and its grey edges and the photo's grey disc come within the
// loose match of the checkerboard's dark blue).
double checkerShare(const uint8_t* bgra, int width, QRect area)
{
    return colourShare(bgra, width, area, { qRgb(40, 60, 90), qRgb(200, 180, 120) }, 8);
}

// One share of each monitor's pixels as the X server shows them (under the counter row).
std::vector<double> shareOnMonitors(const std::string& display,
    const std::vector<kovra::platform::CaptureRect>& monitors, double (*share)(const uint8_t*, int, QRect))
{
    std::vector<double> out;
    const auto grab = kovra::glass::grabWindow(display);
    for (const auto& m : monitors) {
        const QRect area(int(m.x) + 8, int(m.y) + 24, int(m.width) - 16, int(m.height) - 32);
        out.push_back(grab && QRect(0, 0, grab->width, grab->height).contains(area)
                ? share(grab->bgra.data(), grab->width, area)
                : -1);
    }
    return out;
}

// The pattern's share of the newest picture of one of the viewer's tracks.
double patternShareOf(const kovra::test::ScriptedViewer& viewer, const std::string& track)
{
    const auto picture = viewer.lastPictureOf(track);
    if (!picture || picture->width < 32 || picture->height < 64)
        return -1;
    return patternShare(
        picture->bgra.data(), picture->width, QRect(8, 24, picture->width - 16, picture->height - 32));
}

bool runOn(const std::string& display, const QString& program, const QStringList& arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Puts the pattern's override-redirect window, which covers the screen from above every managed
// window, at the bottom of the stack.
void lowerThePattern(const std::string& display)
{
    if (xcb_connection_t* c = xcb_connect(display.c_str(), nullptr); !xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                auto* attrs
                    = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
                if (attrs && attrs->override_redirect) {
                    const uint32_t below = XCB_STACK_MODE_BELOW;
                    xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_STACK_MODE, &below);
                }
                free(attrs);
            }
            free(tree);
        }
        xcb_flush(c);
        xcb_disconnect(c);
    }
}

// Whether a tray manager owns the display's system tray selection.
bool trayManaged(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        const char* name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* atom
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        if (atom) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

// The host on its display split into two RandR monitors side by side, under openbox, with trayer
// holding its tray icon (all set up before the host starts).
class LockOnTwoMonitorsTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        prepareDisplay_ = [](const std::string& display) {
            const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
            if (openbox.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xrandr")).isEmpty())
                return;
            monitorsSet_
                = runOn(display, "xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" })
                && runOn(display, "xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" });
            wm_ = new HostProgram(display, openbox, {});
            kovra::test::waitForWindowManager(display);
            const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
            if (trayer.isEmpty()) {
                noTray_ = "no trayer (Debian package trayer) for a tray host";
                return;
            }
            tray_ = new HostProgram(display, trayer,
                { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true" });
            if (!pumpUntil([&] { return trayManaged(display); }, 10s))
                noTray_ = "trayer started but no tray manager appeared";
            // trayer owns the tray before its panel is laid out: an icon docked in between can stay
            // unmapped.
            pumpUntil([] { return false; }, 1s);
        };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        prepareDisplay_ = nullptr;
        delete tray_;
        delete wm_;
        tray_ = nullptr;
        wm_ = nullptr;
    }

    // The host's windows that show, as any X client finds them.
    static std::vector<HostWindow> shownHostWindows()
    {
        QProcess search;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
        search.setProcessEnvironment(env);
        search.start(QStringLiteral("xdotool"), { "search", "--onlyvisible", "--class", "kovra-desktop" });
        std::vector<HostWindow> out;
        if (!search.waitForFinished(5000))
            return out;
        for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
            if (const auto w = line.isEmpty() ? std::nullopt : hostWindow(display_->display(), line.toUInt());
                w && w->shown)
                out.push_back(*w);
        }
        return out;
    }

    // The host's tray icon as trayer shows it: its centre on the screen.
    static std::optional<QPoint> trayIcon()
    {
        for (const auto& w : shownHostWindows()) {
            if (w.width >= 8 && w.width <= 64 && w.height >= 8 && w.height <= 64)
                return QPoint(w.x + w.width / 2, w.y + w.height / 2);
        }
        return std::nullopt;
    }

    // Opens the tray icon's menu and picks a row by the keys that reach it.
    static bool pickFromTrayMenu(QPoint icon, const QStringList& keys)
    {
        const std::string display = display_->display();
        if (!runOn(display, "xdotool",
                { "mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "3" }))
            return false;
        // The menu is built per click: a window of the host wider than the icon.
        const bool shown = pumpUntil(
            [] {
                const auto windows = shownHostWindows();
                return std::any_of(
                    windows.begin(), windows.end(), [](const HostWindow& w) { return w.width > 100; });
            },
            10s);
        pumpUntil([] { return false; }, 300ms);
        return shown && runOn(display, "xdotool", QStringList { "key" } + keys);
    }

    inline static HostProgram* wm_ = nullptr;
    inline static HostProgram* tray_ = nullptr;
    inline static bool monitorsSet_ = false;
    inline static std::string noTray_;
};

// Engaged from the tray's menu, the lock covers both monitors (read back from the X server) and the
// flag beats; a quit from that menu is refused while it holds, and the viewer's verb releases it.
// Engaged by the viewer's verb, the viewer (watching both monitors through view-all) still sees the
// desktop on each, in every picture from the verb on, and its click and key reach the client under the
// covers; the verb releases the lock and the desktop shows again.
TEST_F(LockOnTwoMonitorsTest, CoversBothWhileTheViewersPicturesShowTheDesktopAndQuitIsRefused)
{
    if (!wm_)
        GTEST_SKIP() << "needs openbox and xrandr";
    ASSERT_TRUE(monitorsSet_) << "xrandr did not split the screen";
    waitUntilHostServes();
    const std::string display = display_->display();
    std::vector<kovra::platform::CaptureRect> monitors;
    ASSERT_TRUE(pumpUntil(
        [&] {
            monitors = hostMonitors(display);
            return monitors.size() == 2;
        },
        10s));
    std::sort(monitors.begin(), monitors.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    ASSERT_EQ(monitors[1].x, 320u);
    const auto shares = [&] {
        const auto s = shareOnMonitors(display, monitors, patternShare);
        const auto c = shareOnMonitors(display, monitors, checkerShare);
        return "pattern left " + std::to_string(s[0]) + ", right " + std::to_string(s[1])
            + "; checkerboard left " + std::to_string(c[0]) + ", right " + std::to_string(c[1]);
    };
    // Shown: the pattern fills both monitors. Hidden: not a cell of its checkerboard shows on either
    // (its bar is as white as the covers' texts).
    const auto patternOnBoth = [&](bool shown) {
        const auto s = shareOnMonitors(display, monitors, shown ? patternShare : checkerShare);
        return std::all_of(
            s.begin(), s.end(), [&](double v) { return shown ? v > 0.9 : (v >= 0 && v < 0.01); });
    };
    ASSERT_TRUE(pumpUntil([&] { return patternOnBoth(true); }, 5s)) << shares();
    // Whether the host logs `line` after `from` characters of its output, within 20 s.
    const auto said = [](const std::string& line, size_t from) {
        return pumpUntil([&] { return hostOutput().find(line, from) != std::string::npos; }, 20s);
    };

    joinViewer();
    ASSERT_TRUE(viewer_);
    viewer_->keepPictures();
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_)) << "the host never named the viewer its floor holder";
    // Both monitors at once: the second one comes as a track of its own.
    send(*viewer_, { { "t", "viewAll" } });
    std::string primary, side;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto names = viewer_->trackNames();
            if (names.size() < 2)
                return false;
            primary = names[0];
            side = names[1];
            return viewer_->framesOf(side) >= 3;
        },
        30s))
        << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return patternShareOf(*viewer_, primary) > 0.6; }, 10s))
        << patternShareOf(*viewer_, primary);
    ASSERT_TRUE(pumpUntil([&] { return patternShareOf(*viewer_, side) > 0.6; }, 10s))
        << patternShareOf(*viewer_, side);
    if (!noTray_.empty()) {
        std::printf("[ skipped  ] engaging from the tray and quitting: %s\n", noTray_.c_str());
    } else {
        lowerThePattern(display); // under the tray, whose icon takes the clicks
        std::optional<QPoint> icon;
        ASSERT_TRUE(pumpUntil([&] { return (icon = trayIcon()).has_value(); }, 20s))
            << "trayer shows no icon of the host\n"
            << kovra::test::trayReport(display, "kovra-desktop");
        // The tray menu's fourth row locks.
        size_t from = hostOutput().size();
        ASSERT_TRUE(pickFromTrayMenu(*icon, { "Down", "Down", "Down", "Down", "Return" }));
        ASSERT_TRUE(said("kovra lock: ENGAGED on 2 display(s)", from))
            << "the icon at " << icon->x() << "," << icon->y() << "\n"
            << hostOutput();
        EXPECT_NE(hostOutput().find("kovra lock: engaging (the menu-bar menu)", from), std::string::npos);
        EXPECT_TRUE(pumpUntil([&] { return patternOnBoth(false); }, 10s))
            << "the covers do not hide the desktop: " << shares();
        expectFlagBeating(pid_t(host_->processId()));
        // Its last row quits: refused while the lock holds.
        from = hostOutput().size();
        ASSERT_TRUE(pickFromTrayMenu(*icon, { "Up", "Return" }));
        EXPECT_TRUE(said("quit: refused (Kovra Lock is on; unlock it first)", from)) << hostOutput();
        pumpUntil([] { return false; }, 1s);
        ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
        from = hostOutput().size();
        send(*viewer_, { { "t", "kovraLock" }, { "on", false } });
        ASSERT_TRUE(said("kovra lock: RELEASED (released remotely by " + identityOf(*viewer_) + ")", from))
            << hostOutput();
        EXPECT_TRUE(pumpUntil([&] { return patternOnBoth(true); }, 10s)) << "the covers stayed: " << shares();
    }

    // The client under the covers (its window over the whole screen would take the tray's clicks).
    kovra::glass::XInputWatch watch(display);
    ASSERT_TRUE(watch.ok());
    size_t from = hostOutput().size();
    // From the verb on, every picture of the first monitor the viewer decodes (each one looked at
    // as it comes) shows the desktop, not one the cover: through the lock's coming up and 15
    // pictures after.
    int lastLooked = viewer_->framesOf(primary);
    int looked = 0;
    double leastPattern = 1;
    std::string sharesSeen;
    const auto lookAtNewPictures = [&] {
        if (const int n = viewer_->framesOf(primary); n != lastLooked) {
            lastLooked = n;
            ++looked;
            leastPattern = std::min(leastPattern, patternShareOf(*viewer_, primary));
            sharesSeen += std::to_string(patternShareOf(*viewer_, primary)) + " ";
        }
    };
    send(*viewer_, { { "t", "kovraLock" }, { "on", true } });
    ASSERT_TRUE(pumpUntil(
        [&] {
            lookAtNewPictures();
            return hostOutput().find("kovra lock: ENGAGED on 2 display(s)", from) != std::string::npos;
        },
        20s))
        << hostOutput();
    const int lookedWhenEngaged = looked;
    sharesSeen += "| ";
    EXPECT_TRUE(pumpUntil(
        [&] {
            lookAtNewPictures();
            return looked >= lookedWhenEngaged + 15;
        },
        20s))
        << "pictures after the lock: " << looked - lookedWhenEngaged;
    EXPECT_GT(leastPattern, 0.6) << "a picture of " << looked << " showed the cover: " << sharesSeen;
    EXPECT_EQ(hostOutput().find("capture did not confirm", from), std::string::npos) << hostOutput();
    EXPECT_NE(
        hostOutput().find("kovra lock: engaging (" + identityOf(*viewer_) + ")", from), std::string::npos);
    EXPECT_TRUE(pumpUntil([&] { return patternOnBoth(false); }, 10s))
        << "the covers do not hide the desktop: " << shares();
    expectFlagBeating(pid_t(host_->processId()));

    // The viewer's pictures still show the desktop on both monitors, and they keep coming.
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 30s)) << hostOutput();
    const int sideFrames = viewer_->framesOf(side);
    EXPECT_TRUE(pumpUntil([&] { return viewer_->framesOf(side) >= sideFrames + 3; }, 20s));
    EXPECT_GT(patternShareOf(*viewer_, primary), 0.6) << "the viewer sees a cover";
    EXPECT_GT(patternShareOf(*viewer_, side), 0.6) << "the viewer sees a cover on the second monitor";

    // A click in the middle of the first monitor and the key of "a" pass the covers.
    watch.clear();
    send(*viewer_, { { "t", "move" }, { "x", 0.5 }, { "y", 0.5 } });
    send(*viewer_, { { "t", "down" }, { "x", 0.5 }, { "y", 0.5 } });
    send(*viewer_, { { "t", "up" }, { "x", 0.5 }, { "y", 0.5 } });
    std::optional<std::pair<int, int>> clickedAt;
    EXPECT_TRUE(watch.waitFor(
        [&](const auto& events) {
            for (const auto& e : events) {
                if (e.type == XCB_BUTTON_RELEASE)
                    clickedAt = std::make_pair(int(e.x), int(e.y));
            }
            return clickedAt.has_value();
        },
        20s, [] { pumpUntil([] { return false; }, 10ms); }))
        << hostOutput();
    if (clickedAt) {
        EXPECT_EQ(*clickedAt, std::make_pair(160, 240));
    }
    send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0 } });
    send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0 } });
    EXPECT_TRUE(watch.waitFor(
        [](const auto& events) {
            return std::any_of(events.begin(), events.end(),
                [](const auto& e) { return e.type == XCB_KEY_PRESS && e.character == U'a'; });
        },
        20s, [] { pumpUntil([] { return false; }, 10ms); }))
        << hostOutput();

    from = hostOutput().size();
    send(*viewer_, { { "t", "kovraLock" }, { "on", false } });
    ASSERT_TRUE(said("kovra lock: RELEASED (released remotely by " + identityOf(*viewer_) + ")", from))
        << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return patternOnBoth(true); }, 10s)) << "the covers stayed: " << shares();
    const auto after = kovra::KovraLockFlag::readState(kovra::KovraLockFlag::lockFile());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->locked);
}

TEST_F(HostRoleTest, QuitEndsTheServersAndLeavesNoChildProcess)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    const pid_t host = pid_t(host_->processId());
    // A host that died meanwhile has no process id: signalling 0 would end this test's own group.
    ASSERT_GT(host, 0) << hostOutput();
    const std::vector<pid_t> children = descendantsOf(host);
    ASSERT_FALSE(children.empty()) << "the host started no child";
    // The quit line below names the rooms left: wait until the LAN leg holds its room.
    ASSERT_TRUE(
        pumpUntil([] { return hostOutput().find("clock: LAN leg joined") != std::string::npos; }, 60s))
        << hostOutput();

    ::kill(host, SIGTERM);
    ASSERT_TRUE(host_->waitForFinished(20000));
    EXPECT_EQ(host_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host_->exitCode(), 0);
    // This host had a LAN leg and no relay leg: its quit line names the room it left. Its log
    // names who asked it to end.
    const std::string output = hostOutput();
    EXPECT_NE(
        output.find("received signal 15 from pid " + std::to_string(::getpid()) + " ("), std::string::npos)
        << output;
    EXPECT_NE(output.find("quit: left the LAN room cleanly (no zombie)"), std::string::npos) << output;
    EXPECT_EQ(output.find("relay room"), std::string::npos);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return std::none_of(children.begin(), children.end(),
                [](pid_t pid) { return hostProcessFacts(pid).has_value(); });
        },
        10s))
        << "a child of the host outlived it";
    EXPECT_FALSE(acceptsOnLoopback(serverPort_));
    EXPECT_FALSE(acceptsOnLoopback(gatewayPort_));
}

// The host on a desktop whose accessibility bus answers: its key-landing check reads the focused
// text field of another application there.
class AccessibleHostTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        busHome_ = new QTemporaryDir;
        bus_ = new kovra::test::PrivateSessionBus(busHome_->path());
        if (!bus_->address().isEmpty())
            hostExtraEnv_ = { { QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_->address() } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
        delete bus_;
        delete busHome_;
    }

    inline static QTemporaryDir* busHome_ = nullptr;
    inline static kovra::test::PrivateSessionBus* bus_ = nullptr;
};

#ifdef KOVRA_TEST_TEXT_FIELD
// A read-only field in front: a typed key that changes nothing there is noticed (each key is read
// before and after over the accessibility bus), and the host says in which application.
TEST_F(AccessibleHostTest, AKeyThatChangesNothingInTheFocusedFieldIsNoticed)
{
    if (bus_->address().isEmpty())
        GTEST_SKIP() << "no dbus-daemon or AT-SPI bus launcher";
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    QProcess field;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_->address());
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    field.setProcessEnvironment(env);
    field.start(QStringLiteral(KOVRA_TEST_TEXT_FIELD), { "3", "read-only" });
    ASSERT_TRUE(field.waitForStarted(10000));
    struct EndsTheField {
        QProcess& field;
        ~EndsTheField()
        {
            field.kill();
            field.waitForFinished(5000);
        }
    } ends { field };

    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    // A host that has just started may still be settling its leg: the ask is repeated a few times.
    bool holder = false;
    for (int attempt = 0; attempt < 3 && !holder; ++attempt)
        holder = takeFloor(*viewer_);
    ASSERT_TRUE(holder) << "the host never named the viewer its floor holder\n" << hostOutput();
    const std::string noticed = "input: key landing: a typed key changed nothing in the focused field in "
                                "kovra-test-text";
    // The first key of a pause only reads the field; the next one is checked against that reading.
    const bool seen = pumpUntil(
        [&] {
            for (const bool down : { true, false })
                send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", down }, { "flags", 0 } });
            pumpUntil([] { return false; }, 1500ms);
            return hostOutput().find(noticed) != std::string::npos;
        },
        60s);
    EXPECT_TRUE(seen) << hostOutput();
}
#endif

} // namespace

// Window teleport with the switch on, on a desktop with openbox and a kovra-test-window: the
// viewer lists the windows, attaches one and gets its own track with the window's picture,
// clicks land in that window, a reshape is answered, a participant without the floor is
// refused, a dialog opened over the window is announced and goes out as soon as it is asked
// for, and the owner's leaving ends its teleports (the window tracks are unpublished).
class TeleportHostTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        hostExtraEnv_ = { { QStringLiteral("KOVRA_COHERENCE_ENABLED"), QStringLiteral("1") } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
    }
};

#ifdef KOVRA_TEST_WINDOW_PATH
TEST_F(TeleportHostTest, AWindowGoesOutAsItsOwnTrackAndComesBack)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty())
        GTEST_SKIP() << "needs openbox";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(display_->display());
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KOVRA_TEST_WINDOW_PATH), { "--title", "Teleported", "--size", "400x300" });
    struct Stops {
        QProcess& a;
        QProcess& b;
        ~Stops()
        {
            for (QProcess* p : { &a, &b }) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    } stops { app, wm };
    std::string appOutput;
    const auto appLine = [&](const std::string& prefix) -> std::optional<std::string> {
        appOutput += app.readAllStandardOutput().toStdString();
        size_t at = appOutput.rfind("\n" + prefix);
        if (appOutput.rfind(prefix, 0) == 0)
            at = 0;
        else if (at != std::string::npos)
            ++at;
        else
            return std::nullopt;
        return appOutput.substr(at, appOutput.find('\n', at) - at);
    };
    ASSERT_TRUE(pumpUntil([&] { return appLine("ready ").has_value(); }, 15s))
        << "kovra-test-window did not show";
    const uint32_t windowID = uint32_t(std::stoul(appLine("ready ")->substr(6)));
    const std::string track = "window:kovra-test-window:" + std::to_string(windowID);
    // The pattern covers the screen from above every managed window: it goes to the bottom, so
    // the window's clicks reach it (a covered window would have them dropped).
    lowerThePattern(display_->display());

    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_));
    viewer_->keepPictures();
    const auto rosterHas = [&](uint32_t id) {
        for (const auto& roster : received(*viewer_, "coh.roster")) {
            for (const auto& w : roster.value("windows", nlohmann::json::array())) {
                if (w.value("windowID", 0u) == id)
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            send(*viewer_, { { "t", "coh.list" } });
            return pumpUntil([&] { return rosterHas(windowID); }, 2s);
        },
        30s))
        << "no roster with the window\n"
        << hostOutput();
    EXPECT_FALSE(received(*viewer_, "coh.sync.begin").empty()) << "the first window packet starts the host";

    send(*viewer_, { { "t", "coh.attach" }, { "windowID", windowID } });
    ASSERT_TRUE(pumpUntil([&] { return viewer_->framesOf(track) >= 3; }, 30s))
        << "no pictures on " << track << "\n"
        << hostOutput();
    const auto picture = viewer_->lastPictureOf(track);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 400);
    EXPECT_EQ(picture->height, 300);
    int green = 0;
    const size_t row = size_t(picture->height - 20) * picture->width * 4;
    for (int x = 0; x < picture->width; ++x) {
        const uint8_t* p = picture->bgra.data() + row + size_t(x) * 4;
        green += p[1] > 100 && p[2] < 90 ? 1 : 0;
    }
    EXPECT_GT(green, picture->width / 2) << "the track does not show the test window";

    // A click at three quarters down the picture lands there in the window.
    send(*viewer_,
        { { "t", "coh.input" },
            { "input", { { "kind", "down" }, { "windowID", windowID }, { "x", 0.5 }, { "y", 0.75 } } } });
    send(*viewer_,
        { { "t", "coh.input" },
            { "input", { { "kind", "up" }, { "windowID", windowID }, { "x", 0.5 }, { "y", 0.75 } } } });
    ASSERT_TRUE(pumpUntil([&] { return appLine("release ").has_value(); }, 10s)) << hostOutput();
    EXPECT_EQ(*appLine("press "), "press 200 225 1 1");

    send(*viewer_,
        { { "t", "coh.reshape" }, { "windowID", windowID }, { "useVirtualDisplay", false },
            { "device",
                { { "name", "Small" }, { "logical", { { "w", 320 }, { "h", 240 } } }, { "scale", 2 } } } });
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "coh.shaped").empty(); }, 15s)) << hostOutput();
    const auto shaped = received(*viewer_, "coh.shaped").front();
    EXPECT_EQ(shaped["device"]["name"], "Small");
    EXPECT_EQ(shaped["shaped"]["achieved"]["w"], 320) << shaped.dump();
    EXPECT_EQ(shaped["shaped"]["achieved"]["h"], 240) << shaped.dump();

    // Without the floor the viewer may not take windows: refused, and the floor taken back.
    send(*viewer_, { { "t", "floor" }, { "a", "release" } });
    ASSERT_TRUE(
        pumpUntil([&] { return hostOutput().find("'release' from lan-viewer") != std::string::npos; }, 10s));
    send(*viewer_, { { "t", "coh.attach" }, { "windowID", windowID + 1 } });
    EXPECT_TRUE(pumpUntil(
        [&] {
            return hostOutput().find("coherence: 'coh.attach' refused, floor is held by nobody")
                != std::string::npos;
        },
        15s))
        << hostOutput();
    ASSERT_TRUE(takeFloor(*viewer_));

    // A dialog over the teleported window is announced with its owner and goes out at once.
    app.write("dialog\n");
    ASSERT_TRUE(pumpUntil([&] { return appLine("dialog ").has_value(); }, 10s));
    const uint32_t dialogID = uint32_t(std::stoul(appLine("dialog ")->substr(7)));
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& m : received(*viewer_, "coh.win.new")) {
                if (m["window"].value("windowID", 0u) == dialogID)
                    return m["window"].value("ownerWindowID", 0u) == windowID;
            }
            return false;
        },
        15s))
        << hostOutput();
    const std::string dialogTrack = "window:kovra-test-window:" + std::to_string(dialogID);
    const auto asked = std::chrono::steady_clock::now();
    send(*viewer_, { { "t", "coh.attach" }, { "windowID", dialogID } });
    ASSERT_TRUE(pumpUntil([&] { return viewer_->framesOf(dialogTrack) >= 1; }, 20s)) << [&] {
        std::string names;
        for (const auto& n : viewer_->trackNames())
            names += n + " ";
        QFile log(QString::fromStdString(
            (kovra::platform::Paths::logs() / "kovra-desktop-lan-server.log").string()));
        log.open(QIODevice::ReadOnly);
        return "subscribed: " + names + "\nserver log:\n" + log.readAll().right(6000).toStdString();
    }();
    const auto dialogPicture = viewer_->lastPictureOf(dialogTrack);
    ASSERT_TRUE(dialogPicture);
    EXPECT_EQ(dialogPicture->width, 320);
    std::fprintf(stderr, "dialog track: first picture %lld ms after the ask\n",
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(dialogPicture->at - asked).count());

    // A detached window's track is unpublished: the server tells the viewer.
    send(*viewer_, { { "t", "coh.detach" }, { "windowID", dialogID } });
    send(*viewer_, { { "t", "coh.list" } });
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto gone = viewer_->unpublishedTrackNames();
            return std::count(gone.begin(), gone.end(), dialogTrack) == 1;
        },
        20s))
        << hostOutput();
    EXPECT_GE(viewer_->framesOf(track), 3) << "the window's own track stays";

    // The owner leaves: its teleport ends, its track goes and the window is put back.
    const std::string owner = identityOf(*viewer_);
    await(viewer_->leave(), 10s);
    viewer_.reset();
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto out = hostOutput();
            return out.find("coherence: releasing 1 teleport(s) owned by departed viewer '" + owner + "'")
                != std::string::npos
                && out.find("coherence: unpublished " + track) != std::string::npos;
        },
        20s))
        << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return appLine("size ") == "size 400 300"; }, 10s)) << appOutput;
}
#endif
