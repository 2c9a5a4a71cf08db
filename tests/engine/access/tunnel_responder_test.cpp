// Tunnels to real loopback servers: the refusals in their order, bytes both ways with the credit
// window, the ends of a stream (viewer close, socket end, failed dial, host shutdown), the cap on
// bytes queued toward a local socket that does not read, and the audit lines.
#include "engine/access/remote_audit.h"
#include "engine/access/remote_policy.h"
#include "engine/access/tunnel_responder.h"
#include "platform/crypto.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A loopback server for one connection: echoes what it gets, sends a block first, or never reads.
class LoopbackServer {
public:
    enum class Mode { echo, send, silent };
    explicit LoopbackServer(Mode mode, size_t sendBytes = 0)
        : mode_(mode)
        , sendBytes_(sendBytes)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mode == Mode::silent) {
            const int small = 4096;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        [[maybe_unused]] auto ignored = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : { listener_, stop_[0], stop_[1] })
            ::close(fd);
    }
    /// Ends the connection from the server's side.
    void hangUp() { [[maybe_unused]] auto ignored = ::write(stop_[1], "x", 1); }

    int port = 0;

private:
    bool waitFor(int fd, short events)
    {
        pollfd fds[2] = { { fd, events, 0 }, { stop_[0], POLLIN, 0 } };
        return ::poll(fds, 2, 30'000) > 0 && !fds[1].revents && fds[0].revents;
    }
    void serve()
    {
        if (!waitFor(listener_, POLLIN))
            return;
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (mode_ == Mode::send) {
            std::string block(sendBytes_, 'b');
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = char('a' + i % 26);
            size_t at = 0;
            while (at < block.size() && waitFor(conn, POLLOUT)) {
                const ssize_t put = ::send(conn, block.data() + at, block.size() - at, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                at += size_t(put);
            }
        }
        if (mode_ == Mode::echo) {
            char buffer[65536];
            while (waitFor(conn, POLLIN)) {
                const ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
                if (got <= 0 || ::send(conn, buffer, size_t(got), MSG_NOSIGNAL) != got)
                    break;
            }
        } else {
            pollfd stop { stop_[0], POLLIN, 0 };
            ::poll(&stop, 1, 30'000);
        }
        ::close(conn);
    }

    Mode mode_;
    size_t sendBytes_;
    int listener_ = -1;
    int stop_[2] = { -1, -1 };
    std::thread thread_;
};

struct Viewer {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Json> got;
    std::vector<std::string> to;

    TunnelResponder::Send sink()
    {
        return [this](QByteArray message, const std::string& who) {
            std::lock_guard guard(lock);
            got.push_back(Json::parse(message.toStdString()));
            to.push_back(who);
            changed.notify_all();
        };
    }
    template <class Pred> bool waitUntil(Pred pred, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(got); });
    }
    std::optional<Json> waitFor(const std::string& t, std::chrono::seconds limit = 20s)
    {
        std::optional<Json> found;
        waitUntil(
            [&](const std::vector<Json>& all) {
                for (const auto& m : all) {
                    if (m["t"] == t)
                        found = m;
                }
                return found.has_value();
            },
            limit);
        return found;
    }
    std::vector<Json> all()
    {
        std::lock_guard guard(lock);
        return got;
    }
    std::string bytes()
    {
        std::string out;
        for (const auto& m : all()) {
            if (m["t"] == "tunnel.data")
                out += *platform::crypto::base64DecodeStrict(m["data"].get<std::string>());
        }
        return out;
    }
};

