// Deeper access to a host as people use it, on one machine and judged from outside.
// The agent: kovra-desktop hosting on a private Xvfb under openbox beside a small editor
// (kovra-test-window --editor); an agent script over loopback HTTP reads the status, lists the
// windows, captures the editor, types a line into it by process and asks for screen control; the
// person's click on Allow (a viewer's injected input, which the host counts as a person's) grants
// it, the agent clicks the editor's button, the person's mouse ends control at once and a later
// request meets the quiet period; the audit log names every action and holds no typed text.
// The remote person: the session locked at the stand-in logind, a viewer in control sends the
// sealed password (PAM through pam_matrix) and the session unlocks; it runs a command, copies a
// file with scp through a tunnel to an SSH server on loopback, raises the curtain (the host's own
// screen shows it, the viewer's picture does not) and speaks a tone that a recorder on the host
// hears from "Kovra Mic" under a private sound server.
// The helper in place: a copy installed with cmake --install and signed with a key of the test's
// own puts "Kovra Mic" in place with kovra-mictool and brings the home tunnel up through
// kovra-privd, started on its socket with the installed unit's command line (root and a network
// namespace; stand-in wg-quick and wg).
#include "app/rail/netns_case.h"
#include "engine/access/remote_audit.h"
#include "host_role_fixture.h"
#include "platform/crypto.h"
#include "platform/mic_device.h"
#include "platform/paths.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/source_recorder.h"
#include "support/desktop_road.h"
#include "support/loopback_http.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fstream>
#include <future>
#include <pwd.h>
#include <random>
#include <sstream>

