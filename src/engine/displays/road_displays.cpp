#include "engine/displays/road_displays.h"

#include "engine/displays/viewer_display.h"
#include "engine/log/engine_log.h"
#include "parlane/support/continuation.h"
#include "parlane/support/serial_queue.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kovra {

namespace {

struct Road {
    std::mutex lock; // guards every field below
    RoadDisplays::Map priorMaster;
    RoadDisplays::Modes priorMode;
    std::shared_ptr<platform::DisplayConfiguration> configuration;
    std::optional<std::filesystem::path> file;
    std::function<void(const std::string&)> log;
};

Road& road()
{
    static Road state;
    return state;
}

parlane::SerialQueue& roadQueue()
{
    static parlane::SerialQueue queue("kovra.roaddisplays");
    return queue;
}

std::shared_ptr<platform::DisplayConfiguration> facility()
{
    {
        std::lock_guard guard(road().lock);
        if (road().configuration)
            return road().configuration;
    }
    return ViewerDisplay::configuration();
}

std::filesystem::path snapshotFile()
{
    std::lock_guard guard(road().lock);
    return road().file.value_or(RoadDisplays::defaultSnapshotFile());
}

void say(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(road().lock);
        sink = road().log;
    }
    if (sink)
        sink(line);
    else
        kovra::log(line);
}

// Written atomically: a run that dies mid-write leaves the old file or the new one, never half.
void persistSnapshot(const RoadDisplays::Map& map, const RoadDisplays::Modes& modes)
{
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [display, master] : map) {
        const auto mode = modes.find(display);
        if (mode == modes.end()) {
            doc[std::to_string(display)] = master;
            continue;
        }
        doc[std::to_string(display)] = { { "master", master }, { "width", mode->second.width },
            { "height", mode->second.height }, { "hz", mode->second.hz } };
    }
    platform::writeFileAtomically(snapshotFile(), doc.dump());
}

