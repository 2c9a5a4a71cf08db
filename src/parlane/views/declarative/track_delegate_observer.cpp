#include "parlane/views/declarative/track_delegate_observer.h"

#include <QCoreApplication>

namespace parlane {

TrackDelegateObserver::TrackDelegateObserver(std::shared_ptr<Track> track)
    : track_(std::move(track))
{
}

std::shared_ptr<TrackDelegateObserver> TrackDelegateObserver::create(std::shared_ptr<Track> track)
{
    std::shared_ptr<TrackDelegateObserver> observer(new TrackDelegateObserver(track));
    observer->dimensions_ = track->dimensions();
    observer->statistics_ = track->statistics();
    observer->simulcastStatistics_ = track->simulcastStatistics();
    track->add(std::shared_ptr<TrackDelegate>(observer));
    return observer;
}

std::vector<std::shared_ptr<const TrackStatistics>> TrackDelegateObserver::allStatisticts() const
{
    std::vector<std::shared_ptr<const TrackStatistics>> all;
    if (statistics_)
        all.push_back(statistics_);
    for (const auto& [codec, statistics] : simulcastStatistics_)
        all.push_back(statistics);
    return all;
}

void TrackDelegateObserver::onMain(std::function<void(TrackDelegateObserver&)> work)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock())
                work(*self);
        },
        Qt::QueuedConnection);
}

void TrackDelegateObserver::trackDidUpdateDimensions(Track&, std::optional<Dimensions> dimensions)
{
    onMain([dimensions](TrackDelegateObserver& self) {
        self.objectWillChange_.sendNow();
        self.dimensions_ = dimensions;
    });
}

void TrackDelegateObserver::trackDidUpdateStatistics(
    Track&, std::shared_ptr<const TrackStatistics> statistics, SimulcastStatistics simulcastStatistics)
{
    onMain([statistics = std::move(statistics), simulcast = std::move(simulcastStatistics)](
               TrackDelegateObserver& self) mutable {
        self.objectWillChange_.sendNow();
        self.statistics_ = std::move(statistics);
        self.objectWillChange_.sendNow();
        self.simulcastStatistics_ = std::move(simulcast);
    });
}

} // namespace parlane
