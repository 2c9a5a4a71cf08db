#include "app/viewer/web/auto_quality_controller.h"

#include "app/viewer/web/page_scripts.h"

namespace kovra::viewer::web {

AutoQualityController::AutoQualityController(
    AutoQualitySwitches switches, Ports ports, control::ControlTimers& timers)
    : switches_(std::move(switches))
    , ports_(std::move(ports))
    , timers_(timers)
{
    if (switches_.activeOnStart() && ports_.setQuality) {
        std::weak_ptr<int> alive = alive_;
        timers_.after(0, [this, alive] {
            if (!alive.expired())
                ports_.setQuality("auto");
        });
    }
}

AutoQualityController::~AutoQualityController()
{
    if (debounce_)
        timers_.cancel(*debounce_);
    for (const auto id : resends_)
        timers_.cancel(id);
}

bool AutoQualityController::live() const
{
    return switches_.flagEnabled() && ports_.quality && ports_.quality() == "auto";
}

void AutoQualityController::qualityChanged(const std::string& value)
{
    for (const auto id : resends_)
        timers_.cancel(id);
    resends_.clear();
    if (debounce_) {
        timers_.cancel(*debounce_);
        debounce_.reset();
    }
    lastSent_ = -1;
    if (value != "auto")
        return;
    // A page that was still loading gets the size from one of the later sends.
    std::weak_ptr<int> alive = alive_;
    for (const double at : { 0.1, 3.0, 9.0 }) {
        resends_.push_back(timers_.after(at, [this, alive] {
            if (alive.expired())
                return;
            lastSent_ = -1;
            recompute(true);
        }));
    }
}

void AutoQualityController::recompute(bool immediate)
{
    if (!live() || !ports_.measure)
        return;
    const auto geometry = ports_.measure();
    if (!geometry)
        return;
    const auto maxDim = maxDimFor(geometry->width, geometry->height, geometry->scale);
    if (!maxDim || *maxDim == lastSent_)
        return;
    if (debounce_)
        timers_.cancel(*debounce_);
    std::weak_ptr<int> alive = alive_;
    debounce_ = timers_.after(immediate ? 0.0 : 0.5, [this, alive, dim = *maxDim] {
        if (alive.expired())
            return;
        debounce_.reset();
        send(dim);
    });
}

void AutoQualityController::send(int maxDim)
{
    if (!live() || !ports_.inject)
        return;
    lastSent_ = maxDim;
    ports_.inject(qualityMessage(maxDim));
    if (ports_.log)
        ports_.log("autoQuality: window long edge → maxDim " + std::to_string(maxDim) + " (cropDim 8192)");
    if (switches_.cellArmed() && !cellStarted_) {
        cellStarted_ = true;
        runCellChoreography();
    }
}

void AutoQualityController::runCellChoreography()
{
    if (ports_.log)
        ports_.log(
            "autoQuality cell: choreography armed — resizes at +8s/+14s, restore at +20s, quit at +24s");
    std::weak_ptr<int> alive = alive_;
    timers_.after(8, [this, alive] {
        if (!alive.expired() && ports_.resizeWindow)
            ports_.resizeWindow(1200, 800);
    });
    timers_.after(14, [this, alive] {
        if (!alive.expired() && ports_.resizeWindow)
            ports_.resizeWindow(880, 620);
    });
    timers_.after(20, [this, alive] {
        if (alive.expired() || !ports_.inject)
            return;
        ports_.inject(qualityMessage(0));
        if (ports_.log)
            ports_.log("autoQuality cell: COMPLETE — native restored (maxDim 0)");
    });
    auto quit = ports_.quit;
    timers_.after(24, [quit] {
        if (quit)
            quit();
    });
}

void AutoQualityController::restoreForTeardown()
{
    if (!live() || lastSent_ < 1 || !ports_.inject)
        return;
    ports_.inject(qualityMessage(0));
    lastSent_ = -1; // once: the view's own teardown finds nothing more to give back
    if (ports_.log)
        ports_.log("autoQuality: teardown → restored native (maxDim 0)");
}

} // namespace kovra::viewer::web
