// What the control channel needs of the session controller that owns it (and, through it, of the
// picture surface, the clipboard bridge, the input clock and the telemetry). Every method has a
// harmless default so the controller plugs in one facility at a time; all are called on the main
// thread.
#pragma once

#include "app/viewer/control/control_rules.h"
#include "app/viewer/control/host_pong.h"
#include "app/viewer/control/tarn_records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kovra::viewer::control {

/// The application's current input event as the rules read it.
struct InputOrigin {
    bool remote = false; // posted by a remote seat
    bool hands = false; // a person's hands at this Mac
};

/// Events for the input-ignored verdict.
struct IgnoredEvent {
    enum class Kind { floorNews, refusal, inputSwallowed, takePressed, takeTimedOut };
    Kind kind = Kind::floorNews;
    std::optional<std::string> holder;
    std::optional<std::string> name;
    std::optional<std::string> verb; // refusal
    bool mine = false; // floor news
};

class ControlSession {
public:
    virtual ~ControlSession() = default;

    // --- the session ---
    /// One line for the diagnostics ring and the engine log.
    virtual void log(const std::string& /*line*/) { }
    virtual bool live() const { return true; }
    virtual bool disconnected() const { return false; }
    virtual bool stopped() const { return false; }
    /// The session ended by the other side: the controller shows `reason` and stops its rejoins.
    virtual void sessionEnded(const std::string& /*reason*/) { }
    virtual void scheduleRejoin(const std::string& /*reason*/, bool /*immediate*/) { }
    virtual void clearHostSilence(const std::string& /*why*/) { }
    virtual bool hostSilent() const { return false; }

    // --- what the host says of itself: the channel's branches decide, the session keeps ---
    /// The host's going-away announcement: its kind and the uptime of its first announcement.
    struct HostAway {
        std::string kind;
        double at = 0;
        bool operator==(const HostAway&) const = default;
    };
    /// The facts of one pong (uptime of its arrival, then the host's fields).
    using PongFacts = HostPong;
    /// The announcement standing now. The session keeps it where its host-away tick and its card
    /// read it; by default it is kept here.
    virtual std::optional<HostAway> hostAway() const { return hostAway_; }
    /// Sets or withdraws the announcement.
    virtual void setHostAway(const std::optional<HostAway>& away) { hostAway_ = away; }
    /// The nonce of the session's latest input-deaf ping; none: the channel's own record.
    virtual std::optional<int64_t> deafNonce() const { return std::nullopt; }
    /// A pong arrived; `counted`: it answers this seat's current ping.
    virtual void pongHeard(bool /*counted*/, const PongFacts& /*pong*/) { }

    // --- this Mac ---
    /// This Mac's device id (the lease and fit asks carry it).
    virtual std::string ownDeviceId() const { return ""; }
    virtual Driven drivenNow() { return Driven::normal; }
    /// The name of the device driving this Mac through this app.
    virtual std::optional<std::string> drivenFromName() { return std::nullopt; }
    /// The current input event's origin; none when there is no current event.
    virtual std::optional<InputOrigin> currentInput() { return std::nullopt; }
    /// Seconds since this Mac's last key-down by a person; none when the clock has no value.
    virtual std::optional<double> handsKeyIdle() { return std::nullopt; }
    virtual void startHandsClock() { }
    /// Nobody at all views this Mac.
    virtual bool nobodyViewsThisMac() { return true; }
    /// This Mac holds a pairing grant for that host.
    virtual bool hasGrant(const std::string& /*host*/) { return false; }
    /// Tells the device that just clicked on this Mac to open `farHost` directly.
    virtual bool sendOpenDirect(const std::string& /*farHost*/) { return false; }
    /// Fronts or opens a session from a "kovradesktop://focus" link.
    virtual void openFocusLink(const std::string& /*link*/) { }
    /// Writes the lease-backbone keys for the cold-open watch.
    virtual void noteBackbone(const std::string& /*deviceId*/, const std::string& /*name*/) { }

    // --- the window ---
    virtual bool windowOnScreen() { return true; }
    /// Brings the whole-desktop window forward; none when there is none, else whether it is full screen.
    virtual std::optional<bool> comeForward() { return std::nullopt; }

    // --- follow-me, floor and cards ---
    virtual bool followParked() const { return false; }
    /// Clears the follow-me park and restores the watching report.
    virtual void unpark() { }
    virtual void applyFollowMe(const std::optional<std::string>& /*holder*/, const std::string& /*name*/) { }
    virtual void applyIgnored(const IgnoredEvent& /*event*/) { }
    virtual void syncRemoteCursor(const std::string& /*trigger*/) { }
    virtual void syncRemoteCursorWithRetries(const std::string& /*trigger*/) { }
    virtual void floorHello() { }
    /// Tells the host at once how long this Mac's person has been idle (before a fit ask).
    virtual void sayHandsNow() { }

    // --- telemetry, clipboard, cable, statistics ---
    virtual void telemetry(const std::string& /*json*/) { }
    virtual void linkStat(const nlohmann::json& /*message*/) { }
    virtual void cableDisplay(const nlohmann::json& /*message*/) { }
    virtual bool clipboardPresent() { return false; }
    virtual void noteRemoteCopy(
        bool /*person*/, bool /*concealed*/, std::optional<int64_t> /*n*/, bool /*snap*/, bool /*push*/)
    {
    }
    virtual void applyRemoteText(const std::string& /*text*/) { }
    virtual void applyRemoteImage(const std::string& /*base64Png*/) { }
    /// Feeds one clipboard image chunk: the whole base64 PNG when complete, a rejection reason,
    /// or neither while parts are missing.
    struct ChunkResult {
        std::optional<std::string> complete;
        std::optional<std::string> rejected;
    };
    virtual ChunkResult feedChunk(
        const std::string& /*id*/, int64_t /*i*/, int64_t /*n*/, const std::string& /*b64*/)
    {
        return {};
    }

    // --- fit screen ---
    /// The person's fit preference.
    virtual bool fitEnabled() { return true; }
    /// This Mac is locked, or the window sits on a screen made for another device's fit.
    virtual bool fitThisMacBusy() { return false; }

    // --- torn-off windows ---
    /// The ids of this session's open torn-off windows, in order.
    virtual std::vector<uint32_t> openWindowIds() { return {}; }
    /// A sheet on a window open here: raise its attention alert.
    virtual void raiseSheetAlert(const teleport::TarnWindow& /*sheet*/, uint32_t /*anchor*/) { }
    virtual void clearSheetAlerts(uint32_t /*windowId*/) { }

protected:
    std::optional<HostAway> hostAway_;
};

} // namespace kovra::viewer::control