std::string sizeText(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

void clearSnapshot()
{
    std::error_code ignored;
    std::filesystem::remove(snapshotFile(), ignored);
}

void restoreNow()
{
    RoadDisplays::Map taken;
    RoadDisplays::Modes modes;
    {
        std::lock_guard guard(road().lock);
        taken.swap(road().priorMaster);
        modes.swap(road().priorMode);
    }
    if (taken.empty())
        return;
    auto config = facility();
    const auto online = config->onlineDisplays().value_or(std::vector<uint32_t> {});
    RoadDisplays::Partition parts;
    if (online.empty())
        parts.live = taken;
    else
        parts = RoadDisplays::partitionRestorable(taken, online);
    for (uint32_t d : parts.gone)
        say("road: display " + std::to_string(d) + " no longer exists — nothing to restore for it");
    if (parts.live.empty()) {
        clearSnapshot();
        return;
    }
    auto transaction = platform::DisplayTransaction::begin(config);
    if (!transaction) {
        say("road: restore begin failed — the snapshot file stays, so the next launch puts it back");
        return;
    }
    int count = 0;
    RoadDisplays::Modes wanted; // the modes staged, checked once the change is in
    bool whole = true; // every display back as it was
    for (const auto& [d, m] : parts.live) {
        if (const int e = transaction->mirror(d, m); e != 0) {
            say("road: restore " + std::to_string(d) + " → " + std::to_string(m) + " stage failed ("
                + std::to_string(e) + ")");
            continue;
        }
        ++count;
        const auto mode = modes.find(d);
        if (m != 0 || mode == modes.end())
            continue; // a mirror shows its master's mode
        const uint32_t id = RoadDisplays::modeFor(mode->second, config->modes(d));
        if (id == 0) {
            whole = false;
            say("road: display " + std::to_string(d) + " no longer offers "
                + sizeText(mode->second.width, mode->second.height) + " — it keeps the mode it has");
        } else if (transaction->mode(d, id) != 0) {
            whole = false;
            say("road: display " + std::to_string(d) + " mode "
                + sizeText(mode->second.width, mode->second.height) + " stage failed");
        } else {
            wanted[d] = mode->second;
        }
    }
    if (count == 0) {
        transaction->cancel();
        clearSnapshot();
        return;
    }
    if (const int e = transaction->complete(); e != 0) {
        say("road: restore complete failed (" + std::to_string(e)
            + ") — the snapshot file stays, so the next launch puts it back");
        return;
    }
    clearSnapshot();
    for (const auto& [d, shape] : wanted) {
        const auto now = config->currentMode(d);
        if (now && now->pixelWidth == shape.width && now->pixelHeight == shape.height)
            continue;
        whole = false;
        say("road: display " + std::to_string(d) + " came back at "
            + (now ? sizeText(now->pixelWidth, now->pixelHeight) : std::string("no mode")) + ", not the "
            + sizeText(shape.width, shape.height) + " it had");
    }
    if (whole)
        say("road: display arrangement restored (" + std::to_string(count) + " display(s))");
    else
        say("road: display arrangement put back only in part (" + std::to_string(count) + " display(s))");
}

void consolidateNow(uint32_t keep)
{
    auto config = facility();
    const auto active = config->activeDisplays().value_or(std::vector<uint32_t> {});
    if (active.size() < 2) {
        say("road: single display — nothing to consolidate");
        return;
    }
    if (std::find(active.begin(), active.end(), keep) == active.end()) {
        say("road: keep display " + std::to_string(keep) + " not active — skipping");
        return;
    }
    if (RoadDisplays::active())
        restoreNow();
    auto transaction = platform::DisplayTransaction::begin(config);
    if (!transaction) {
        say("road: could not begin a display configuration");
        return;
    }
    RoadDisplays::Map fresh;
    RoadDisplays::Modes shapes;
    int count = 0;
    for (uint32_t d : active) {
        if (d == keep)
            continue;
        const uint32_t m = config->mirrorOf(d);
        if (m == keep)
            continue;
        if (const int e = transaction->mirror(d, keep); e != 0) {
            say("road: mirror " + std::to_string(d) + " → " + std::to_string(keep) + " stage failed ("
                + std::to_string(e) + ")");
            continue;
        }
        fresh[d] = m;
        if (const auto mode = config->currentMode(d); mode && m == 0)
            shapes[d] = { mode->pixelWidth, mode->pixelHeight, mode->refreshRate };
        ++count;
    }
    if (count == 0) {
        transaction->cancel();
        return;
    }
    if (const int e = transaction->complete(); e != 0) {
        say("road: completing the display configuration failed (" + std::to_string(e)
            + ") — arrangement unchanged");
        return;
    }
    {
        std::lock_guard guard(road().lock);
        road().priorMaster = fresh;
        road().priorMode = shapes;
    }
    persistSnapshot(fresh, shapes);
    say("road: consolidated " + std::to_string(count) + " display(s) into " + std::to_string(keep)
        + " (kept in a snapshot file, put back when the viewer turns it off, leaves or the app quits, "
          "or at the next launch after a crash)");
}

void onRoadQueue(std::function<void()> work)
{
    if (roadQueue().isCurrent())
        work();
    else
        roadQueue().sync(std::move(work));
}

QCoro::Task<void> offMain(std::function<void()> work)
{
    const auto start = [work](parlane::Continuation<void> done) {
        roadQueue().async([work, done] {
            work();
            done.resume();
        });
    };
    co_await parlane::withContinuation<void>(start);
}

} // namespace

std::filesystem::path RoadDisplays::defaultSnapshotFile()
{
    return platform::Paths::sharedConfig() / "road-displays.json";
}

void RoadDisplays::consolidate(uint32_t keep)
{
    onRoadQueue([keep] { consolidateNow(keep); });
}

void RoadDisplays::restore()
{
    onRoadQueue([] { restoreNow(); });
}

QCoro::Task<void> RoadDisplays::consolidateOffMain(uint32_t keep)
{
    return offMain([keep] { consolidateNow(keep); });
}

QCoro::Task<void> RoadDisplays::restoreOffMain()
{
    return offMain([] { restoreNow(); });
}

