// Mirrors a track's dimensions and statistics for a screen that redraws when they change: every
// change happens on the main thread and is announced just before it.
#pragma once

#include "parlane/participant/object_will_change.h"
#include "parlane/track/track.h"

#include <memory>
#include <optional>
#include <vector>

namespace parlane {

class TrackDelegateObserver : public TrackDelegate,
                              public std::enable_shared_from_this<TrackDelegateObserver> {
public:
    /// Reads the track's current values, then registers with it. Keeps the track alive.
    static std::shared_ptr<TrackDelegateObserver> create(std::shared_ptr<Track> track);

    const std::shared_ptr<Track>& track() const { return track_; }
    std::optional<Dimensions> dimensions() const { return dimensions_; }
    std::shared_ptr<const TrackStatistics> statistics() const { return statistics_; }
    const SimulcastStatistics& simulcastStatistics() const { return simulcastStatistics_; }
    /// The plain statistics (when present), then the per-codec ones in the map's order.
    std::vector<std::shared_ptr<const TrackStatistics>> allStatisticts() const;
    /// Announced on the main thread before each change of a published value.
    ObjectWillChange& objectWillChange() { return objectWillChange_; }

    void trackDidUpdateDimensions(Track& track, std::optional<Dimensions> dimensions) override;
    void trackDidUpdateStatistics(Track& track, std::shared_ptr<const TrackStatistics> statistics,
        SimulcastStatistics simulcastStatistics) override;

private:
    explicit TrackDelegateObserver(std::shared_ptr<Track> track);
    void onMain(std::function<void(TrackDelegateObserver&)> work);

    std::shared_ptr<Track> track_;
    std::optional<Dimensions> dimensions_;
    std::shared_ptr<const TrackStatistics> statistics_;
    SimulcastStatistics simulcastStatistics_;
    ObjectWillChange objectWillChange_;
};

} // namespace parlane
