// The HEVC encoder's still-screen sharpening: episodes, the second session and its budget.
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

KovraHEVCEncoder::Episode KovraHEVCEncoder::episodeStepLocked(
    const PixelBuffer::Ptr& buffer, double now, int w, int h, bool wantKey, Job& job)
{
    Episode episode;
    const auto still = KovraStillSignal::lookup(buffer.get());
    // Frames of this layer carry no crop: the whole buffer is the picture.
    const InputShape shape { 0, 0, buffer->width(), buffer->height(), w, h };
    const bool rekeyAgain = wantKey && sharpMode_ == SharpMode::live && episodeRekeys_ > 0;
    job.sharp = false;
    job.seq = 0;
    job.switchKey = false;
    job.forceKey = wantKey;
    if (!still) {
        exitEpisodeLocked("screen changed", now, wantKey, rekeyAgain, job, episode.line);
    } else if (sharpMode_ != SharpMode::normal) {
        const std::string reason = rekeyAgain ? "keyframe request inside the hold" : "new still or crop";
        if (still->first != sharpSeq_ || !sharpShape_ || shape != *sharpShape_ || !sharpSession_
            || rekeyAgain) {
            exitEpisodeLocked(reason, now, wantKey, rekeyAgain, job, episode.line);
        } else {
            job.sharp = true;
            job.seq = still->first;
            job.forceKey = false;
            if (wantKey) {
                if (sharpMode_ == SharpMode::pending) {
                    entryKeyDemand_ = true; // the sharp keyframe is already on its way
                } else {
                    ++episodeRekeys_;
                    job.forceKey = true;
                }
            }
        }
    } else {
        const auto [seq, since] = *still;
        const double hold = std::max(reentryHold_, sharp_.reentryHoldS);
        const double quality = sharpRung_ < int(sharp_.ladder.size()) ? sharp_.ladder[size_t(sharpRung_)] : 0;
        bool enter = seq != rejectedSeq_ && !sharpFailed_
            && int64_t(w) * int64_t(h) >= KovraStillSignal::minPixels && now - since >= kStillBeforeSharpS
            && now - lastExitAt_ >= hold
            && (bitrateBps_ / 8) * int64_t(sharp_.budgetMs) >= kMinKeyBudgetBytes * 1000;
        if (enter) {
            if (sharpSession_ && sharpSessionQ_ != quality) {
                // A stale rung: the next frame finds the slot drained and makes a new session.
                if (retiringSharp_.empty())
                    retiringSharp_.push_back(std::move(sharpSession_));
                enter = false;
            } else if (!sharpSession_) {
                if (!retiringSharp_.empty())
                    enter = false;
                else
                    createSharpLocked(now);
            }
            enter = enter && sharpSession_ && sharpSessionQ_ == quality;
        }
        if (enter) {
            sharpMode_ = SharpMode::pending;
            sharpSeq_ = seq;
            sharpShape_ = shape;
            entryKeyDemand_ = wantKey;
            episodeRekeys_ = 0;
            ++sharpEnters_;
            enteredAt_ = now;
            job.sharp = true;
            job.seq = seq;
            job.forceKey = true;
            job.switchKey = true;
            episode.entered = true;
            episode.line = format(
                "still sharpen: ENTER #%lld, SHARP keyframe at %dx%d, Quality %.2f, after %.2f "
                "s still (target %lld kbps, budget %lld KB)",
                (long long)sharpEnters_, w, h, sharpSessionQ_, now - since, (long long)(bitrateBps_ / 1000),
                (long long)((bitrateBps_ / 8) * sharp_.budgetMs / 1024000));
        }
    }
    if (sharpMode_ == SharpMode::normal && sharpSession_
        && now - std::max(lastExitAt_, sharpCreatedAt_) >= kSharpIdleS)
        retiringSharp_.push_back(std::move(sharpSession_));
    return episode;
}

