#include "app/viewer/control/fit_screen.h"

#include "app/viewer/support/json_fields.h"
#include "platform/defaults.h"

#include <nlohmann/json.hpp>

#include <cmath>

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

std::optional<FitSize> FitSizeMemory::size(
    const std::string& host, const std::string& screen, double nowEpoch) const
{
    const auto table = fitTable(platform::Defaults(file_), host);
    auto entry = table.find(screen);
    if (entry == table.end() || !entry->is_object())
        return std::nullopt;
    const auto w = jf::intFieldIn(*entry, "w", 1, 16384);
    const auto h = jf::intFieldIn(*entry, "h", 1, 16384);
    const auto scale = jf::numberField(*entry, "scale");
    const auto hz = jf::intFieldIn(*entry, "hz", 1, 1000);
    const auto at = jf::numberField(*entry, "at");
    if (!w || !h || !scale || !hz || !at || nowEpoch - *at > keepFor)
        return std::nullopt;
    return FitSize { static_cast<int>(*w), static_cast<int>(*h), *scale, static_cast<int>(*hz) };
}

bool FitSizeMemory::remember(const std::string& host, const std::string& screen, const std::string& name,
    const FitSize& size, double nowEpoch) const
{
    platform::Defaults defaults(file_);
    auto table = fitTable(defaults, host);
    const auto before = this->size(host, screen, nowEpoch);
    // Forget what has aged out while here.
    for (auto it = table.begin(); it != table.end();) {
        const auto at = it->is_object() ? jf::numberField(*it, "at") : std::nullopt;
        if (!at || nowEpoch - *at > keepFor)
            it = table.erase(it);
        else
            ++it;
    }
    table[screen] = { { "w", size.w }, { "h", size.h }, { "scale", size.scale }, { "hz", size.hz },
        { "name", name }, { "at", nowEpoch } };
    const auto text = table.dump();
    if (!defaults.setData(fitSizeKey(host), QByteArray(text.data(), static_cast<qsizetype>(text.size()))))
        return false;
    return before != size;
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

std::pair<int, int> FitRules::target(double w, double h)
{
    auto even = [](double v) {
        const auto i = static_cast<int64_t>(std::isfinite(v) ? std::max(0.0, std::min(v, 1e6)) : 0.0);
        return static_cast<int>(i - i % 2);
    };
    return { even(w), even(h) };
}

} // namespace kovra::viewer::control
