#include "platform/posted_event_ledger.h"

namespace kovra::platform {

PostedEventLedger& PostedEventLedger::shared()
{
    static PostedEventLedger ledger;
    return ledger;
}

void PostedEventLedger::expireLocked(Clock::time_point now)
{
    while (!entries_.empty() && (now - entries_.front().at > keep || entries_.size() > capacity)) {
        entries_.pop_front();
    }
}

void PostedEventLedger::record(int64_t marker, LedgerKind kind, uint32_t code, Clock::time_point at)
{
    std::lock_guard lock(mutex_);
    entries_.push_back({ marker, kind, code, at });
    expireLocked(at);
}

std::optional<int64_t> PostedEventLedger::claim(LedgerKind kind, uint32_t code, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    expireLocked(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->kind == kind && it->code == code) {
            const int64_t marker = it->marker;
            entries_.erase(it);
            return marker;
        }
    }
    return std::nullopt;
}

void PostedEventLedger::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace kovra::platform