namespace host_role {
namespace {

using DeepClock = std::chrono::steady_clock;

double deepMs(DeepClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One figure of the road, in the form the demo and the closing note read.
void deepFigure(const std::string& name, double ms)
{
    std::printf("[ measure  ] %s: %.0f ms\n", name.c_str(), ms);
    std::fflush(stdout);
}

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

// With KOVRA_DEEP_ACCESS_SHOTS naming a folder (scripts/demo --deep-access), the road's moments are
// written there as PNGs grabbed from the host's X display.
std::optional<QString> deepShotFolder()
{
    const QString folder = qEnvironmentVariable("KOVRA_DEEP_ACCESS_SHOTS");
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt;
    return folder;
}

QImage deepImage(int width, int height, const std::vector<uint8_t>& bgra)
{
    return QImage(bgra.data(), width, height, width * 4, QImage::Format_RGB32).copy();
}

// The host's screen (or one window of it) now, as `name`.png in the shots folder.
void deepShot(const std::string& display, const QString& name, uint32_t window = 0)
{
    const auto folder = deepShotFolder();
    if (!folder)
        return;
    const auto grab = kovra::glass::grabWindow(display, window);
    if (grab)
        deepImage(grab->width, grab->height, grab->bgra).save(*folder + "/" + name + ".png");
}

// The share of sampled pixels of a BGRA picture that are black (all channels under 24).
double deepBlackShare(int width, int height, const std::vector<uint8_t>& bgra)
{
    int black = 0, seen = 0;
    for (int y = 8; y < height; y += 16) {
        for (int x = 8; x < width; x += 16) {
            const uint8_t* p = bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
            black += p[0] < 24 && p[1] < 24 && p[2] < 24;
            ++seen;
        }
    }
    return seen ? double(black) / seen : 0;
}

// The pattern is an override-redirect window over the whole screen, which a window manager never
// restacks: it is put below every other window, as a desktop's wallpaper, so the panels and the
// editor show above it and take the clicks aimed at them.
bool deepLowerThePattern(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    bool lowered = false;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes
                = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (attributes && geometry && attributes->override_redirect
                && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && geometry->width == screen->width_in_pixels
                && geometry->height == screen->height_in_pixels) {
                const uint32_t below = XCB_STACK_MODE_BELOW;
                xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_STACK_MODE, &below);
                lowered = true;
            }
            free(attributes);
            free(geometry);
        }
        free(tree);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // done before we leave
    xcb_disconnect(c);
    return lowered;
}

// ---------------------------------------------------------------------------------------------
// The agent with the person's consent.

class DeepAccessAgentTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        agentPort_ = kovra::test::freeLoopbackPort();
        prepareDisplay_ = [](const std::string& display) {
            // The person turns the agent interface on in its switch file, acting while they are
            // at the computer included.
            const auto shared = kovra::platform::Paths::sharedConfig();
            std::filesystem::create_directories(shared);
            std::ofstream(shared / "agentwatch.json") << nlohmann::json { { "port", agentPort_ } }.dump();
            std::ofstream(shared / "agent-verbs.json") << R"({"enabled": true, "actWhilePresent": true})";
            wm_ = kovra::test::startOn(
                display, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
            editor_ = kovra::test::startOn(display, QStringLiteral(KOVRA_TEST_WINDOW_PATH),
                { "--title", "Deep access editor", "--size", "360x220", "--no-pattern", "--editor" });
        };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        kovra::test::endProcess(editor_);
        kovra::test::endProcess(wm_);
        prepareDisplay_ = {};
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
    inline static QProcess* wm_ = nullptr;
    inline static QProcess* editor_ = nullptr;
    inline static std::string editorOut_;
};

TEST_F(DeepAccessAgentTest, AnAgentDoesASmallJobWithThePersonsConsent)
{
    const std::string display = display_->display();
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

    // Without a lease a raw click is refused: nothing happens the person did not allow.
    const int buttonX = target["bounds"]["x"].get<int>() + 180;
    const int buttonY = target["bounds"]["y"].get<int>() + 26; // the button's middle
    const auto early = call("POST", "click", { { "x", buttonX }, { "y", buttonY }, { "via", "raw" } });
    EXPECT_EQ(early.status, 423) << early.body.dump();

    // The remote person, in control at a viewer.
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();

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
    const auto panel = kovra::test::findWindow(display, QStringLiteral("Kovra screen control"), 30s);
    ASSERT_TRUE(panel) << hostOutput();
    deepFigure("control request to the consent panel on screen", deepMs(DeepClock::now() - asked));
    const auto frame = kovra::test::windowGeometry(display, *panel);
    ASSERT_TRUE(frame);
    pumpUntil([] { return false; }, 300ms); // drawn
    deepShot(display, QStringLiteral("consent-panel"));
    EXPECT_EQ(frame->size(), QSize(440, 206));
    EXPECT_FALSE(answered()) << "granted before the person answered";

    // The agent's own raw click on Allow is refused and answers nothing.
    const QPoint allow(frame->x() + 440 - 18 - 30, frame->y() + 206 - 16 - 14);
    const auto selfAllow
        = call("POST", "click", { { "x", allow.x() }, { "y", allow.y() }, { "via", "raw" } });
    EXPECT_TRUE(selfAllow.status == 403 || selfAllow.status == 423) << selfAllow.body.dump();
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(answered()) << "the agent's click answered the panel";

    // The person clicks Allow.
    const auto clicked = DeepClock::now();
    personClicksAt(allow);
    ASSERT_TRUE(pumpUntil(answered, 30s))
        << "the panel at " << frame->x() << "," << frame->y() << "; the pointer at "
        << kovra::test::xdotool(display, { "getmouselocation" }).value_or("?") << hostOutput();
    const auto granted = request.get();
    ASSERT_EQ(granted.status, 200) << granted.body.dump() << hostOutput();
    const std::string controlId = granted.body["control"].value("id", "");
    ASSERT_FALSE(controlId.empty()) << granted.body.dump();
    deepFigure("control request: the person's Allow to the grant", deepMs(DeepClock::now() - clicked));
    EXPECT_TRUE(kovra::test::findWindow(display, QStringLiteral("Kovra control bar"), 10s)) << hostOutput();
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

// ---------------------------------------------------------------------------------------------
// The remote person past the lock screen.

constexpr const char* kDeepMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// An SSH server of the test's own on loopback: its host key, a client key it accepts and its
// configuration in a temporary folder, an unprivileged port. As root, sshd wants its privilege
// separation folder under /run: it gets one of its own in a private mount namespace.
class DeepSshServer {
public:
    bool start()
    {
        if (!folder_.isValid()
            || QStandardPaths::findExecutable("sshd", { "/usr/sbin", "/usr/bin" }).isEmpty())
            return fail("sshd is not installed (openssh-server)");
        const QString dir = folder_.path();
        for (const char* key : { "host_key", "client_key" }) {
            QProcess keygen;
            keygen.start(QStringLiteral("ssh-keygen"),
                { "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + QString::fromLatin1(key) });
            if (!keygen.waitForFinished(20000) || keygen.exitCode() != 0)
                return fail("ssh-keygen failed");
        }
        QFile::copy(dir + "/client_key.pub", dir + "/authorized_keys");
        port_ = kovra::test::freeLoopbackPort();
        std::ofstream(folder_.filePath("sshd_config").toStdString())
            << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir.toStdString()
            << "/host_key\nAuthorizedKeysFile " << dir.toStdString()
            << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
               "StrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n";
        QDir(dir).mkpath(QStringLiteral("run"));
        const QString sshd = QStandardPaths::findExecutable("sshd", { "/usr/sbin", "/usr/bin" });
        const QString run = sshd + " -D -e -f " + dir + "/sshd_config";
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // Root's sshd without /run/sshd gets a /run of its own; where mount namespaces are not
        // allowed, that part of the road is skipped.
        const bool ownRun = ::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd"));
        if (ownRun) {
            QProcess probe;
            probe.start(QStringLiteral("unshare"), { "-m", "true" });
            if (!probe.waitForFinished(5000) || probe.exitCode() != 0) {
                namespaceRefused_ = true;
                return fail("sshd as root needs /run/sshd, and a private mount namespace for one is not "
                            "allowed here");
            }
            process_.start(QStringLiteral("unshare"),
                { "-m", "--", "sh", "-c",
                    "mount --bind " + dir + "/run /run && mkdir -p /run/sshd && exec " + run });
        } else {
            process_.start(QStringLiteral("sh"), { "-c", "exec " + run });
        }
        if (!process_.waitForStarted(5000))
            return fail("sshd did not start");
        if (!pumpUntil(
                [&] { return acceptsOnLoopback(port_) || process_.state() == QProcess::NotRunning; }, 10s)
            || !acceptsOnLoopback(port_))
            return fail("sshd did not listen: " + process_.readAll().toStdString());
        return true;
    }
    ~DeepSshServer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(3000)) {
                process_.kill();
                process_.waitForFinished(3000);
            }
        }
    }
    uint16_t port() const { return port_; }
    const std::string& why() const { return why_; }
    bool namespaceRefused() const { return namespaceRefused_; }
    QString dir() const { return folder_.path(); }
    /// scp's arguments for a copy to `to` on this server through the TCP port `via`.
    QStringList scpTo(uint16_t via, const QString& from, const QString& to) const
    {
        return { "-q", "-i", folder_.filePath("client_key"), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-P",
            QString::number(via), from, "127.0.0.1:" + to };
    }

private:
    bool fail(std::string why)
    {
        why_ = std::move(why);
        return false;
    }
    QTemporaryDir folder_;
    QProcess process_;
    uint16_t port_ = 0;
    std::string why_;
    bool namespaceRefused_ = false;
};

// The viewer's end of one tunnel: a listener on loopback whose one connection is carried through
// the room as "tunnel.open/data/credit/close" to a port of the host, as a viewer's local forward.
class DeepTunnelBridge {
public:
    DeepTunnelBridge(kovra::test::ScriptedViewer& viewer, std::string id, uint16_t hostPort)
        : viewer_(viewer)
        , id_(std::move(id))
        , hostPort_(hostPort)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            first_ = viewer_.messages().size();
            send({ { "t", "tunnel.open" }, { "id", id_ }, { "port", hostPort_ } });
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] { forward(); });
            QObject::connect(socket_, &QTcpSocket::disconnected, [this] {
                if (!closed_)
                    send({ { "t", "tunnel.close" }, { "id", id_ } });
                closed_ = true;
            });
        });
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { follow(); });
        timer_.start();
    }
    uint16_t port() const { return server_.serverPort(); }
    bool opened() const { return opened_; }
    const std::string& error() const { return error_; }

