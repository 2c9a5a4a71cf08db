// The last leg of a frame on the viewer: how long frames wait in the renderer (hop), for the next
// display refresh (vsync wait), how long the refresh period is, and the longest pause between two
// frames handed to the display (stall). One process-wide collector, fed by the renderer's probes
// and each window's refresh tick, drained by each session's statistics tick. Times are seconds of
// the media clock; memory is bounded.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra::viewer {

struct PresentFields {
    static constexpr const char* dash = "–";
    std::string hopMs = dash;
    std::string vsyncWaitMs = dash;
    std::string refreshMs = dash;
    std::string n = dash;
    std::string notReady = dash;
    std::string stallMs = dash;
    bool operator==(const PresentFields&) const = default;
};

class PresentStages {
public:
    static PresentStages& shared();

    void arrived(std::int64_t key, double at);
    /// `ready`: the display layer's readiness read just before the hand-over.
    void enqueued(std::int64_t key, double at, bool ready);
    void vsync(double timestamp, double target);
    /// The pause since a previous session is no stall.
    void beginSession();
    /// The figures since the previous drain; starts a fresh interval.
    PresentFields drain();
    /// The lower middle value; none for an empty list.
    static std::optional<double> p50(std::vector<double> values);

    static constexpr std::size_t pendingCap = 512;
    static constexpr std::size_t sampleCap = 4096;

private:
    std::mutex lock_;
    std::unordered_map<std::int64_t, double> pendingArrive_;
    std::deque<std::pair<std::int64_t, double>> pendingEnqueue_;
    std::vector<double> hops_;
    std::vector<double> waits_;
    std::vector<double> periods_;
    std::int64_t notReadyCount_ = 0;
    std::int64_t completed_ = 0;
    std::optional<double> lastVsyncTimestamp_;
    std::optional<double> lastVsyncTarget_;
    std::optional<double> lastEnqueueAt_;
    std::optional<double> maxGapMs_;
};

} // namespace kovra::viewer
