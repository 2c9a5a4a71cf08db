// One host device as the viewer sees it (a listing row), its display name and "last seen" text,
// and the local nicknames a person gives devices on this Mac.
#pragma once

#include <QObject>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ViewerDevice {
    std::string deviceId;
    std::string name;
    std::string platform;
    std::string room;
    double lastSeen = 0; // seconds since 1970; 0: the service gave no time
    bool accountPairing = false;
    std::optional<std::vector<std::string>> lanIps;
    std::optional<int> lanPort;
    std::optional<std::string> label;

    const std::string& id() const { return deviceId; }
    /// All nine fields; a NaN lastSeen equals nothing.
    bool operator==(const ViewerDevice& other) const;

    /// "unknown", "active now", "<n>m ago", "<n>h ago" or "<n>d ago" against `now` (Unix seconds).
    std::string lastSeenLabel(double now) const;
    std::string lastSeenLabel() const;

    /// The coded form (the stored roster): the six required keys always, the optional three when set.
    nlohmann::json toJson() const;
    /// Reads the coded form; none when a required key is missing or of another type.
    static std::optional<ViewerDevice> fromJson(const nlohmann::json& object);
};

namespace DeviceNaming {
/// The label trimmed when not empty, else the name trimmed when not empty, else the id.
std::string display(const std::optional<std::string>& label, const std::string& name, const std::string& id);
/// display() of a device's label, name and id.
std::string display(const ViewerDevice& device);
} // namespace DeviceNaming

/// Text trimmed of white space and line breaks at both ends.
std::string trimmedText(const std::string& text);
/// trimmedText() cut to its first `limit` user-perceived characters.
std::string trimmedAndCut(const std::string& text, int limit);

/// Local nicknames (device id → alias), kept under "kovra.deviceAliases" in the standard settings.
/// Main thread only.
class DeviceAliases : public QObject {
    Q_OBJECT
public:
    static constexpr const char* key = "kovra.deviceAliases";
    static DeviceAliases& shared();
    /// Reads the stored mapping (empty when absent or when any value is not a string).
    DeviceAliases();

    /// The stored alias when not empty.
    std::optional<std::string> alias(const std::string& deviceId) const;
    /// The name a view shows for `device`: its alias when one is set, else DeviceNaming::display.
    std::string shownName(const ViewerDevice& device) const;
    /// Stores the trimmed alias, or removes the entry when nothing remains; always writes the map.
    void set(const std::optional<std::string>& alias, const std::string& deviceId);
    const std::map<std::string, std::string>& map() const { return map_; }

signals:
    void changed();

private:
    std::map<std::string, std::string> map_;
};

} // namespace kovra
