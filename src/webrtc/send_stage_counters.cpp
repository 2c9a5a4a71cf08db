#include "webrtc/internal/send_stage_counters.h"

#include <algorithm>

namespace kovra::webrtc::detail {

namespace {

// Bounds the lists when time stands still or frames never come out (a stuck encoder); above the
// frames of the longer window at any capture rate.
constexpr size_t kMaxKept = 2048;
constexpr size_t kMaxInEncoder = 64;

} // namespace

void SendStageCounters::trim(std::deque<int64_t>& times, int64_t nowNs, int64_t window)
{
    while (!times.empty() && (times.front() <= nowNs - window || times.size() > kMaxKept))
        times.pop_front();
}

void SendStageCounters::judge(int64_t nowNs)
{
    trim(recentTaken_, nowNs, kBehindWindowNs);
    trim(recentDrops_, nowNs, kBehindWindowNs);
    behind_
        = recentDrops_.size() >= kBehindDrops && recentDrops_.size() * kBehindOneIn >= recentTaken_.size();
}

void SendStageCounters::advance(int64_t nowNs)
{
    if (accountedUntilNs_ < 0 || nowNs < accountedUntilNs_) {
        accountedUntilNs_ = nowNs;
        return;
    }
    // The span since the last account goes to the state it was in: cpu while behind, though no
    // longer than the newest drop stays in the window, none after it.
    const int64_t cpuUntil = behind_ && !recentDrops_.empty() ? recentDrops_.back() + kBehindWindowNs : -1;
    const int64_t cpuEnd = std::clamp(cpuUntil, accountedUntilNs_, nowNs);
    durationsNs_[1] += cpuEnd - accountedUntilNs_;
    durationsNs_[0] += nowNs - cpuEnd;
    accountedUntilNs_ = nowNs;
}

void SendStageCounters::frameTaken(int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    advance(nowNs);
    recentTaken_.push_back(nowNs);
    judge(nowNs);
}

void SendStageCounters::frameDroppedBehind(int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    advance(nowNs);
    recentDrops_.push_back(nowNs);
    judge(nowNs);
}

void SendStageCounters::encodeBegan(int64_t stamp, int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    advance(nowNs);
    inEncoder_.emplace_back(stamp, nowNs);
    if (inEncoder_.size() > kMaxInEncoder)
        inEncoder_.pop_front();
}

void SendStageCounters::encodeEnded(int64_t stamp, int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    advance(nowNs);
    ++framesEncoded_;
    encoded_.push_back(nowNs);
    trim(encoded_, nowNs, kWindowNs);
    const auto found = std::find_if(
        inEncoder_.begin(), inEncoder_.end(), [stamp](const auto& entry) { return entry.first == stamp; });
    if (found == inEncoder_.end())
        return;
    totalEncodeNs_ += std::max<int64_t>(0, nowNs - found->second);
    // Frames the encoder passed over (none come out of order) are forgotten with it.
    inEncoder_.erase(inEncoder_.begin(), found + 1);
}

SendStageCounters::Snapshot SendStageCounters::snapshot(int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    advance(nowNs);
    trim(encoded_, nowNs, kWindowNs);
    judge(nowNs);
    Snapshot s;
    // The frames taken in the last second, from the longer window's list.
    s.captureFps = double(std::count_if(recentTaken_.begin(), recentTaken_.end(),
        [nowNs](int64_t at) { return at > nowNs - kWindowNs; }));
    s.encodeFps = double(encoded_.size());
    s.framesEncoded = framesEncoded_;
    s.totalEncodeSeconds = double(totalEncodeNs_) / 1e9;
    s.limitation = behind_ ? "cpu" : "none";
    for (size_t i = 0; i < s.durations.size(); ++i)
        s.durations[i] = double(durationsNs_[i]) / 1e9;
    return s;
}

} // namespace kovra::webrtc::detail
