// The fit return watch as it runs on a leg: once a second it reads the leg's facts, takes the
// watch's step and acts on it (a release queued on the display chain, the come-back hold, the
// host controller's welcome-back callbacks).
#pragma once

#include "parlane/support/task_helpers.h"

#include <functional>
#include <memory>
#include <string>

namespace kovra {

class Publisher;
class LegControl;

/// Starts the watch of the fit screen just built on this leg; FitState keeps and cancels it.
void startFitReturnWatch(std::weak_ptr<Publisher> leg, std::weak_ptr<LegControl> control,
    std::function<void(const std::string&)> log);

} // namespace kovra
