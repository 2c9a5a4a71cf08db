// The permission state file other programs read: which app copy wrote it, when, and what each
// configured permission read then (~/.<slug>/permissions.json, pretty, key-sorted JSON written
// atomically), and the tests on a record read back.
#pragma once

#include "app/host/permission_model.h"

#include <set>

namespace kovra {

struct VQPermissionState {
    static inline std::string fileName = "permissions.json";
    static inline std::optional<std::filesystem::path> fileURLOverride {};

    /// The override, else ~/.<product slug>/<fileName> (the folder is made when missing).
    static std::filesystem::path fileURL();
    /// Writes the record for `permissions` (each probed once), unless this run only answers a
    /// command-line question and no override is set. Failures leave the old file.
    static void write(const std::vector<VQPermission>& permissions, const std::set<std::string>& skipped);
    /// The record's bytes for the given readings and time (seconds since 1970).
    static std::string record(const std::vector<VQPermission>& permissions, const std::vector<bool>& readings,
        const std::set<std::string>& skipped, double writtenAt);
    static std::set<std::string> grantedIDs(
        const std::string& data, const std::optional<std::string>& ownBundleID);
    static std::optional<std::string> recordWrittenByOtherIdentity();
    static bool isForeignRecord(const std::string& data);
    static bool defaultFileHeldByAnotherWriter();
};

/// `seconds` since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
std::string internetDateTime(double seconds);
/// The file's bytes; none when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

} // namespace kovra
