// The desktop's own settings (GSettings: dconf on a GNOME desktop): read, and for the few keys the
// program changes for a while, written and put back. A schema that is not installed reads as
// absent; nothing is ever written where settings would not last (GLib's in-memory stand-in).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

class DesktopSettings {
public:
    /// Where settings come from: the desktop's own store when both are empty; a test names a
    /// folder of compiled schemas (the only ones then) and a key file instead.
    struct Where {
        std::string schemaFolder;
        std::string keyFile;
    };
    explicit DesktopSettings(Where where = {});
    ~DesktopSettings();
    DesktopSettings(const DesktopSettings&) = delete;
    DesktopSettings& operator=(const DesktopSettings&) = delete;

    /// The schema is installed with the key, and written values last.
    bool writable(const std::string& schema, const std::string& key) const;
    std::optional<bool> boolValue(const std::string& schema, const std::string& key) const;
    /// A string list key, or a string key as a list of one (empty strings left out).
    std::optional<std::vector<std::string>> strings(const std::string& schema, const std::string& key) const;
    /// True when the person (or a program) set the key; false when it holds its default.
    std::optional<bool> isSet(const std::string& schema, const std::string& key) const;
    /// Written and flushed to the store; false when it is not writable.
    bool setBool(const std::string& schema, const std::string& key, bool value);
    /// Back to the schema's default.
    bool reset(const std::string& schema, const std::string& key);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kovra::platform
