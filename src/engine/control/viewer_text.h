// Viewer-supplied text inside log lines: control characters escaped (no forged lines), length
// bounded, and lines per viewer throttled so a chatty or hostile viewer cannot flood the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovra {

namespace ViewerText {
inline constexpr size_t defaultLimit = 200;
/// Backslash and control bytes escaped ("\n", "\x1b"), cut at `limit` bytes on a character
/// boundary with "…(<n> more bytes)" after it.
std::string clean(std::string_view text, size_t limit = defaultLimit);
} // namespace ViewerText

/// At most one line per identity per interval; the next allowed line learns how many were
/// held back. Thread-safe; remembers a bounded number of identities.
class ViewerLineThrottle {
public:
    explicit ViewerLineThrottle(double intervalSeconds = 1.0)
        : interval_(intervalSeconds)
    {
    }
    struct Verdict {
        bool log = false;
        uint64_t heldBack = 0;
    };
    Verdict admit(const std::string& identity, double now);

private:
    struct Entry {
        double at = 0;
        uint64_t heldBack = 0;
    };
    static constexpr size_t maxIdentities = 256;
    const double interval_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> seen_;
};

} // namespace kovra
