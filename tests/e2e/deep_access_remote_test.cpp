// Deeper access to a host as people use it: a person at a viewer past the lock screen. The session
// locked at the stand-in logind, a viewer in control sends the sealed password (PAM through
// pam_matrix) and the session unlocks; it runs a command, copies a file with scp through a tunnel
// to an SSH server on loopback, raises the curtain (the host's own screen shows it, the viewer's
// picture does not) and speaks a tone that a recorder on the host hears from "Kovra Mic" under a
// private sound server; once for a viewer on two peer connections, then for one on one. Judged
// from outside: the command's output, the copied file, grabs of the host's display and the
// viewer's picture, the recording, the audit trail.
// A case of its own switches remote commands and tunnels on as the person does it: the settings
// window opened with Meta+, over the home window (openbox on a 1280 × 800 screen, the pattern
// beneath the windows), each switch found by a search and clicked with xdotool, judged by the
// settings file and by a viewer's command and tunnel that go through afterwards. Before it, on the
// same screen, the viewer's curtain stays over the home window as the window manager brings it forward.
#include "deep_access_road.h"
#include "engine/access/remote_audit.h"
#include "host_role_fixture.h"
#include "platform/crypto.h"
#include "platform/defaults.h"
#include "platform/mic_device.h"
#include "platform/private_sound_server.h"
#include "platform/source_recorder.h"
#include "support/desktop_road.h"
#include "support/locked_session.h"
#include "support/settings_road.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fstream>
#include <pwd.h>
#include <random>

