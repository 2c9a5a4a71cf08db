// The agent listener on real sockets on 127.0.0.1: raw requests as a table (whole, split,
// oversized, malformed, unreadable lengths, token and switch refusals, hook posts), a peer of
// another account closed without a reply, a request not complete within the read limit closed
// however its bytes trickle, the connection caps (overall and per process), a hostile run that
// leaves the listener answering with bounded memory; the token file written with care and only by
// the process that owns the port.
#include "app/agent/agent_listener.h"
#include "app/agent/agent_peer.h"
#include "app/agent/agent_token.h"
#include "engine/agent/agent_session_watch.h"
#include "engine/agent/agent_verbs.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
const std::string kToken(48, 'c');

std::size_t residentKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

class AgentListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AgentVerbs::Services s;
        s.switches = [this] { return nlohmann::json { { "enabled", enabled_.load() } }; };
        s.switchPath = "/s/agent-verbs.json";
        s.tokenPath = "/s/agent-verbs.token";
        s.token = [] { return kToken; };
        s.idleSeconds = [] { return std::optional<double>(1000); };
        s.screenLocked = [] { return false; };
        s.log = [](const std::string&) {};
        verbs_ = std::make_unique<AgentVerbs>(std::move(s));
        AgentSessionWatch::Services w;
        w.now = [] { return 0.0; };
        w.deliver = [this](const AgentStateEvent& e, bool) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        };
        watch_ = std::make_unique<AgentSessionWatch>(AgentSessionWatch::Config {}, std::move(w));
        start();
    }
    void start(std::chrono::milliseconds readLimit = 5000ms)
    {
        listener_.reset();
        AgentListener::Options o;
        o.port = kovra::test::freeLoopbackPort();
        o.readLimit = readLimit;
        o.request = [this](std::string bytes, AgentVerbs::ReplyTo reply) {
            verbs_->handle(bytes, std::move(reply));
        };
        o.hook = [this](const std::string& text) { return watch_->handleHook(text); };
        o.peerAllowed
            = [](std::uint16_t peer, std::uint16_t ours) { return AgentPeer::sameUser(peer, ours); };
        o.peerProcesses = [](const std::vector<std::uint16_t>& peers, std::uint16_t ours) {
            return AgentPeer::processesOf(peers, ours);
        };
        listener_ = std::make_unique<AgentListener>(std::move(o));
        ASSERT_TRUE(listener_->start());
        port_ = listener_->port();
    }
    std::string get(const std::string& token = kToken)
    {
        return test::exchange(port_,
            { "GET /agent/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kovra-Agent-Token: " + token
                + "\r\n\r\n" });
    }
    std::size_t eventCount()
    {
        std::lock_guard guard(lock_);
        return events_.size();
    }

    std::atomic<bool> enabled_ { true };
    std::unique_ptr<AgentVerbs> verbs_;
    std::unique_ptr<AgentSessionWatch> watch_;
    std::unique_ptr<AgentListener> listener_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<AgentStateEvent> events_;
};

