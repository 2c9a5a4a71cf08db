#include "app/viewer/connect/session_stats.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kovra::viewer {

namespace {

constexpr const char* kSep = " \u00b7 ";

std::string joined(const std::vector<std::string>& pieces)
{
    std::string out;
    for (const auto& piece : pieces)
        out += (out.empty() ? "" : kSep) + piece;
    return out;
}

} // namespace

SessionStats& SessionStats::shared()
{
    static SessionStats stats;
    return stats;
}

void SessionStats::update(const std::string& json)
{
    const auto sample = nlohmann::json::parse(json, nullptr, false);
    if (sample.is_discarded() || !sample.is_object())
        return;
    for (const auto& [key, value] : sample.items())
        if (!value.is_string())
            return; // one number among the values voids the whole sample
    Figures next = figures.get();
    const std::pair<const char*, std::string Figures::*> fields[] = {
        { "label", &Figures::label },
        { "rtt", &Figures::rtt },
        { "res", &Figures::res },
        { "fps", &Figures::fps },
        { "kbps", &Figures::kbps },
        { "cal", &Figures::cal },
        { "rec", &Figures::rec },
        { "decodeMs", &Figures::decodeMs },
        { "jbufMs", &Figures::jbufMs },
        { "lossPct", &Figures::lossPct },
        { "codec", &Figures::codec },
    };
    for (const auto& [key, member] : fields)
        if (const auto found = sample.find(key); found != sample.end())
            next.*member = found->get<std::string>();
    figures.set(std::move(next));
}

void SessionStats::reset(const std::string& label)
{
    Figures fresh;
    fresh.label = label;
    figures.set(std::move(fresh));
}

namespace SessionStatsText {

std::string full(const SessionStats::Figures& f)
{
    const std::string dash = SessionStats::kDash;
    std::string out = f.label;
    std::vector<std::string> two;
    if (f.rtt != dash)
        two.push_back("Latency " + f.rtt);
    if (f.fps != dash)
        two.push_back(f.fps + " fps");
    if (f.kbps != dash)
        two.push_back(f.kbps + " kbps");
    if (!two.empty())
        out += "\n" + joined(two);
    std::vector<std::string> three;
    if (f.res != dash)
        three.push_back("Resolution " + f.res);
    if (f.rec != "0")
        three.push_back("reconnects " + f.rec);
    if (!three.empty())
        out += "\n" + joined(three);
    if (f.cal != dash)
        out += "\nPointer check " + f.cal;
    return out;
}

std::optional<std::string> glance(const SessionStats::Figures& f)
{
    const std::string dash = SessionStats::kDash;
    std::vector<std::string> pieces;
    if (f.rtt != dash)
        pieces.push_back(f.rtt);
    if (f.fps != dash)
        pieces.push_back(f.fps + " fps");
    if (pieces.empty())
        return std::nullopt;
    return joined(pieces);
}

} // namespace SessionStatsText

} // namespace kovra::viewer
