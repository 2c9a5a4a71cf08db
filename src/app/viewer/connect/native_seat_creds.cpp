#include "app/viewer/connect/native_seat_creds.h"

#include <map>

namespace kovra::NativeSeat {
namespace {

std::map<std::string, NativeSeatCreds>& table()
{
    static std::map<std::string, NativeSeatCreds> byPageUrl;
    return byPageUrl;
}

} // namespace

void registerCreds(const std::string& pageUrl, NativeSeatCreds creds)
{
    table()[pageUrl] = std::move(creds);
}

std::optional<NativeSeatCreds> lookup(const std::string& pageUrl)
{
    auto it = table().find(pageUrl);
    if (it == table().end())
        return std::nullopt;
    return it->second;
}

void seatStopped(const std::string& pageUrl)
{
    table().erase(pageUrl);
}

std::size_t count()
{
    return table().size();
}

void clear()
{
    table().clear();
}

} // namespace kovra::NativeSeat
