#include "app/viewer/seams/usage_journal.h"

namespace kovra {

namespace {
std::string trimmedText(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}
} // namespace

std::string UsageStore::sessionKey(const std::optional<std::string>& deviceId, const std::string& name)
{
    if (deviceId) {
        auto id = trimmedText(*deviceId);
        if (!id.empty())
            return id;
    }
    return trimmedText(name);
}

UsageStoreSim& UsageStoreSim::shared()
{
    static UsageStoreSim store;
    return store;
}

} // namespace kovra
