#pragma once
// Privacy permissions for capture devices: whether the app may use the camera and the
// microphone, and asking the user. Linux grants no such per-app permissions (device files and
// the sound server decide), so the system backend reports every kind authorized; the sim
// backend (sim/sim_permissions.h) answers as a test scripts it.

#include <functional>
#include <memory>

namespace kovra::platform {

enum class CaptureMediaType { video, audio, other };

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
};

// This machine's answer: authorized for every kind.
std::shared_ptr<Permissions> systemPermissions();

} // namespace kovra::platform
