#pragma once
// Process-wide switchboard between the host engine and the HEVC encoder: the 4:4:4 and 10-bit
// switches, what the encoder really produced, whether it fell back, and the codec log sink.

#include <functional>
#include <optional>
#include <string>

namespace parlane {

struct ObservedProfile {
    std::string chroma; // "400", "420", "422", "444"
    int depth = 8;
    bool operator==(const ObservedProfile&) const = default;
};

class KovraVideoPolicy {
public:
    using LogSink = std::function<void(const std::string&)>;

    static void set(bool chroma444, bool tenBit);
    // KOVRA_CHROMA / KOVRA_DEPTH override the stored switches when present ("444" / "10").
    static bool chroma444();
    static bool tenBit();
    static std::string chromaLabel(); // "444" or "420"
    static int depthLabel(); // 10 or 8

    static std::optional<ObservedProfile> observed();
    static bool fallbackEngaged();
    // Writers used by the encoder paths.
    static void setObserved(std::optional<ObservedProfile> profile);
    static void setFallback(bool engaged);
    // Clears the observed profile and the fallback flag (every encoder start).
    static void resetReports();

    static void setLog(LogSink sink);
    // "kovraenc: " + message to the sink (outside the lock) or to standard output.
    static void log(const std::string& message);
};

} // namespace parlane
