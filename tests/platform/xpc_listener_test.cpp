// The checking listener with callers that are gone when it reaches them, before the accept or with
// their request written: one whose end is closed is no caller and is closed unheard; one whose
// connection another process still holds open is refused for it. A call of this process, served
// after them, shows each was dealt with.
#include "platform/xpc_connection.h"
#include "support/async_wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;

struct Report {
    pid_t pid;
    std::string why;
};

// A child that connects `fd` to `path` (the kernel names it as the connection's peer, whoever
// holds the descriptor after) and exits; with `request`, once it has read the ready line, been
// let go on `go` and written its request. It gives up after 10 s.
pid_t startCaller(int fd, const std::string& path, bool request, int go)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    ::alarm(10);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(1);
    if (request) {
        char c = 0;
        while (c != '\n')
            if (::read(fd, &c, 1) != 1)
                ::_exit(2);
        if (::read(go, &c, 1) != 1)
            ::_exit(3);
        const char line[] = "{\"call\":\"status\"}\n";
        if (::write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1))
            ::_exit(4);
    }
    ::_exit(0);
}

bool reaped(pid_t child)
{
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(XpcListenerGonePeers, AHungUpCallerIsClosedUnheardAndAHeldConnectionIsRefused)
{
    struct Case {
        const char* name;
        bool request; // gone with its request written (else before the accept)
        bool heldOpen; // this process keeps the gone caller's end of the connection
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        { "gone before the accept, its end closed", false, false, {} },
        { "gone before the accept, its connection held open", false, true, { "the peer went away" } },
        { "gone after its request, its end closed", true, false, {} },
        { "gone after its request, its connection held open", true, true, { "the peer went away" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string path = dir.filePath("x.sock").toStdString();
        std::vector<Report> reports;
        int checks = 0;
        XpcListener listener(
            [](const QJsonObject&, const XpcPeer&, std::function<void(const QJsonObject&)> respond) {
                respond({ { "ok", true } });
            });
        listener.setPeerCheck([&checks](const XpcPeer&) {
            ++checks;
            return std::string();
        });
        listener.setRefusalReport([&reports](const XpcPeer& peer, const std::string& why) {
            reports.push_back({ peer.pid, why });
        });
        ASSERT_FALSE(listener.listen(path));

        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t gone = startCaller(fd, path, c.request, go[0]);
        ASSERT_GT(gone, 0);
        ::close(go[0]);
        if (!c.heldOpen)
            ::close(fd);
        if (c.request) {
            // Checked and greeted (the ready line goes out with the check); only then, with this
            // loop no longer run, is the caller let write its request and go.
            EXPECT_TRUE(test::pumpUntil([&] { return checks == 1; }, 10s))
                << (reports.empty() ? std::string("no check, no refusal") : reports.back().why);
            EXPECT_EQ(::write(go[1], "g", 1), 1);
        }
        ::close(go[1]);
        // Reaped before the listener's loop runs again, so it finds the caller gone.
        ASSERT_TRUE(reaped(gone));

        std::optional<XpcReply> reply;
        QObject context;
        XpcConnection(path).call(
            { { "call", "status" } }, &context, [&](XpcReply r) { reply = std::move(r); });
        ASSERT_TRUE(test::pumpUntil([&] { return reply.has_value(); }, 10s));
        ASSERT_TRUE(reply->message) << reply->error;
        EXPECT_EQ(reply->message->value("ok"), QJsonValue(true));

        std::vector<std::string> why;
        for (const Report& r : reports) {
            EXPECT_EQ(r.pid, gone);
            why.push_back(r.why);
        }
        EXPECT_EQ(why, c.reported);
        if (c.heldOpen) {
            // Closed with no reply (the ready line, if any, was the caller's to read): the held end
            // reads its end, nothing more.
            QByteArray heard;
            EXPECT_TRUE(test::pumpUntil(
                [&] {
                    char buffer[256];
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0)
                        heard.append(buffer, got);
                    return got == 0;
                },
                10s));
            EXPECT_EQ(heard, QByteArray());
            ::close(fd);
        }
    }
}

} // namespace
} // namespace kovra::platform
