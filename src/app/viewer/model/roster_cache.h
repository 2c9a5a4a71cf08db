// The cached copy of the last device roster, shown at once after launch: "device-roster.json" in
// the app's data folder (owner-only file in an owner-only folder), tagged with the account it was
// fetched for so another account's devices are never shown. Main thread.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

/// The signed-in person as the account layer gives it.
struct AccountPerson {
    std::optional<std::string> cid;
    std::string email;
    bool operator==(const AccountPerson&) const = default;
};

namespace RosterCache {
inline constexpr const char* kFileName = "device-roster.json";

/// The signed-in person now (default: nobody, until the account layer installs its reader).
std::function<std::optional<AccountPerson>()>& signedInPerson();

/// The file's path in the app's data folder (created owner-only when missing).
std::optional<std::filesystem::path> url();
/// "cid:" + cid, else the e-mail, else "" when nobody is signed in.
std::string accountTag(const std::optional<AccountPerson>& person);
/// Whether a cache tagged `stored` belongs to `person` (an e-mail tag written before the account
/// had an id still belongs, compared lower-cased against the e-mail as the account holds it).
bool belongs(const std::string& stored, const std::optional<AccountPerson>& person);
/// Writes a non-empty list under the current tag, atomically; errors are ignored.
void save(const std::vector<ViewerDevice>& devices);
/// The cached list when it reads, decodes and belongs to the signed-in person, else empty; a
/// cache of another account is logged and deleted.
std::vector<ViewerDevice> load();
/// Deletes the file; errors are ignored.
void clear();
} // namespace RosterCache

} // namespace kovra::viewer
