#include "engine/access/tunnel_responder.h"

#include "engine/access/remote_audit.h"
#include "engine/access/remote_messages.h"
#include "engine/access/remote_policy.h"
#include "engine/control/viewer_text.h"
#include "parlane/datastream/stream_readers.h"
#include "platform/crypto.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra {

namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(Clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
    return text;
}

} // namespace

struct TunnelResponder::Stream {
    std::string id;
    int port = 0;
    std::string host;
    std::string requester;
    int fd = -1;
    bool connecting = false;
    bool open = false; // "tunnel.ok" sent
    Clock::time_point openedAt = Clock::now();
    int64_t sentSeq = 0;
    int64_t peerAck = 0;
    int64_t recvSeq = 0;
    int64_t lastCreditSent = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool receivePaused = false;
    bool closed = false;
    // Bytes from the viewer not yet taken by the socket, each with the sequence number it came
    // under; `written` of the front one already went.
    std::deque<std::pair<std::string, int64_t>> queue;
    size_t written = 0;
    size_t queued = 0;
};

TunnelResponder::TunnelResponder(Options options)
    : o_(std::move(options))
{
}

TunnelResponder::~TunnelResponder()
{
    shutdown();
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
    }
    if (worker_.joinable())
        worker_.join();
    for (auto& [id, stream] : live_) {
        if (stream->fd >= 0)
            ::close(stream->fd);
    }
    if (wake_ >= 0)
        ::close(wake_);
}

size_t TunnelResponder::streams() const
{
    std::lock_guard guard(lock_);
    return table_.size();
}

void TunnelResponder::log(const std::string& line) const
{
    if (o_.log)
        o_.log(line);
}

void TunnelResponder::sendTo(const Stream& stream, const nlohmann::json& message)
{
    if (!o_.send)
        return;
    try {
        o_.send(QByteArray::fromStdString(message.dump()), stream.requester);
    } catch (const nlohmann::json::exception&) {
    }
}

void TunnelResponder::refuse(const std::string& id, const std::string& requester, const std::string& reason)
{
    if (o_.send) {
        try {
            o_.send(QByteArray::fromStdString(
                        nlohmann::json { { "t", "tunnel.err" }, { "id", id }, { "reason", reason } }.dump()),
                requester);
        } catch (const nlohmann::json::exception&) {
        }
    }
    log("tunnel: refused id=" + ViewerText::clean(id) + " — " + ViewerText::clean(reason, 400));
}

bool TunnelResponder::handle(const QByteArray& packet, const std::string& requester)
{
    if (!packet.contains("tunnel.") || !parlane::isValidUtf8(packet))
        return false;
    const auto msg = TunnelMsg::decode(packet);
    if (!msg)
        return false;
    const auto lookUp = [&]() -> std::shared_ptr<Stream> {
        if (!msg->id)
            return nullptr;
        std::lock_guard guard(lock_);
        const auto found = table_.find(*msg->id);
        return found == table_.end() ? nullptr : found->second;
    };
    if (msg->t == "tunnel.open") {
        const std::string id = msg->id.value_or(newRequestId());
        if (!msg->port || *msg->port < 1 || *msg->port > 65535) {
            refuse(id, requester, "bad-request: missing or invalid port");
            return true;
        }
        const int port = int(*msg->port);
        if (!(o_.enabled ? o_.enabled() : TunnelPolicy::isEnabled())) {
            RemoteAudit::appendTunnel(id, "refused", port, "tunnel-disabled");
            refuse(id, requester, R"(tunnel-disabled: turn on "Remote tunnels" on this computer)");
            return true;
        }
        if (!(o_.allowedPorts ? o_.allowedPorts() : TunnelPolicy::allowedPorts()).contains(port)) {
            RemoteAudit::appendTunnel(id, "refused", port, "port-not-allowed");
            refuse(id, requester,
                "port-not-allowed: " + std::to_string(port) + " is not in this computer's tunnel allowlist");
            return true;
        }
        const std::string host = msg->host.value_or("127.0.0.1");
        if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
            RemoteAudit::appendTunnel(id, "refused", port, "host-not-local: " + host);
            refuse(id, requester, "host-not-local: tunnels dial this computer only");
            return true;
        }
        auto stream = std::make_shared<Stream>();
        stream->id = id;
        stream->port = port;
        stream->host = host;
        stream->requester = requester;
        bool first = false;
        {
            std::lock_guard guard(lock_);
            if (table_.contains(id)) {
                refuse(id, requester, "bad-request: duplicate stream id");
                return true;
            }
            if (table_.size() >= maxConcurrent) {
                refuse(id, requester, "busy: too many concurrent tunnels");
                return true;
            }
            first = table_.empty();
            table_[id] = stream;
        }
        if (first)
            reportActive();
        post(opOf(Op::Kind::open, stream));
        return true;
    }
    if (msg->t == "tunnel.data") {
        auto stream = lookUp();
        if (!stream || !msg->data)
            return true;
        auto bytes = platform::crypto::base64DecodeStrict(*msg->data);
        if (!bytes)
            return true;
        {
            auto op = opOf(Op::Kind::data, stream);
            op.bytes = std::move(*bytes);
            op.seq = msg->seq;
            post(std::move(op));
        }
        return true;
    }
    if (msg->t == "tunnel.credit") {
        auto stream = lookUp();
        if (stream && msg->ack) {
            auto op = opOf(Op::Kind::credit, stream);
            op.ack = *msg->ack;
            post(std::move(op));
        }
        return true;
    }
    if (msg->t == "tunnel.close") {
        if (auto stream = lookUp()) {
            auto op = opOf(Op::Kind::close, stream);
            op.reason = msg->reason.value_or("peer-closed");
            post(std::move(op));
        }
        return true;
    }
    return false;
}