std::vector<Json> auditLines()
{
    std::vector<Json> lines;
    std::ifstream in(RemoteAudit::file());
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

class TunnelResponderTest : public ::testing::Test {
protected:
    std::unique_ptr<TunnelResponder> make(std::set<int> ports, bool enabled = true)
    {
        TunnelResponder::Options o;
        o.send = viewer.sink();
        o.enabled = [enabled] { return enabled; };
        o.allowedPorts = [ports] { return ports; };
        o.onActiveChanged = [this](bool on) { active.push_back(on); };
        return std::make_unique<TunnelResponder>(std::move(o));
    }
    bool send(TunnelResponder& r, const Json& message)
    {
        return r.handle(QByteArray::fromStdString(message.dump()), "alice");
    }
    void data(TunnelResponder& r, const std::string& id, const std::string& bytes)
    {
        ASSERT_TRUE(
            send(r, { { "t", "tunnel.data" }, { "id", id }, { "data", platform::crypto::base64(bytes) } }));
    }

    test::TempHome home;
    Viewer viewer;
    std::vector<bool> active;
};

TEST_F(TunnelResponderTest, PortListsParseAsThePersonWroteThem)
{
    const std::vector<std::pair<std::string, std::set<int>>> cases = {
        { " 22 , 8080 ,word,,", { 22, 8080 } },
        { "word", { 22 } },
        { "+80", { 80 } },
        { "  \t ", { 22 } },
        { "", { 22 } },
        { "99999999999,5", { 5 } },
        { "-7,+-3", { -7 } },
    };
    for (const auto& [text, ports] : cases)
        EXPECT_EQ(TunnelPolicy::parsePorts(text), ports) << "'" << text << "'";
    platform::Defaults settings((home.path() + "/s.ini").toStdString());
    settings.setString("kovra.tunnel.ports", "2222");
    settings.setBool("kovra.tunnel.enabled", true);
    EXPECT_EQ(TunnelPolicy::allowedPorts({ platform::Environment {}, settings }), std::set<int> { 2222 });
    EXPECT_EQ(
        TunnelPolicy::allowedPorts({ platform::Environment { { "KOVRA_TUNNEL_PORTS", "" } }, settings }),
        std::set<int> { 22 })
        << "the variable, even empty, wins";
    EXPECT_TRUE(TunnelPolicy::isEnabled({ platform::Environment {}, settings }));
    EXPECT_FALSE(
        TunnelPolicy::isEnabled({ platform::Environment { { "KOVRA_TUNNEL_ENABLED", "0" } }, settings }));
    EXPECT_TRUE(
        ExecPolicy::isEnabled({ platform::Environment { { "KOVRA_EXEC_ENABLED", "YeS" } }, settings }));
    EXPECT_FALSE(ExecPolicy::isEnabled({ platform::Environment {}, settings }));
}

TEST_F(TunnelResponderTest, RefusalsComeInTheirOrderWithTheirAuditLines)
{
    struct Case {
        Json open;
        bool enabled;
        std::string reason;
        std::optional<std::string> audit;
    };
    const std::vector<Case> cases = {
        { { { "id", "a" }, { "port", 0 } }, false, "bad-request: missing or invalid port", std::nullopt },
        { { { "id", "b" }, { "port", 70000 } }, true, "bad-request: missing or invalid port", std::nullopt },
        { { { "id", "c" } }, true, "bad-request: missing or invalid port", std::nullopt },
        { { { "id", "d" }, { "port", 22 }, { "host", "example.com" } }, false,
            R"(tunnel-disabled: turn on "Remote tunnels" on this computer)", "tunnel-disabled" },
        { { { "id", "e" }, { "port", 23 } }, true,
            "port-not-allowed: 23 is not in this computer's tunnel allowlist", "port-not-allowed" },
        { { { "id", "f" }, { "port", 22 }, { "host", "127.0.0.2" } }, true,
            "host-not-local: tunnels dial this computer only", "host-not-local: 127.0.0.2" },
        { { { "id", "g" }, { "port", 22 }, { "host", "LOCALHOST" } }, true,
            "host-not-local: tunnels dial this computer only", "host-not-local: LOCALHOST" },
    };
    for (const auto& c : cases) {
        auto responder = make({ 22 }, c.enabled);
        Json open = c.open;
        open["t"] = "tunnel.open";
        ASSERT_TRUE(send(*responder, open));
    }
    const auto got = viewer.all();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i]["t"], "tunnel.err");
        EXPECT_EQ(got[i]["id"], cases[i].open["id"]);
        EXPECT_EQ(got[i]["reason"], cases[i].reason);
    }
    std::vector<std::string> details;
    for (const auto& line : auditLines()) {
        EXPECT_EQ(line["kind"], "tunnel");
        EXPECT_EQ(line["event"], "refused");
        details.push_back(line["detail"]);
    }
    EXPECT_EQ(details,
        (std::vector<std::string> { "tunnel-disabled", "port-not-allowed", "host-not-local: 127.0.0.2",
            "host-not-local: LOCALHOST" }));

    auto responder = make({ 22 });
    for (const char* packet : { R"({"t":"tunnel.open","port":"22"})", R"({"t":"tunnel.data","seq":1.5})",
             R"({"t":"tunnel.ping","id":"x"})", R"({"t":"tunnel.credit","ack":"3"})" })
        EXPECT_FALSE(responder->handle(packet, "alice")) << packet;
    EXPECT_EQ(viewer.all().size(), cases.size());
}