namespace host_role {
namespace {

using namespace deep;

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

// ---------------------------------------------------------------------------------------------
// The remote person past the lock screen.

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
        address_ = kovra::test::startLockedSessionBus(*bus_, *logind_, logindReady_);
        kovra::test::writeKovraLockPamService(folder_->path().toStdString(), "correct battery");
        hostExtraEnv_ = { { QStringLiteral("KOVRA_LOGIND_BUS"), address_ },
            { QStringLiteral("KOVRA_PAM_SERVICE_DIR"), folder_->path() },
            { QStringLiteral("PULSE_SERVER"), QString::fromStdString(sound_->server()) } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
        kovra::test::endLockedSessionBus(bus_, logind_);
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

    // A viewer on the gateway's LAN token, which lets a viewer holding a grant lend its microphone.
    void joinSpeakingViewer(bool singlePeerConnection)
    {
        const auto creds = lanCredentials(60s);
        ASSERT_TRUE(creds) << "the gateway handed out no LAN token";
        const std::string& token = creds->token;
        std::string lastError;
        pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(creds->ws, token, singlePeerConnection), 20s);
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
    void copiesAFileThroughATunnel(const DeepSshServer& ssh, const std::string& id)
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
        DeepTunnelBridge bridge(*viewer_, id, ssh.port());
        const QString through = ssh.dir() + "/through-" + QString::fromStdString(id) + ".bin";
        const auto tunnelled = copy(bridge.port(), through);
        EXPECT_TRUE(bridge.error().empty()) << bridge.error();
        const auto direct = copy(ssh.port(), ssh.dir() + "/direct.bin");
        QFile in(source), out(through);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadOnly)) << hostOutput();
        EXPECT_TRUE(in.readAll() == out.readAll()) << "the copy through the tunnel differs";
        if (tunnelled && direct)
            std::printf(
                "[ measure  ] scp of 2 MiB: through the tunnel %s %.2f MB/s (%.0f ms), direct on loopback "
                "%.2f MB/s (%.0f ms)\n",
                id.c_str(), 2.097152 / (*tunnelled / 1000), *tunnelled, 2.097152 / (*direct / 1000), *direct);
        EXPECT_NE(hostOutput().find("tunnel: open id=" + id + " port=" + std::to_string(ssh.port())),
            std::string::npos)
            << hostOutput();
    }

    // The remote person's road on one viewer (joining on one peer connection or two): the lock,
    // the unlock, a command, a copy through a tunnel, the curtain, the microphone, the audit trail.
    void walksTheRemoteRoad(const DeepSshServer& ssh, bool sshUp, bool singlePeerConnection)
    {
        const std::string where = singlePeerConnection ? " [one peer connection]" : " [two peer connections]";
        const std::string run = singlePeerConnection ? "deep-run-1" : "deep-run-2";
        const std::string tunnel = singlePeerConnection ? "deep-ssh-1" : "deep-ssh-2";
        joinSpeakingViewer(singlePeerConnection);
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
        ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "unlockResult").empty(); }, 40s))
            << hostOutput();
        const auto unlocked = received(*viewer_, "unlockResult").front();
        EXPECT_EQ(unlocked.value("code", ""), "unlocked") << unlocked.dump() << hostOutput();
        deepFigure("unlock (sealed password to answer)" + where, deepMs(DeepClock::now() - unlockAsked));
        EXPECT_TRUE(pumpUntil([&] { return lockedSince("active"); }, 10s)) << "the session stayed locked";
        EXPECT_EQ(hostOutput().find("correct battery"), std::string::npos) << "the password reached the log";

        // A command, and its output.
        const auto commandAsked = DeepClock::now();
        send(*viewer_,
            { { "t", "exec.req" }, { "id", run }, { "cmd", { "sh", "-c", "echo $((6 * 7)); uname -s" } } });
        ASSERT_TRUE(pumpUntil([&] { return !about("exec.out", run).empty(); }, 30s)) << hostOutput();
        deepFigure(
            "command start (request to first output)" + where, deepMs(DeepClock::now() - commandAsked));
        ASSERT_TRUE(pumpUntil([&] { return !about("exec.exit", run).empty(); }, 30s)) << hostOutput();
        std::string output;
        for (const auto& m : about("exec.out", run))
            if (m.value("stream", "") == "stdout")
                output
                    += kovra::platform::crypto::base64DecodeStrict(m["data"].get<std::string>()).value_or("");
        EXPECT_EQ(output, "42\nLinux\n");
        EXPECT_EQ(about("exec.exit", run).front()["code"], 0);

        if (sshUp)
            copiesAFileThroughATunnel(ssh, tunnel);

        // The curtain: the host's own screen shows it while the viewer's picture stays the desktop.
        const std::string up = "[curtain] up on 1 screen(s)";
        const std::string down = "[curtain] down: the remote operator ended it";
        const std::string swap = "focus: LIVE filter swap";
        const int upBefore = deepTimes(up), downBefore = deepTimes(down), swapsBefore = deepTimes(swap);
        send(*viewer_, { { "t", "curtain" }, { "on", true } });
        ASSERT_TRUE(pumpUntil([&] { return deepTimes(up) > upBefore; }, 20s)) << hostOutput();
        std::optional<kovra::glass::WindowGrab> screen;
        ASSERT_TRUE(pumpUntil(
            [&] {
                screen = kovra::glass::grabWindow(display_->display());
                return screen && deepBlackShare(screen->width, screen->height, screen->bgra) > 0.8;
            },
            10s))
            << "the host's screen does not show the curtain";
        // The curtain's windows are up before the capture's filter leaves them out (its swap
        // follows them, and says so): the frames captured in between show the curtain. Thirty
        // frames after the swap are more than the road from the capture to this viewer holds
        // (its decoder gives up a backlog of sixteen), so the newest is the desktop under it.
        ASSERT_TRUE(pumpUntil([&] { return deepTimes(swap) > swapsBefore; }, 20s)) << hostOutput();
        ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 30, 1, 30s)) << hostOutput();
        const auto seen = viewer_->lastPicture();
        screen = kovra::glass::grabWindow(display_->display());
        ASSERT_TRUE(seen && screen);
        EXPECT_GT(deepBlackShare(screen->width, screen->height, screen->bgra), 0.8)
            << "the curtain came down early";
        EXPECT_LT(deepBlackShare(seen->width, seen->height, seen->bgra), 0.5)
            << "the viewer's picture shows the curtain";
        if (const auto folder = deepShotFolder(); folder && !singlePeerConnection) {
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
        EXPECT_TRUE(pumpUntil([&] { return deepTimes(down) > downBefore; }, 20s)) << hostOutput();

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
        deepFigure("viewer microphone to \"Kovra Mic\" (median of 3)" + where, delays[1]);

        // The audit trail has the command and the tunnel.
        std::ifstream audit(kovra::RemoteAudit::file());
        const std::string trail((std::istreambuf_iterator<char>(audit)), {});
        EXPECT_NE(trail.find("\"" + run + "\""), std::string::npos) << trail;
        if (sshUp) {
            EXPECT_NE(trail.find("\"" + tunnel + "\""), std::string::npos) << trail;
        }
    }

    // How often the host has logged `text` so far.
    static int deepTimes(const std::string& text)
    {
        const std::string all = hostOutput();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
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
    if (access(kovra::test::kPamMatrix, R_OK) != 0)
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
    for (const bool singlePeerConnection : { false, true }) {
        SCOPED_TRACE(singlePeerConnection ? "one peer connection" : "two peer connections");
        if (viewer_) {
            await(viewer_->leave(), 10s);
            viewer_.reset();
        }
        walksTheRemoteRoad(ssh, sshUp, singlePeerConnection);
        if (HasFatalFailure())
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Remote commands and tunnels switched on in the settings window, as the person does it.

class DeepAccessSwitchesTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        // The home window comes up at launch (not only the tray), for the app menu's keys, on a
        // screen the settings window fits on (it is at least 720 wide) under a window manager.
        hostExtraEnv_ = { { QStringLiteral("KOVRA_LAUNCH_QUIET"), QStringLiteral("0") } };
        displayWidth_ = 1280;
        displayHeight_ = 800;
        patternBelowWindows_ = true;
        prepareDisplay_
            = [](const std::string& display) { wm_ = kovra::test::startWindowManagerOn(display); };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        kovra::test::endProcess(wm_);
        prepareDisplay_ = {};
        displayWidth_ = 640;
        displayHeight_ = 480;
        patternBelowWindows_ = false;
        hostExtraEnv_.clear();
    }

    // The host serves on its LAN leg and a scripted viewer holds the floor there.
    void joinWithTheFloor()
    {
        waitUntilHostServes();
        ASSERT_TRUE(
            pumpUntil([] { return hostOutput().find("clock: LAN leg joined") != std::string::npos; }, 60s))
            << hostOutput();
        joinViewer();
        ASSERT_TRUE(viewer_);
        ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    }

    // The person switches remote commands and tunnels on in the settings window: opened from the
    // home window with the app menu's keys, each switch found by a search ("commands", "ssh") and
    // clicked; judged by the settings file. The windows then go.
    void switchesRemoteAccessOnInTheSettingsWindow()
    {
        const std::string display = display_->display();
        // The settings file the program reads (the same home's).
        const std::filesystem::path ini = kovra::platform::Defaults::standard().file();
        const auto settingsText = [&] {
            std::ifstream in(ini, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const auto home = kovra::test::windowMatching(display, QStringLiteral("^Your Devices"), 60s);
        ASSERT_TRUE(home) << "settings: the home window did not come up\n" << hostOutput();
        // The host's one-time notice stays 12 s at the top right, over the window's switches; the
        // person lets it go first.
        pumpUntil(
            [] { return hostOutput().find("reachability notice: shown once") != std::string::npos; }, 30s);
        ASSERT_TRUE(kovra::test::kovraNoticeCameAndWent(display, displayWidth_))
            << "settings: the notice never went";
        const auto opened = kovra::test::openSettingsByKeys(display, *home);
        ASSERT_TRUE(opened) << "settings: Meta+, opened no settings window\n" << hostOutput();
        deepFigure("settings window open (Meta+, to the window)", double(opened->took.count()));
        for (const auto& [query, stored] : { std::pair { "commands", "kovra.exec.enabled=true" },
                 std::pair { "ssh", "kovra.tunnel.enabled=true" } }) {
            ASSERT_EQ(settingsText().find(stored), std::string::npos) << "on before the person's click";
            const std::string failed = kovra::test::switchOnFoundRow(
                display, *opened, QString::fromUtf8(query), [] { return hostOutput(); });
            ASSERT_TRUE(failed.empty()) << "settings: " << failed;
            EXPECT_TRUE(pumpUntil([&] { return settingsText().find(stored) != std::string::npos; }, 10s))
                << "settings: the switch the search \"" << query << "\" found did not turn on\n"
                << settingsText();
            pumpUntil([] { return false; }, 500ms); // drawn on
            deepShot(display, QStringLiteral("settings-") + QString::fromUtf8(query) + QStringLiteral("-on"));
        }
        // Both closed through the window manager, as their close buttons ask.
        for (const auto& [window, title] :
            { std::pair { opened->window, "^Settings" }, std::pair { *home, "^Your Devices" } }) {
            ASSERT_TRUE(kovra::test::askWindowManagerToClose(display, window));
            ASSERT_TRUE(pumpUntil(
                [&] { return !kovra::test::windowMatching(display, QString::fromUtf8(title), 0ms); }, 10s))
                << "settings: the window " << title << " did not close";
        }
    }

    inline static QProcess* wm_ = nullptr;
};

TEST_F(DeepAccessSwitchesTest, TheCurtainStaysOverTheHomeWindowWhenItComesForward)
{
    // The home window up on a 1280 × 800 screen under openbox; the viewer raises the curtain, and
    // the window manager then brings the home window forward (activated, then minimised and
    // restored): the screen stays covered each time.
    const std::string display = display_->display();
    waitUntilHostServes();
    const auto home = kovra::test::windowMatching(display, QStringLiteral("^Your Devices"), 60s);
    ASSERT_TRUE(home) << "the home window did not come up\n" << hostOutput();
    ASSERT_TRUE(
        pumpUntil([] { return hostOutput().find("clock: LAN leg joined") != std::string::npos; }, 60s))
        << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    const auto said = [](const std::string& text) { return hostOutput().find(text) != std::string::npos; };
    const auto covered = [&] {
        const auto screen = kovra::glass::grabWindow(display);
        return screen && deepBlackShare(screen->width, screen->height, screen->bgra) > 0.8;
    };
    send(*viewer_, { { "t", "curtain" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return said("[curtain] up on 1 screen(s)"); }, 20s)) << hostOutput();
    ASSERT_TRUE(pumpUntil(covered, 10s)) << "the host's screen does not show the curtain";
    const QString window = QString::number(*home);
    const std::vector<std::pair<const char*, std::vector<QStringList>>> moves {
        { "activated", { { "windowactivate", "--sync", window } } },
        { "minimised and restored",
            { { "windowminimize", "--sync", window }, { "windowactivate", "--sync", window } } },
    };
    for (const auto& [what, steps] : moves) {
        for (const auto& step : steps)
            ASSERT_TRUE(kovra::test::xdotool(display, step)) << what;
        EXPECT_TRUE(covered()) << "the home window showed above the curtain once " << what;
    }
    deepShot(display, QStringLiteral("curtain-over-home-window"));
    send(*viewer_, { { "t", "curtain" }, { "on", false } });
    EXPECT_TRUE(pumpUntil([&] { return said("[curtain] down: the remote operator ended it"); }, 20s))
        << hostOutput();
}

TEST_F(DeepAccessSwitchesTest, APersonAtTheHostLiftingTheCurtainTellsTheViewer)
{
    // The viewer raises the curtain; the person at the host presses Esc there: the viewer hears
    // the curtain is down (its switch follows that word), as it heard it go up.
    const std::string display = display_->display();
    joinWithTheFloor();
    if (HasFatalFailure())
        return;
    const auto hostSays = [&](bool up) {
        const auto states = received(*viewer_, "hoststate");
        return !states.empty() && states.back().value("curtain", !up) == up;
    };
    const size_t mark = hostOutput().size();
    send(*viewer_, { { "t", "curtain" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return hostOutput().find("[curtain] up on", mark) != std::string::npos; }, 20s))
        << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return hostSays(true); }, 10s)) << "no host state said the curtain is up";
    ASSERT_TRUE(kovra::test::xdotool(display, { "key", "Escape" }));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return hostOutput().find("[curtain] down: someone at this computer pressed Esc", mark)
                != std::string::npos;
        },
        10s))
        << hostOutput().substr(mark);
    EXPECT_TRUE(pumpUntil([&] { return hostSays(false); }, 10s))
        << "the viewer was never told the curtain came down";
}

