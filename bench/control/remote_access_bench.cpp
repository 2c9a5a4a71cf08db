// Remote commands and tunnels through the in-process stand-in media server: a viewer room in
// control sends "exec.req" and "tunnel.*" to a host room whose dispatcher runs the real command
// and tunnel responders, whose replies go back addressed to the viewer. Prints the time from
// "exec.req" to the first "exec.out" (and to "exec.exit"), the round trip of a small chunk
// through a tunnel to a loopback echo server beside the same round trip on a direct loopback
// connection, and the throughput of a 32 MB download through the tunnel (crediting as a viewer
// does) beside reading it directly.
#include "engine/access/exec_responder.h"
#include "engine/access/tunnel_responder.h"
#include "engine/admission/admission_gate.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/publisher/control_outbox.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"
#include "platform/crypto.h"
#include "standins/server_test_rooms.h"
#include "support/async_wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Loopback server: each connection either echoes or, after one byte from the client (exactly
// one: unread bytes at the close would reset the connection), sends
// `bulk` bytes and closes.
class Server {
public:
    explicit Server(bool echo, size_t bulk = 0)
        : echo_(echo)
        , bulk_(bulk)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                const int on = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    ~Server()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port = 0;

private:
    void serve(int c)
    {
        char buffer[65536];
        if (echo_) {
            for (ssize_t got; (got = ::recv(c, buffer, sizeof buffer, 0)) > 0;)
                ::send(c, buffer, size_t(got), MSG_NOSIGNAL);
        } else if (::recv(c, buffer, 1, 0) == 1) {
            std::string block(bulk_, 'x');
            ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
    bool echo_;
    size_t bulk_;
    int fd_ = -1;
    std::thread thread_;
};

int dial(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

class BenchLeg : public kovra::ControlHost, public parlane::RoomDelegate {
public:
    void log(const std::string&) override { }
    void send(const std::vector<kovra::ControlOut>&) override { }
    void sendLossy(std::function<QByteArray()>, const std::string&) override { }
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        kovra::ControlSender sender;
        if (p && p->identity())
            sender.identity = p->identity()->stringValue();
        dispatcher->handlePacket(sender, QByteArray::fromStdString(data));
    }
    std::unique_ptr<kovra::ControlDispatcher> dispatcher;
};

// The leg as the outbox sees it: its room.
class BenchPublisher : public kovra::PublisherLeg {
public:
    std::shared_ptr<parlane::Room> legRoom() override { return room; }
    std::shared_ptr<parlane::Room> room;
};

// The viewer's inbox: every JSON message with its arrival time.
class Inbox : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        auto m = Json::parse(data, nullptr, false);
        if (m.is_object())
            got.emplace_back(Clock::now(), std::move(m));
    }
    std::vector<std::pair<Clock::time_point, Json>> got;
};