TEST_F(AgentListenerTest, RawRequests)
{
    const std::string auth = "X-Kovra-Agent-Token: " + kToken + "\r\n";
    const std::string windows = "POST /agent/v1/windows HTTP/1.1\r\n" + auth;
    const struct {
        std::string name;
        std::vector<std::string> parts;
        int status; // 0: closed without a reply
        std::string inBody;
    } cases[] = {
        { "whole", { "GET /agent/v1/status?x=1 HTTP/1.1\r\n" + auth + "\r\n" }, 200, "\"launchId\"" },
        { "split header", { "GET /agent/v1/sta", "tus HTTP/1.1\r\n" + auth, "\r\n" }, 200, "\"verbs\"" },
        { "split body", { windows + "Content-Length: 2\r\n\r\n{", "}" }, 500, "window list unavailable" },
        { "the same length twice", { windows + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}" }, 500,
            "window list unavailable" },
        // A length that cannot frame the request is a 400, then the close.
        { "two different lengths", { windows + "Content-Length: 50\r\ncontent-length: 2\r\n\r\n{}" }, 400,
            "two different Content-Length values" },
        { "negative length", { windows + "Content-Length: -1\r\n\r\n{}" }, 400, "unreadable Content-Length" },
        { "exponent length", { windows + "Content-Length: 1e99\r\n\r\n" }, 400, "unreadable Content-Length" },
        { "signed length", { windows + "Content-Length: +2\r\n\r\n{}" }, 400, "unreadable Content-Length" },
        { "not JSON body", { windows + "Content-Length: 3\r\n\r\n{{{" }, 500, "window list unavailable" },
        { "unknown verb", { "GET /agent/v1/nothing HTTP/1.1\r\n" + auth + "\r\n" }, 404,
            "no verb GET /agent/v1/nothing" },
        { "no token", { "GET /agent/v1/status HTTP/1.1\r\n\r\n" }, 401, "missing X-Kovra-Agent-Token" },
        { "wrong token", { "GET /agent/v1/status HTTP/1.1\r\nX-Kovra-Agent-Token: nope\r\n\r\n" }, 401,
            "wrong token" },
        { "oversized", { windows + "Content-Length: 2000000\r\n\r\n{}" }, 0, "" },
        { "past any integer", { windows + "Content-Length: 999999999999999999999999\r\n\r\n" }, 0, "" },
        { "hook post", { "POST /hook HTTP/1.1\r\n\r\n{\"state\":\"working\",\"bundle\":\"b\"}" }, 200,
            "{\"ok\":true}" },
        { "hook refused", { "POST /hook HTTP/1.1\r\n\r\n{\"state\":\"busy\"}" }, 400, "{\"ok\":false}" },
        { "hook probe", { "GET /hook HTTP/1.1\r\n\r\n" }, 200, "{\"ok\":true}" },
        // Judged on that read alone: the reply comes without the rest (a rest sent later would
        // race the listener's first read on a busy machine).
        { "short first read is a hook probe", { "GET /ag" }, 200, "{\"ok\":true}" },
        { "not UTF-8", { std::string("\xff\xfe\xfd") }, 0, "" },
    };
    for (const auto& c : cases) {
        const auto reply = test::exchange(port_, c.parts);
        EXPECT_EQ(test::statusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_NE(reply.find(c.inBody), std::string::npos) << c.name << ": " << reply;
        if (c.status != 0) {
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
        }
    }
    // The token is checked before the switch: only its holder learns where the switch file is.
    enabled_ = false;
    const auto off = get();
    EXPECT_EQ(test::statusOf(off), 403);
    EXPECT_NE(off.find("/s/agent-verbs.json"), std::string::npos) << off;
    for (const auto& stranger :
        { get("wrong"), test::exchange(port_, { "GET /agent/v1/status HTTP/1.1\r\n\r\n" }) }) {
        EXPECT_EQ(test::statusOf(stranger), 401) << stranger;
        EXPECT_EQ(stranger.find("agent-verbs.json"), std::string::npos) << stranger;
    }
}

TEST_F(AgentListenerTest, AnotherAccountIsClosedWithoutAReply)
{
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const QString curl = QStandardPaths::findExecutable("curl");
    if (::geteuid() != 0 || setpriv.isEmpty() || curl.isEmpty())
        GTEST_SKIP() << "needs root, setpriv and curl to connect as a second account";
    const auto asNobody = [&](const QStringList& curlArgs) {
        QProcess p;
        p.start(setpriv,
            QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", "--", curl, "-sS", "--max-time",
                "10", "-o", "/dev/null", "-w", "%{http_code}" }
                + curlArgs);
        p.waitForFinished(20000);
        return p.readAllStandardOutput().toStdString();
    };
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port_);
    EXPECT_EQ(asNobody({ "-H", QString::fromStdString("X-Kovra-Agent-Token: " + kToken),
                  base + "/agent/v1/status" }),
        "000");
    EXPECT_EQ(asNobody({ "-d", R"({"state":"needs_input","bundle":"forged"})", base + "/hook" }), "000");
    EXPECT_EQ(eventCount(), 0u) << "another account's hook post changed nothing";
    EXPECT_FALSE(watch_->stateOf("forged"));
    // This account is still answered.
    EXPECT_EQ(test::statusOf(get()), 200);
}