TEST_F(DeepAccessSwitchesTest, RemoteCommandsAndTunnelsAreSwitchedOnInTheSettingsWindow)
{
    // A listener on loopback the tunnel may reach (the window offers the SSH port's switch, not
    // the list of ports).
    QTcpServer door;
    ASSERT_TRUE(door.listen(QHostAddress::LocalHost, 0));
    kovra::platform::Defaults::standard().setString("kovra.tunnel.ports", std::to_string(door.serverPort()));
    joinWithTheFloor();
    if (HasFatalFailure())
        return;
    const auto answers = [&](const std::string& type, const std::string& id) {
        const auto all = received(*viewer_, type);
        return std::any_of(
            all.begin(), all.end(), [&](const nlohmann::json& m) { return m.value("id", "") == id; });
    };
    // Off until the person switches it on: the tunnel is refused.
    send(*viewer_, { { "t", "tunnel.open" }, { "id", "deep-door-off" }, { "port", door.serverPort() } });
    ASSERT_TRUE(pumpUntil(
        [&] { return answers("tunnel.err", "deep-door-off") || answers("tunnel.ok", "deep-door-off"); }, 20s))
        << hostOutput();
    EXPECT_FALSE(answers("tunnel.ok", "deep-door-off")) << "a tunnel opened while tunnels were off";

    switchesRemoteAccessOnInTheSettingsWindow();
    if (HasFatalFailure())
        return;

    // Now a command runs and a tunnel opens.
    send(*viewer_,
        { { "t", "exec.req" }, { "id", "deep-switched" }, { "cmd", { "sh", "-c", "echo switched" } } });
    ASSERT_TRUE(pumpUntil([&] { return answers("exec.exit", "deep-switched"); }, 30s)) << hostOutput();
    std::string output;
    for (const auto& m : received(*viewer_, "exec.out"))
        if (m.value("id", "") == "deep-switched" && m.value("stream", "") == "stdout")
            output += kovra::platform::crypto::base64DecodeStrict(m["data"].get<std::string>()).value_or("");
    EXPECT_EQ(output, "switched\n");
    send(*viewer_, { { "t", "tunnel.open" }, { "id", "deep-door-on" }, { "port", door.serverPort() } });
    EXPECT_TRUE(pumpUntil([&] { return answers("tunnel.ok", "deep-door-on"); }, 20s)) << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return door.hasPendingConnections() || door.waitForNewConnection(0); }, 10s))
        << "the tunnel did not reach the listener";
}

} // namespace
} // namespace host_role
