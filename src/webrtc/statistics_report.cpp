#include "webrtc/statistics_report.h"

namespace kovra::webrtc {

std::optional<double> Statistics::number(const std::string& key) const
{
    auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    if (auto p = std::get_if<double>(&it->second))
        return *p;
    if (auto p = std::get_if<int64_t>(&it->second))
        return double(*p);
    if (auto p = std::get_if<uint64_t>(&it->second))
        return double(*p);
    return std::nullopt;
}

std::optional<std::string> Statistics::text(const std::string& key) const
{
    auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    if (auto p = std::get_if<std::string>(&it->second))
        return *p;
    return std::nullopt;
}

std::vector<const Statistics*> StatisticsReport::ofType(const std::string& type) const
{
    std::vector<const Statistics*> out;
    for (const auto& [id, s] : statistics)
        if (s.type == type)
            out.push_back(&s);
    return out;
}

} // namespace kovra::webrtc