TEST_F(AgentListenerTest, IdleConnectionsCloseAndConnectionsAreCapped)
{
    start(300ms);
    // Half a request, then silence: closed without a reply.
    EXPECT_EQ(test::exchange(port_, { "POST /agent/v1/windows HTTP/1.1\r\nContent-Length: 5\r\n\r\n{" }), "");
    std::vector<int> held;
    for (int i = 0; i < 40; ++i)
        held.push_back(test::connectLoopback(port_));
    // The listener closes idle ones; none holds more than the cap at once.
    EXPECT_LE(listener_->openConnections(), 32);
    for (const int fd : held)
        EXPECT_EQ(test::readToEnd(fd), "");
    EXPECT_EQ(test::statusOf(get()), 200);

    // A header line every 100 ms does not keep the connection past the read limit.
    const int slow = test::connectLoopback(port_);
    ASSERT_GE(slow, 0);
    test::sendAll(slow, "GET /agent/v1/status HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) { // 4 s at most
        std::this_thread::sleep_for(100ms);
        char byte = 0;
        closed = ::recv(slow, &byte, 1, MSG_DONTWAIT) == 0 || ::send(slow, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0;
    }
    ::close(slow);
    EXPECT_TRUE(closed) << "the trickle kept its connection";
}

// A child process (forked: system calls only) opens `count` connections and holds them; it tells
// how many the listener closed within `watch` of the connects (less than the listener's read limit,
// which would then close the ones kept too).
int holdConnections(std::uint16_t port, int count, int told,
    std::chrono::milliseconds watch = std::chrono::milliseconds(4500))
{
    int fds[64];
    int open = 0;
    for (int i = 0; i < count && i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            fds[open++] = fd;
    }
    // Closed ones are seen as they go, until `watch` after the connects. A loaded machine needs
    // more than a few rounds of polls.
    bool gone[64] = {};
    int closed = 0;
    const auto until = std::chrono::steady_clock::now() + watch;
    for (int round = 0; round < 5000 && closed < count - 8 && std::chrono::steady_clock::now() < until; ++round) {
        pollfd polls[64];
        int index[64];
        int n = 0;
        for (int i = 0; i < open; ++i)
            if (!gone[i]) {
                polls[n] = { fds[i], POLLIN, 0 };
                index[n++] = i;
            }
        if (::poll(polls, nfds_t(n), 10) <= 0)
            continue;
        for (int k = 0; k < n; ++k) {
            char byte = 0;
            if (polls[k].revents != 0 && ::recv(fds[index[k]], &byte, 1, MSG_DONTWAIT) <= 0) {
                gone[index[k]] = true;
                ++closed;
            }
        }
    }
    const char report = char(closed);
    (void)!::write(told, &report, 1);
    ::pause();
    return 0;
}

TEST_F(AgentListenerTest, OneProcessHoldingConnectionsLeavesRoomForAnother)
{
    // A read limit well past what a loaded machine needs to turn the extra connections away, so
    // what the child sees closed is the cap's work alone.
    start(30s);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::uint16_t port = port_;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::_exit(holdConnections(port, 32, report[1], std::chrono::seconds(25)));
    }
    ::close(report[1]);
    char closed = 0;
    const bool told = ::read(report[0], &closed, 1) == 1;
    ::close(report[0]);
    // While the child holds its share, this process is still answered.
    const auto reply = get();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(told);
    EXPECT_EQ(int(closed), 32 - 8) << "one process keeps at most 8 connections";
    EXPECT_EQ(test::statusOf(reply), 200) << reply;
}

