#include "app/viewer/control/fit_screen.h"

#include "app/viewer/support/json_fields.h"
#include "platform/defaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kovra::viewer::control {

namespace jf = kovra::json_fields;

namespace {

std::string fitSizeKey(const std::string& host)
{
    return "fitsize_" + host;
}

nlohmann::json fitTable(const platform::Defaults& defaults, const std::string& host)
{
    auto bytes = defaults.data(fitSizeKey(host));
    if (!bytes)
        return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

} // namespace

FitSizeMemory::FitSizeMemory(std::filesystem::path file)
    : file_(std::move(file))
{
}

namespace {

double entryTime(const nlohmann::json& entry)
{
    return entry.is_object() ? jf::numberField(entry, "at").value_or(0.0) : 0.0;
}

std::optional<FitSize> entrySize(const nlohmann::json& table, const std::string& screen)
{
    auto entry = table.find(screen);
    if (entry == table.end() || !entry->is_object())
        return std::nullopt;
    const auto w = jf::intFieldIn(*entry, "w", 1, 16384);
    const auto h = jf::intFieldIn(*entry, "h", 1, 16384);
    if (!w || !h)
        return std::nullopt;
    const auto hz = jf::intFieldIn(*entry, "hz", 1, 1000);
    return FitSize { static_cast<int>(*w), static_cast<int>(*h),
        jf::numberField(*entry, "scale").value_or(2.0), static_cast<int>(hz.value_or(60)) };
}

} // namespace

std::optional<FitSize> FitSizeMemory::size(
    const std::string& host, const std::string& screen, std::optional<double> nowEpoch) const
{
    const auto table = fitTable(platform::Defaults(file_), host);
    const auto found = entrySize(table, screen);
    if (!found || (nowEpoch && *nowEpoch - entryTime(table[screen]) >= keepFor))
        return std::nullopt;
    return found;
}

bool FitSizeMemory::remember(const std::string& host, const std::string& screen, const std::string& name,
    const FitSize& size, double nowEpoch) const
{
    platform::Defaults defaults(file_);
    auto table = fitTable(defaults, host);
    // An expired entry still counts as the stored size here.
    const auto stored = entrySize(table, screen);
    const bool same = stored && *stored == size;
    if (same && nowEpoch - entryTime(table[screen]) < refreshAfter)
        return false;
    table[screen] = { { "w", size.w }, { "h", size.h }, { "scale", size.scale }, { "hz", size.hz },
        { "name", name }, { "at", nowEpoch } };
    for (auto it = table.begin(); it != table.end();) {
        if (it.key() != screen && nowEpoch - entryTime(*it) >= keepFor)
            it = table.erase(it);
        else
            ++it;
    }
    if (table.size() > maxScreens) {
        std::vector<std::pair<double, std::string>> byAge;
        for (auto it = table.begin(); it != table.end(); ++it)
            byAge.emplace_back(it.key() == screen ? nowEpoch + keepFor : entryTime(*it), it.key());
        std::sort(byAge.begin(), byAge.end());
        for (std::size_t i = 0; i + maxScreens < byAge.size(); ++i)
            table.erase(byAge[i].second);
    }
    const auto text = table.dump();
    defaults.setData(fitSizeKey(host), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    return !same;
}

bool FitRules::settled(
    int heldTicks, double heldSeconds, std::optional<double> screenChangedSecondsAgo, bool liveResize)
{
    if (liveResize)
        return false;
    if (heldTicks >= 2)
        return true;
    return screenChangedSecondsAgo && *screenChangedSecondsAgo <= 8.0 && heldSeconds >= 0.4;
}

bool FitRules::sizeDiffers(double aw, double ah, double bw, double bh)
{
    auto off = [](double a, double b) { return b <= 0 || std::fabs(a - b) / b > 0.08; };
    return off(aw, bw) || off(ah, bh);
}

bool FitRules::holds(int w, int h, const std::optional<std::pair<int, int>>& lastAsk, bool stable)
{
    return stable && lastAsk && !sizeDiffers(w, h, lastAsk->first, lastAsk->second);
}

bool FitRules::refusalLifted(
    const std::string& reason, FitFloor floor, double refusedAgo, std::optional<double> mineFor)
{
    return reason == "floor" && floor == FitFloor::mine && mineFor && refusedAgo >= *mineFor;
}

FitFloor FitRules::floorState(const FitFloorFacts& f, double now)
{
    if (!f.hostHasFloorCap)
        return FitFloor::free;
    if (!f.floorKnown) {
        std::optional<double> latest;
        for (const auto& t : { f.floorUnknownSince, f.connectedAt, f.hostHeardAt })
            if (t)
                latest = latest ? std::max(*latest, *t) : *t;
        return latest && now - *latest >= 3.0 ? FitFloor::free : FitFloor::unknown;
    }
    if (!f.floorHolder || f.floorHolder->empty())
        return FitFloor::free;
    return *f.floorHolder == f.myIdentity ? FitFloor::mine : FitFloor::other;
}

std::pair<int, int> FitRules::target(double w, double h)
{
    auto even = [](double v) {
        const auto i = static_cast<int64_t>(std::isfinite(v) ? std::max(0.0, std::min(v, 1e6)) : 0.0);
        return static_cast<int>(i - i % 2);
    };
    return { even(w), even(h) };
}

} // namespace kovra::viewer::control