void KovraHEVCEncoder::exitEpisodeLocked(const std::string& reason, double now, bool wantKey, bool rekeyAgain,
    Job& job, std::optional<std::string>& line)
{
    if (sharpMode_ == SharpMode::normal)
        return;
    const bool wasLive = sharpMode_ == SharpMode::live;
    const bool withKey = wasLive || entryKeyDemand_ || wantKey;
    job.sharp = false;
    job.seq = 0;
    job.forceKey = withKey;
    job.switchKey = wasLive || entryKeyDemand_;
    entryKeyDemand_ = false;
    if (rekeyAgain)
        rejectedSeq_ = sharpSeq_;
    sharpMode_ = SharpMode::normal;
    lastExitAt_ = now;
    ++sharpExits_;
    const double duration = now - enteredAt_;
    if (duration < kShortEpisodeS)
        reentryHold_ = std::min(kMaxHoldS, 2 * std::max(reentryHold_, sharp_.reentryHoldS));
    else
        reentryHold_ = 0;
    if (sharpExits_ <= 20 || sharpExits_ % 50 == 0)
        line = format(
            "still sharpen: EXIT #%lld to NORMAL%s (%s; sharp was %s for %.1f s; next entry hold %.0f s)",
            (long long)sharpExits_, withKey ? " with a keyframe" : "", reason.c_str(),
            wasLive ? "live" : "pending", duration, std::max(reentryHold_, sharp_.reentryHoldS));
}

void KovraHEVCEncoder::createSharpLocked(double now)
{
    auto [session, status, detail] = createOnce(false);
    if (!session) {
        sharpFailed_ = true;
        log("still sharpen: SHARP session " + detail + " st=" + std::to_string(status) + " at "
            + size(width_, height_) + "; staying NORMAL");
        return;
    }
    session->setProperty(CompressionProperty::realTime, false);
    session->setProperty(CompressionProperty::allowFrameReordering, false);
    session->setProperty(CompressionProperty::maxFrameDelayCount, int64_t(1));
    session->setProperty(CompressionProperty::maxKeyFrameInterval, int64_t(7200));
    session->setProperty(CompressionProperty::maxKeyFrameIntervalDuration, int64_t(240));
    session->setProperty(CompressionProperty::colorPrimaries, std::string(colorItuR709));
    session->setProperty(CompressionProperty::transferFunction, std::string(colorItuR709));
    session->setProperty(CompressionProperty::yCbCrMatrix, std::string(colorItuR709));
    const double quality = sharp_.ladder[size_t(std::clamp(sharpRung_, 0, int(sharp_.ladder.size()) - 1))];
    const int32_t st = session->setProperty(CompressionProperty::quality, quality);
    if (st != 0) {
        session->invalidate();
        sharpFailed_ = true;
        log(format("still sharpen: Quality %.2f REFUSED st=%d at %dx%d; staying NORMAL", quality, st, width_,
            height_));
        return;
    }
    session->prepareToEncodeFrames();
    sharpSession_ = std::move(session);
    sharpSessionQ_ = quality;
    sharpCreatedAt_ = now;
    sharpGen_ = ++genCounter_;
}

void KovraHEVCEncoder::doubleHoldLocked()
{
    reentryHold_ = std::min(kMaxHoldS, 2 * std::max(reentryHold_, sharp_.reentryHoldS));
}

void KovraHEVCEncoder::dropSharpLocked()
{
    if (sharpMode_ == SharpMode::normal)
        return;
    rejectedSeq_ = sharpSeq_;
    sharpMode_ = SharpMode::normal;
    ++sharpExits_;
    entryKeyDemand_ = false;
    lastExitAt_ = clock_();
    doubleHoldLocked();
}

void KovraHEVCEncoder::rejectEpisodeLocked(bool wasLive)
{
    rejectedSeq_ = sharpSeq_;
    sharpMode_ = SharpMode::normal;
    ++sharpRejects_;
    lastExitAt_ = clock_();
    doubleHoldLocked();
    if (wasLive || entryKeyDemand_)
        pendingKeyframe_ = true;
    entryKeyDemand_ = false;
}

int64_t KovraHEVCEncoder::budgetBytesLocked() const
{
    return (bitrateBps_ / 8) * int64_t(sharp_.budgetMs) / 1000;
}

} // namespace parlane