TEST_F(AgentListenerTest, ProcessesOfOneAccountHoldingIdleConnectionsLeaveRoomForARequest)
{
    // Five processes of this account hold 8 idle connections each: 40, past the overall 32.
    std::vector<pid_t> children;
    for (int k = 0; k < 5; ++k) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const std::uint16_t port = port_;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ::_exit(holdConnections(port, 8, report[1]));
        }
        ::close(report[1]);
        char closed = 0;
        EXPECT_EQ(::read(report[0], &closed, 1), 1) << "a holder did not connect";
        ::close(report[0]);
        children.push_back(child);
    }
    // Every one of them has been taken from the queue before the agent asks.
    EXPECT_TRUE(test::pumpUntil([&] { return listener_->handledConnections() >= 40; }, 10s));
    const auto reply = get();
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(test::statusOf(reply), 200) << "idle connections filled the listener: " << reply;
}

TEST_F(AgentListenerTest, AHostileRunLeavesTheListenerAnsweringWithBoundedMemory)
{
    const std::size_t before = residentKiB();
    const std::string big(600'000, 'x');
    std::vector<std::thread> attackers;
    for (int t = 0; t < 6; ++t)
        attackers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const int fd = test::connectLoopback(port_);
                if (fd < 0)
                    continue;
                switch ((t + i) % 4) {
                case 0: // a body that never ends within the limit
                    test::sendAll(
                        fd, "POST /agent/v1/windows HTTP/1.1\r\nContent-Length: 999999\r\n\r\n" + big + big);
                    break;
                case 1: // header lines without end, past the buffer limit
                    test::sendAll(fd, "GET /agent/v1/status HTTP/1.1\r\n" + big + big);
                    break;
                case 2: // bytes that are no request at all
                    test::sendAll(fd, big);
                    break;
                default: // a huge declared length
                    test::sendAll(fd,
                        "POST /agent/v1/capture HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n");
                    break;
                }
                test::readToEnd(fd);
            }
        });
    // Meanwhile others are still answered.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(test::statusOf(get()), 200);
    for (auto& t : attackers)
        t.join();
    EXPECT_EQ(test::statusOf(get()), 200);
    EXPECT_LT(residentKiB(), before + 64 * 1024) << "the listener held large buffers";
}

TEST(AgentToken, WrittenOwnerOnlyNeverThroughALinkAndOnlyByThePortsOwner)
{
    kovra::test::TempHome home;
    QTemporaryDir other;
    const auto file = AgentToken::path();
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0755);
    // A link planted where the token goes is replaced, not written through.
    const std::string target = other.path().toStdString() + "/victim";
    {
        std::ofstream(target) << "keep";
    }
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    ASSERT_TRUE(AgentToken::write(std::string(48, 'a'), file));
    std::ifstream victim(target);
    std::string kept;
    victim >> kept;
    EXPECT_EQ(kept, "keep");
    struct stat st { };
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(file);
    std::string token;
    in >> token;
    EXPECT_EQ(token, std::string(48, 'a'));

    // A second listener on a port already held says so and writes no token.
    AgentListener::Options first;
    first.port = kovra::test::freeLoopbackPort();
    AgentListener owner(first);
    ASSERT_TRUE(owner.start());
    std::vector<std::string> lines;
    bool wrote = false;
    AgentListener::Options second;
    second.port = first.port;
    second.log = [&](const std::string& line) { lines.push_back(line); };
    second.ready = [&] { wrote = true; };
    AgentListener late(second);
    EXPECT_FALSE(late.start());
    EXPECT_FALSE(wrote);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("agentwatch: hook port " + std::to_string(first.port) + " not ours (", 0), 0u)
        << lines[0];
}

TEST(AgentPeer, OwnerOfThePeersSocket)
{
    const std::vector<platform::TcpSocketRow> rows {
        { "127.0.0.1.9786", "127.0.0.1.40000", "ESTABLISHED", 1000, {} },
        { "127.0.0.1.40000", "127.0.0.1.9786", "ESTABLISHED", 1001, {} },
        { "127.0.0.1.40001", "127.0.0.1.9786", "ESTABLISHED", 0, {} },
    };
    EXPECT_EQ(AgentPeer::ownerOf(rows, 40000, 9786), 1001u);
    EXPECT_EQ(AgentPeer::ownerOf(rows, 40001, 9786), 0u);
    EXPECT_EQ(AgentPeer::ownerOf(rows, 40002, 9786), std::nullopt);
}

} // namespace
} // namespace kovra
