// Receive-stage figures of the session's picture: two successive readings of the inbound video
// statistics turned into per-interval display strings, the diagnostics lines of the native seat
// ("kovradiag", "kovraraw", "kovrastats"), the loss samples of the road-link verdict, and the
// link's loss before repair per statistics round, which the automatic quality reads.
#pragma once

#include "app/viewer/session/road_link_verdict.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {
class TrackStatistics;
}

namespace kovra {

/// One reading of the chosen inbound video stream (cumulative counters, times in seconds).
struct RxCounters {
    double at = 0; ///< seconds of uptime when read
    std::string statID;
    std::optional<double> jbufDelay, jbufTarget, jbufEmitted, decodeTime, assemblyTime, assembled, interFrame,
        framesDecoded, framesDropped, bytes, packetsLost, packetsReceived;
    /// Resends received (on the RTX stream), and packets that came twice or too late.
    std::optional<double> retransmittedReceived, packetsDuplicated, packetsDiscarded;
    bool operator==(const RxCounters&) const = default;
};

/// The link's loss before repair over a window of one stream, and the packets expected in it.
struct LinkLoss {
    double pct = 0;
    double expected = 0;
    bool operator==(const LinkLoss&) const = default;
};

/// The display figures of one receive interval; each "–" until known.
struct RxFields {
    static inline const std::string dash = "\u2013";
    std::string srcFps = dash, dropped = dash, droppedPct = dash, rtt = dash, jitterMs = dash, loss = dash,
                kbps = dash, jbufMs = dash, jbufTargetMs = dash, jbufDen = dash, decodeMs = dash,
                assemblyMs = dash, assembledN = dash, interFrameMs = dash, presentHopMs = dash,
                vsyncWaitMs = dash, refreshMs = dash, presentN = dash, presentNotReady = dash,
                packetsExpected = dash, stallMs = dash, linkLoss = dash, linkPacketsExpected = dash;
    bool operator==(const RxFields&) const = default;
};

namespace RxStages {
inline constexpr int rawEveryNthQuietTick = 6;

/// "–" when not finite, else printf "%.<digits>f".
std::string fmt(double value, int digits);
/// total / count × 1000 with one decimal; none when either is absent or the count is not above 0.
std::optional<std::string> perFrameMs(std::optional<double> total, std::optional<double> count);
RxFields fields(const std::optional<RxCounters>& previous, const RxCounters& current,
    std::optional<double> jitter, std::optional<double> srcFps, std::optional<double> rttSeconds);
/// What stayed lost plus what a resend filled (the resends received, less those that came twice
/// or too late), over what was expected (received, filled and lost), from `from` to `to`. None
/// without a start or either's received and lost counts, across a new stream id, when a counter
/// ran backwards, or when nothing arrived.
std::optional<LinkLoss> linkLoss(const std::optional<RxCounters>& from, const RxCounters& to);
std::string diagLine(int renderedFps, int width, int height, const RxFields& f);
std::string tickTrace(
    const std::optional<RxCounters>& previous, const RxCounters& current, const std::string& chose);
bool rawLineDue(int tick, const RxFields& f, int renderedFps, bool windowShown);
std::string rawLine(const RxCounters& counters, const std::vector<std::string>& trace);
} // namespace RxStages

/// The controller's memory between readings: the previous counters, the poll trace and the road
/// loss accumulators. Main thread.
class ReceiveStageReader {
public:
    using LineWriter = std::function<void(const std::string&)>;
    explicit ReceiveStageReader(LineWriter log)
        : log_(std::move(log))
    {
    }

    /// One reading of `statistics` (none: no track or no statistics yet) at `uptime`, stamping
    /// the road sample with `wallSeconds` (seconds since 1970).
    RxFields read(
        const std::shared_ptr<const parlane::TrackStatistics>& statistics, double uptime, double wallSeconds);

    const std::optional<RxCounters>& lastRx() const { return lastRx_; }
    const std::vector<std::string>& rxTrace() const { return rxTrace_; }
    std::vector<RoadLinkVerdict::Sample>& roadSamples() { return roadSamples_; }
    bool roadDark() const { return roadDark_; }
    double roadAccLost() const { return roadAccLost_; }
    double roadAccRecv() const { return roadAccRecv_; }

    /// The link's loss before repair since the previous call (a statistics round, the policy's
    /// tick); the next round starts at the last reading.
    std::optional<LinkLoss> takeLinkLoss();

    /// The road-loss step alone (exposed for tests): updates the accumulators and returns the
    /// sample's loss figure, if one was cut.
    std::optional<double> accumulateRoadLoss(
        const std::optional<RxCounters>& previous, const RxCounters& current);

private:
    LineWriter log_;
    std::optional<RxCounters> lastRx_;
    std::optional<RxCounters> roundStart_;
    std::vector<std::string> rxTrace_;
    double roadAccLost_ = 0, roadAccRecv_ = 0;
    bool roadDark_ = false;
    std::vector<RoadLinkVerdict::Sample> roadSamples_;
};

} // namespace kovra
