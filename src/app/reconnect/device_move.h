// Whether this copy of the app, with its data, now runs on another computer than the one it last
// ran on: a fingerprint of the machine id (salted with the product's slug; the id itself is never
// stored), one small record per product in the app's data folder, and the kit's self-test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

namespace VQDeviceMove {

struct Record {
    std::string fingerprint; ///< 24 lower-case hex characters
    std::optional<std::string> deviceName;
    std::chrono::system_clock::time_point lastSeen; ///< whole seconds in the file
    std::map<std::string, std::string> lastConnected; ///< item id -> detail when it last read connected
    bool operator==(const Record&) const = default;
};

/// moved (with the old computer's name), firstRun, or sameDevice.
struct Result {
    enum class Kind { moved, firstRun, sameDevice };
    Kind kind = Kind::sameDevice;
    std::optional<std::string> movedFrom; ///< only for moved
    bool operator==(const Result&) const = default;
    static Result moved(std::optional<std::string> from) { return { Kind::moved, std::move(from) }; }
    static Result firstRun() { return { Kind::firstRun, std::nullopt }; }
    static Result sameDevice() { return { Kind::sameDevice, std::nullopt }; }
};

/// While set, every read and write of the record uses this file (the self-test's).
inline std::optional<std::filesystem::path> recordURLOverride;
/// Where the machine id and the computer's name come from (the system's unless a test sets them).
inline std::function<std::optional<std::string>()> rawIDSource;
inline std::function<std::optional<std::string>()> deviceNameSource;

/// The systemd machine id, none where there is none.
std::optional<std::string> rawDeviceID();
/// hex(SHA-256("VQMoveTag/v1|<slug>|<raw id>")[0..12)): 24 characters.
std::string fingerprint(const std::string& rawID, const std::string& slug);
/// The computer's pretty host name, else its host name.
std::optional<std::string> deviceName();
/// <app data folder>/<slug>/device.json, or the override.
std::filesystem::path recordURL(const std::string& slug);
/// The record as JSON text (pretty, keys sorted, "lastSeen" as 2026-09-21T14:13:20Z).
std::string encode(const Record& record);
/// None for anything but a well-formed record (missing or mistyped key, another date form).
std::optional<Record> decode(const std::string& text);
std::optional<Record> load(const std::string& slug);
/// Atomic and owner-only; failures are silent.
void save(const Record& record, const std::string& slug);
Result classify(const std::optional<Record>& stored, const std::string& current);
/// The answer and this computer's fingerprint (none without a machine id: then sameDevice).
std::pair<Result, std::optional<std::string>> detect(const std::string& slug);
/// "--reconnect-selftest": PASS/FAIL lines and RESULT; true when every counted case passed.
bool selftest();

} // namespace VQDeviceMove

} // namespace kovra
