#include "app/viewer/ribbon/usage_log.h"

#include "app/viewer/support/json_fields.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace kovra::viewer {

namespace {

int usageLaunchWeight(double age)
{
    if (age < 14'400)
        return 100; // also a launch "in the future"
    if (age < 86'400)
        return 70;
    if (age < 259'200)
        return 50;
    if (age < 604'800)
        return 30;
    if (age < 2'592'000)
        return 10;
    return 2;
}

int usageChoiceWeight(long long count)
{
    if (count < 1)
        return 0;
    if (count == 1)
        return 600;
    return static_cast<int>(std::min<long long>(2'600, 1'200 + 400 * (count - 2)));
}

// Length in characters as a person counts them (not bytes).
long long usageQueryLength(const std::string& text)
{
    return QString::fromStdString(text).size();
}

} // namespace

std::string UsageLog::normalizedQuery(const std::string& query)
{
    QString text = QString::fromStdString(query).toLower();
    qsizetype start = 0, end = text.size();
    auto blank = [&](qsizetype i) {
        const QChar c = text.at(i);
        return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029)
            && c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
    };
    while (start < end && blank(start))
        ++start;
    while (end > start && blank(end - 1))
        --end;
    return text.mid(start, end - start).toStdString();
}

void UsageLog::record(const std::string& id, double at)
{
    UsageRecord& rec = items[id];
    rec.launches.push_back(at);
    if (rec.launches.size() > keep)
        rec.launches.erase(rec.launches.begin(), rec.launches.end() - static_cast<long>(keep));
    rec.total += 1;
}

int UsageLog::frecency(const std::string& id, double now) const
{
    const auto it = items.find(id);
    if (it == items.end())
        return 0;
    int sum = 0;
    for (double t : it->second.launches)
        sum += usageLaunchWeight(now - t);
    return std::min(sum, 900);
}

void UsageLog::recordChoice(const std::string& query, const std::string& id, double)
{
    const std::string q = normalizedQuery(query);
    const long long len = usageQueryLength(q);
    if (len < 2 || len > 32)
        return;
    choices[q][id] += 1;
    if (choices.size() <= keepQueries)
        return;
    auto weakest = choices.end();
    long long weakestBest = 0;
    for (auto it = choices.begin(); it != choices.end(); ++it) {
        long long best = 0;
        for (const auto& [_, n] : it->second)
            best = std::max(best, n);
        if (weakest == choices.end() || best < weakestBest) {
            weakest = it;
            weakestBest = best;
        }
    }
    choices.erase(weakest);
}

int UsageLog::affinity(const std::string& query, const std::string& id, double) const
{
    const std::string q = normalizedQuery(query);
    if (usageQueryLength(q) < 2)
        return 0;
    if (const auto exact = choices.find(q); exact != choices.end()) {
        const auto hit = exact->second.find(id);
        if (hit != exact->second.end() && hit->second != 0)
            return usageChoiceWeight(hit->second);
    }
    long long best = 0;
    for (const auto& [recorded, counts] : choices) {
        if (recorded.size() <= q.size() || recorded.compare(0, q.size(), q) != 0)
            continue;
        if (const auto hit = counts.find(id); hit != counts.end())
            best = std::max(best, hit->second);
    }
    return best > 0 ? usageChoiceWeight(best) / 3 : 0;
}

nlohmann::json UsageLog::toJson() const
{
    nlohmann::json itemsJson = nlohmann::json::object();
    for (const auto& [id, rec] : items)
        itemsJson[id] = { { "launches", rec.launches }, { "total", rec.total } };
    nlohmann::json choicesJson = nlohmann::json::object();
    for (const auto& [q, counts] : choices) {
        nlohmann::json c = nlohmann::json::object();
        for (const auto& [id, n] : counts)
            c[id] = n;
        choicesJson[q] = std::move(c);
    }
    return { { "items", std::move(itemsJson) }, { "choices", std::move(choicesJson) } };
}

std::optional<UsageLog> UsageLog::fromJson(const nlohmann::json& json)
{
    if (!json.is_object() || !json.contains("items") || !json.contains("choices"))
        return std::nullopt;
    const auto& itemsJson = json["items"];
    const auto& choicesJson = json["choices"];
    if (!itemsJson.is_object() || !choicesJson.is_object())
        return std::nullopt;
    UsageLog log;
    for (const auto& [id, rec] : itemsJson.items()) {
        if (!rec.is_object() || !rec.contains("launches") || !rec["launches"].is_array())
            return std::nullopt;
        const auto total = json_fields::intField(rec, "total");
        if (!total)
            return std::nullopt;
        UsageRecord r;
        r.total = *total;
        for (const auto& t : rec["launches"]) {
            if (!t.is_number() || !std::isfinite(t.get<double>()))
                return std::nullopt;
            r.launches.push_back(t.get<double>());
        }
        log.items[id] = std::move(r);
    }
    for (const auto& [q, counts] : choicesJson.items()) {
        if (!counts.is_object())
            return std::nullopt;
        auto& into = log.choices[q];
        for (const auto& [id, n] : counts.items()) {
            const auto count = json_fields::checkedInt(n);
            if (!count)
                return std::nullopt;
            into[id] = *count;
        }
    }
    return log;
}

} // namespace kovra::viewer
