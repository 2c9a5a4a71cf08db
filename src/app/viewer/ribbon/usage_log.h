// The launcher's memory of what was run and when, and which row was picked for a typed query,
// turned into whole-number scores. Pure values; the per-device stores keep them as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

struct UsageRecord {
    std::vector<double> launches; ///< newest 24 launch times (seconds since 1970), oldest first
    long long total = 0; ///< every launch ever recorded, never trimmed
    bool operator==(const UsageRecord&) const = default;
};

struct UsageLog {
    static constexpr std::size_t keep = 24;
    static constexpr std::size_t keepQueries = 400;

    std::map<std::string, UsageRecord> items;
    std::map<std::string, std::map<std::string, long long>> choices;

    UsageLog() = default;
    explicit UsageLog(std::map<std::string, UsageRecord> initial)
        : items(std::move(initial))
    {
    }
    bool operator==(const UsageLog&) const = default;

    void record(const std::string& id, double at);
    /// 0 … 900: recent launches weigh more; the total plays no part.
    int frecency(const std::string& id, double now) const;
    void recordChoice(const std::string& query, const std::string& id, double at);
    /// 0 … 2600: how often `id` was picked for this query (or, a third as much, a longer one).
    int affinity(const std::string& query, const std::string& id, double now) const;

    /// Lower-cased, spaces and tabs trimmed from both ends.
    static std::string normalizedQuery(const std::string& query);

    nlohmann::json toJson() const;
    /// None unless every member is present with the right type at every level.
    static std::optional<UsageLog> fromJson(const nlohmann::json& json);
};

} // namespace kovra::viewer