private:
    void send(const nlohmann::json& message)
    {
        kovra::test::await(viewer_.sendJson(message), std::chrono::seconds(10));
    }
    // Bytes from the local socket go out while the host has fewer than 64 chunks unacknowledged.
    void forward()
    {
        if (!opened_ || !socket_)
            return;
        while (socket_->bytesAvailable() > 0 && sent_ - acked_ < 64) {
            const QByteArray chunk = socket_->read(12'000);
            send({ { "t", "tunnel.data" }, { "id", id_ }, { "seq", ++sent_ },
                { "data",
                    kovra::platform::crypto::base64(
                        std::string_view(chunk.data(), size_t(chunk.size()))) } });
        }
    }
    void follow()
    {
        for (const auto& m : viewer_.messagesFrom(first_)) {
            ++first_;
            if (m.type.rfind("tunnel.", 0) != 0)
                continue;
            const auto j = nlohmann::json::parse(m.data, nullptr, false);
            if (j.value("id", "") != id_)
                continue;
            if (m.type == "tunnel.ok") {
                opened_ = true;
            } else if (m.type == "tunnel.err") {
                error_ = j.value("reason", "");
            } else if (m.type == "tunnel.credit") {
                acked_ = std::max(acked_, j.value("ack", int64_t(0)));
            } else if (m.type == "tunnel.data" && socket_) {
                const auto bytes = kovra::platform::crypto::base64DecodeStrict(j.value("data", ""));
                if (bytes)
                    socket_->write(bytes->data(), qint64(bytes->size()));
                received_ = j.value("seq", received_ + 1);
                if (received_ - creditSent_ >= 16) {
                    creditSent_ = received_;
                    send({ { "t", "tunnel.credit" }, { "id", id_ }, { "ack", received_ } });
                }
            } else if (m.type == "tunnel.close" && socket_) {
                closed_ = true;
                socket_->disconnectFromHost();
            }
        }
        forward();
    }

    kovra::test::ScriptedViewer& viewer_;
    std::string id_;
    uint16_t hostPort_;
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QTimer timer_;
    size_t first_ = 0;
    bool opened_ = false;
    bool closed_ = false;
    std::string error_;
    int64_t sent_ = 0, acked_ = 0, received_ = 0, creditSent_ = 0;
};

class DeepAccessRemoteTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir;
        bus_ = new QProcess;
        logind_ = new QProcess;
        sound_ = new kovra::test::PrivateSoundServer;
        soundUp_ = sound_->start();
        bus_->start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
        if (bus_->waitForStarted(5000) && pumpUntil([] { return bus_->canReadLine(); }, 5s))
            address_ = QString::fromUtf8(bus_->readLine()).trimmed();
        if (!address_.isEmpty()) {
            logind_->setProcessChannelMode(QProcess::MergedChannels);
            logind_->start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH),
                { QStringLiteral("--bus"), address_, QStringLiteral("--mode"), QStringLiteral("confirm") });
            QByteArray out;
            logindReady_ = logind_->waitForStarted(5000) && pumpUntil([&] {
                out += logind_->readAll();
                return out.contains("ready");
            });
        }
        const std::filesystem::path pam = folder_->path().toStdString();
        const passwd* me = getpwuid(getuid());
        std::ofstream(pam / "passdb") << (me ? me->pw_name : "") << ":correct battery:kovra-lock\n";
        std::ofstream(pam / "kovra-lock")
            << "auth required " << kDeepMatrix << " passdb=" << (pam / "passdb").string()
            << "\naccount required " << kDeepMatrix << " passdb=" << (pam / "passdb").string() << "\n";
        hostExtraEnv_ = { { QStringLiteral("KOVRA_LOGIND_BUS"), address_ },
            { QStringLiteral("KOVRA_PAM_SERVICE_DIR"), folder_->path() },
            { QStringLiteral("PULSE_SERVER"), QString::fromStdString(sound_->server()) } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
        for (QProcess* p : { logind_, bus_ }) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
            delete p;
        }
        delete sound_;
        delete folder_;
    }

    static bool lockSession()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("deep-access-test"));
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("LockSession"));
        call << QStringLiteral("c1");
        return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

    // A viewer whose token also lets it lend its microphone: the gateway's LAN claims, signed by
    // the host's LAN secret with publishing allowed.
    void joinSpeakingViewer()
    {
        const auto creds = lanCredentials(60s);
        ASSERT_TRUE(creds) << "the gateway handed out no LAN token";
        const auto secret = hostSecret();
        ASSERT_TRUE(secret);
        const QByteArray payload = QByteArray::fromStdString(creds->token).split('.').value(1);
        const auto claims = nlohmann::json::parse(
            QByteArray::fromBase64(payload, QByteArray::Base64UrlEncoding).toStdString(), nullptr, false);
        ASSERT_TRUE(claims.is_object()) << creds->token;
        const auto text = [&](const char* key) {
            return claims.contains(key) && claims[key].is_string()
                ? std::optional<std::string>(claims[key].get<std::string>())
                : std::nullopt;
        };
        const std::string token = kovra::DevToken::mint(text("sub").value_or("lan-viewer"), kHostRoom,
            kovra::LanAuth::kApiKey, *secret, 1, true, text("name"), text("metadata"));
        std::string lastError;
        pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(creds->ws, token), 20s);
                } catch (const std::exception& error) {
                    lastError = error.what();
                    return false;
                }
                viewer_ = viewer;
                return true;
            },
            60s);
        ASSERT_TRUE(viewer_) << lastError;
    }

    // A file copied with scp through a tunnel to the SSH server, beside a direct copy.
    void copiesAFileThroughATunnel(const DeepSshServer& ssh)
    {
        const QString source = ssh.dir() + "/payload.bin";
        {
            std::mt19937 random(111);
            std::string bytes(2 * 1024 * 1024, '\0');
            for (auto& b : bytes)
                b = char(random());
            std::ofstream(source.toStdString(), std::ios::binary) << bytes;
        }
        const auto copy = [&](uint16_t via, const QString& to) -> std::optional<double> {
            QProcess scp;
            scp.setProcessChannelMode(QProcess::MergedChannels);
            const auto started = DeepClock::now();
            scp.start(QStringLiteral("scp"), ssh.scpTo(via, source, to));
            if (!pumpUntil([&] { return scp.state() == QProcess::NotRunning; }, 120s)) {
                scp.kill();
                scp.waitForFinished(3000);
                ADD_FAILURE() << "scp through port " << via << " did not finish";
                return std::nullopt;
            }
            EXPECT_EQ(scp.exitCode(), 0) << scp.readAll().toStdString();
            return deepMs(DeepClock::now() - started);
        };
        DeepTunnelBridge bridge(*viewer_, "deep-ssh", ssh.port());
        const auto tunnelled = copy(bridge.port(), ssh.dir() + "/through-tunnel.bin");
        EXPECT_TRUE(bridge.error().empty()) << bridge.error();
        const auto direct = copy(ssh.port(), ssh.dir() + "/direct.bin");
        QFile in(source), out(ssh.dir() + "/through-tunnel.bin");
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadOnly)) << hostOutput();
        EXPECT_TRUE(in.readAll() == out.readAll()) << "the copy through the tunnel differs";
        if (tunnelled && direct)
            std::printf(
                "[ measure  ] scp of 2 MiB: through the tunnel %.2f MB/s (%.0f ms), direct on loopback "
                "%.2f MB/s (%.0f ms)\n",
                2.097152 / (*tunnelled / 1000), *tunnelled, 2.097152 / (*direct / 1000), *direct);
        EXPECT_NE(hostOutput().find("tunnel: open id=deep-ssh port=" + std::to_string(ssh.port())),
            std::string::npos)
            << hostOutput();
    }

    std::vector<nlohmann::json> about(const std::string& type, const std::string& id) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : received(*viewer_, type))
            if (m.value("id", "") == id)
                out.push_back(m);
        return out;
    }

    inline static QTemporaryDir* folder_ = nullptr;
    inline static QProcess* bus_ = nullptr;
    inline static QProcess* logind_ = nullptr;
    inline static QString address_;
    inline static bool logindReady_ = false;
    inline static kovra::test::PrivateSoundServer* sound_ = nullptr;
    inline static bool soundUp_ = false;
};