void TunnelResponder::post(Op op)
{
    {
        std::lock_guard guard(lock_);
        if (stopping_)
            return;
        if (!worker_.joinable()) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0)
                return;
            worker_ = std::thread([this] { work(); });
        }
        ops_.push_back(std::move(op));
        ++opsPosted_;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
}

void TunnelResponder::shutdown()
{
    uint64_t until = 0;
    {
        std::lock_guard guard(lock_);
        if (!worker_.joinable() || stopping_)
            return;
    }
    post(opOf(Op::Kind::shutdown, nullptr));
    std::unique_lock guard(lock_);
    until = opsPosted_;
    opsDoneChanged_.wait(guard, [&] { return opsDone_ >= until || stopping_; });
}

void TunnelResponder::work()
{
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Stream>> polled;
    for (;;) {
        std::vector<Op> ops;
        {
            std::lock_guard guard(lock_);
            if (stopping_)
                return;
            ops.swap(ops_);
        }
        for (auto& op : ops)
            apply(op);
        if (!ops.empty()) {
            std::lock_guard guard(lock_);
            opsDone_ += ops.size();
        }
        opsDoneChanged_.notify_all();

        fds.assign(1, pollfd { wake_, POLLIN, 0 });
        polled.assign(1, nullptr);
        for (const auto& [id, stream] : live_) {
            short events = 0;
            if (stream->connecting)
                events = POLLOUT;
            else if (stream->open) {
                if (!stream->receivePaused)
                    events |= POLLIN;
                if (!stream->queue.empty())
                    events |= POLLOUT;
            }
            // A stream waiting for credit with nothing to write is left out: a hung-up socket
            // would otherwise wake the loop without end.
            if (events) {
                fds.push_back({ stream->fd, events, 0 });
                polled.push_back(stream);
            }
        }
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            uint64_t n = 0;
            [[maybe_unused]] auto ignored = ::read(wake_, &n, sizeof n);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            const auto& stream = polled[i];
            const short revents = fds[i].revents;
            if (!revents || stream->closed)
                continue;
            if (stream->connecting) {
                connected(stream);
                continue;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!stream->receivePaused)
                    readSocket(stream);
            }
            if (!stream->closed && (revents & (POLLOUT | POLLERR)) && !stream->queue.empty())
                writeSocket(stream);
        }
    }
}

void TunnelResponder::apply(Op& op)
{
    const auto& stream = op.stream;
    switch (op.kind) {
    case Op::Kind::open:
        dial(stream);
        return;
    case Op::Kind::data:
        if (stream->closed)
            return;
        stream->recvSeq = op.seq ? *op.seq : stream->recvSeq + 1;
        stream->bytesIn += op.bytes.size();
        stream->queued += op.bytes.size();
        stream->queue.emplace_back(std::move(op.bytes), stream->recvSeq);
        // The viewer is never made to wait, so what it pushes faster than the local socket
        // takes it is bounded here.
        if (stream->queued > backlogBytes) {
            teardown(
                stream, true, "socket-write-failed: backlog over " + std::to_string(backlogBytes) + " bytes");
            return;
        }
        if (stream->open)
            writeSocket(stream);
        return;
    case Op::Kind::credit:
        if (stream->closed)
            return;
        stream->peerAck = std::max(stream->peerAck, op.ack);
        if (stream->receivePaused && stream->sentSeq - stream->peerAck < windowChunks)
            stream->receivePaused = false;
        return;
    case Op::Kind::close:
        teardown(stream, false, op.reason);
        return;
    case Op::Kind::shutdown: {
        std::vector<std::shared_ptr<Stream>> all;
        {
            std::lock_guard guard(lock_);
            for (const auto& [id, s] : table_)
                all.push_back(s);
        }
        for (const auto& s : all)
            teardown(s, true, "host-shutdown");
        return;
    }
    }
}

