// What the viewer knows of the viewed computer's windows: one record per window as the host last
// described it, the host's answer to a reshape, and the request that opens one torn-off window.
// Reads are lenient: a value of the wrong type falls back, only a missing window id rejects.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::viewer::teleport {

/// An unsigned 32-bit id: integers 0…4294967295, or a float in [0, 2^32) with its fraction dropped.
std::optional<std::uint32_t> readUint32(const nlohmann::json& value);
/// Any JSON number as a double.
std::optional<double> readNumber(const nlohmann::json& value);

/// One window of the viewed computer.
struct TarnWindow {
    std::uint32_t windowID = 0;
    std::string bundleID;
    std::string appName;
    std::string title;
    double width = 0;
    double height = 0;
    bool isMinimized = false;
    std::string windowClass = "unknown";
    std::optional<std::uint32_t> ownerWindowID;
    std::optional<bool> isOnScreen;
    std::optional<bool> everComposited;
    std::optional<double> originX;
    std::optional<double> originY;

    /// The record of one host window object; none without a usable "windowID".
    static std::optional<TarnWindow> json(const nlohmann::json& object);
    /// App name, or app name " · " title.
    std::string display() const;
    bool operator==(const TarnWindow&) const = default;
};

/// The host's answer to a reshape (the object under "shaped").
struct TarnShapeResult {
    double requestedW = 0, requestedH = 0;
    double achievedW = 0, achievedH = 0;
    double viewerScale = 1;
    std::string policy = "exact";
    std::string note;

    /// None when a requested or achieved size is missing.
    static std::optional<TarnShapeResult> json(const nlohmann::json& shaped);
    /// One line for the log.
    std::string summary() const;
    bool operator==(const TarnShapeResult&) const = default;
};

/// Opens one torn-off window; kept (as JSON with exactly these five keys) to restore it.
struct TarnwellWindowRequest {
    std::string sessionKey;
    std::uint32_t windowID = 0;
    std::string bundleID;
    std::string appName;
    std::string title;

    /// Strict: every key required with its own type; none otherwise.
    static std::optional<TarnwellWindowRequest> decode(const nlohmann::json& object);
    nlohmann::json encode() const;
    std::string display() const;
    /// Session key "#" window id: names the window in the open-window registry and its files.
    std::string windowKey() const;
    bool operator==(const TarnwellWindowRequest&) const = default;
};

/// The names under which the host publishes a window's video track: "window:<bundle>:<id>", and
/// "window:unknown:<id>" for a window attached before its tracker knew it.
std::string windowTrackName(const std::string& bundleID, std::uint32_t windowID);
bool isTrackOfWindow(const std::string& trackName, const std::string& bundleID, std::uint32_t windowID);

} // namespace kovra::viewer::teleport
