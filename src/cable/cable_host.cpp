#include "cable/cable_host.h"

#include "cable/cable_clock.h"
#include "cable/cable_handshake.h"
#include "cable/cable_hello_gate.h"
#include "cable/cable_host_conn.h"
#include "cable/cable_socket.h"
#include "platform/crypto.h"
#include "platform/slice_workers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::cable {

namespace {

int workerCount(int asked)
{
    if (asked > 0)
        return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp<unsigned>(cores == 0 ? 2 : cores, 1, 8));
}

} // namespace

CableHost::CableHost(Options options)
    : opt_(std::move(options))
    , workers_(std::make_unique<platform::SliceWorkers>(workerCount(opt_.workers)))
    , wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (opt_.auditDirty)
        audit_ = std::make_unique<CableAudit>([this](const std::string& line) { log(line); });
}

CableAudit::Counts CableHost::auditCounts() const
{
    return audit_ ? audit_->counts() : CableAudit::Counts {};
}

CableHost::~CableHost()
{
    stop();
    const int fd = listenFd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void CableHost::log(const std::string& line) const
{
    if (opt_.log)
        opt_.log(line);
    else
        std::cout << line << std::endl;
}

std::string CableHost::cableInterface() const
{
    std::lock_guard g(lock_);
    return cableInterface_;
}

std::string CableHost::listenerPinnedTo() const
{
    std::lock_guard g(lock_);
    return listenerPinnedTo_;
}

CableConfig CableHost::config() const
{
    std::lock_guard g(lock_);
    return cfg_;
}

CableHost::Counters CableHost::snapshot() const
{
    std::lock_guard g(lock_);
    return counters_;
}

std::optional<uint16_t> CableHost::openListener()
{
    if (listenFd_.load() >= 0)
        return boundPort_.load();
    const auto interface = CableSocket::interfaceName(opt_.bindAddress);
    if (!interface) {
        log("host: no interface holds " + opt_.bindAddress + "; the cable picture is not served");
        return std::nullopt;
    }
    const int fd = CableSocket::listen(opt_.bindAddress, opt_.port, *interface);
    if (fd < 0) {
        const int error = errno;
        std::string line = "host: could not listen on " + opt_.bindAddress + ":" + std::to_string(opt_.port)
            + " pinned to " + *interface + " (errno " + std::to_string(error) + ")";
        if (error == ENXIO)
            line += "; the socket could not be pinned to "
                + *interface + " (kernels before 5.7 allow that only with the CAP_NET_RAW capability), and it is never served unpinned";
        log(line);
        return std::nullopt;
    }
    const auto pinned = CableSocket::pinnedInterface(fd);
    {
        std::lock_guard g(lock_);
        cableInterface_ = *interface;
        listenerPinnedTo_ = pinned.value_or("");
    }
    boundPort_ = CableSocket::localPort(fd).value_or(opt_.port);
    listenFd_ = fd;
    log("host: listening on " + opt_.bindAddress + ":" + std::to_string(boundPort_.load()) + ", pinned to "
        + (pinned ? *pinned : std::string("NOTHING (the pin did not read back)")));
    return boundPort_.load();
}

void CableHost::serve()
{
    if (!openListener())
        return;
    {
        std::lock_guard g(lock_);
        serving_ = true;
    }
    const int listenFd = listenFd_.load();
    // The loop accepts while a viewer is served: a stream runs on its own thread, hellos are read
    // here, each within one deadline, so no peer on the cable holds the door for anyone else.
    const int flags = ::fcntl(listenFd, F_GETFL, 0);
    ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    const bool secretUsable = opt_.secret.size() == secretBytes;
    CableHelloGate gate(opt_.secret, helloLimit, pendingHellos);
    struct Waiting {
        int fd;
        std::string peer;
        std::string viewerNonce;
        Clock::time_point deadline;
    };
    std::deque<Waiting> waiting;
    std::thread stream;
    std::atomic<bool> streamEnded { false };
    auto refuse = [this](const CableHelloGate::Outcome& o) {
        uint64_t refused;
        {
            std::lock_guard g(lock_);
            refused = ++counters_.refused;
        }
        log("host: refused a connection that did not open with a valid hello (" + std::to_string(refused)
            + " refused so far) — " + o.peer + ": " + o.why);
        ::close(o.fd);
    };
    auto turnAway = [this](const Waiting& w, const std::string& why) {
        log("host: turned away a viewer from " + w.peer + " (" + why + ")");
        ::close(w.fd);
    };
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (!running_)
                break;
        }
        const auto now = Clock::now();
        if (stream.joinable() && streamEnded.load()) {
            stream.join();
            streamEnded = false;
        }
        while (!waiting.empty() && waiting.front().deadline <= now) {
            turnAway(waiting.front(), "another viewer was served for as long as it could wait");
            waiting.pop_front();
        }
        if (!stream.joinable() && !waiting.empty()) {
            Waiting next = std::move(waiting.front());
            waiting.pop_front();
            stream = std::thread([this, next, &streamEnded] {
                pthread_setname_np(pthread_self(), "cable.host.send");
                serveViewer(next.fd, next.viewerNonce);
                streamEnded = true;
                wake();
            });
        }
        for (const auto& o : gate.expire(now))
            refuse(o);

        std::vector<pollfd> entries { { listenFd, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
        gate.pollSet(entries);
        auto until = now + std::chrono::milliseconds(250);
        if (const auto next = gate.nextDeadline())
            until = std::min(until, *next);
        if (!waiting.empty())
            until = std::min(until, waiting.front().deadline);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (::poll(entries.data(), nfds_t(entries.size()), int(std::max<int64_t>(0, ms))) <= 0)
            continue;
        if (entries[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        }
        for (size_t i = 2; i < entries.size(); ++i) {
            if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto outcome = gate.readable(entries[i].fd);
            if (!outcome)
                continue;
            if (!outcome->viewerNonce) {
                refuse(*outcome);
                continue;
            }
            Waiting w { outcome->fd, outcome->peer, *outcome->viewerNonce,
                Clock::now() + std::chrono::milliseconds(viewerWaitLimit) };
            if (waiting.size() >= waitingViewers) {
                turnAway(w, "too many viewers wait already");
                continue;
            }
            if (stream.joinable())
                log("host: a viewer from " + w.peer + " waits while another is served");
            waiting.push_back(std::move(w));
        }
        if (!(entries[0].revents & POLLIN))
            continue;
        for (int taken = 0; taken < 16; ++taken) {
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            char text[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            const std::string interface = cableInterface();
            if (interface.empty() || !CableSocket::prepareAccepted(fd, interface, opt_.socketBufferBytes)) {
                log("host: refused a connection from " + std::string(text) + " that could not be pinned to "
                    + (interface.empty() ? std::string("the cable's interface") : interface));
                ::close(fd);
                continue;
            }
            log("host: connection from " + std::string(text) + ", pinned to " + interface);
            if (!secretUsable) {
                log("host: no usable session secret; refusing every viewer");
                ::close(fd);
                continue;
            }
            if (auto gaveWay = gate.admit(fd, text, Clock::now()))
                refuse(*gaveWay);
        }
    }
    for (const Waiting& w : waiting)
        ::close(w.fd);
    if (stream.joinable())
        stream.join();
    int expected = listenFd;
    if (listenFd_.compare_exchange_strong(expected, -1))
        ::close(listenFd);
}

void CableHost::wake() const
{
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void CableHost::serveViewer(int fd, const std::string& viewerNonce)
{
    servedEnd_.reset();
    serveOne(fd, viewerNonce);
    ::close(fd);
    bool wasLive;
    {
        std::lock_guard g(lock_);
        wasLive = viewerLive_;
        viewerLive_ = false;
    }
    if (wasLive && opt_.onViewerLive)
        opt_.onViewerLive(false);
    log("host: viewer gone" + (servedEnd_ ? " (" + *servedEnd_ + ")" : std::string()));
}

void CableHost::serveOne(int fd, const std::string& viewerNonce)
{
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    CableSocket::setTimeouts(fd, 5);
    CableConfig c;
    {
        std::unique_lock g(lock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (running_ && cfg_.bytesPerRow == 0)
            if (cond_.wait_until(g, deadline) == std::cv_status::timeout)
                break;
        c = cfg_;
        conn_ = conn;
        inFlight_ = false;
        needKeyframe_ = true;
    }
    if (c.bytesPerRow == 0 || !c.isSane()) {
        log("host: no captured frame yet, or an unusable size (" + std::to_string(c.width) + "x"
            + std::to_string(c.height) + " stride " + std::to_string(c.bytesPerRow) + ")");
        dropConnection(conn);
        return;
    }
    // Fresh keys for this connection: both nonces go into them, so no key and nonce pair repeats.
    const std::string hostNonce = platform::crypto::randomBytes(connectionNonceBytes);
    const auto keys = CableKeys::forConnection(opt_.secret, viewerNonce, hostNonce);
    conn->out.emplace(keys->hostToViewer);
    conn->inc.emplace(keys->viewerToHost);
    bool sent;
    {
        std::lock_guard w(writeLock_);
        sent = sendConfig(fd, *conn->out, c, viewerNonce, hostNonce);
    }
    if (!sent) {
        dropConnection(conn);
        return;
    }
    CableSocket::setTimeouts(fd, 2);
    std::thread reader([this, conn] {
        pthread_setname_np(pthread_self(), "cable.host.read");
        readLoop(conn);
    });
    sendLoop(conn, c);
    lastSentFrame_.reset();
    if (audit_)
        audit_->connectionEnded();
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    servedEnd_ = conn->readEnd;
    dropConnection(conn);
}

void CableHost::dropConnection(const std::shared_ptr<Conn>& conn)
{
    std::lock_guard g(lock_);
    if (conn_ == conn)
        conn_.reset();
    cond_.notify_all();
}

void CableHost::readLoop(const std::shared_ptr<Conn>& conn)
{
    CableSocket::clearReadEnd();
    for (;;) {
        const auto header = CableSocket::readHeader(conn->fd);
        if (!header)
            break;
        const auto body = conn->inc->receiveBody(conn->fd, header->type, header->length, maxControlPlain);
        if (!body)
            break;
        bool stop = false;
        switch (header->type) {
        case CableMsgType::ack: {
            const auto ack = CableAck::decode(*body);
            if (!ack) {
                stop = true;
                break;
            }
            bool tellLive = false;
            {
                std::lock_guard g(lock_);
                const bool matches = conn_ == conn && ack->frameId == lastSentId_;
                if (matches)
                    inFlight_ = false;
                if (matches && ack->status == 0 && !viewerLive_) {
                    viewerLive_ = true;
                    tellLive = true;
                }
                if (ack->status != 0) {
                    needKeyframe_ = true;
                    ++counters_.resyncs;
                }
                cond_.notify_all();
            }
            if (tellLive && opt_.onViewerLive)
                opt_.onViewerLive(true);
            break;
        }
        case CableMsgType::resync: {
            std::lock_guard g(lock_);
            needKeyframe_ = true;
            inFlight_ = false;
            ++counters_.resyncs;
            cond_.notify_all();
            break;
        }
        case CableMsgType::ping: {
            if (body->size() != 8) {
                stop = true;
                break;
            }
            std::string pong = *body;
            unsigned char now[8];
            le::putF64(now, hostNow());
            pong.append(reinterpret_cast<const char*>(now), 8);
            std::lock_guard w(writeLock_);
            (void)conn->out->send(conn->fd, CableMsgType::pong, pong);
            break;
        }
        case CableMsgType::bye:
            conn->readEnd = "the viewer said goodbye";
            stop = true;
            break;
        default:
            stop = true;
            break;
        }
        if (stop)
            break;
    }
    {
        std::lock_guard g(lock_);
        if (conn_ == conn)
            conn_.reset();
        cond_.notify_all();
    }
    if (!conn->readEnd)
        conn->readEnd = "its read ended: " + CableSocket::readEndText(CableSocket::takeReadEnd());
}

void CableHost::stop()
{
    int fd = -1;
    bool served;
    {
        std::lock_guard g(lock_);
        running_ = false;
        cond_.notify_all();
        if (conn_)
            fd = conn_->fd;
        served = serving_;
    }
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    wake();
    if (!served) {
        const int listenFd = listenFd_.exchange(-1);
        if (listenFd >= 0)
            ::close(listenFd);
    }
    std::unique_ptr<platform::ScreenCaptureStream> stream;
    platform::PowerAssertionId assertion = 0;
    {
        std::lock_guard g(lock_);
        stream = std::move(stream_);
        assertion = sleepAssertion_;
        sleepAssertion_ = 0;
    }
    if (stream)
        stream->stop();
    if (assertion && opt_.power)
        opt_.power->release(assertion);
}

} // namespace kovra::cable