void TunnelResponder::dial(const std::shared_ptr<Stream>& stream)
{
    if (stream->closed)
        return;
    const bool six = stream->host == "::1";
    sockaddr_storage address {};
    socklen_t length = 0;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(stream->port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(uint16_t(stream->port));
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    live_[stream->id] = stream;
    stream->fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = stream->fd < 0 ? errno : 0;
    if (!error && ::connect(stream->fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        && errno != EINPROGRESS)
        error = errno;
    if (error) {
        const std::string description = std::strerror(error);
        RemoteAudit::appendTunnel(stream->id, "dial-failed", stream->port, description);
        sendTo(*stream,
            { { "t", "tunnel.err" }, { "id", stream->id }, { "reason", "dial-failed: " + description } });
        teardown(stream, false, "dial-failed");
        return;
    }
    const int on = 1;
    ::setsockopt(stream->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    stream->connecting = true;
}

void TunnelResponder::connected(const std::shared_ptr<Stream>& stream)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    stream->connecting = false;
    if (error) {
        const std::string description = std::strerror(error);
        RemoteAudit::appendTunnel(stream->id, "dial-failed", stream->port, description);
        sendTo(*stream,
            { { "t", "tunnel.err" }, { "id", stream->id }, { "reason", "dial-failed: " + description } });
        teardown(stream, false, "dial-failed");
        return;
    }
    stream->open = true;
    sendTo(*stream, { { "t", "tunnel.ok" }, { "id", stream->id } });
    RemoteAudit::appendTunnel(stream->id, "open", stream->port);
    log("tunnel: open id=" + ViewerText::clean(stream->id) + " port=" + std::to_string(stream->port));
    if (!stream->queue.empty())
        writeSocket(stream);
}

void TunnelResponder::readSocket(const std::shared_ptr<Stream>& stream)
{
    char buffer[chunkBytes];
    ssize_t got;
    do {
        got = ::recv(stream->fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        stream->bytesOut += uint64_t(got);
        ++stream->sentSeq;
        sendTo(*stream,
            { { "t", "tunnel.data" }, { "id", stream->id }, { "seq", stream->sentSeq },
                { "data", platform::crypto::base64(std::string_view(buffer, size_t(got))) } });
        if (stream->sentSeq - stream->peerAck >= windowChunks)
            stream->receivePaused = true;
        return;
    }
    if (got == 0) {
        teardown(stream, true, "socket-eof");
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        teardown(stream, true, std::string("socket-error: ") + std::strerror(errno));
}

void TunnelResponder::writeSocket(const std::shared_ptr<Stream>& stream)
{
    while (!stream->queue.empty() && !stream->closed) {
        auto& [bytes, seq] = stream->queue.front();
        const ssize_t put = ::send(stream->fd, bytes.data() + stream->written, bytes.size() - stream->written,
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                teardown(stream, true, std::string("socket-write-failed: ") + std::strerror(errno));
            return;
        }
        stream->written += size_t(put);
        if (stream->written < bytes.size())
            return;
        const int64_t done = seq;
        stream->queued -= bytes.size();
        stream->queue.pop_front();
        stream->written = 0;
        if (done - stream->lastCreditSent >= creditEvery) {
            stream->lastCreditSent = done;
            sendTo(*stream, { { "t", "tunnel.credit" }, { "id", stream->id }, { "ack", done } });
        }
    }
}

void TunnelResponder::teardown(const std::shared_ptr<Stream>& stream, bool tell, const std::string& reason)
{
    size_t remaining = 0;
    {
        std::lock_guard guard(lock_);
        const auto found = table_.find(stream->id);
        if (found == table_.end() || found->second != stream || stream->closed)
            return;
        table_.erase(found);
        stream->closed = true;
        remaining = table_.size();
    }
    if (stream->lastCreditSent < stream->recvSeq) {
        stream->lastCreditSent = stream->recvSeq;
        sendTo(*stream, { { "t", "tunnel.credit" }, { "id", stream->id }, { "ack", stream->recvSeq } });
    }
    if (tell)
        sendTo(*stream, { { "t", "tunnel.close" }, { "id", stream->id }, { "reason", reason } });
    if (stream->fd >= 0)
        ::close(stream->fd);
    stream->fd = -1;
    stream->queue.clear();
    stream->queued = 0;
    if (const auto it = live_.find(stream->id); it != live_.end() && it->second == stream)
        live_.erase(it);
    if (remaining == 0)
        reportActive();
    const std::string detail = "reason=" + reason + " in=" + std::to_string(stream->bytesIn) + " out="
        + std::to_string(stream->bytesOut) + " secs=" + secondsText(Clock::now() - stream->openedAt);
    RemoteAudit::appendTunnel(stream->id, "close", stream->port, detail);
    log("tunnel: close id=" + ViewerText::clean(stream->id) + " port=" + std::to_string(stream->port) + " "
        + ViewerText::clean(detail, 600));
}

void TunnelResponder::reportActive()
{
    activeReport_.update(
        [this] {
            std::lock_guard guard(lock_);
            return !table_.empty();
        },
        o_.onActiveChanged);
}

} // namespace kovra
