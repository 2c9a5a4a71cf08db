// The one read-out of the usage journal, as the settings window's usage pane draws it: controls
// used over a week, a month and a year, controls unused for 30 days, sessions started, the median
// time to the first picture. Ask `UsageStore::shared().summaryAsync(...)` for one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct UsageSummary {
    /// One control's counts; `group` is its group's text ("ribbon", "menu", "settings", "quality").
    struct Row {
        std::string id;
        std::string label;
        std::string group;
        long long week = 0;
        long long month = 0;
        long long year = 0;
        bool operator==(const Row&) const = default;
    };
    /// Controls used in the last year: most used this month first, then this year, then by label.
    std::vector<Row> rows;
    /// Labels of controls not used in the last 30 days, in vocabulary order.
    std::vector<std::string> unused;
    /// Whole days from the oldest thing the journal knows of to now.
    long long coverageDays = 0;
    long long sessionsWeek = 0;
    long long sessionsMonth = 0;
    long long sessionsYear = 0;
    /// Median time to the first picture over the last 30 days (upper middle for an even count).
    std::optional<long long> medianFirstPictureMs;
    /// False while a benchmark run keeps the journal off.
    bool recording = true;
    bool operator==(const UsageSummary&) const = default;
};

} // namespace kovra
