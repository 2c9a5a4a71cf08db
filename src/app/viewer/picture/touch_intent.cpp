#include "app/viewer/picture/touch_intent.h"

#include <cmath>

namespace kovra::viewer {

namespace {
double distance(TouchPoint a, TouchPoint b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}
using Out = TouchIntent::Out;
Out down(TouchPoint p, int clicks)
{
    return { Out::Kind::down, p, clicks };
}
Out drag(TouchPoint p)
{
    return { Out::Kind::drag, p, 0 };
}
Out up(TouchPoint p)
{
    return { Out::Kind::up, p, 0 };
}
} // namespace

std::vector<Out> TouchIntent::began(int fingers, TouchPoint at, double time)
{
    if (std::holds_alternative<Idle>(state)) {
        if (fingers == 1)
            state = Pending { at, time };
        else
            state = HandedOff {};
        return {};
    }
    if (fingers < 2)
        return {};
    if (const auto* pressing = std::get_if<Pressing>(&state)) {
        const auto q = pressing->at;
        state = HandedOff {};
        return { up(q) };
    }
    if (std::holds_alternative<Pending>(state))
        state = HandedOff {};
    return {};
}

std::vector<Out> TouchIntent::moved(int fingers, TouchPoint to, double)
{
    if (const auto* pending = std::get_if<Pending>(&state)) {
        if (fingers >= 2) {
            state = HandedOff {};
            return {};
        }
        if (distance(pending->at, to) >= slop) {
            const auto start = pending->at;
            state = Pressing { to };
            return { down(start, 1), drag(to) };
        }
        return {};
    }
    if (auto* pressing = std::get_if<Pressing>(&state)) {
        if (fingers >= 2) {
            const auto q = pressing->at;
            state = HandedOff {};
            return { up(q) };
        }
        pressing->at = to;
        return { drag(to) };
    }
    return {};
}

std::vector<Out> TouchIntent::ended(TouchPoint at, double time, bool cancelled)
{
    const State was = state;
    state = Idle {};
    if (const auto* pressing = std::get_if<Pressing>(&was)) {
        lastTap.reset();
        return { up(cancelled ? pressing->at : at) };
    }
    if (const auto* pending = std::get_if<Pending>(&was)) {
        if (cancelled)
            return {};
        const auto s = pending->at;
        if (lastTap && time - lastTap->time <= doubleTapWindow
            && distance(s, lastTap->at) <= doubleTapDistance) {
            lastTap.reset();
            return { down(s, 2), up(s) };
        }
        lastTap = LastTap { time, s };
        return { down(s, 1), up(s) };
    }
    return {};
}

std::vector<Out> TouchIntent::held(double time)
{
    const auto* pending = std::get_if<Pending>(&state);
    // 0.449 rather than the delay itself, so a timer firing a hair early still counts.
    if (!pending || time - pending->since < 0.449)
        return {};
    const auto s = pending->at;
    state = Pressing { s };
    return { down(s, 1) };
}

bool TouchClickOwnership::touchesBegan()
{
    if (owner == Owner::systemClicks)
        return false;
    owner = Owner::touches;
    return true;
}

void TouchClickOwnership::touchesEnded(double time)
{
    if (owner == Owner::touches) {
        owner = Owner::none;
        touchesEndedAt = time;
    }
}

bool TouchClickOwnership::acceptSystemClick(bool isDown, bool isUp, double time)
{
    switch (owner) {
    case Owner::touches:
        return false;
    case Owner::systemClicks:
        if (isUp)
            owner = Owner::none;
        return true;
    case Owner::none:
        break;
    }
    const bool accepted = time - touchesEndedAt > tail;
    if (accepted && isDown)
        owner = Owner::systemClicks;
    return accepted;
}

} // namespace kovra::viewer
