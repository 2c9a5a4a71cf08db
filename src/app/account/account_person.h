// Who is signed in, as the account layer hands it to the rest of the app, and the tag a cached
// device roster carries for that person, so another account's devices are never shown.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kovra::viewer {

/// The signed-in person as the account layer gives it.
struct AccountPerson {
    std::optional<std::string> cid;
    std::string email;
    bool operator==(const AccountPerson&) const = default;
};

namespace RosterCache {
/// The signed-in person now (default: nobody, until the account layer installs its reader).
std::function<std::optional<AccountPerson>()>& signedInPerson();

/// "cid:" + cid, else the e-mail, else "" when nobody is signed in.
std::string accountTag(const std::optional<AccountPerson>& person);
/// Whether a cache tagged `stored` belongs to `person` (an e-mail tag written before the account
/// had an id still belongs, compared lower-cased against the e-mail as the account holds it).
bool belongs(const std::string& stored, const std::optional<AccountPerson>& person);
} // namespace RosterCache

} // namespace kovra::viewer
