#include "engine/input/key_landing_watch.h"

namespace kovra {

const std::set<int64_t>& KeyFidelity::arrowKeycodes()
{
    static const std::set<int64_t> codes { 123, 124, 125, 126 };
    return codes;
}

const std::set<int64_t>& KeyFidelity::functionKeyKeycodes()
{
    static const std::set<int64_t> codes { 122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107,
        113, 106, 64, 79, 80, 90, 114 };
    return codes;
}

const std::set<int64_t>& KeyFidelity::functionPlaneKeycodes()
{
    static const std::set<int64_t> codes = [] {
        std::set<int64_t> s = functionKeyKeycodes();
        s.insert({ 115, 116, 117, 119, 121 });
        return s;
    }();
    return codes;
}

uint64_t KeyFidelity::hardwareFlags(int64_t key, uint64_t flags)
{
    if (arrowKeycodes().count(key)) {
        return flags | 0xA00000;
    }
    if (functionPlaneKeycodes().count(key)) {
        return flags | 0x800000;
    }
    return flags;
}

const std::set<int>& KeyLandingWatch::characterKeycodes()
{
    static const std::set<int> codes = [] {
        std::set<int> s;
        for (int c = 0; c <= 9; ++c) {
            s.insert(c);
        }
        for (int c = 11; c <= 35; ++c) {
            s.insert(c);
        }
        for (int c = 37; c <= 47; ++c) {
            s.insert(c);
        }
        s.insert({ 49, 50 });
        return s;
    }();
    return codes;
}

std::string KeyLandingWatch::describe(Rung rung)
{
    switch (rung) {
    case Rung::normal:
        return "none yet";
    case Rung::rebuiltSource:
        return "fresh key source";
    case Rung::relaunchAsked:
        return "restart asked";
    }
    return "none yet";
}

bool KeyLandingWatch::isCheckable(int code, bool down, uint64_t flags)
{
    return down && characterKeycodes().count(code) && (flags & (0x40000 | 0x80000 | 0x100000)) == 0;
}

std::optional<bool> KeyLandingWatch::compare(
    const std::optional<FieldReading>& before, const std::optional<FieldReading>& after, bool sameElement)
{
    if (!sameElement || !before || !after) {
        return std::nullopt;
    }
    const FieldReading& b = *before;
    const FieldReading& a = *after;
    if (!b.measurable() || !a.measurable()) {
        return std::nullopt;
    }
    if (b.secure || a.secure || b.composing || a.composing) {
        return std::nullopt;
    }
    if (b.text.has_value() != a.text.has_value() || b.length.has_value() != a.length.has_value()
        || b.selection.has_value() != a.selection.has_value()
        || b.around.has_value() != a.around.has_value()) {
        return std::nullopt;
    }
    if (!(b == a)) {
        return true;
    }
    if (!b.selection || (!b.length && !b.around && !b.text)) {
        return std::nullopt;
    }
    return false;
}

KeyLandingWatch::Action KeyLandingWatch::record(
    std::optional<bool> verdict, int64_t field, double now, State& s, const std::string& app)
{
    if (!verdict) {
        return {};
    }
    if (*verdict) {
        s.landed += 1;
        s.misses = 0;
        s.lastMissAt.reset();
        s.chainField.reset();
        s.rung = Rung::normal;
        return {};
    }
    s.missedTotal += 1;
    if (s.lastMissAt && now - *s.lastMissAt > chainWindow) {
        s.misses = 0;
        s.rung = Rung::normal;
    }
    int count = s.misses;
    if (!s.chainField || *s.chainField != field) {
        s.rung = Rung::normal;
        count = 0;
    }
    s.chainField = field;
    s.misses = count + 1;
    s.lastMissAt = now;
    if (s.misses == missesPerRung) {
        s.misses = 0;
        const std::string reason = std::to_string(missesPerRung)
            + " typed keys in a row changed nothing in the focused text field in " + app
            + " (not its text, caret or selection)";
        if (s.rung == Rung::normal) {
            s.rung = Rung::rebuiltSource;
            return { Action::Kind::rebuildSource, reason };
        }
        s.rung = Rung::relaunchAsked;
        return { Action::Kind::relaunch, reason + ", even with a fresh key source" };
    }
    return {};
}

bool KeyLandingWatch::stillFailing(int askedAtLanded, int askedAtMissed, const State& state)
{
    return state.landed == askedAtLanded && askedAtMissed < state.missedTotal;
}

bool KeyLandingWatch::recoveredSince(int askedAtLanded, const State& state)
{
    return askedAtLanded < state.landed;
}

} // namespace kovra