TEST_F(DeepAccessRemoteTest, APersonAtAViewerReachesPastTheLockAndWorksOnTheHost)
{
    if (access(kDeepMatrix, R_OK) != 0)
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    ASSERT_TRUE(logindReady_) << "dbus-daemon or the stand-in logind did not start";
    ASSERT_TRUE(soundUp_) << "the private sound server (pulseaudio) did not start";
    DeepSshServer ssh;
    const bool sshUp = ssh.start();
    if (!sshUp && ssh.namespaceRefused())
        std::printf("[ skipped  ] scp through a tunnel: %s\n", ssh.why().c_str());
    else
        ASSERT_TRUE(sshUp) << "the SSH server on loopback: " << ssh.why();
    // The person switched remote commands and tunnels on, the tunnel to the SSH port allowed.
    const auto settings = kovra::platform::Defaults::standard();
    settings.setBool("kovra.exec.enabled", true);
    settings.setBool("kovra.tunnel.enabled", true);
    settings.setString("kovra.tunnel.ports", std::to_string(ssh.port()));

    waitUntilHostServes();
    ASSERT_TRUE(
        pumpUntil([] { return hostOutput().find("clock: LAN leg joined") != std::string::npos; }, 60s))
        << hostOutput();
    joinSpeakingViewer();
    ASSERT_TRUE(viewer_);
    viewer_->keepPictures();
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 5, 2, 60s));
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();

    // The session locks; the viewer hears it.
    const size_t statesBefore = received(*viewer_, "hoststate").size();
    ASSERT_TRUE(lockSession());
    const auto lockedSince = [&](const std::string& state) {
        const auto all = received(*viewer_, "hoststate");
        for (size_t i = statesBefore; i < all.size(); ++i)
            if (all[i].value("state", "") == state)
                return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil([&] { return lockedSince("locked"); }, 20s)) << hostOutput();

    // The sealed password unlocks it through PAM.
    const auto unlockAsked = DeepClock::now();
    await(viewer_->sendUnlock("correct battery", hostSecret().value_or("")), 10s);
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "unlockResult").empty(); }, 40s)) << hostOutput();
    const auto unlocked = received(*viewer_, "unlockResult").front();
    EXPECT_EQ(unlocked.value("code", ""), "unlocked") << unlocked.dump() << hostOutput();
    deepFigure("unlock (sealed password to answer)", deepMs(DeepClock::now() - unlockAsked));
    EXPECT_TRUE(pumpUntil([&] { return lockedSince("active"); }, 10s)) << "the session stayed locked";
    EXPECT_EQ(hostOutput().find("correct battery"), std::string::npos) << "the password reached the log";

    // A command, and its output.
    const auto commandAsked = DeepClock::now();
    send(*viewer_,
        { { "t", "exec.req" }, { "id", "deep-run" },
            { "cmd", { "sh", "-c", "echo $((6 * 7)); uname -s" } } });
    ASSERT_TRUE(pumpUntil([&] { return !about("exec.out", "deep-run").empty(); }, 30s)) << hostOutput();
    deepFigure("command start (request to first output)", deepMs(DeepClock::now() - commandAsked));
    ASSERT_TRUE(pumpUntil([&] { return !about("exec.exit", "deep-run").empty(); }, 30s)) << hostOutput();
    std::string output;
    for (const auto& m : about("exec.out", "deep-run"))
        if (m.value("stream", "") == "stdout")
            output += kovra::platform::crypto::base64DecodeStrict(m["data"].get<std::string>()).value_or("");
    EXPECT_EQ(output, "42\nLinux\n");
    EXPECT_EQ(about("exec.exit", "deep-run").front()["code"], 0);

    if (sshUp)
        copiesAFileThroughATunnel(ssh);

    // The curtain: the host's own screen shows it while the viewer's picture stays the desktop.
    send(*viewer_, { { "t", "curtain" }, { "on", true } });
    ASSERT_TRUE(
        pumpUntil([] { return hostOutput().find("[curtain] up on 1 screen(s)") != std::string::npos; }, 20s))
        << hostOutput();
    std::optional<kovra::glass::WindowGrab> screen;
    ASSERT_TRUE(pumpUntil(
        [&] {
            screen = kovra::glass::grabWindow(display_->display());
            return screen && deepBlackShare(screen->width, screen->height, screen->bgra) > 0.8;
        },
        10s))
        << "the host's screen does not show the curtain";
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 3, 1, 30s)) << hostOutput();
    const auto seen = viewer_->lastPicture();
    screen = kovra::glass::grabWindow(display_->display());
    ASSERT_TRUE(seen && screen);
    EXPECT_GT(deepBlackShare(screen->width, screen->height, screen->bgra), 0.8)
        << "the curtain came down early";
    EXPECT_LT(deepBlackShare(seen->width, seen->height, seen->bgra), 0.5)
        << "the viewer's picture shows the curtain";
    if (const auto folder = deepShotFolder()) {
        // The host's own screen and the viewer's picture of the same moment, side by side.
        const QImage host = deepImage(screen->width, screen->height, screen->bgra);
        const QImage picture = deepImage(seen->width, seen->height, seen->bgra);
        QImage both(host.width() + 16 + picture.width(), std::max(host.height(), picture.height()),
            QImage::Format_RGB32);
        both.fill(QColor(128, 128, 128));
        QPainter paint(&both);
        paint.drawImage(0, 0, host);
        paint.drawImage(host.width() + 16, 0, picture);
        paint.end();
        both.save(*folder + "/curtain-host-beside-viewer.png");
    }
    send(*viewer_, { { "t", "curtain" }, { "on", false } });
    EXPECT_TRUE(pumpUntil(
        [] { return hostOutput().find("[curtain] down: the remote operator ended it") != std::string::npos; },
        20s));

    // The viewer speaks; a recorder on the host hears it from "Kovra Mic".
    kovra::test::SourceRecorder mic;
    ASSERT_TRUE(pumpUntil(
        [] {
            return sound_->controlOutput({ "list", "short", "sources" })
                       .find(kovra::platform::kMicDeviceInputName)
                != std::string::npos;
        },
        30s))
        << sound_->controlOutput({ "list", "short", "sources" });
    ASSERT_TRUE(mic.start(sound_->server(), kovra::platform::kMicDeviceInputName));
    ASSERT_TRUE(sound_->waitUntilOutputKeepsTime(kovra::platform::kMicDeviceUID));
    await(viewer_->publishMicrophone(440, 0.5), 30s);
    ASSERT_TRUE(pumpUntil([&] { return mic.amplitude(440) > 0.2; }, 60s))
        << "recorded " << mic.samples() << " samples\n"
        << hostOutput();
    std::vector<double> delays;
    for (int round = 0; round < 3; ++round) {
        viewer_->setMicrophoneTone(false);
        ASSERT_TRUE(pumpUntil([&] { return mic.amplitude(440) < 0.01; }, 10s)) << "the tone did not stop";
        const auto sent = viewer_->setMicrophoneTone(true);
        std::optional<kovra::test::SourceRecorder::Clock::time_point> arrived;
        pumpUntil([&] { return (arrived = mic.waitForSound(sent, 0.05f, 0ms)).has_value(); }, 10s);
        ASSERT_TRUE(arrived) << "round " << round;
        delays.push_back(deepMs(*arrived - sent));
    }
    std::sort(delays.begin(), delays.end());
    deepFigure("viewer microphone to \"Kovra Mic\" (median of 3)", delays[1]);

    // The audit trail has the command and the tunnel.
    std::ifstream audit(kovra::RemoteAudit::file());
    const std::string trail((std::istreambuf_iterator<char>(audit)), {});
    EXPECT_NE(trail.find("\"deep-run\""), std::string::npos) << trail;
    if (sshUp) {
        EXPECT_NE(trail.find("\"deep-ssh\""), std::string::npos) << trail;
    }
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

    // Installed as a person installs it: cmake --install of the program, the helper, the
    // microphone tool and its device into a prefix of the test's own.
    for (const char* part : { "programs/kovra-desktop", "programs/kovra-privd", "programs/kovra-mictool",
             "programs/mic-plugin" }) {
        const auto done = kovra::platform::runProcess(
            { .program = "cmake",
                .arguments
                = { "--install", std::string(KOVRA_BUILD_DIR) + "/" + part, "--prefix", prefix.string() } },
            120s);
        ASSERT_TRUE(done.status.succeeded()) << part << ": " << done.standardOutput << done.standardError;
    }
    const std::string service = deepFileText(prefix / "lib/systemd/system/kovra-privd.service");
    const std::string unitSocket = deepFileText(prefix / "lib/systemd/system/kovra-privd.socket");
    const std::string execStart
        = "ExecStart=" + (prefix / "libexec/kovra-privd").string() + " --prefix " + prefix.string() + "\n";
    ASSERT_NE(service.find(execStart), std::string::npos) << service;
    EXPECT_NE(unitSocket.find("ListenStream=/run/kovra-privd/rail.sock"), std::string::npos) << unitSocket;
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

    // kovra-privd as its socket unit starts it (the unit's own command line), on a socket of the
    // test's own, with the test's key and folders in place of the system's.
    const fs::path socket = root / "rail.sock";
    auto daemon = kovra::platform::ChildProcess::start({ .program = "/usr/bin/systemd-socket-activate",
        .arguments
        = { "-l", socket.string(), (prefix / "libexec/kovra-privd").string(), "--prefix", prefix.string(),
            "--key", publicKey, "--tool-path", tools.string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "--sys-net",
            sysNet.string(), "--sound-config", (root / "etc/kovra-mic.conf").string() },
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
    desktop.kill();
    desktop.waitForFinished(5000);
    EXPECT_TRUE(wentUp) << said << "\nkovra-privd: " << deepFileText(root / "privd.log");
    EXPECT_EQ(deepFileText(root / "privd.log").find("closed a connection"), std::string::npos)
        << deepFileText(root / "privd.log");
}

} // namespace
} // namespace host_role
