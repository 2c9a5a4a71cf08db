// The cached copy of the last device roster, shown at once after launch: "device-roster.json" in
// the app's data folder (owner-only file in an owner-only folder), tagged with the account it was
// fetched for so another account's devices are never shown (the tag's rules: account_person.h).
// Main thread.
#pragma once

#include "app/account/account_person.h"
#include "app/viewer/connect/viewer_device.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

namespace RosterCache {
inline constexpr const char* kFileName = "device-roster.json";

/// The file's path in the app's data folder (created owner-only when missing).
std::optional<std::filesystem::path> url();
/// Writes a non-empty list under the current tag, atomically; errors are ignored.
void save(const std::vector<ViewerDevice>& devices);
/// The cached list when it reads, decodes and belongs to the signed-in person, else empty; a
/// cache of another account is logged and deleted.
std::vector<ViewerDevice> load();
/// Deletes the file; errors are ignored.
void clear();
/// The row a session walks its ladder again with: `opened` when it names its room, else the
/// cached roster's row for its device; none without either.
std::optional<ViewerDevice> rowFor(const ViewerDevice& opened);
} // namespace RosterCache

} // namespace kovra::viewer