void report(const char* label, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-52s no samples\n", label);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("%-52s n=%zu  p50 %.3f ms  p95 %.3f ms\n", label, ms.size(), at(0.50), at(0.95));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch; // the audit trail goes to a scratch folder
    qputenv("XDG_STATE_HOME", scratch.path().toUtf8());
    kovra::test::InProcessServer server;
    if (!server.start()) {
        std::fprintf(stderr, "stand-in server did not start\n");
        return 1;
    }
    Server echo(true);
    constexpr size_t bulkBytes = 32u << 20;
    Server bulk(false, bulkBytes);

    kovra::test::ServerTestRooms rooms { server };
    kovra::Floor floor;
    kovra::HostLease lease;
    kovra::FloorRefusalLatch refused;
    kovra::LeaseDropCount drops;
    kovra::MacSeatRegistry seats;
    auto leg = std::make_shared<BenchLeg>();
    kovra::AdmissionGate gate(kovra::AdmissionGate::Context { floor, lease, refused, drops, seats,
        [] { return false; }, [] { return 1; }, [](const std::string&) {}, {}, {} });
    kovra::ControlDispatcher::Parts parts;
    parts.host = leg;
    parts.gate = &gate;
    parts.floor = &floor;
    parts.lease = &lease;
    parts.seats = &seats;
    leg->dispatcher = std::make_unique<kovra::ControlDispatcher>(std::move(parts));
    parlane::RoomOptions hostOptions;
    hostOptions.singlePeerConnection = true;
    auto hostRoom = rooms.make(leg, std::nullopt, hostOptions);
    rooms.connect(*hostRoom, server.memberToken("mac-host-lan"));
    auto inbox = std::make_shared<Inbox>();
    auto viewer = rooms.make(inbox);
    rooms.connect(*viewer, server.memberToken("bench-viewer-a"));
    kovra::test::pumpUntil(
        [&] {
            return viewer->subscriberDataChannel()->isOpen() && hostRoom->publisherDataChannel()->isOpen()
                && hostRoom->remoteParticipants().size() == 1;
        },
        15s);

    // The replies go through the leg's real outbox: addressed to the viewer, published in order.
    auto publisherLeg = std::make_shared<BenchPublisher>();
    publisherLeg->room = hostRoom;
    auto outbox = kovra::ControlOutbox::create();
    outbox->startDraining(publisherLeg);
    const auto publishTo = [outbox](QByteArray message, const std::string& to) {
        outbox->enqueueTo(std::move(message), { to });
    };
    kovra::ExecResponder::Options execOptions;
    execOptions.send = [outbox](QByteArray m, const std::string& to, std::shared_ptr<const void> holder) {
        outbox->enqueueTo(std::move(m), { to }, std::move(holder));
    };
    execOptions.enabled = [] { return true; };
    auto exec = std::make_shared<kovra::ExecResponder>(std::move(execOptions));
    kovra::TunnelResponder::Options tunnelOptions;
    tunnelOptions.send = publishTo;
    tunnelOptions.enabled = [] { return true; };
    tunnelOptions.allowedPorts = [&] { return std::set<int> { echo.port, bulk.port }; };
    auto tunnels = std::make_shared<kovra::TunnelResponder>(std::move(tunnelOptions));
    leg->dispatcher->registerResponder(kovra::ControlDispatcher::ResponderFamily::exec,
        [exec](const QByteArray& p, const kovra::ControlSender& s) { return exec->handle(p, *s.identity); });
    leg->dispatcher->registerResponder(kovra::ControlDispatcher::ResponderFamily::tunnel,
        [tunnels](
            const QByteArray& p, const kovra::ControlSender& s) { return tunnels->handle(p, *s.identity); });

    const parlane::DataPublishOptions options(std::nullopt, {}, "control", true);
    const auto sendJson = [&](const Json& m) {
        kovra::test::await(viewer->localParticipant()->publish(QByteArray::fromStdString(m.dump()), options));
    };
    sendJson({ { "t", "floor" }, { "a", "take" } });
    kovra::test::pumpUntil([&] { return floor.holder().has_value(); }, 10s);
    const auto waitFor = [&](const std::string& t, const std::string& id, size_t from,
                             std::chrono::milliseconds limit = 10s) -> std::optional<size_t> {
        std::optional<size_t> found;
        kovra::test::pumpUntil(
            [&] {
                for (size_t i = from; i < inbox->got.size(); ++i) {
                    if (inbox->got[i].second.value("t", "") == t
                        && inbox->got[i].second.value("id", "") == id) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    };

    // exec.req to the first output and to the exit report.
    std::vector<double> firstOutput, exitReport;
    for (int i = 0; i < 100; ++i) {
        const std::string id = "e" + std::to_string(i);
        const size_t from = inbox->got.size();
        const auto start = Clock::now();
        sendJson({ { "t", "exec.req" }, { "id", id }, { "cmd", { "echo", "hello" } } });
        const auto out = waitFor("exec.out", id, from);
        const auto end = waitFor("exec.exit", id, from);
        if (out)
            firstOutput.push_back(
                std::chrono::duration<double, std::milli>(inbox->got[*out].first - start).count());
        if (end)
            exitReport.push_back(
                std::chrono::duration<double, std::milli>(inbox->got[*end].first - start).count());
    }

    // Round trip of a 100-byte chunk through the tunnel, and directly.
    sendJson({ { "t", "tunnel.open" }, { "id", "rtt" }, { "port", echo.port } });
    if (!waitFor("tunnel.ok", "rtt", 0)) {
        for (const auto& [at, m] : inbox->got)
            if (m.value("t", "").rfind("tunnel", 0) == 0)
                std::fprintf(stderr, "%s\n", m.dump().c_str());
        std::fprintf(stderr, "the tunnel did not open\n");
        return 1;
    }
    const std::string chunk(100, 'p');
    std::vector<double> tunnelRtt, directRtt;
    for (int i = 0; i < 500; ++i) {
        const size_t from = inbox->got.size();
        const auto start = Clock::now();
        sendJson(
            { { "t", "tunnel.data" }, { "id", "rtt" }, { "data", kovra::platform::crypto::base64(chunk) } });
        const auto back = waitFor("tunnel.data", "rtt", from, 3s);
        if (!back) {
            for (const auto& [at, m] : inbox->got)
                if (m.value("t", "").rfind("tunnel", 0) == 0)
                    std::fprintf(stderr, "%s\n", m.dump().substr(0, 200).c_str());
            std::fprintf(stderr, "no echo at %d\n", i);
            return 1;
        }
        tunnelRtt.push_back(
            std::chrono::duration<double, std::milli>(inbox->got[*back].first - start).count());
        // Credit as a viewer does, one per 16 chunks (the host stops at 64 unacknowledged).
        if (const int64_t seq = inbox->got[*back].second.value("seq", int64_t(0)); seq % 16 == 0)
            sendJson({ { "t", "tunnel.credit" }, { "id", "rtt" }, { "ack", seq } });
    }
    sendJson({ { "t", "tunnel.close" }, { "id", "rtt" } });
    {
        const int fd = dial(echo.port);
        char buffer[256];
        for (int i = 0; i < 500; ++i) {
            const auto start = Clock::now();
            ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            size_t got = 0;
            while (got < chunk.size()) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            directRtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        ::close(fd);
    }

    // 32 MB down through the tunnel, crediting every 16 chunks as a viewer does, and directly.
    double tunnelSeconds = 0;
    size_t tunnelBytes = 0;
    {
        const size_t from = inbox->got.size();
        sendJson({ { "t", "tunnel.open" }, { "id", "bulk" }, { "port", bulk.port } });
        waitFor("tunnel.ok", "bulk", from);
        const auto start = Clock::now();
        sendJson(
            { { "t", "tunnel.data" }, { "id", "bulk" }, { "data", kovra::platform::crypto::base64("g") } });
        size_t seen = from;
        int64_t lastAck = 0;
        bool closed = false;
        kovra::test::pumpUntil(
            [&] {
                for (; seen < inbox->got.size(); ++seen) {
                    const auto& m = inbox->got[seen].second;
                    if (m.value("id", "") != "bulk")
                        continue;
                    if (m["t"] == "tunnel.data") {
                        tunnelBytes
                            += kovra::platform::crypto::base64DecodeStrict(m["data"].get<std::string>())
                                   .value_or("")
                                   .size();
                        const int64_t seq = m["seq"];
                        if (seq - lastAck >= 16) {
                            lastAck = seq;
                            parlane::detachedDiscarding([&, seq](parlane::CancelToken) {
                                return viewer->localParticipant()->publish(
                                    QByteArray::fromStdString(Json { { "t", "tunnel.credit" },
                                        { "id", "bulk" },
                                        { "ack", seq } }.dump()),
                                    options);
                            });
                        }
                    } else if (m["t"] == "tunnel.close") {
                        closed = true;
                    }
                }
                return closed || tunnelBytes >= bulkBytes;
            },
            120s);
        tunnelSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    double directSeconds = 0;
    {
        const int fd = dial(bulk.port);
        const auto start = Clock::now();
        ::send(fd, "g", 1, MSG_NOSIGNAL);
        std::vector<char> buffer(1 << 16);
        size_t got = 0;
        for (ssize_t n; got < bulkBytes && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
            got += size_t(n);
        directSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::close(fd);
    }

    report("exec.req → first exec.out (echo hello)", firstOutput);
    report("exec.req → exec.exit", exitReport);
    report("tunnel round trip, 100 bytes", tunnelRtt);
    report("direct loopback round trip, 100 bytes", directRtt);
    std::printf("%-52s %.1f MB in %.2f s = %.1f MB/s\n", "tunnel download (credit per 16 chunks)",
        double(tunnelBytes) / 1e6, tunnelSeconds, double(tunnelBytes) / 1e6 / tunnelSeconds);
    std::printf("%-52s %.1f MB in %.3f s = %.1f MB/s\n", "direct loopback download", double(bulkBytes) / 1e6,
        directSeconds, double(bulkBytes) / 1e6 / directSeconds);
    tunnels->shutdown();
    outbox->finish();
    return 0;
}
