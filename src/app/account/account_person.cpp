#include "app/account/account_person.h"

#include <algorithm>
#include <cctype>

namespace kovra::viewer::RosterCache {

std::function<std::optional<AccountPerson>()>& signedInPerson()
{
    static std::function<std::optional<AccountPerson>()> reader
        = [] { return std::optional<AccountPerson> {}; };
    return reader;
}

std::string accountTag(const std::optional<AccountPerson>& person)
{
    if (!person)
        return {};
    if (person->cid)
        return "cid:" + *person->cid;
    return person->email;
}

bool belongs(const std::string& stored, const std::optional<AccountPerson>& person)
{
    if (stored == accountTag(person))
        return true;
    if (!person || !person->cid)
        return false;
    if (stored.empty() || stored.rfind("cid:", 0) == 0)
        return false;
    std::string lowered = stored;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == person->email;
}

} // namespace kovra::viewer::RosterCache
