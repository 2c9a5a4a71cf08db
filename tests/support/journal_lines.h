// Reads a usage journal file back as JSON values, one per line (header and rollup lines included).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kovra::test {

inline std::vector<nlohmann::json> journalLines(const std::filesystem::path& file)
{
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}

/// The event lines whose id starts with `prefix`, in file order.
inline std::vector<nlohmann::json> journalEvents(const std::filesystem::path& file, const std::string& prefix)
{
    std::vector<nlohmann::json> out;
    for (auto& line : journalLines(file))
        if (line.is_object() && line.contains("id") && line["id"].is_string()
            && line["id"].get<std::string>().starts_with(prefix))
            out.push_back(std::move(line));
    return out;
}

} // namespace kovra::test