std::optional<RoadDisplays::Map> RoadDisplays::decodeSnapshot(const std::string& text, Modes* modes)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    Map map;
    Modes shapes;
    const auto whole = [](const nlohmann::json& v) {
        return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    };
    for (const auto& [key, entry] : doc.items()) {
        // An entry is the master's id (the first form of this file) or an object with the mode too.
        const nlohmann::json value = entry.is_object() ? entry.value("master", nlohmann::json()) : entry;
        if (!whole(value))
            return std::nullopt;
        const auto master = value.get<uint64_t>();
        if (master > UINT32_MAX)
            return std::nullopt;
        uint32_t id = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (key.empty() || error != std::errc() || end != key.data() + key.size())
            continue;
        map[id] = uint32_t(master);
        if (entry.is_object() && whole(entry.value("width", nlohmann::json()))
            && whole(entry.value("height", nlohmann::json())) && entry.value("width", 0) > 0
            && entry.value("height", 0) > 0 && entry.value("width", 0) <= 65535
            && entry.value("height", 0) <= 65535)
            shapes[id] = { entry.value("width", 0), entry.value("height", 0),
                entry.contains("hz") && entry["hz"].is_number() ? entry["hz"].get<double>() : 0.0 };
    }
    if (modes)
        *modes = std::move(shapes);
    return map;
}

uint32_t RoadDisplays::modeFor(const ModeShape& shape, const std::vector<platform::ScreenMode>& offered)
{
    uint32_t best = 0;
    double distance = 0;
    for (const auto& m : offered) {
        if (m.pixelWidth != shape.width || m.pixelHeight != shape.height)
            continue;
        const double d = std::abs(m.refreshRate - shape.hz);
        if (best == 0 || d < distance) {
            best = m.id;
            distance = d;
        }
    }
    return best;
}

void RoadDisplays::healFromDiskIfNeeded()
{
    std::ifstream in(snapshotFile(), std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    Modes modes;
    const auto map = decodeSnapshot(text.str(), &modes);
    if (!map)
        return;
    {
        std::lock_guard guard(road().lock);
        road().priorMaster = *map;
        road().priorMode = std::move(modes);
    }
    say("road: found a leftover consolidation snapshot (" + std::to_string(map->size())
        + " display(s)) — self-healing");
    restore();
}

std::optional<uint32_t> RoadDisplays::priorMasterBeforeRoad(uint32_t display)
{
    std::lock_guard guard(road().lock);
    const auto it = road().priorMaster.find(display);
    if (it == road().priorMaster.end())
        return std::nullopt;
    return it->second;
}

uint32_t RoadDisplays::ownMaster(uint32_t current, std::optional<uint32_t> beforeRoad)
{
    return beforeRoad.value_or(current);
}

bool RoadDisplays::active()
{
    std::lock_guard guard(road().lock);
    return !road().priorMaster.empty();
}

RoadDisplays::Partition RoadDisplays::partitionRestorable(const Map& map, const std::vector<uint32_t>& online)
{
    const auto isOnline
        = [&](uint32_t d) { return std::find(online.begin(), online.end(), d) != online.end(); };
    Partition parts;
    for (const auto& [d, m] : map) {
        if (isOnline(d))
            parts.live[d] = m != 0 && isOnline(m) ? m : 0;
        else
            parts.gone.push_back(d);
    }
    return parts;
}

void RoadDisplays::useConfiguration(std::shared_ptr<platform::DisplayConfiguration> configuration)
{
    std::lock_guard guard(road().lock);
    road().configuration = std::move(configuration);
}

void RoadDisplays::useSnapshotFile(std::filesystem::path file)
{
    std::lock_guard guard(road().lock);
    road().file = std::move(file);
}

void RoadDisplays::useLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(road().lock);
    road().log = std::move(log);
}

void RoadDisplays::resetForTests()
{
    std::lock_guard guard(road().lock);
    road().priorMaster.clear();
    road().priorMode.clear();
}

} // namespace kovra
