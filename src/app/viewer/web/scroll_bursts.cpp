#include "app/viewer/web/scroll_bursts.h"

#include <nlohmann/json.hpp>

namespace kovra::viewer::web {
namespace {

std::optional<std::string> phaseCode(const ScrollEvent& e)
{
    using P = ScrollEvent::Phase;
    switch (e.phase) {
    case P::began:
        return "b";
    case P::changed:
        return "c";
    case P::ended:
        return "e";
    default:
        break;
    }
    switch (e.momentum) {
    case P::began:
        return "mb";
    case P::changed:
        return "mc";
    case P::ended:
        return "me";
    default:
        return std::nullopt;
    }
}

} // namespace

std::string scrollMessage(double dx, double dy, bool precise, const std::optional<std::string>& phase)
{
    nlohmann::ordered_json m;
    m["t"] = "scroll";
    m["dx"] = dx;
    m["dy"] = dy;
    if (precise) {
        m["u"] = "px";
        if (phase)
            m["ph"] = *phase;
    }
    return m.dump();
}

ScrollBursts::Step ScrollBursts::take(const ScrollEvent& event, bool controlEnabled)
{
    using P = ScrollEvent::Phase;
    Step step;
    if (!controlEnabled || event.phase == P::mayBegin)
        return step;
    if (event.phase == P::cancelled) {
        step.send.emplace_back(kScrollCancelled); // a pending burst is left to its timer
        return step;
    }
    if (!event.precise) {
        step.send.push_back(scrollMessage(event.dx, event.dy, false, std::nullopt));
        return step;
    }
    const auto code = phaseCode(event);
    const bool wasRunning = timerRunning_;
    if (code == "c" || code == "mc") {
        if (accPhase_ != code) {
            if (auto pending = flush())
                step.send.push_back(*pending);
        }
        accPhase_ = code;
        accX_ += event.dx;
        accY_ += event.dy;
        if (!timerRunning_) {
            timerRunning_ = true;
            step.startTimer = true;
        }
        step.stopTimer = wasRunning && step.startTimer;
        return step;
    }
    if (auto pending = flush())
        step.send.push_back(*pending);
    step.stopTimer = wasRunning;
    step.send.push_back(scrollMessage(event.dx, event.dy, true, code));
    return step;
}

std::optional<std::string> ScrollBursts::flush()
{
    timerRunning_ = false;
    if ((accX_ == 0 && accY_ == 0) || !accPhase_) {
        accPhase_.reset();
        accX_ = accY_ = 0;
        return std::nullopt;
    }
    auto message = scrollMessage(accX_, accY_, true, accPhase_);
    accX_ = accY_ = 0;
    accPhase_.reset();
    return message;
}

} // namespace kovra::viewer::web
