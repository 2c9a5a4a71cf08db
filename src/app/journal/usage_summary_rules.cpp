#include "app/journal/usage_summary_rules.h"

#include <algorithm>
#include <unordered_map>

namespace kovra::UsageSummaryRules {

namespace {

using Counts = std::unordered_map<std::string, long long>;

long long countOf(const Counts& counts, const std::string& id)
{
    const auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

void addCapped(Counts& counts, const std::string& id, long long add)
{
    long long& slot = counts[id];
    slot = add > UsageCodec::kCountCeiling - slot ? UsageCodec::kCountCeiling
                                                  : std::min(slot + add, UsageCodec::kCountCeiling);
}

} // namespace

UsageSummary summarize(const std::vector<UsageEvent>& events, const UsageRollup& rollup, double nowSeconds)
{
    const double now = UsageCodec::clampedNow(nowSeconds);
    const double starts[3] = { now - 604800, now - 2592000, now - 31536000 };
    long long firstDays[3];
    for (int i = 0; i < 3; ++i)
        firstDays[i] = UsageCodec::dayIndex(starts[i]) + 1;
    Counts windows[3]; // week, month, year
    std::vector<long long> firstPictures;
    double oldest = now;
    for (const auto& event : events) {
        if (event.ts >= starts[2])
            windows[2][event.id] += 1;
        if (event.ts >= starts[1]) {
            windows[1][event.id] += 1;
            if (event.id == "session.firstFrame" && event.v)
                firstPictures.push_back(*event.v);
        }
        if (event.ts >= starts[0])
            windows[0][event.id] += 1;
        oldest = std::min(oldest, event.ts);
    }
    for (const auto& [id, days] : rollup)
        for (const auto& [day, count] : days) {
            for (int i = 0; i < 3; ++i)
                if (day >= firstDays[i])
                    addCapped(windows[i], id, count);
            oldest = std::min(oldest, double(day) * UsageCodec::kDay);
        }
    UsageSummary summary;
    const double span = std::min(now - oldest, double(UsageCodec::kCountCeiling));
    summary.coverageDays = span > 0 ? static_cast<long long>(span / UsageCodec::kDay) : 0;
    summary.sessionsWeek = countOf(windows[0], "session.started");
    summary.sessionsMonth = countOf(windows[1], "session.started");
    summary.sessionsYear = countOf(windows[2], "session.started");
    if (!firstPictures.empty()) {
        std::sort(firstPictures.begin(), firstPictures.end());
        summary.medianFirstPictureMs = firstPictures[firstPictures.size() / 2];
    }
    for (const auto& def : UsageVocabulary::vocabulary()) {
        if (!def.feature)
            continue;
        const long long year = countOf(windows[2], def.id);
        const long long month = countOf(windows[1], def.id);
        if (year > 0)
            summary.rows.push_back({ def.id, def.label, std::string(UsageDef::groupText(def.group)),
                countOf(windows[0], def.id), month, year });
        if (month == 0)
            summary.unused.push_back(def.label);
    }
    std::stable_sort(summary.rows.begin(), summary.rows.end(), [](const auto& a, const auto& b) {
        if (a.month != b.month)
            return a.month > b.month;
        if (a.year != b.year)
            return a.year > b.year;
        return a.label < b.label;
    });
    summary.recording = true;
    return summary;
}

} // namespace kovra::UsageSummaryRules
