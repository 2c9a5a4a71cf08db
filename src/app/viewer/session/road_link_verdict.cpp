#include "app/viewer/session/road_link_verdict.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kovra {

namespace {

constexpr double kRoadQuietAfterStep = 60;
constexpr double kRoadLossWindow = 10;
constexpr double kRoadDropWindow = 300;
constexpr int kRoadDropsToStep = 2;
constexpr std::size_t kRoadUsableNeeded = 3;
constexpr double kRoadNewestUsableAge = 2;
constexpr double kRoadOldestUsableAge = 9;
constexpr double kRoadMeanLossStep = 5;
constexpr double kRoadCleanWindow = 180;
constexpr double kRoadCleanSpan = 179;
constexpr std::size_t kRoadReadingsNeeded = 60;
constexpr std::size_t kRoadLossFiguresNeeded = 20;
constexpr double kRoadNewestReadingAge = 60;
constexpr double kRoadCleanLossMax = 1.0;

RoadLinkVerdict holdVerdict()
{
    return {};
}

RoadLinkVerdict stepUpCheck(
    const std::vector<RoadLinkVerdict::Sample>& samples, const std::vector<double>& drops, double now)
{
    if (std::any_of(drops.begin(), drops.end(), [now](double d) { return now - d <= kRoadCleanWindow; }))
        return holdVerdict();
    std::vector<const RoadLinkVerdict::Sample*> window;
    for (const auto& s : samples)
        if (now - s.at <= kRoadCleanWindow)
            window.push_back(&s);
    if (window.empty())
        return holdVerdict();
    double oldest = std::numeric_limits<double>::infinity();
    for (const auto* s : window)
        oldest = std::min(oldest, s->at);
    if (now - oldest < kRoadCleanSpan)
        return holdVerdict();
    if (std::any_of(window.begin(), window.end(), [](const auto* s) { return s->black(); }))
        return holdVerdict();
    bool minute[3] = { false, false, false };
    std::size_t lossCount = 0, readings = 0;
    double newestLoss = -std::numeric_limits<double>::infinity();
    double newestReading = newestLoss;
    for (const auto* s : window) {
        if (s->lossPct) {
            ++lossCount;
            newestLoss = std::max(newestLoss, s->at);
            const double age = now - s->at;
            if (age > 120 && age <= 180)
                minute[0] = true;
            else if (age > 60 && age <= 120)
                minute[1] = true;
            else if (age > 0 && age <= 60)
                minute[2] = true;
        }
        if (s->rttMs || s->lossPct) {
            ++readings;
            newestReading = std::max(newestReading, s->at);
        }
    }
    if (!(minute[0] && minute[1] && minute[2]))
        return holdVerdict();
    if (readings < kRoadReadingsNeeded || lossCount < kRoadLossFiguresNeeded)
        return holdVerdict();
    if (now - newestReading > kRoadNewestReadingAge || now - newestLoss > kRoadNewestReadingAge)
        return holdVerdict();
    for (const auto* s : window)
        if (s->lossPct && *s->lossPct > kRoadCleanLossMax)
            return holdVerdict();
    return { RoadLinkVerdict::Kind::stepUp, {} };
}

} // namespace

RoadLinkVerdict RoadLinkVerdict::decide(const std::vector<Sample>& samples, const std::vector<double>& drops,
    double now, bool steppedDown, bool atFloor, std::optional<double> lastActionAt)
{
    if (lastActionAt && now - *lastActionAt < kRoadQuietAfterStep)
        return holdVerdict();
    if (!atFloor) {
        std::vector<const Sample*> recent;
        for (const auto& s : samples)
            if (now - s.at <= kRoadLossWindow)
                recent.push_back(&s);
        if (!recent.empty()) {
            const Sample* newest = recent.front();
            for (const auto* s : recent)
                if (s->at > newest->at)
                    newest = s;
            if (newest->black())
                return holdVerdict();
        }
        int counted = 0;
        for (double d : drops)
            if (now - d <= kRoadDropWindow && (!lastActionAt || d > *lastActionAt))
                ++counted;
        if (counted >= kRoadDropsToStep)
            return { Kind::stepDown,
                std::to_string(counted) + " link drops in " + std::to_string(int(kRoadDropWindow / 60))
                    + " minutes" };

        std::vector<const Sample*> usable;
        for (const auto* s : recent)
            if (s->lossPct && !s->dark && *s->lossPct != 100.0)
                usable.push_back(s);
        double newestUsable = -std::numeric_limits<double>::infinity();
        double oldestUsable = std::numeric_limits<double>::infinity();
        double sum = 0;
        std::size_t high = 0;
        for (const auto* s : usable) {
            newestUsable = std::max(newestUsable, s->at);
            oldestUsable = std::min(oldestUsable, s->at);
            sum += *s->lossPct;
            if (*s->lossPct >= 2)
                ++high;
        }
        const bool blackAfter = std::any_of(recent.begin(), recent.end(),
            [newestUsable](const Sample* s) { return s->black() && s->at > newestUsable; });
        if (!blackAfter && usable.size() >= kRoadUsableNeeded && now - newestUsable <= kRoadNewestUsableAge
            && now - oldestUsable >= kRoadOldestUsableAge) {
            const double mean = sum / double(usable.size());
            if (mean >= kRoadMeanLossStep && usable.size() < 2 * high) {
                char text[96];
                std::snprintf(text, sizeof text, "loss averaging %.1f%% with packets flowing, for %.0fs",
                    mean, kRoadLossWindow);
                return { Kind::stepDown, text };
            }
        }
    }
    if (!steppedDown)
        return holdVerdict();
    return stepUpCheck(samples, drops, now);
}

} // namespace kovra
