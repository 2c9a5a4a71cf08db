#include "app/viewer/picture/present_stages.h"

#include "app/viewer/picture/printf_text.h"

#include <algorithm>
#include <cmath>

namespace kovra::viewer {

namespace {
std::string oneDecimal(std::optional<double> v)
{
    if (!v || !std::isfinite(*v))
        return PresentFields::dash;
    return printfText("%.1f", *v);
}

void appendCapped(std::vector<double>& list, double value)
{
    if (list.size() < PresentStages::sampleCap)
        list.push_back(value);
}
} // namespace

PresentStages& PresentStages::shared()
{
    static PresentStages stages;
    return stages;
}

void PresentStages::arrived(std::int64_t key, double at)
{
    std::lock_guard guard(lock_);
    if (pendingArrive_.size() >= pendingCap)
        pendingArrive_.clear();
    pendingArrive_[key] = at;
}

void PresentStages::enqueued(std::int64_t key, double at, bool ready)
{
    std::lock_guard guard(lock_);
    if (const auto it = pendingArrive_.find(key); it != pendingArrive_.end()) {
        const double arrival = it->second;
        pendingArrive_.erase(it);
        if (arrival <= at) {
            appendCapped(hops_, (at - arrival) * 1000);
            ++completed_;
        }
    }
    if (!ready)
        ++notReadyCount_;
    if (!lastEnqueueAt_) {
        lastEnqueueAt_ = at;
    } else if (at > *lastEnqueueAt_) {
        const double gap = (at - *lastEnqueueAt_) * 1000;
        maxGapMs_ = maxGapMs_ ? std::max(*maxGapMs_, gap) : gap;
        lastEnqueueAt_ = at;
    }
    if (pendingEnqueue_.size() >= pendingCap)
        pendingEnqueue_.erase(pendingEnqueue_.begin(), pendingEnqueue_.begin() + pendingCap / 2);
    pendingEnqueue_.emplace_back(key, at);
}

void PresentStages::vsync(double timestamp, double target)
{
    std::lock_guard guard(lock_);
    if (lastVsyncTimestamp_ && *lastVsyncTimestamp_ < timestamp)
        appendCapped(periods_, (timestamp - *lastVsyncTimestamp_) * 1000);
    for (auto it = pendingEnqueue_.begin(); it != pendingEnqueue_.end();) {
        const double at = it->second;
        std::optional<double> wait;
        if (lastVsyncTarget_ && at < *lastVsyncTarget_)
            wait = (*lastVsyncTarget_ - at) * 1000;
        else if (at < target)
            wait = (target - at) * 1000;
        if (!wait) {
            ++it;
            continue;
        }
        appendCapped(waits_, *wait);
        it = pendingEnqueue_.erase(it);
    }
    lastVsyncTimestamp_ = timestamp;
    lastVsyncTarget_ = target;
}

void PresentStages::beginSession()
{
    std::lock_guard guard(lock_);
    lastEnqueueAt_.reset();
    maxGapMs_.reset();
}

PresentFields PresentStages::drain()
{
    std::lock_guard guard(lock_);
    PresentFields f;
    f.hopMs = oneDecimal(p50(hops_));
    f.vsyncWaitMs = oneDecimal(p50(waits_));
    f.refreshMs = oneDecimal(p50(periods_));
    if (completed_ > 0) {
        f.n = std::to_string(completed_);
        f.notReady = std::to_string(notReadyCount_);
    }
    f.stallMs = oneDecimal(maxGapMs_);
    maxGapMs_.reset();
    hops_.clear();
    waits_.clear();
    periods_.clear();
    notReadyCount_ = 0;
    completed_ = 0;
    return f;
}

std::optional<double> PresentStages::p50(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

} // namespace kovra::viewer
