// User defaults: the app's settings as key/value pairs in an INI file of the config folder.
#pragma once

#include <QByteArray>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::platform {

/// One settings file, read and written through QSettings (INI). Keys are used exactly as given.
/// The file may hold secrets: it is created owner-only (0600) in an owner-only folder and every
/// change is written at once, atomically (a temporary file renamed over the old one), so a crash
/// never leaves a half-written file. Missing keys read as false, 0, 0.0 or absent. A Defaults is a
/// small value (a path); any number may exist, from any thread, for the same file.
class Defaults {
public:
    /// The app's standard settings: KovraDesktop.ini in Paths::config().
    static Defaults standard();
    /// A named suite beside it: "<suite>.ini". Throws std::invalid_argument for a name that is
    /// empty, "." or "..", or holds a '/' or a zero byte.
    static Defaults suite(std::string_view name);
    /// A settings file at an explicit path (its folder is created 0700 when missing).
    explicit Defaults(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    bool contains(std::string_view key) const;
    std::optional<QVariant> value(std::string_view key) const;
    bool boolValue(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<QByteArray> data(std::string_view key) const;

    /// Each setter stores the value and writes the file before it returns; false when the file
    /// could not be written.
    bool setValue(std::string_view key, const QVariant& value) const;
    bool setBool(std::string_view key, bool value) const;
    bool setInteger(std::string_view key, std::int64_t value) const;
    bool setDouble(std::string_view key, double value) const;
    bool setString(std::string_view key, std::string_view value) const;
    bool setData(std::string_view key, const QByteArray& value) const;
    bool remove(std::string_view key) const;

    /// A write first clears a lock file beside the settings (QSettings' "<file>.lock") that its
    /// maker never finished. QSettings makes it empty, locks it (flock) and writes its pid into it;
    /// a maker stopped and killed, or crashed, between those steps leaves an empty file nobody
    /// holds, which QSettings takes for a live lock until it is 30 s old, so the write would hang.
    /// Such a file is abandoned when it is empty, locked by no process, and at least
    /// `abandonedLockAge` old (a live maker passes from making it to locking it in one step).
    static bool lockAbandoned(std::uintmax_t size, bool lockedByAProcess, std::chrono::milliseconds age);
    static constexpr std::chrono::milliseconds abandonedLockAge { 1000 };
    /// Removes the lock file beside `settingsFile` when it is abandoned; true when it did.
    static bool clearAbandonedLock(const std::filesystem::path& settingsFile);

private:
    std::filesystem::path file_;
};

} // namespace kovra::platform
