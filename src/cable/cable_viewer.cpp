#include "cable/cable_viewer.h"

#include "cable/cable_clock.h"
#include "cable/cable_handshake.h"
#include "cable/cable_socket.h"
#include "platform/crypto.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovra::cable {

/// One frame surface: ordinary page-aligned memory, exactly the host's stride.
struct CableViewer::Surface {
    unsigned char* data = nullptr;
    size_t size = 0;
    ~Surface() { std::free(data); }
};

/// Threads that open strips as they arrive; wait() returns once every submitted one is done.
class CableViewer::OpenPool {
public:
    explicit OpenPool(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~OpenPool()
    {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    void submit(std::function<void()> job)
    {
        {
            std::lock_guard g(m_);
            jobs_.push_back(std::move(job));
            ++pending_;
        }
        wake_.notify_one();
    }
    void wait()
    {
        std::unique_lock g(m_);
        done_.wait(g, [this] { return pending_ == 0; });
    }

private:
    void run()
    {
        std::unique_lock g(m_);
        for (;;) {
            wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            job();
            g.lock();
            if (--pending_ == 0)
                done_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> jobs_;
    int pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

namespace {

constexpr size_t kAlign = 16384;

size_t alignedSize(size_t n)
{
    return (n + kAlign - 1) / kAlign * kAlign;
}

} // namespace

CableViewer::CableViewer(Options options)
    : opt_(std::move(options))
{
    const unsigned cores = std::thread::hardware_concurrency();
    openPool_ = std::make_unique<OpenPool>(
        opt_.workers > 0 ? opt_.workers : int(std::clamp<unsigned>(cores == 0 ? 2 : cores, 1, 8)));
}

CableViewer::~CableViewer()
{
    std::free(staging_);
    if (fd_ >= 0)
        ::close(fd_);
}

void CableViewer::log(const std::string& line) const
{
    if (opt_.log)
        opt_.log(line);
    else
        std::cout << line << std::endl;
}

bool CableViewer::connect()
{
    fd_ = CableSocket::connect(opt_.host, opt_.port, opt_.bindLocal, opt_.bindInterface);
    if (fd_ < 0) {
        log("viewer: could not connect to " + opt_.host + ":" + std::to_string(opt_.port) + " (errno "
            + std::to_string(errno) + ")");
        return false;
    }
    CableSocket::tune(fd_, opt_.socketBufferBytes);
    CableSocket::setTimeouts(fd_, 5);
    if (opt_.secret.size() != secretBytes) {
        log("viewer: no usable session secret");
        return false;
    }
    const std::string nonce = platform::crypto::randomBytes(connectionNonceBytes);
    if (!sendHello(fd_, opt_.secret, nonce)) {
        log("viewer: could not send hello");
        return false;
    }
    auto opening = readConfig(fd_, opt_.secret, nonce);
    // The host may not make this side allocate more than the offer announced, nor beyond 8K.
    const bool sized = opening && opening->config.width <= viewerMaxWidth
        && opening->config.height <= viewerMaxHeight
        && (!opt_.offeredSize
            || (opening->config.width == opt_.offeredSize->first
                && opening->config.height == opt_.offeredSize->second));
    if (!opening || !sized) {
        log("viewer: the host did not answer with a valid config (wrong secret, another version, or not a "
            "Kovra "
            "host)");
        return false;
    }
    config_ = opening->config;
    outChan_.emplace(std::move(opening->out));
    inChan_.emplace(std::move(opening->in));
    const size_t surfaceBytes = size_t(config_.bytesPerRow) * config_.height;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<Surface>();
        s->size = surfaceBytes;
        s->data = static_cast<unsigned char*>(std::aligned_alloc(kAlign, alignedSize(surfaceBytes)));
        if (!s->data) {
            log("viewer: could not make a frame surface with the host's row stride "
                + std::to_string(config_.bytesPerRow));
            return false;
        }
        std::memset(s->data, 0, surfaceBytes);
        surfaces_.push_back(std::move(s));
        stale_.push_back(config_.allStripsMask());
        onDisplay_.push_back(0);
    }
    stagingSlot_ = size_t(config_.bytesPerRow) * config_.stripRows + tagBytes;
    staging_ = static_cast<unsigned char*>(
        std::aligned_alloc(kAlign, alignedSize(stagingSlot_ * config_.stripCount())));
    if (!staging_) {
        log("viewer: could not make a frame surface with the host's row stride "
            + std::to_string(config_.bytesPerRow));
        return false;
    }
    CableSocket::setTimeouts(fd_, 2);
    log("viewer: connected; " + std::to_string(config_.width) + "x" + std::to_string(config_.height)
        + " stride " + std::to_string(config_.bytesPerRow) + ", " + std::to_string(config_.stripCount())
        + " strips of " + std::to_string(config_.stripRows) + " rows, " + std::to_string(config_.refreshHz)
        + " Hz");
    return true;
}

bool CableViewer::sendLocked(CableMsgType type, std::string_view payload)
{
    std::lock_guard w(writeLock_);
    return outChan_->send(fd_, type, payload);
}

void CableViewer::readLoop()
{
    CableSocket::clearReadEnd();
    std::optional<std::string> endReason;
    for (;;) {
        const auto header = CableSocket::readHeader(fd_);
        if (!header)
            break;
        if (header->type == CableMsgType::frame) {
            if (receiveFrame(header->length, endReason) == FrameOutcome::endLoop)
                break;
        } else if (header->type == CableMsgType::pong) {
            const auto body = inChan_->receiveBody(fd_, CableMsgType::pong, header->length, 16);
            if (!body || body->size() != 16)
                break;
            const auto* p = reinterpret_cast<const unsigned char*>(body->data());
            const double t0 = le::getF64(p);
            const double h = le::getF64(p + 8);
            const double t1 = hostNow();
            const double rtt = t1 - t0;
            if (rtt > 0 && rtt < bestRtt_) {
                bestRtt_ = rtt;
                clockOffset_ = h - (t0 + t1) / 2;
                clockRttMs_ = rtt * 1000;
            }
        } else if (header->type == CableMsgType::bye) {
            endReason = "the host said goodbye";
            break;
        } else {
            break;
        }
    }
    bool running;
    {
        std::lock_guard g(lock_);
        running = running_;
    }
    if (running)
        log("viewer: the read ended: "
            + endReason.value_or(CableSocket::readEndText(CableSocket::takeReadEnd())));
}

void CableViewer::skipAndResync(uint32_t wireLength, uint64_t alreadyRead)
{
    if (!CableSocket::discard(fd_, wireLength - alreadyRead))
        return;
    askResync();
}

void CableViewer::askResync()
{
    {
        std::lock_guard g(lock_);
        ++counters_.resyncsAsked;
    }
    (void)sendLocked(CableMsgType::resync, {});
}

CableViewer::FrameOutcome CableViewer::receiveFrame(
    uint32_t wireLength, std::optional<std::string>& endReason)
{
    const CableConfig& c = config_;
    const double recvStart = hostNow();
    constexpr size_t headBox = CableFrameHeader::wireSize + tagBytes;
    if (wireLength < headBox || wireLength > c.maxFrameWireLength())
        return FrameOutcome::endLoop;
    unsigned char head[headBox];
    if (!CableSocket::readAll(fd_, head, headBox))
        return FrameOutcome::endLoop;
    const uint64_t s = inChan_->nextSeq();
    const auto aad = CableChannel::aad(CableMsgType::frame, wireLength);
    unsigned char plainHead[CableFrameHeader::wireSize];
    if (!inChan_->open(head, CableFrameHeader::wireSize, head + CableFrameHeader::wireSize, s,
            wholeMessagePart, aad, plainHead)) {
        log("viewer: a frame header failed authentication; closing");
        return FrameOutcome::endLoop;
    }
    const CableFrameHeader h = CableFrameHeader::decode(plainHead);
    const uint64_t all = c.allStripsMask();
    if ((h.mask & ~all) != 0 || c.frameWireLength(h.mask) != wireLength) {
        log("viewer: malformed frame " + std::to_string(h.frameId) + " (mask or length); closing");
        return FrameOutcome::endLoop;
    }
    // Where the frame goes: -1 its base is wrong, -2 no free surface, else the surface.
    int target = -1;
    uint64_t carry = 0;
    int front;
    {
        std::lock_guard g(lock_);
        const bool baseOk = h.baseId == 0 ? h.mask == all : h.baseId == lastApplied_;
        if (baseOk) {
            target = -2;
            for (int i = 0; i < int(surfaces_.size()); ++i)
                if (i != front_ && onDisplay_[size_t(i)] == 0) {
                    target = i;
                    carry = stale_[size_t(i)] & ~h.mask;
                    break;
                }
        }
        front = front_;
    }
    if (target == -1) {
        skipAndResync(wireLength, headBox);
        return FrameOutcome::skipped;
    }
    if (target == -2) {
        if (!CableSocket::discard(fd_, wireLength - headBox))
            return FrameOutcome::endLoop;
        log("viewer: no free surface for frame " + std::to_string(h.frameId) + "; asking for a keyframe");
        askResync();
        return FrameOutcome::skipped;
    }
    unsigned char* dst = surfaces_[size_t(target)]->data;
    if (carry != 0 && front >= 0) {
        const unsigned char* src = surfaces_[size_t(front)]->data;
        for (uint32_t i = 0; i < c.stripCount() && i < 64; ++i)
            if (carry & (uint64_t(1) << i)) {
                const size_t offset = size_t(i) * c.stripRows * c.bytesPerRow;
                std::memcpy(dst + offset, src + offset, size_t(c.rows(i)) * c.bytesPerRow);
            }
    }
    // Each strip is opened on the pool while the next one is received.
    std::vector<uint32_t> strips;
    bool readFailed = false;
    std::atomic<bool> failed { false };
    const CableChannel& in = *inChan_;
    for (uint32_t i = 0; i < c.stripCount() && i < 64; ++i) {
        if (!(h.mask & (uint64_t(1) << i)))
            continue;
        const size_t bytes = size_t(c.rows(i)) * c.bytesPerRow;
        unsigned char* box = staging_ + size_t(i) * stagingSlot_;
        if (!CableSocket::readAll(fd_, box, bytes + tagBytes)) {
            readFailed = true;
            break;
        }
        strips.push_back(i);
        // Straight into the target, which nobody shows; a strip that fails leaves it stale.
        unsigned char* into = dst + size_t(i) * c.stripRows * c.bytesPerRow;
        openPool_->submit([&in, &failed, &aad, box, bytes, into, s, i] {
            if (!in.open(box, bytes, box + bytes, s, i, aad, into))
                failed = true;
        });
    }
    openPool_->wait();
    if (failed || readFailed) {
        if (failed)
            log("viewer: a strip of frame " + std::to_string(h.frameId) + " failed authentication; closing");
        std::lock_guard g(lock_);
        stale_[size_t(target)] = all;
        return FrameOutcome::endLoop;
    }
    bool mismatch = false;
    if ((h.flags & 1) && opt_.verify) {
        const uint64_t hash = cableFrameHash(dst, c.width, c.height, c.bytesPerRow);
        std::lock_guard g(lock_);
        ++counters_.hashChecks;
        if (hash != h.fullHash) {
            ++counters_.hashMismatches;
            mismatch = true;
        }
    }
    const double recvDone = hostNow();
    const FrameTiming timing { h.frameId, h.captureTime, h.arrivalTime, h.sendTime, recvStart, recvDone,
        wireLength, int(strips.size()), h.baseId == 0 };
    if (mismatch) {
        {
            std::lock_guard g(lock_);
            stale_[size_t(target)] = all;
            ++counters_.resyncsAsked;
        }
        log("viewer: frame " + std::to_string(h.frameId)
            + " does not match the host's hash; asking for a keyframe");
    } else {
        {
            std::lock_guard g(lock_);
            for (size_t i = 0; i < stale_.size(); ++i)
                stale_[i] |= h.mask;
            stale_[size_t(target)] = 0;
            front_ = target;
            lastApplied_ = h.frameId;
            ++counters_.frames;
            counters_.bytes += wireLength;
            if (h.baseId == 0)
                ++counters_.keyframes;
            if (counters_.timings.size() < 200000)
                counters_.timings.push_back(timing);
        }
        if (onFrame_)
            onFrame_(target, timing);
    }
    const CableAck ack { h.frameId, recvDone, mismatch ? 1u : 0u };
    const auto payload = ack.encode();
    if (!sendLocked(CableMsgType::ack,
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))) {
        endReason = "an answer to the host could not be sent";
        return FrameOutcome::endLoop;
    }
    return FrameOutcome::applied;
}

void CableViewer::pingLoop(double interval)
{
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (!running_)
                return;
        }
        unsigned char now[8];
        le::putF64(now, hostNow());
        if (!sendLocked(CableMsgType::ping, std::string_view(reinterpret_cast<const char*>(now), 8)))
            return;
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
}

void CableViewer::stop()
{
    {
        std::lock_guard g(lock_);
        running_ = false;
    }
    if (fd_ < 0 || !outChan_)
        return;
    // Never wait on a send here: a writer holding the lock (or a full socket) would hold the caller.
    std::unique_lock w(writeLock_, std::try_to_lock);
    if (w.owns_lock())
        if (const auto bye = outChan_->pack(CableMsgType::bye, {}))
            (void)::send(fd_, bye->data(), bye->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd_, SHUT_RDWR);
}

CableViewer::Counters CableViewer::snapshot() const
{
    std::lock_guard g(lock_);
    return counters_;
}

uint64_t CableViewer::frameCount() const
{
    std::lock_guard g(lock_);
    return counters_.frames;
}

std::vector<CableViewer::FrameTiming> CableViewer::drainTimings()
{
    std::lock_guard g(lock_);
    std::vector<FrameTiming> out = counters_.timings;
    counters_.timings.clear();
    return out;
}

const unsigned char* CableViewer::surfaceData(int index) const
{
    return index >= 0 && index < int(surfaces_.size()) ? surfaces_[size_t(index)]->data : nullptr;
}

std::optional<int> CableViewer::retainFrontForDisplay()
{
    std::lock_guard g(lock_);
    if (front_ < 0)
        return std::nullopt;
    ++onDisplay_[size_t(front_)];
    return front_;
}

void CableViewer::releaseFromDisplay(int index)
{
    std::lock_guard g(lock_);
    if (index >= 0 && index < int(onDisplay_.size()) && onDisplay_[size_t(index)] > 0)
        --onDisplay_[size_t(index)];
}

} // namespace kovra::cable
