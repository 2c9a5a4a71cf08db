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
enum class LedgerReader : uint8_t { inputClock = 1, keyGrab = 2, sessionWindow = 4 };

/// The marks of keys a key grab typed back to this desktop: the person's own keys, not input this
/// program made up. A key the capture decision kept here carries kKeptHereMarker: it is for this
/// desktop's own bindings (or nobody), never for a session window of this program, which would
/// send it to the viewed computer.
inline constexpr int64_t kHandedBackMarker = 0x50415353; // "PASS"
inline constexpr int64_t kKeptHereMarker = 0x5345454E; // "SEEN"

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
    /// Claims for `reader` the oldest entry of that kind and code that carries `marker` and the
    /// reader has not claimed; whether there was one.
    bool claimMarked(int64_t marker, LedgerKind kind, uint32_t code, LedgerReader reader,
        Clock::time_point now = Clock::now());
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
