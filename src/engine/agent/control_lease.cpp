#include "engine/agent/control_lease.h"

#include "engine/agent/agent_ids.h"

#include <algorithm>

namespace kovra {

namespace {
double seconds(ControlLease::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}
} // namespace

ControlLease ControlLease::grant(
    std::string requester, std::string reason, int minutes, bool personApproved, Clock::time_point now)
{
    ControlLease lease;
    lease.id = AgentIds::randomHex(8);
    lease.requester = std::move(requester);
    lease.reason = std::move(reason);
    lease.grantedAt = now;
    lease.expiresAt = now + std::chrono::minutes(minutes);
    lease.personApproved = personApproved;
    return lease;
}

nlohmann::json ControlLease::json(Clock::time_point now) const
{
    const auto left = static_cast<long long>(seconds(expiresAt - now));
    return { { "id", id }, { "requester", requester }, { "reason", reason },
        { "personApproved", personApproved }, { "secondsLeft", std::max(0LL, left) } };
}

ControlLeaseStore& ControlLeaseStore::shared()
{
    static ControlLeaseStore store;
    return store;
}

bool ControlLeaseStore::guarded() const
{
    std::lock_guard guard(lock_);
    return pending_ || lease_.has_value();
}

std::optional<ControlLease> ControlLeaseStore::active(Clock::time_point now)
{
    std::lock_guard guard(lock_);
    if (lease_ && now >= lease_->expiresAt) {
        const auto minutes = static_cast<long long>(seconds(lease_->expiresAt - lease_->grantedAt) / 60);
        lastEnd_ = "the " + std::to_string(minutes) + " minute grant ran out";
        lease_.reset();
    }
    return lease_;
}

std::optional<ControlLease> ControlLeaseStore::end(
    const std::string& why, double quietSeconds, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    auto ended = std::move(lease_);
    lease_.reset();
    if (ended || quietSeconds > 0)
        lastEnd_ = why;
    if (quietSeconds > 0) {
        quietUntil_
            = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quietSeconds));
        quietReason_ = why;
    }
    return ended;
}

void ControlLeaseStore::quiet(double secondsLong, const std::string& because, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    quietUntil_
        = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsLong));
    quietReason_ = because;
}

void ControlLeaseStore::setLease(ControlLease lease)
{
    std::lock_guard guard(lock_);
    lease_ = std::move(lease);
}

void ControlLeaseStore::setPending(bool pending)
{
    std::lock_guard guard(lock_);
    pending_ = pending;
}

void ControlLeaseStore::noteAgentCursor(Point topLeft, double mainHeight, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    agentPoints_.push_back({ Point { topLeft.x, mainHeight - topLeft.y }, now });
    std::erase_if(
        agentPoints_, [&](const auto& entry) { return seconds(now - entry.second) > kAgentPointLife; });
}

std::vector<ControlLeaseStore::Point> ControlLeaseStore::recentAgentPoints(Clock::time_point now) const
{
    std::lock_guard guard(lock_);
    std::vector<Point> out;
    for (const auto& [point, at] : agentPoints_)
        if (seconds(now - at) <= kAgentPointLife)
            out.push_back(point);
    return out;
}

std::string ControlLeaseStore::lastEnd() const
{
    std::lock_guard guard(lock_);
    return lastEnd_;
}

std::optional<std::pair<ControlLeaseStore::Clock::time_point, std::string>>
ControlLeaseStore::quietPeriod() const
{
    std::lock_guard guard(lock_);
    if (!quietUntil_)
        return std::nullopt;
    return std::pair { *quietUntil_, quietReason_ };
}

} // namespace kovra
