// The pure rules of "Plug in and go": which Sidecar device is the tablet that was just plugged
// in, the on/off link and request readers, the short device name, and the one-line status.
#pragma once

#include <QDateTime>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// One device Sidecar lists (an extra-screen candidate).
struct SidecarScreen {
    std::string name = "iPad";
    std::string model;
    bool connected = false;
    std::string id;
    bool operator==(const SidecarScreen&) const = default;
    /// The name without its owner's possessive and a trailing storage size.
    std::string shortName() const { return shortDeviceName(name); }
    static std::string shortDeviceName(const std::string& name);
};

/// A device on the USB cable as it identified itself.
struct CabledDevice {
    std::string udid;
    std::string name;
    std::string productType;
    std::string deviceClass;
    bool trusted = false;
    bool operator==(const CabledDevice&) const = default;
};

struct PlugInMatch {
    enum class Kind { connect, alreadyOn, ambiguous, notAnIPad, notTrusted, noMatch };
    Kind kind = Kind::noMatch;
    SidecarScreen screen; ///< connect, alreadyOn
    int count = 0; ///< ambiguous
    bool operator==(const PlugInMatch&) const = default;
    /// "connect(<id>)", "ambiguous(2)", "noMatch" …
    std::string describe() const;
};

namespace PlugInScreen {
/// Names compared with typographic apostrophes folded, trimmed, lower-cased.
std::string foldName(const std::string& name);
PlugInMatch match(const CabledDevice& device, const std::vector<SidecarScreen>& screens);
/// The link "kovradesktop://plug-in-screen?on=…": none when it is another link; some(none) when
/// its value is unreadable; on or off.
std::optional<std::optional<bool>> parse(const QUrl& url);
/// "1,234" (grouped as in en_US).
std::string milliseconds(std::int64_t ms);
} // namespace PlugInScreen

namespace PlugInScreenRequest {
/// Another program's on/off request: exactly "on" or "off" and no payload.
std::optional<bool> setRequest(const std::optional<std::string>& object, bool hasPayload);
} // namespace PlugInScreenRequest

namespace PlugInAndGo {
inline constexpr const char* enabledKey = "kmm.plugInScreen.enabled";
inline constexpr const char* lastEventKey = "kmm.plugInScreen.lastEvent";
inline constexpr const char* lastEventAtKey = "kmm.plugInScreen.lastEventAt";
inline constexpr const char* setNotice = "com.kovradesktop.plug-in-screen.set";
inline constexpr const char* changedNotice = "com.kovradesktop.plug-in-screen.changed";

struct State {
    bool installed = false;
    bool enabled = false;
    bool running = false;
    std::optional<std::string> lastEvent;
    std::optional<QDateTime> lastEventAt;
    bool operator==(const State&) const = default;
};
/// "3:05pm" today, "Dec 18, 9:30am" on another day (local time).
std::string clock(const QDateTime& t, const QDateTime& now);
/// The last event, " · " and when; none without an event.
std::optional<std::string> eventLine(const State& state, const QDateTime& now);

/// The desktop-entry ids this app has shipped under, in the order they are looked for.
inline constexpr const char* kovraBundleIDs[] = { "com.ostrel.kovradesktop", "com.morvith.kovramymac.mac" };
/// The first id whose desktop entry is installed (in `dataDirs`' applications/ folders, default:
/// XDG_DATA_HOME and XDG_DATA_DIRS), else the first id.
std::string kovraBundleID(const std::vector<std::string>& dataDirs = {});
/// Whether the desktop entry of `id` is installed (the current id's also as kovra-desktop.desktop).
bool installedID(const std::string& id, const std::vector<std::string>& dataDirs = {});
} // namespace PlugInAndGo

namespace ExtraScreen {
enum class App { screenWimble, quennix, kovraDesktop };
/// Who handles extra screens here: this app when its desktop entry is installed.
std::optional<App> owner(const std::vector<std::string>& dataDirs = {});
} // namespace ExtraScreen

} // namespace kovra
