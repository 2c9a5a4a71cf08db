// What this process posted as synthetic input, so the input clock can tell our own events from
// other clients' (X11 events carry no field for a marker).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kovra::platform {

enum class LedgerKind : uint8_t { keyPress, keyRelease, buttonPress, buttonRelease, motion };

/// Who claims entries: each reader claims every entry once, apart from the others.
enum class LedgerReader : uint8_t { inputClock = 1, keyGrab = 2 };

class PostedEventLedger {
public:
    using Clock = std::chrono::steady_clock;
    /// Entries not claimed within this time are forgotten.
    static constexpr std::chrono::milliseconds keep { 2000 };
    static constexpr std::size_t capacity = 4096;

    static PostedEventLedger& shared();

    void record(int64_t marker, LedgerKind kind, uint32_t code, Clock::time_point at = Clock::now());
    /// Claims the oldest entry of that kind and code the reader has not claimed; its marker, or
    /// nullopt.
    std::optional<int64_t> claim(LedgerKind kind, uint32_t code, Clock::time_point now = Clock::now(),
        LedgerReader reader = LedgerReader::inputClock);
    void clear();

private:
    struct Entry {
        int64_t marker;
        LedgerKind kind;
        uint32_t code;
        Clock::time_point at;
        uint8_t claimedBy = 0; ///< LedgerReader bits
    };
    void expireLocked(Clock::time_point now);
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

} // namespace kovra::platform
