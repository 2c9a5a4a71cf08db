// kovra-desktop hosting on Xvfb with its real media server, a scripted viewer in control and a
// QA watcher in the same room: remote commands and a tunnel to a loopback echo server serve only
// the viewer holding the floor, and only it hears the replies; the person's switches are read
// per request; a kill ends the command with its children; the audit trail is owner-only and
// parses line by line.
#include "engine/access/remote_audit.h"
#include "engine/admission/session_admission.h"
#include "host_role_fixture.h"
#include "platform/crypto.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace host_role;
using Json = nlohmann::json;

class RemoteAccessTest : public HostRoleTest {
protected:
    // The JSON messages of verb `t` about request `id`.
    static std::vector<Json> about(
        const kovra::test::ScriptedViewer& viewer, const std::string& t, const std::string& id)
    {
        std::vector<Json> out;
        for (const auto& m : received(viewer, t)) {
            if (m.value("id", "") == id)
                out.push_back(m);
        }
        return out;
    }
    static bool heard(const kovra::test::ScriptedViewer& viewer, const std::string& t, const std::string& id)
    {
        return pumpUntil([&] { return !about(viewer, t, id).empty(); }, 30s);
    }
    static std::string output(const kovra::test::ScriptedViewer& viewer, const std::string& id)
    {
        std::string text;
        for (const auto& m : about(viewer, "exec.out", id)) {
            if (m.value("stream", "") != "stdout")
                continue;
            text += kovra::platform::crypto::base64DecodeStrict(m["data"].get<std::string>()).value_or("");
        }
        return text;
    }
    std::shared_ptr<kovra::test::ScriptedViewer> watcher()
    {
        const auto secret = hostSecret();
        EXPECT_TRUE(secret);
        if (!secret)
            return nullptr;
        auto qa = std::make_shared<kovra::test::ScriptedViewer>(engine_);
        await(qa->join("ws://127.0.0.1:" + std::to_string(serverPort_),
                  kovra::DevToken::mint("qa-e2e-watcher", kHostRoom, kovra::LanAuth::kApiKey, *secret, 1,
                      kovra::PublishRight::nothing)),
            30s);
        return qa;
    }
};

