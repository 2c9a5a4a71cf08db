// The HEVC encoder's submission, pacing and output: what goes in, how finished frames come out.
#include "parlane/codec/kovra_hevc_encoder.h"
#include "parlane/codec/kovra_hevc_encoder_p.h"
#include "parlane/codec/kovra_rate_policy.h"
#include "parlane/codec/kovra_sharp_ladder.h"

#include <algorithm>

namespace parlane {

using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;
using kovra::webrtc::VideoFrameType;

using namespace hevc_encoder_detail;

int KovraHEVCEncoder::submit(Job job)
{
    const int64_t ptsUs = job.ptsNs / 1000;
    SessionPtr session;
    {
        std::lock_guard guard(lock_);
        if (!session_ || sessionFailed_) {
            if (stillSharpenOn_ && (job.sharp || job.switchKey)) {
                pendingKeyframe_ = true;
                dropSharpLocked();
            }
            return kVideoCodecError;
        }
        InFlight record;
        if (job.sharp) {
            if (!sharpSession_ || sharpMode_ == SharpMode::normal || job.seq != sharpSeq_) {
                pendingKeyframe_ = true;
                return kVideoCodecError;
            }
            ++sharpFrames_;
            session = sharpSession_;
            record.gen = sharpGen_;
        } else {
            session = session_;
            record.gen = normalGen_;
        }
        record.rtp = job.rtp;
        record.captureMs = job.captureMs;
        record.timeStampNs = job.ptsNs;
        record.rotation = job.rotation;
        record.submitted = clock_();
        record.w = job.w;
        record.h = job.h;
        record.sharp = job.sharp;
        record.seq = job.seq;
        record.switchKey = job.switchKey;
        record.keyDemand = job.keyDemand;
        inflight_[ptsUs] = record;
        if (inflight_.size() > kInflightLimit) {
            // Outputs lost inside the session must not make the table grow: keep the newest.
            while (inflight_.size() > kInflightKeep)
                inflight_.erase(inflight_.begin());
        }
    }
    EncodeFrameOptions options;
    options.forceKeyFrame = job.forceKey;
    // Counted before the frame goes in: its output may come back before encodeFrame returns.
    {
        std::lock_guard pace(pace_);
        ++outstanding_;
    }
    const int32_t status = session->encodeFrame(job.pixelBuffer, ptsUs, options,
        [this, ptsUs](int32_t st, uint32_t flags, const EncodedSample* sample) {
            handleOutput(st, flags, sample, ptsUs);
        });
    if (status != 0) {
        {
            std::lock_guard pace(pace_);
            outstanding_ = std::max(0, outstanding_ - 1);
        }
        {
            std::lock_guard guard(lock_);
            ++errors_;
            ++consecutiveErrors_;
            inflight_.erase(ptsUs);
            if (stillSharpenOn_ && job.sharp) {
                pendingKeyframe_ = true;
                dropSharpLocked();
            } else if (job.switchKey || job.keyDemand) {
                pendingKeyframe_ = true;
            }
        }
        log("encodeFrame refused st=" + std::to_string(status));
        return kVideoCodecError;
    }
    std::lock_guard guard(lock_);
    consecutiveErrors_ = 0;
    return kVideoCodecOk;
}

void KovraHEVCEncoder::outputPacingStep()
{
    std::optional<int64_t> flushPts;
    {
        std::lock_guard pace(pace_);
        if (outstanding_ > 0)
            --outstanding_;
        if (outstanding_ < 2)
            deepSince_ = 0;
        if (pacing_.coalesceDepth > 0 && deferred_ && outstanding_ < pacing_.coalesceDepth)
            flushPts = deferred_->ptsNs;
    }
    paceWake_.notify_all();
    if (flushPts)
        scheduleFlush(*flushPts);
}

void KovraHEVCEncoder::undeliveredLocked(const std::optional<InFlight>& record)
{
    if (!record)
        return;
    if (stillSharpenOn_ && record->sharp) {
        pendingKeyframe_ = true;
        if (record->gen == sharpGen_ && record->seq == sharpSeq_)
            dropSharpLocked();
    } else if (record->switchKey || record->keyDemand) {
        // The keyframe that went missing is made again on the next frame.
        pendingKeyframe_ = true;
    }
}

void KovraHEVCEncoder::handleOutput(
    int32_t status, uint32_t flags, const EncodedSample* sample, int64_t ptsUs)
{
    outputPacingStep();
    std::optional<InFlight> record;
    EncodedImageCallback callback;
    {
        std::lock_guard guard(lock_);
        if (auto it = inflight_.find(ptsUs); it != inflight_.end()) {
            record = it->second;
            inflight_.erase(it);
        }
        callback = callback_;
        if (status != 0 || !sample) {
            if (status != 0)
                ++errors_;
            undeliveredLocked(record);
            return;
        }
        if (!record || !callback || (flags & EncodeInfoFlags::frameDropped)) {
            undeliveredLocked(record);
            return;
        }
        if (sample->nalLengthSize != 1 && sample->nalLengthSize != 2 && sample->nalLengthSize != 4) {
            ++errors_;
            undeliveredLocked(record);
            return;
        }
    }
    const bool isKey = sample->keyframe;
    NalBytes annexB;
    annexB.reserve(sample->data.size() + 256);
    if (isKey) {
        for (size_t i = 0; i < sample->parameterSets.size(); ++i) {
            const auto& set = sample->parameterSets[i];
            if (set.empty())
                continue;
            annexB.insert(annexB.end(), { 0, 0, 0, 1 });
            annexB.insert(annexB.end(), set.begin(), set.end());
            if (i == 1)
                noteProfile(set);
        }
    }
    if (!appendAnnexB(sample->data.data(), sample->data.size(), sample->nalLengthSize, annexB)) {
        {
            std::lock_guard guard(lock_);
            ++errors_;
            undeliveredLocked(record);
        }
        log("dropped a malformed access unit (length prefixes did not consume the buffer exactly)");
        return;
    }
    admitAndDeliver(std::move(annexB), isKey, int64_t(sample->data.size()), *record, callback);
}

void KovraHEVCEncoder::admitAndDeliver(
    NalBytes annexB, bool isKey, int64_t bytes, const InFlight& record, const EncodedImageCallback& callback)
{
    bool sharpenOn = false;
    {
        std::lock_guard guard(lock_);
        sharpenOn = stillSharpenOn_;
    }
    if (!sharpenOn) {
        deliver(std::move(annexB), isKey, record, callback);
        return;
    }
    std::optional<std::string> admitLine;
    std::optional<std::string> backwardLine;
    {
        std::lock_guard out(outLock_);
        bool admitted = false;
        {
            std::lock_guard guard(lock_);
            if (record.sharp) {
                const double now = clock_();
                if (record.gen != sharpGen_ || sharpMode_ == SharpMode::normal || record.seq != sharpSeq_) {
                    ++sharpLate_;
                } else if (sharpMode_ == SharpMode::pending && !isKey) {
                    rejectEpisodeLocked(false);
                    admitLine = "still sharpen: first SHARP output was not a keyframe; staying NORMAL for "
                                "this still";
                } else if (!isKey) {
                    admitted = true; // a delta of a live episode
                } else {
                    const int64_t budget = budgetBytesLocked();
                    const int64_t budgetKB = (bitrateBps_ / 8) * sharp_.budgetMs / 1024000;
                    if (bytes <= budget) {
                        admitted = true;
                        sharpLastKeyBytes_ = bytes;
                        sharpLastKeyQ_ = sharpSessionQ_;
                        lastSharpKeyAt_ = now;
                        sharpRung_ = KovraSharpLadder::rungAfterSend(
                            sharpSessionQ_, sharpRung_, bytes, budget, sharp_.ladder);
                        if (sharpMode_ == SharpMode::pending) {
                            sharpMode_ = SharpMode::live;
                            entryKeyDemand_ = false;
                        }
                        admitLine = "still sharpen: SHARP keyframe sent, " + std::to_string(bytes / 1024)
                            + " KB of a " + std::to_string(budgetKB) + " KB budget (entry #"
                            + std::to_string(sharpEnters_) + ")";
                    } else {
                        const auto next
                            = KovraSharpLadder::rungAfterOverflow(sharpSessionQ_, sharpRung_, sharp_.ladder);
                        const bool wasLive = sharpMode_ == SharpMode::live;
                        const char* over
                            = "still sharpen: SHARP keyframe %lld KB at Quality %.2f is over the budget "
                              "%lld KB (%d ms at %lld kbps); discarded, ";
                        const std::string head = format(over, (long long)(bytes / 1024), sharpSessionQ_,
                            (long long)budgetKB, sharp_.budgetMs, (long long)(bitrateBps_ / 1000));
                        if (next) {
                            sharpRung_ = *next;
                            ++sharpStepDowns_;
                            const double nextQ = sharp_.ladder[size_t(*next)];
                            if (!wasLive) {
                                // This still may try again at the lower rung.
                                sharpMode_ = SharpMode::normal;
                                ++sharpRejects_;
                                lastExitAt_ = now;
                                doubleHoldLocked();
                                if (entryKeyDemand_)
                                    pendingKeyframe_ = true;
                                entryKeyDemand_ = false;
                                admitLine = head
                                    + format("stepping down to Quality %.2f and this still may retry", nextQ);
                            } else {
                                rejectEpisodeLocked(true);
                                admitLine = head
                                    + format("this still stays NORMAL (next session Quality %.2f)", nextQ);
                            }
                        } else {
                            rejectEpisodeLocked(wasLive);
                            admitLine = head + "this still stays NORMAL";
                        }
                    }
                }
            } else {
                // Outputs of a retired normal session are dropped without a count.
                admitted = record.gen == normalGen_;
            }
            if (admitted) {
                if (deliveredAny_ && int32_t(record.rtp - lastDeliveredRtp_) < 0) {
                    ++deliveredBackward_;
                    if (deliveredBackward_ <= 10 || deliveredBackward_ % 100 == 0)
                        backwardLine = "still sharpen: an output went backward in RTP time (#"
                            + std::to_string(deliveredBackward_) + ") " + (record.sharp ? "SHARP" : "NORMAL");
                }
                lastDeliveredRtp_ = record.rtp;
                deliveredAny_ = true;
            }
        }
        if (admitted)
            deliver(std::move(annexB), isKey, record, callback);
    }
    if (admitLine)
        log(*admitLine);
    if (backwardLine)
        log(*backwardLine);
}

void KovraHEVCEncoder::deliver(
    NalBytes annexB, bool isKey, const InFlight& record, const EncodedImageCallback& callback)
{
    EncodedImage image;
    image.buffer = std::move(annexB);
    image.encodedWidth = record.w;
    image.encodedHeight = record.h;
    image.timeStamp = record.rtp;
    image.captureTimeMs = record.captureMs;
    image.timeStampNs = record.timeStampNs;
    image.frameType = isKey ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta;
    image.rotation = record.rotation;
    image.qp = -1;
    std::optional<std::string> statsLine;
    {
        std::lock_guard guard(lock_);
        statsLine = countOutputLocked(isKey, record);
    }
    if (statsLine)
        log(*statsLine);
    callback(image);
}

std::optional<std::string> KovraHEVCEncoder::countOutputLocked(bool isKey, const InFlight& record)
{
    if (isKey)
        ++keyframes_;
    const double t = clock_();
    encodeMsSum_ += (t - record.submitted) * 1000;
    ++encodeMsCount_;
    if (t - lastStatsAt_ < kStatsWindowS)
        return std::nullopt;
    std::string line = statsLineLocked();
    lastStatsAt_ = t;
    encodeMsSum_ = 0;
    encodeMsCount_ = 0;
    paceWaits_ = 0;
    paceWaitMs_ = 0;
    paceTimeouts_ = 0;
    coalesced_ = 0;
    deferredSubmits_ = 0;
    shedStale_ = 0;
    return line;
}

std::string KovraHEVCEncoder::statsLineLocked() const
{
    std::string line
        = format("%dx%d profile=%s frames=%lld key=%lld err=%lld encodeMs p=%.1f inflight=%d pace: max=%d "
                 "waits=%lld avg=%.1fms timeouts=%lld",
            width_, height_, profileName_.c_str(), (long long)frames_, (long long)keyframes_,
            (long long)errors_, encodeMsCount_ ? encodeMsSum_ / double(encodeMsCount_) : 0.0,
            int(inflight_.size()), pacing_.maxInflight, (long long)paceWaits_,
            paceWaits_ ? paceWaitMs_ / double(paceWaits_) : 0.0, (long long)paceTimeouts_);
    line += format(
        " coalesce: depth=%d flushMs=%d replaced=%lld shed=%lld flushed=%lld drain: on=%d dropped=%lld",
        pacing_.coalesceDepth, pacing_.coalesceFlushMs, (long long)coalesced_, (long long)shedStale_,
        (long long)deferredSubmits_, pacing_.drainEnabled ? 1 : 0, (long long)drained_);
    if (stillSharpenOn_) {
        const double nextQ = sharpRung_ >= 0 && sharpRung_ < int(sharp_.ladder.size())
            ? sharp_.ladder[size_t(sharpRung_)]
            : 0.0;
        line += format(
            " sharp: mode=%s enters=%lld exits=%lld rejects=%lld late=%lld backward=%lld frames=%lld "
            "lastKeyKB=%lld lastKeyQ=%.2f nextQ=%.2f stepDowns=%lld session=%d target=%lldkbps hold=%.0fs",
            sharpModeName(sharpMode_), (long long)sharpEnters_, (long long)sharpExits_,
            (long long)sharpRejects_, (long long)sharpLate_, (long long)deliveredBackward_,
            (long long)sharpFrames_, (long long)(sharpLastKeyBytes_ / 1024), sharpLastKeyQ_, nextQ,
            (long long)sharpStepDowns_, sharpSession_ ? 1 : 0, (long long)(bitrateBps_ / 1000),
            std::max(reentryHold_, sharp_.reentryHoldS));
    }
    return line;
}

void KovraHEVCEncoder::scheduleFlush(int64_t ptsNs)
{
    {
        std::lock_guard guard(flushMutex_);
        if (flushStop_)
            return;
        flushQueue_.emplace_back(std::chrono::steady_clock::now()
                + std::chrono::milliseconds(std::max(0, pacing_.coalesceFlushMs)),
            ptsNs);
        if (!flushThread_.joinable()) {
            flushThread_ = std::thread([this] {
                std::unique_lock guard(flushMutex_);
                while (!flushStop_) {
                    if (flushQueue_.empty()) {
                        flushWake_.wait(guard);
                        continue;
                    }
                    const auto [due, pts] = flushQueue_.front();
                    if (std::chrono::steady_clock::now() < due) {
                        flushWake_.wait_until(guard, due);
                        continue;
                    }
                    flushQueue_.erase(flushQueue_.begin());
                    guard.unlock();
                    flush(pts);
                    guard.lock();
                }
            });
        }
    }
    flushWake_.notify_all();
}

void KovraHEVCEncoder::flush(int64_t ptsNs)
{
    std::optional<Job> job;
    {
        std::lock_guard pace(pace_);
        if (deferred_ && deferred_->ptsNs == ptsNs && outstanding_ < pacing_.coalesceDepth) {
            job = std::move(deferred_);
            deferred_.reset();
        }
    }
    if (!job)
        return;
    {
        std::lock_guard guard(lock_);
        ++deferredSubmits_;
    }
    submit(std::move(*job));
}

void KovraHEVCEncoder::stopFlushThread()
{
    {
        std::lock_guard guard(flushMutex_);
        flushStop_ = true;
        flushQueue_.clear();
    }
    flushWake_.notify_all();
    if (flushThread_.joinable())
        flushThread_.join();
}

} // namespace parlane