TEST_F(TunnelResponderTest, BytesGoBothWaysWithCreditsAndTheViewersCloseIsNotEchoed)
{
    LoopbackServer echo(LoopbackServer::Mode::echo);
    auto responder = make({ echo.port });
    ASSERT_TRUE(send(*responder,
        { { "t", "tunnel.open" }, { "id", "s" }, { "port", echo.port }, { "host", "localhost" } }));
    ASSERT_TRUE(viewer.waitFor("tunnel.ok"));
    // A duplicate of an open stream, and one more than the cap, are refused.
    ASSERT_TRUE(send(*responder, { { "t", "tunnel.open" }, { "id", "s" }, { "port", echo.port } }));
    for (int i = 0; i < 16; ++i)
        send(
            *responder, { { "t", "tunnel.open" }, { "id", "x" + std::to_string(i) }, { "port", echo.port } });
    std::vector<std::string> refusals;
    for (const auto& m : viewer.all()) {
        if (m["t"] == "tunnel.err")
            refusals.push_back(m["id"].get<std::string>() + " " + m["reason"].get<std::string>());
    }
    EXPECT_EQ(refusals,
        (std::vector<std::string> {
            "s bad-request: duplicate stream id", "x15 busy: too many concurrent tunnels" }));
    for (int i = 0; i < 15; ++i)
        send(*responder, { { "t", "tunnel.close" }, { "id", "x" + std::to_string(i) } });

    std::string sent;
    for (int i = 0; i < 19; ++i) {
        const std::string chunk = "chunk " + std::to_string(i) + ";";
        sent += chunk;
        data(*responder, "s", chunk);
    }
    ASSERT_TRUE(viewer.waitUntil([&](const std::vector<Json>& all) {
        std::string echoed;
        for (const auto& m : all) {
            if (m["t"] == "tunnel.data" && m["id"] == "s")
                echoed += *platform::crypto::base64DecodeStrict(m["data"].get<std::string>());
        }
        return echoed == sent;
    })) << "the echo of every chunk, in order";
    ASSERT_TRUE(send(*responder, { { "t", "tunnel.close" }, { "id", "s" } }));
    ASSERT_TRUE(viewer.waitUntil([](const std::vector<Json>& all) {
        return std::any_of(all.begin(), all.end(),
            [](const Json& m) { return m["t"] == "tunnel.credit" && m["id"] == "s" && m["ack"] == 19; });
    })) << "the last credit at the close";
    responder->shutdown(); // returns once the close before it is done, audit line included

    std::vector<int64_t> credits;
    bool closeEchoed = false;
    for (const auto& m : viewer.all()) {
        if (m["id"] != "s")
            continue;
        if (m["t"] == "tunnel.credit")
            credits.push_back(m["ack"]);
        closeEchoed = closeEchoed || m["t"] == "tunnel.close";
    }
    EXPECT_EQ(credits, (std::vector<int64_t> { 16, 19 })) << "one per 16 chunks, and a last one";
    EXPECT_FALSE(closeEchoed);
    for (const auto& who : viewer.to)
        EXPECT_EQ(who, "alice");

    std::optional<Json> closeLine;
    for (const auto& line : auditLines()) {
        if (line["id"] == "s" && line["event"] == "close")
            closeLine = line;
    }
    ASSERT_TRUE(closeLine);
    EXPECT_TRUE(closeLine->at("detail").get<std::string>().starts_with("reason=peer-closed in="
        + std::to_string(sent.size()) + " out=" + std::to_string(sent.size()) + " secs="));
}

