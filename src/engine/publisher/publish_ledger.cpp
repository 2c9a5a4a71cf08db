#include "engine/publisher/publish_ledger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kovra {

namespace PublishWait {
std::string name(const std::string& errorText)
{
    if (errorText.find("Dimensions") != std::string::npos)
        return "first-frame wait (this leg's capturer never reported a frame size)";
    if (errorText.find("add track") != std::string::npos)
        return "server-answer wait (the server never answered the track publish)";
    return "unnamed wait (the SDK error carried no label: is vendor change 4 missing?)";
}
} // namespace PublishWait

namespace {
double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
int64_t wholeSeconds(double seconds)
{
    return static_cast<int64_t>(seconds);
}
} // namespace

PublishLedger::PublishLedger(std::function<double()> now, std::function<void(const std::string&)> log)
    : now_(now ? std::move(now) : steadySeconds)
    , log_(log ? std::move(log) : [](const std::string&) {})
{
}

bool PublishLedger::admitFrame(bool hasViewers, bool swappingCodec, bool ungated)
{
    std::optional<std::string> line;
    bool pass = true;
    {
        std::lock_guard guard(lock_);
        if (!ungated && !hasViewers && published_ && !swappingCodec) {
            if (!feedGateClosed_) {
                feedGateClosed_ = true;
                line = "feed gate: closed (no viewers on this leg — encoder idles)";
            }
            pass = false;
        } else if (feedGateClosed_) {
            feedGateClosed_ = false;
            line = std::string("feed gate: open (") + (hasViewers ? "viewer present" : "priming publish")
                + ")";
        }
    }
    if (line)
        log_(*line);
    return pass;
}

bool PublishLedger::feedGateClosed() const
{
    std::lock_guard guard(lock_);
    return feedGateClosed_;
}

std::optional<int64_t> PublishLedger::maybeStart(const PublishConditions& c)
{
    const double now = now_();
    std::optional<std::string> line;
    std::optional<int64_t> started;
    {
        std::lock_guard guard(lock_);
        if (published_)
            return std::nullopt;
        std::string hold;
        if (c.stopped)
            hold = "this leg is stopped";
        else if (permissionDenied_)
            hold = "the media server refused this leg permission to publish (its token is stale; waiting for "
                   "a reconnect with a fresh one)";
        else if (c.swappingCodec)
            hold = "a codec swap's unpublish is in flight";
        else if (!c.roomNotConnected.empty())
            hold = "room is " + c.roomNotConnected + ", not connected";
        else if (c.frameCount < 2)
            hold = "the shared capture has produced fewer than 2 frames (frameCount="
                + std::to_string(c.frameCount) + ")";
        else if (!c.hasTrack)
            hold = "no local video track on this leg yet";
        else if (!c.capturerSized)
            hold = "this leg's capturer has no dimensions: no captured frame has reached it yet (capture "
                   "standby "
                   "or this leg's audience feed gate is the likely cause)";
        if (!hold.empty()) {
            line = blockLocked(hold, now);
        } else if (lastAttempt_ && now - *lastAttempt_ < minAttemptGap) {
            return std::nullopt;
        } else {
            lastAttempt_ = now;
            blockReason_.reset();
            blockSince_.reset();
            blockLoggedAt_.reset();
            blockedLegSince_.reset();
            published_ = true;
            inFlightSince_ = now;
            started = ++attemptID_;
        }
    }
    if (line)
        log_(*line);
    return started;
}

PublishLedger::Result PublishLedger::succeeded(
    int64_t attempt, std::shared_ptr<parlane::LocalTrackPublication> publication)
{
    std::lock_guard guard(lock_);
    if (attempt != attemptID_ || attempt <= reapedThrough_)
        return Result::stale;
    inFlightSince_.reset();
    publication_ = std::move(publication);
    lastOK_ = now_();
    failureTimes_.clear();
    return Result::current;
}

