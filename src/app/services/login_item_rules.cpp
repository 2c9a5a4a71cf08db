#include "app/services/login_item_rules.h"

#include <algorithm>
#include <cctype>

namespace kovra::LoginItemRules {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back("/");
        at = 1;
    }
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count)
{
    // Only the first component can be the root ("/").
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0 && parts[i] == "/") {
            out.push_back('/');
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

} // namespace

std::vector<std::string> roots(const std::string& home)
{
    const std::string homeApps = home + "/Applications";
    return { "/Applications", homeApps, "/System/Volumes/Data/Applications",
        "/System/Volumes/Data" + homeApps };
}

std::vector<std::string> appParents(const std::string& path)
{
    const auto parts = components(path);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool bundle = part.size() >= 5 && lower(part).ends_with(".app")
            && (i + 1 == parts.size() || parts[i + 1] == "Contents");
        if (bundle)
            out.push_back(joined(parts, i));
    }
    return out;
}

bool installed(const std::string& path, const std::string& home)
{
    std::vector<std::string> folders;
    for (const auto& root : roots(home))
        folders.push_back(lower(root));
    for (const auto& parent : appParents(path)) {
        if (std::find(folders.begin(), folders.end(), lower(parent)) != folders.end())
            return true;
    }
    return false;
}

} // namespace kovra::LoginItemRules
