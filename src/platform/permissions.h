#pragma once
// Privacy permissions: capture devices (camera, microphone), screen capture, input posting and
// input listening, and asking the user. Linux grants no such per-app permissions (device files,
// the sound server and the X server decide): the system backend answers screen capture and input
// posting from the X server for real and every other grant as simulated (KOVRA_SIM_GRANTS, below);
// the sim backend (sim/sim_permissions.h) answers as a test scripts it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

enum class CaptureMediaType { video, audio, other };

/// The grants that have a system prompt of their own.
enum class PrivacyGrant { screenCapture, accessibility, postEvent, listenEvent };
/// The input-listening check's answer.
enum class ListenAccess { granted, denied, unknown };

// Raw values of the original platform; other values may come from newer systems.
enum class AuthorizationStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class Permissions {
public:
    virtual ~Permissions() = default;
    virtual AuthorizationStatus authorizationStatus(CaptureMediaType type) = 0;
    // Asks the user (a prompt) and calls `completion(granted)` once, later, on any thread.
    virtual void requestAccess(CaptureMediaType type, std::function<void(bool granted)> completion) = 0;

    // Whether the screen may be captured now, without asking. Linux has no such grant: the
    // system backend answers whether the X display opens.
    virtual bool screenCapturePreflight() = 0;
    // Whether this app may post input to other apps. The system backend answers whether the
    // X server offers the XTEST extension.
    virtual bool accessibilityTrusted() = 0;
    /// Whether this app may listen to other apps' input (the HID check).
    virtual ListenAccess listenEventAccess() { return ListenAccess::granted; }
    /// Whether this app may post events (the event-posting preflight).
    virtual bool postEventPreflight() { return accessibilityTrusted(); }
    /// Shows the system's prompt for `grant`, without waiting. Linux has no such prompt.
    virtual void requestGrant(PrivacyGrant) { }
};

/// Simulated grants of the system backend, from KOVRA_SIM_GRANTS: comma-separated "name=value"
/// with the names screen, accessibility, postEvent, listenEvent and the values on, off (listening
/// also denied, unknown). A simulated "off" wins over the X server's answer; "on" never makes a
/// display that does not open capturable. Unknown names and values are ignored.
struct SimulatedGrants {
    std::optional<bool> screen, accessibility, postEvent;
    std::optional<ListenAccess> listenEvent;
    static SimulatedGrants parse(const std::string& text);
    /// The grants simulated now: the file KOVRA_SIM_GRANTS_FILE names (the same text, one item a
    /// line or comma-separated), read afresh at each call so a test can switch a grant while the
    /// app runs; else KOVRA_SIM_GRANTS.
    static SimulatedGrants current();
};

// This machine's answer: authorized for every kind.
std::shared_ptr<Permissions> systemPermissions();

} // namespace kovra::platform