TEST_F(TunnelResponderTest, ReadingWaitsForCreditAndTheEndOfTheSocketIsTold)
{
    const size_t total = 2'000'000;
    LoopbackServer server(LoopbackServer::Mode::send, total);
    auto responder = make({ server.port });
    ASSERT_TRUE(send(*responder, { { "t", "tunnel.open" }, { "id", "w" }, { "port", server.port } }));
    // Nothing is acknowledged: the host sends its window of 64 chunks and no more.
    const auto highestOf = [](const std::vector<Json>& all) {
        int64_t highest = 0;
        size_t bytes = 0;
        for (const auto& m : all) {
            if (m["t"] == "tunnel.data") {
                highest = std::max<int64_t>(highest, m["seq"]);
                bytes += platform::crypto::base64DecodeStrict(m["data"].get<std::string>())->size();
            }
        }
        return std::pair { highest, bytes };
    };
    const auto sentChunks = [&] { return highestOf(viewer.all()).first; };
    ASSERT_TRUE(viewer.waitUntil([&](const std::vector<Json>& all) {
        return std::count_if(all.begin(), all.end(), [](const Json& m) { return m["t"] == "tunnel.data"; })
            >= 64;
    }));
    // Credit as a viewer would, one chunk at a time at first, then in strides; a stale
    // acknowledgement changes nothing. At no point may the host run more than 64 chunks ahead.
    int64_t ack = 0;
    for (int round = 0; round < 400 && viewer.bytes().size() < total; ++round) {
        const int64_t before = sentChunks();
        ack = round < 3 ? ack + 1 : before;
        ASSERT_TRUE(send(*responder, { { "t", "tunnel.credit" }, { "id", "w" }, { "ack", ack } }));
        ASSERT_TRUE(send(*responder, { { "t", "tunnel.credit" }, { "id", "w" }, { "ack", 0 } }));
        viewer.waitUntil(
            [&](const std::vector<Json>& all) {
                const auto [highest, bytes] = highestOf(all);
                return highest > before || bytes >= total;
            },
            5s);
        EXPECT_LE(sentChunks(), ack + 64);
    }
    std::string expected(total, 'b');
    for (size_t i = 0; i < total; ++i)
        expected[i] = char('a' + i % 26);
    EXPECT_EQ(viewer.bytes(), expected);

    server.hangUp();
    const auto close = viewer.waitFor("tunnel.close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["reason"], "socket-eof");
    responder->shutdown(); // the worker has finished that teardown
    EXPECT_EQ(active, (std::vector<bool> { true, false }));
}

TEST_F(TunnelResponderTest, AViewerPushingPastTheBacklogCapIsCutOffAndTold)
{
    LoopbackServer sink(LoopbackServer::Mode::silent);
    auto responder = make({ sink.port });
    ASSERT_TRUE(send(*responder, { { "t", "tunnel.open" }, { "id", "b" }, { "port", sink.port } }));
    ASSERT_TRUE(viewer.waitFor("tunnel.ok"));
    const std::string chunk(12'000, 'z');
    for (int i = 0; i < 2000 && !viewer.waitFor("tunnel.close", 0s); ++i)
        data(*responder, "b", chunk);
    const auto close = viewer.waitFor("tunnel.close");
    ASSERT_TRUE(close) << "24 MB pushed at a socket that never reads";
    EXPECT_EQ((*close)["reason"], "socket-write-failed: backlog over 4194304 bytes");
}

TEST_F(TunnelResponderTest, AFailedDialAndTheHostsShutdown)
{
    LoopbackServer echo(LoopbackServer::Mode::echo);
    const int closedPort = [] {
        LoopbackServer gone(LoopbackServer::Mode::silent);
        return gone.port;
    }();
    auto responder = make({ echo.port, closedPort });
    ASSERT_TRUE(send(*responder, { { "t", "tunnel.open" }, { "id", "dead" }, { "port", closedPort } }));
    const auto err = viewer.waitFor("tunnel.err");
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["reason"], "dial-failed: Connection refused");

    ASSERT_TRUE(send(*responder,
        { { "t", "tunnel.open" }, { "id", "live" }, { "port", echo.port }, { "host", "127.0.0.1" } }));
    ASSERT_TRUE(viewer.waitFor("tunnel.ok"));
    responder->shutdown();
    EXPECT_EQ(responder->streams(), 0u);
    std::vector<std::string> ends;
    for (const auto& m : viewer.all()) {
        if (m["t"] == "tunnel.close")
            ends.push_back(m["id"].get<std::string>() + " " + m["reason"].get<std::string>());
    }
    EXPECT_EQ(ends, (std::vector<std::string> { "live host-shutdown" })) << "a failed dial gets no close";
    std::vector<std::string> events;
    for (const auto& line : auditLines())
        events.push_back(line["id"].get<std::string>() + " " + line["event"].get<std::string>());
    EXPECT_EQ(
        events, (std::vector<std::string> { "dead dial-failed", "dead close", "live open", "live close" }));
}

} // namespace
} // namespace kovra
