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

std::optional<int64_t> PostedEventLedger::claim(
    LedgerKind kind, uint32_t code, Clock::time_point now, LedgerReader reader)
{
    std::lock_guard lock(mutex_);
    expireLocked(now);
    const auto bit = static_cast<uint8_t>(reader);
    for (auto& entry : entries_) {
        if (entry.kind == kind && entry.code == code && !(entry.claimedBy & bit)) {
            entry.claimedBy |= bit;
            return entry.marker;
        }
    }
    return std::nullopt;
}

bool PostedEventLedger::claimMarked(
    int64_t marker, LedgerKind kind, uint32_t code, LedgerReader reader, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    expireLocked(now);
    const auto bit = static_cast<uint8_t>(reader);
    for (auto& entry : entries_) {
        if (entry.marker == marker && entry.kind == kind && entry.code == code && !(entry.claimedBy & bit)) {
            entry.claimedBy |= bit;
            return true;
        }
    }
    return false;
}

void PostedEventLedger::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace kovra::platform