TEST_F(RemoteAccessTest, CommandsAndTunnelsServeOnlyTheDeviceInControl)
{
    const auto settings = kovra::platform::Defaults::standard();
    settings.setBool("kovra.exec.enabled", false);
    settings.setBool("kovra.tunnel.enabled", false);
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    // A QA seat that stays beside the viewer in control.
    settings.setBool(kovra::SessionAdmission::MultiViewerPolicy::defaultsKey, true);
    secondViewer_ = watcher();
    ASSERT_TRUE(secondViewer_);

    // Not in control yet: the host refuses before any command code looks at it.
    // (Asked again while the viewer's data channel may still be opening, as takeFloor does.)
    bool refusedEarly = false;
    for (int ask = 0; ask < 4 && !refusedEarly; ++ask) {
        send(*viewer_, { { "t", "exec.req" }, { "id", "early" }, { "cmd", { "true" } } });
        refusedEarly = pumpUntil([&] { return !received(*viewer_, "refused").empty(); }, 5s);
    }
    ASSERT_TRUE(refusedEarly) << hostOutput();
    EXPECT_EQ(received(*viewer_, "refused").back()["verb"], "exec.req");
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();

    // The switch is off, then the person turns it on: read for every request.
    send(*viewer_, { { "t", "exec.req" }, { "id", "off" }, { "cmd", { "true" } } });
    ASSERT_TRUE(heard(*viewer_, "exec.err", "off")) << hostOutput();
    EXPECT_EQ(about(*viewer_, "exec.err", "off")[0]["reason"],
        R"(exec-disabled: turn on "Allow Kovra to run commands" on this computer)");
    settings.setBool("kovra.exec.enabled", true);
    send(*viewer_, { { "t", "exec.req" }, { "id", "pty" }, { "cmd", { "sh" } }, { "pty", true } });
    send(*viewer_,
        { { "t", "exec.req" }, { "id", "run" },
            { "cmd", { "sh", "-c", "echo hello; echo oops >&2; exit 4" } } });
    ASSERT_TRUE(heard(*viewer_, "exec.exit", "run")) << hostOutput();
    EXPECT_EQ(about(*viewer_, "exec.err", "pty")[0]["reason"],
        "pty-unsupported: interactive terminals arrive in P2");
    EXPECT_EQ(output(*viewer_, "run"), "hello\n");
    EXPECT_EQ(about(*viewer_, "exec.exit", "run")[0]["code"], 4);

    // A kill ends the command and the child it started.
    send(*viewer_,
        { { "t", "exec.req" }, { "id", "kill" }, { "cmd", { "sh", "-c", "sleep 1000 & echo $!; wait" } } });
    ASSERT_TRUE(heard(*viewer_, "exec.out", "kill")) << hostOutput();
    const pid_t grandchild = std::stoi(output(*viewer_, "kill"));
    const int pidfd = int(::syscall(SYS_pidfd_open, grandchild, 0));
    send(*viewer_, { { "t", "exec.kill" }, { "id", "kill" } });
    ASSERT_TRUE(heard(*viewer_, "exec.exit", "kill")) << hostOutput();
    EXPECT_EQ(about(*viewer_, "exec.exit", "kill")[0]["signal"], "SIGTERM");
    EXPECT_EQ(about(*viewer_, "exec.exit", "kill")[0]["code"], 143);
    if (pidfd >= 0) {
        pollfd ended { pidfd, POLLIN, 0 };
        EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the command's child outlived the kill";
        ::close(pidfd);
    }

    // A tunnel to a loopback echo server on the allow-list.
    QTcpServer echo;
    ASSERT_TRUE(echo.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&echo, &QTcpServer::newConnection, [&] {
        auto* socket = echo.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, [socket] { socket->write(socket->readAll()); });
    });
    send(*viewer_, { { "t", "tunnel.open" }, { "id", "t1" }, { "port", echo.serverPort() } });
    ASSERT_TRUE(heard(*viewer_, "tunnel.err", "t1"));
    EXPECT_EQ(about(*viewer_, "tunnel.err", "t1")[0]["reason"],
        R"(tunnel-disabled: turn on "Remote tunnels" on this computer)");
    settings.setBool("kovra.tunnel.enabled", true);
    settings.setString("kovra.tunnel.ports", "22, " + std::to_string(echo.serverPort()));
    send(*viewer_, { { "t", "tunnel.open" }, { "id", "t2" }, { "port", echo.serverPort() } });
    ASSERT_TRUE(heard(*viewer_, "tunnel.ok", "t2")) << hostOutput();
    send(*viewer_,
        { { "t", "tunnel.data" }, { "id", "t2" },
            { "data", kovra::platform::crypto::base64("ping over the room") } });
    ASSERT_TRUE(heard(*viewer_, "tunnel.data", "t2")) << hostOutput();
    EXPECT_EQ(kovra::platform::crypto::base64DecodeStrict(
                  about(*viewer_, "tunnel.data", "t2")[0]["data"].get<std::string>()),
        "ping over the room");
    send(*viewer_, { { "t", "tunnel.close" }, { "id", "t2" } });
    ASSERT_TRUE(pumpUntil([&] { return hostOutput().find("tunnel: close id=t2") != std::string::npos; }, 30s))
        << hostOutput();

    // The watcher in the same room heard none of the host's replies.
    for (const auto& m : secondViewer_->messages()) {
        if (m.from.rfind("mac-host-", 0) == 0) {
            EXPECT_TRUE(m.type.rfind("exec.", 0) != 0 && m.type.rfind("tunnel.", 0) != 0) << m.data;
        }
    }
    // The watcher is not in control: refused, and its request runs nothing.
    send(*secondViewer_, { { "t", "exec.req" }, { "id", "qa" }, { "cmd", { "true" } } });
    ASSERT_TRUE(pumpUntil([&] { return !received(*secondViewer_, "refused").empty(); }, 30s));
    EXPECT_TRUE(about(*viewer_, "exec.exit", "qa").empty());

    // The audit trail: owner-only, one JSON object per line.
    struct stat info { };
    ASSERT_EQ(::stat(kovra::RemoteAudit::file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(kovra::RemoteAudit::file());
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
        const auto parsed = Json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        events.push_back(parsed.value("kind", "exec") + " " + parsed["id"].get<std::string>() + " "
            + parsed["event"].get<std::string>());
    }
    EXPECT_EQ(events,
        (std::vector<std::string> { "exec off refused", "exec run start", "exec run exit", "exec kill start",
            "exec kill exit", "tunnel t1 refused", "tunnel t2 open", "tunnel t2 close" }));
}

// A command outlives the viewer that started it: the viewer leaves (the leg's last), the command
// goes on and ends by its own time limit, which the audit trail records.
TEST_F(RemoteAccessTest, ACommandRunsOnAfterTheLastViewerLeftUntilItsTimeLimit)
{
    const auto settings = kovra::platform::Defaults::standard();
    settings.setBool("kovra.exec.enabled", true);
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    QTemporaryDir folder;
    const std::string marker = folder.path().toStdString() + "/after-the-viewer";
    send(*viewer_,
        { { "t", "exec.req" }, { "id", "outlives" }, { "timeoutMs", 8000 },
            { "cmd", { "sh", "-c", "echo started; sleep 2; echo on > '" + marker + "'; sleep 600" } } });
    ASSERT_TRUE(heard(*viewer_, "exec.out", "outlives")) << hostOutput();
    await(viewer_->leave(), 10s);
    viewer_.reset();

    const auto auditOf = [](const std::string& id) {
        std::vector<std::string> events;
        std::ifstream in(kovra::RemoteAudit::file());
        for (std::string line; std::getline(in, line);) {
            const auto parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("id", "") == id)
                events.push_back(parsed.value("event", "") + " " + parsed.value("detail", ""));
        }
        return events;
    };
    EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(marker); }, 20s))
        << "the command ended with its viewer\n"
        << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return auditOf("outlives").size() >= 3; }, 30s)) << hostOutput();
    EXPECT_EQ(auditOf("outlives"),
        (std::vector<std::string> { "start ", "timeout 8000ms", "exit signal=timeout" }));
    EXPECT_EQ(hostOutput().find("exec: ending"), std::string::npos) << hostOutput();
}

} // namespace
