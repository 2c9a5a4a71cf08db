#include "app/host/fit_return_prompt.h"

#include "engine/displays/fit_ask_policy.h"
#include "engine/displays/fit_state.h"
#include "engine/log/engine_log.h"

namespace kovra {

SimFitReturnPrompt& SimFitReturnPrompt::shared()
{
    static SimFitReturnPrompt prompt;
    return prompt;
}

void SimFitReturnPrompt::install()
{
    FitState::ReturnCallbacks callbacks;
    callbacks.onPhysicalReturn = [this](const std::string& owner) {
        const bool mac = FitAskPolicy::isMacViewer(owner);
        log(std::string("welcome back: asking the person at this machine whether to put their screen back (")
            + (mac ? "a Mac" : "an iPad") + " is viewing it)");
        std::lock_guard guard(lock_);
        shown_.push_back({ "prompt", owner, {}, mac });
    };
    callbacks.onReturnedByHand = [this](const std::string& owner, const std::string& how) {
        log("fitScreen: welcome back by hand (" + how
            + "); displays put back, the viewing device stays connected");
        std::lock_guard guard(lock_);
        shown_.push_back({ "notice", owner, how, FitAskPolicy::isMacViewer(owner) });
    };
    FitState::shared().setReturnCallbacks(std::move(callbacks));
}

std::vector<SimFitReturnPrompt::Shown> SimFitReturnPrompt::shown() const
{
    std::lock_guard guard(lock_);
    return shown_;
}

void SimFitReturnPrompt::putMyScreenBack()
{
    FitState::shared().putScreenBack(
        "the person at this Mac chose Put my screen back", [](const std::string& line) { log(line); });
}

void SimFitReturnPrompt::keepIt()
{
    FitState::shared().keepFitScreen([](const std::string& line) { log(line); });
}

} // namespace kovra
