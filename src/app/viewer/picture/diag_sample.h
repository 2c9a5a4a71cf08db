// One statistics tick of a native session as numbers ready for decisions, made from the printed
// receive figures ("–" where nothing was measured), and the process-wide latest sample per session.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::viewer {

/// The receive figures of one interval, as printed in the diagnostics log ("–" = not measured).
struct RxFields {
    std::string srcFps = "–";
    std::string rtt = "–";
    std::string jitterMs = "–";
    std::string loss = "–";
    std::string jbufMs = "–";
    std::string jbufTargetMs = "–";
    std::string decodeMs = "–";
    std::string packetsExpected = "–";
    std::string stallMs = "–";
};

struct DiagSample {
    std::int64_t renderedFps = 0;
    std::optional<double> srcFps;
    std::optional<double> lossPct; ///< absent when not measured or dark
    std::optional<double> rttMs;
    std::optional<double> jitterMs;
    std::optional<double> jbufMs;
    std::optional<double> jbufTargetMs;
    std::optional<double> decodeMs;
    std::optional<std::int64_t> packetsExpected;
    std::optional<double> stallMs; ///< longest gap between two presented frames
    bool dark = false; ///< the loss figure read 100 or more
    bool outage = false; ///< the session held the host silent in this interval (a dead path, its own link)
    bool operator==(const DiagSample&) const = default;

    /// A figure as a number: none for the placeholder, empty text, anything that is not wholly a
    /// decimal number, negative, not a number or infinite.
    static std::optional<double> number(const std::string& text);
    static DiagSample from(std::int64_t renderedFps, const RxFields& fields);
};

/// Latest `DiagSample` per session key (the viewed device's name); any thread.
class DiagSampleStore {
public:
    static DiagSampleStore& shared();
    void record(const DiagSample& sample, const std::string& room);
    std::optional<DiagSample> latest(const std::string& room) const;
    void clear(const std::string& room);

private:
    mutable std::mutex lock_;
    std::map<std::string, DiagSample> byRoom_;
};

} // namespace kovra::viewer
