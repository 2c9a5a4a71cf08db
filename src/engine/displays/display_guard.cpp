// ViewerDisplay's mode guard and extend placement: the machine's own screens compared with a
// snapshot and put back, and an extra screen laid flush beside them.
#include "engine/displays/road_displays.h"
#include "engine/displays/viewer_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace kovra {

namespace {

std::string idList(const std::vector<uint32_t>& ids)
{
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

bool sameMode(const platform::ScreenMode& a, const platform::ScreenMode& b)
{
    if (a.id == b.id)
        return true;
    return a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight && a.width == b.width
        && a.height == b.height && std::fabs(a.refreshRate - b.refreshRate) < 0.01;
}

std::mutex& extendLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<platform::CaptureRect>& lastBounds()
{
    static std::optional<platform::CaptureRect> bounds;
    return bounds;
}

void setLastBounds(const platform::CaptureRect& r)
{
    std::lock_guard guard(extendLock());
    lastBounds() = r;
}

std::string coordinate(double v)
{
    return std::to_string(int64_t(v)); // truncated toward zero
}

double maxX(const platform::CaptureRect& r)
{
    return r.x + r.width;
}

double maxY(const platform::CaptureRect& r)
{
    return r.y + r.height;
}

} // namespace

std::string ViewerDisplay::describe(const platform::ScreenMode& mode)
{
    char hz[32];
    std::snprintf(hz, sizeof hz, "%.2f", mode.refreshRate);
    return std::to_string(mode.pixelWidth) + "x" + std::to_string(mode.pixelHeight) + "px/"
        + std::to_string(mode.width) + "x" + std::to_string(mode.height) + "pt@" + hz + "Hz";
}

ViewerDisplay::ModeSnapshot ViewerDisplay::snapshotModes(uint32_t excluding)
{
    ModeSnapshot snapshot;
    auto config = configuration();
    const auto online = config->onlineDisplays();
    if (!online)
        return snapshot;
    const uint32_t adoptedId = activeID();
    for (uint32_t d : *online) {
        if (d == excluding || (adoptedId != 0 && d == adoptedId))
            continue;
        if (const auto mode = config->currentMode(d))
            snapshot.modes[d] = *mode;
        const uint32_t master
            = RoadDisplays::ownMaster(config->mirrorOf(d), RoadDisplays::priorMasterBeforeRoad(d));
        if (master != 0)
            snapshot.masters[d] = master;
    }
    return snapshot;
}

ViewerDisplay::Drift ViewerDisplay::drift(const ModeSnapshot& snapshot)
{
    Drift out;
    auto config = configuration();
    for (const auto& [d, recorded] : snapshot.modes) { // a map: ascending ids
        const auto now = config->currentMode(d);
        if (!now) {
            out.unreadable.push_back(d);
            continue;
        }
        bool mirrorMatches = true;
        if (!RoadDisplays::priorMasterBeforeRoad(d)) {
            const auto it = snapshot.masters.find(d);
            mirrorMatches = config->mirrorOf(d) == (it == snapshot.masters.end() ? 0 : it->second);
        }
        if (!sameMode(*now, recorded) || !mirrorMatches)
            out.moved.push_back(d);
    }
    return out;
}

std::optional<std::string> ViewerDisplay::configure(const std::vector<std::pair<uint32_t, uint32_t>>& mirrors,
    const std::vector<std::pair<uint32_t, platform::ScreenMode>>& modes)
{
    auto transaction = platform::DisplayTransaction::begin(configuration());
    if (!transaction)
        return "could not begin a display configuration";
    for (const auto& [display, master] : mirrors) {
        if (const int e = transaction->mirror(display, master); e != 0) {
            transaction->cancel();
            return "mirror " + std::to_string(display) + " onto " + std::to_string(master) + " refused ("
                + std::to_string(e) + ")";
        }
    }
    for (const auto& [display, mode] : modes) {
        if (const int e = transaction->mode(display, mode.id); e != 0) {
            transaction->cancel();
            return "mode for " + std::to_string(display) + " refused (" + std::to_string(e) + ")";
        }
    }
    if (const int e = transaction->complete(); e != 0)
        return "the configuration did not complete (" + std::to_string(e) + ")";
    return std::nullopt;
}

std::string ViewerDisplay::restoreModes(const ModeSnapshot& snapshot, const std::string& step)
{
    auto config = configuration();
    auto [moved, unreadable] = drift(snapshot);
    const std::string firstNote = unreadable.empty()
        ? ""
        : "; NOT MEASURED for display(s) " + idList(unreadable) + " (no mode to read back)";
    if (moved.empty())
        return firstNote.empty() ? "" : "modeguard: after " + step + firstNote;
    const auto nowText = [&](uint32_t d) {
        const auto mode = config->currentMode(d);
        return mode ? describe(*mode) : std::string("?");
    };
    std::string before;
    for (size_t i = 0; i < moved.size(); ++i) {
        const uint32_t d = moved[i];
        const auto it = snapshot.modes.find(d);
        before += (i ? ", " : "") + std::string("display ") + std::to_string(d) + " " + nowText(d) + " (was "
            + (it == snapshot.modes.end() ? "?" : describe(it->second)) + ")";
    }
    std::vector<std::pair<uint32_t, uint32_t>> mirrors;
    std::vector<std::pair<uint32_t, platform::ScreenMode>> modes;
    const auto addMode = [&](uint32_t d) {
        const auto it = snapshot.modes.find(d);
        if (it == snapshot.modes.end())
            return;
        for (auto& entry : modes) {
            if (entry.first == d) {
                entry.second = it->second;
                return;
            }
        }
        modes.emplace_back(d, it->second);
    };
    for (uint32_t d : moved) {
        if (RoadDisplays::priorMasterBeforeRoad(d)) {
            addMode(d);
        } else if (const auto it = snapshot.masters.find(d); it != snapshot.masters.end()) {
            mirrors.emplace_back(d, it->second);
            addMode(it->second);
        } else {
            addMode(d);
        }
    }
    std::vector<std::string> errors;
    if (auto failure = configure(mirrors, modes))
        errors.push_back(*failure);
    const auto second = drift(snapshot);
    moved = second.moved;
    unreadable = second.unreadable;
    // Second pass: the displays still off that mirror nothing get their own recorded mode.
    bool retrying = false;
    std::vector<std::pair<uint32_t, platform::ScreenMode>> retry;
    for (uint32_t d : moved) {
        if (config->mirrorOf(d) != 0)
            continue;
        retrying = true;
        if (const auto it = snapshot.modes.find(d); it != snapshot.modes.end())
            retry.emplace_back(d, it->second);
    }
    if (retrying) {
        if (auto failure = configure({}, retry))
            errors.push_back(*failure);
        const auto third = drift(snapshot);
        moved = third.moved;
        unreadable = third.unreadable;
    }
    std::string errorNote;
    if (!errors.empty()) {
        errorNote = " [";
        for (size_t i = 0; i < errors.size(); ++i)
            errorNote += (i ? "; " : "") + errors[i];
        errorNote += "]";
    }
    const std::string finalNote
        = unreadable.empty() ? "" : "; NOT MEASURED for display(s) " + idList(unreadable);
    std::string answer = "modeguard: observed after " + step + ": " + before;
    if (!moved.empty()) {
        answer += "; restore did NOT take for display(s) " + idList(moved) + " — now ";
        for (size_t i = 0; i < moved.size(); ++i)
            answer += (i ? ", " : "") + nowText(moved[i]);
    } else {
        answer += "; RESTORED (every display read back)";
    }
    return answer + finalNote + errorNote;
}

// ---- extend placement ----

std::optional<platform::CaptureRect> ViewerDisplay::extendLastBounds()
{
    std::lock_guard guard(extendLock());
    return lastBounds();
}

bool ViewerDisplay::extendNeedsPlacement(
    const platform::CaptureRect& r, const std::vector<platform::CaptureRect>& others)
{
    if (others.empty())
        return false;
    for (const auto& o : others) {
        const double w = std::min(maxX(r), maxX(o)) - std::max(r.x, o.x);
        const double h = std::min(maxY(r), maxY(o)) - std::max(r.y, o.y);
        if (w > 0.5 && h > 0.5)
            return true;
    }
    for (const auto& o : others) {
        if (std::max(o.y, r.y) < std::min(maxY(o), maxY(r))) {
            if (std::fabs(maxX(o) - r.x) < 1 || std::fabs(maxX(r) - o.x) < 1)
                return false;
        }
        if (std::min(maxX(o), maxX(r)) > std::max(o.x, r.x)) {
            if (std::fabs(maxY(o) - r.y) < 1 || std::fabs(maxY(r) - o.y) < 1)
                return false;
        }
    }
    return true;
}

ViewerDisplay::Point ViewerDisplay::extendOrigin(const platform::CaptureRect& main,
    const std::vector<platform::CaptureRect>& others, Points size, bool onLeft)
{
    std::vector<platform::CaptureRect> candidates { main };
    candidates.insert(candidates.end(), others.begin(), others.end());
    platform::CaptureRect edge = candidates.front();
    for (const auto& c : candidates) {
        if (onLeft ? c.x < edge.x : maxX(c) > maxX(edge))
            edge = c;
    }
    return onLeft ? Point { edge.x - size.first, edge.y } : Point { maxX(edge), edge.y };
}

std::string ViewerDisplay::placeExtend(uint32_t id, bool force)
{
    auto config = configuration();
    const auto active = config->activeDisplays();
    if (!active)
        return "placement NOT MEASURED: could not list displays";
    std::vector<platform::CaptureRect> others;
    std::vector<uint32_t> otherIds;
    for (uint32_t d : *active) {
        if (d == id || config->mirrorOf(d) != 0)
            continue;
        if (const auto b = config->bounds(d)) {
            others.push_back(*b);
            otherIds.push_back(d);
        }
    }
    const auto r = config->bounds(id);
    if (!r)
        return "placement NOT MEASURED: could not list displays";
    const uint32_t main = config->mainDisplay();
    bool onLeft = false;
    if (!force) {
        if (const auto last = extendLastBounds()) {
            const auto mainBounds = config->bounds(main);
            if (mainBounds)
                onLeft = mainBounds->x + mainBounds->width / 2 > last->x + last->width / 2;
        }
        if (!extendNeedsPlacement(*r, others)) {
            setLastBounds(*r);
            return "left where it is (" + coordinate(r->x) + "," + coordinate(r->y)
                + "): already beside another display";
        }
    }
    platform::CaptureRect mainRect = *r;
    if (id != main) {
        if (const auto b = config->bounds(main))
            mainRect = *b;
    } else if (!others.empty()) {
        mainRect = others.front();
    }
    const auto origin = extendOrigin(mainRect, others, { int(r->width), int(r->height) }, onLeft);
    const std::string side = onLeft ? "left" : "right";
    if (std::fabs(r->x - origin.x) < 1 && std::fabs(r->y - origin.y) < 1) {
        setLastBounds(*r);
        return "already at (" + coordinate(origin.x) + "," + coordinate(origin.y) + "), to the " + side
            + " of the computer's displays (no reconfiguration)";
    }
    auto transaction = platform::DisplayTransaction::begin(config);
    if (!transaction)
        return "placement failed: could not begin a display configuration";
    if (transaction->origin(id, int32_t(origin.x), int32_t(origin.y)) != 0) {
        transaction->cancel();
        return "placement failed: the origin was refused";
    }
    if (transaction->complete() != 0)
        return "placement failed: the configuration did not complete";
    const auto placed = config->bounds(id).value_or(*r);
    setLastBounds(placed);
    return "placed at (" + coordinate(placed.x) + "," + coordinate(placed.y) + "), asked ("
        + coordinate(origin.x) + "," + coordinate(origin.y) + "), to the " + side + " of the computer's displays";
}

} // namespace kovra