PublishLedger::Failure PublishLedger::failed(int64_t attempt, int code, const std::string& text)
{
    Failure f;
    std::lock_guard guard(lock_);
    if (attempt != attemptID_ || attempt <= reapedThrough_) {
        f.stale = true;
        return f;
    }
    const double now = now_();
    if (inFlightSince_)
        f.secondsSinceStart = now - *inFlightSince_;
    inFlightSince_.reset();
    if (code == 104 && text.find("already been published") != std::string::npos) {
        lastOK_ = now;
        failureTimes_.clear();
        f.alreadyLive = true;
        return f;
    }
    recordFailureLocked(now);
    f.recentFailures = recentLocked(now);
    published_ = false;
    if (code == 506 || text.find("permission to publish") != std::string::npos) {
        permissionDenied_ = true;
        f.permissionDenied = true;
    }
    return f;
}

std::optional<PublishLedger::Reaped> PublishLedger::reapStalled()
{
    std::lock_guard guard(lock_);
    const double now = now_();
    if (!published_ || publication_ || !inFlightSince_ || now - *inFlightSince_ <= stallAfter)
        return std::nullopt;
    Reaped r { attemptID_, wholeSeconds(now - *inFlightSince_) };
    recordFailureLocked(now);
    reapedThrough_ = attemptID_;
    published_ = false;
    inFlightSince_.reset();
    lastAttempt_.reset();
    return r;
}

void PublishLedger::withdraw()
{
    std::lock_guard guard(lock_);
    published_ = false;
    publication_.reset();
    inFlightSince_.reset();
}

std::shared_ptr<parlane::LocalTrackPublication> PublishLedger::takePublication()
{
    std::lock_guard guard(lock_);
    return std::exchange(publication_, nullptr);
}

void PublishLedger::withdrawForSwap()
{
    std::lock_guard guard(lock_);
    published_ = false;
    publication_.reset();
    inFlightSince_.reset();
    lastAttempt_.reset();
}

bool PublishLedger::publishInFlight() const
{
    std::lock_guard guard(lock_);
    return published_ && inFlightSince_.has_value();
}

void PublishLedger::clearPermissionDenied()
{
    std::lock_guard guard(lock_);
    permissionDenied_ = false;
    failureTimes_.clear();
}

std::optional<std::string> PublishLedger::blockLocked(const std::string& reason, double now)
{
    if (blockReason_ == reason) {
        if (blockLoggedAt_ && now - *blockLoggedAt_ >= 15.0) {
            blockLoggedAt_ = now;
            const double since = blockSince_.value_or(now);
            const double legSince = blockedLegSince_.value_or(blockSince_.value_or(now));
            return "publish held: " + reason + " (this reason " + std::to_string(wholeSeconds(now - since))
                + "s; leg blocked " + std::to_string(wholeSeconds(now - legSince)) + "s)";
        }
        return std::nullopt;
    }
    if (!blockedLegSince_)
        blockedLegSince_ = now;
    blockReason_ = reason;
    blockSince_ = now;
    if (blockLoggedAt_ && now - *blockLoggedAt_ < 1.0)
        return std::nullopt;
    blockLoggedAt_ = now;
    return "publish held: " + reason;
}

void PublishLedger::recordFailureLocked(double now)
{
    failureTimes_.push_back(now);
    std::erase_if(failureTimes_, [&](double t) { return t < now - failureWindow; });
}

int PublishLedger::recentLocked(double now) const
{
    return static_cast<int>(std::count_if(
        failureTimes_.begin(), failureTimes_.end(), [&](double t) { return t >= now - failureWindow; }));
}

int PublishLedger::recentPublishFailures() const
{
    std::lock_guard guard(lock_);
    return recentLocked(now_());
}

bool PublishLedger::publishStalled(bool connected) const
{
    if (!connected)
        return false;
    std::lock_guard guard(lock_);
    const double now = now_();
    return recentLocked(now) >= 2 && (!lastOK_ || now - *lastOK_ > stalledWithoutSuccess);
}

bool PublishLedger::published() const
{
    std::lock_guard guard(lock_);
    return published_;
}

bool PublishLedger::permissionDenied() const
{
    std::lock_guard guard(lock_);
    return permissionDenied_;
}

std::shared_ptr<parlane::LocalTrackPublication> PublishLedger::publication() const
{
    std::lock_guard guard(lock_);
    return publication_;
}

std::optional<std::string> PublishLedger::publishBlockReason() const
{
    std::lock_guard guard(lock_);
    return blockReason_;
}

} // namespace kovra
