// The cable host's send loop: one frame in flight, keyframes when asked, deltas of the strips
// that changed, sealed in parallel straight from the captured picture.
#include "cable/cable_clock.h"
#include "cable/cable_host.h"
#include "cable/cable_host_conn.h"
#include "cable/cable_socket.h"
#include "platform/slice_workers.h"

#include <bit>
#include <cstring>

namespace kovra::cable {

uint64_t CableHost::changedStrips(
    const unsigned char* a, const unsigned char* b, const CableConfig& c, platform::SliceWorkers* workers)
{
    const uint32_t n = std::min<uint32_t>(c.stripCount(), 64);
    std::vector<char> changed(n, 0);
    const size_t rowBytes = size_t(c.width) * 4;
    auto compare = [&](uint32_t i) {
        const size_t first = size_t(i) * c.stripRows;
        const uint32_t rows = c.rows(i);
        if (c.bytesPerRow == rowBytes) {
            const size_t offset = first * c.bytesPerRow;
            changed[i] = std::memcmp(a + offset, b + offset, size_t(rows) * c.bytesPerRow) != 0;
            return;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const size_t offset = (first + r) * c.bytesPerRow;
            if (std::memcmp(a + offset, b + offset, rowBytes) != 0) {
                changed[i] = 1;
                return;
            }
        }
    };
    if (workers) {
        const int k = workers->count();
        workers->run([&](int slice) {
            for (uint32_t i = uint32_t(slice); i < n; i += uint32_t(k))
                compare(i);
        });
    } else {
        for (uint32_t i = 0; i < n; ++i)
            compare(i);
    }
    uint64_t mask = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (changed[i])
            mask |= uint64_t(1) << i;
    return mask;
}

void CableHost::sendLoop(const std::shared_ptr<Conn>& conn, const CableConfig& c)
{
    std::vector<unsigned char> buffer(size_t(c.maxFrameWireLength()));
    CableFrameHeader header;
    std::unique_lock g(lock_);
    while (running_) {
        // Wait for a frame to send, the acknowledgment or its deadline.
        if (conn_ != conn)
            return;
        if (inFlight_) {
            const double left = inFlightSince_ + 2.0 - hostNow();
            if (left <= 0) {
                g.unlock();
                log("host: no acknowledgment for the last frame in two seconds; ending this viewer's "
                    "connection");
                return;
            }
            cond_.wait_for(g, std::chrono::duration<double>(left));
            continue;
        }
        if (!newest_ || (!hasUnsentChange_ && !needKeyframe_)) {
            cond_.wait(g);
            continue;
        }
        platform::PixelBuffer::Ptr pb = newest_;
        const bool keyframeAsked = needKeyframe_;
        needKeyframe_ = false;
        const uint64_t reported = dirtyMask_;
        const double captureTime = newestCaptureTime_;
        const double arrival = newestArrival_;
        dirtyMask_ = 0;
        hasUnsentChange_ = false;
        std::vector<std::string> reports;
        reports.swap(auditRects_);
        g.unlock();

        if (!pb->planeData(0) || uint32_t(pb->planeStride(0)) != c.bytesPerRow
            || uint32_t(pb->height()) != c.height || uint32_t(pb->width()) != c.width) {
            log("host: the captured frame changed shape; ending this viewer so it reconnects at the new "
                "size");
            return;
        }
        const uint64_t all = c.allStripsMask();
        uint64_t mask = 0;
        bool full = false;
        if (keyframeAsked) {
            mask = all;
            full = true;
        } else if (opt_.trustReports) {
            mask = reported & all;
        } else if (!lastSentFrame_) {
            mask = all;
            full = true;
        } else if (lastSentFrame_ == pb) {
            mask = 0;
        } else if (lastSentFrame_->planeData(0) && lastSentFrame_->planeStride(0) == pb->planeStride(0)
            && lastSentFrame_->height() == pb->height() && lastSentFrame_->width() == pb->width()) {
            mask = changedStrips(pb->planeData(0), lastSentFrame_->planeData(0), c, workers_.get());
        } else {
            mask = all;
            full = true;
        }
        // The audit widens a delta by what the viewer would otherwise miss.
        if (audit_)
            mask = audit_->audit(pb, mask, full, frameId_ + 1, c, reports);

        g.lock();
        if (!full) {
            counters_.reportMissedStrips += uint64_t(std::popcount(mask & ~reported));
            counters_.reportSparedStrips += uint64_t(std::popcount(reported & ~mask));
        }
        if (!running_ || conn_ != conn)
            return;
        bool keyframe;
        if (needKeyframe_) {
            needKeyframe_ = false;
            keyframe = true;
        } else if (full) {
            keyframe = true;
        } else if (mask != 0) {
            keyframe = false;
        } else {
            ++counters_.unchanged;
            g.unlock();
            lastSentFrame_ = pb;
            g.lock();
            continue;
        }
        if (keyframe) {
            mask = all;
            ++counters_.keyframes;
        }
        header.baseId = keyframe ? 0 : lastSentId_;
        inFlight_ = true;
        inFlightSince_ = hostNow();
        lastSentId_ = ++frameId_;
        header.frameId = frameId_;
        g.unlock();

        if (audit_ && keyframe && !full)
            audit_->refresh(*pb, c);
        header.mask = mask;
        header.captureTime = captureTime;
        header.arrivalTime = arrival;
        uint64_t bodyLength = 0;
        double sealedAt = 0;
        const double start = hostNow();
        header.sendTime = start;
        lastSentFrame_ = pb;
        const bool ok = sendFrame(conn, c, *pb, header, mask, buffer, bodyLength, sealedAt);
        const double written = hostNow();

        g.lock();
        ++counters_.sent;
        counters_.bytesSent += bodyLength;
        counters_.stripsSent += uint64_t(stripsIn(mask, c.stripCount()));
        if (counters_.writeMs.size() < 200000) {
            counters_.sealMs.push_back((sealedAt - start) * 1000);
            counters_.writeMs.push_back((written - sealedAt) * 1000);
            counters_.captureToSendMs.push_back((start - captureTime) * 1000);
        }
        if (!ok) {
            g.unlock();
            lastSentFrame_.reset();
            return;
        }
    }
}

bool CableHost::sendFrame(const std::shared_ptr<Conn>& conn, const CableConfig& c,
    const platform::PixelBuffer& pb, CableFrameHeader& header, uint64_t mask,
    std::vector<unsigned char>& buffer, uint64_t& bodyLength, double& sealedAt)
{
    const unsigned char* pixels = pb.planeData(0);
    if (opt_.verifyEvery >= 1 && (header.baseId == 0 || header.frameId % uint64_t(opt_.verifyEvery) == 0)) {
        header.fullHash = cableFrameHash(pixels, c.width, c.height, c.bytesPerRow);
        header.flags = 1;
    } else {
        header.fullHash = 0;
        header.flags = 0;
    }
    // The strips in ascending order with their offsets in the body.
    std::vector<std::pair<uint32_t, size_t>> strips;
    size_t offset = CableFrameHeader::wireSize + tagBytes;
    const uint32_t n = std::min<uint32_t>(c.stripCount(), 64);
    for (uint32_t i = 0; i < n; ++i)
        if (mask & (uint64_t(1) << i)) {
            strips.emplace_back(i, offset);
            offset += size_t(c.rows(i)) * c.bytesPerRow + tagBytes;
        }
    bodyLength = offset;
    std::lock_guard w(writeLock_);
    const uint64_t s = conn->out->nextSeq();
    const auto aad = CableChannel::aad(CableMsgType::frame, uint32_t(bodyLength));
    const auto plainHeader = header.encode();
    bool ok = conn->out->seal(plainHeader.data(), plainHeader.size(), s, wholeMessagePart, aad, buffer.data(),
        buffer.data() + CableFrameHeader::wireSize);
    std::atomic<bool> failed { false };
    const CableChannel& out = *conn->out;
    const int k = workers_->count();
    workers_->run([&](int slice) {
        for (size_t j = size_t(slice); j < strips.size(); j += size_t(k)) {
            const auto [i, at] = strips[j];
            const size_t bytes = size_t(c.rows(i)) * c.bytesPerRow;
            const unsigned char* plain = pixels + size_t(i) * c.stripRows * c.bytesPerRow;
            if (!out.seal(plain, bytes, s, i, aad, buffer.data() + at, buffer.data() + at + bytes))
                failed = true;
        }
    });
    sealedAt = hostNow();
    if (!ok || failed)
        return false;
    return CableSocket::writeHeader(conn->fd, CableMsgType::frame, uint32_t(bodyLength))
        && CableSocket::writeAll(conn->fd, buffer.data(), bodyLength);
}

} // namespace kovra::cable
