#pragma once
// Power on a Linux desktop: display-sleep inhibition and declared user activity through the
// session's org.freedesktop.ScreenSaver service when it runs, or through the X display's
// MIT-SCREEN-SAVER and DPMS extensions; battery state from the power_supply folder.

#include "platform/power.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::platform {

namespace x11 {
class XcbConnection;
}

class X11Power final : public Power {
public:
    enum class SessionService { never, whenPresent };
    /// nullptr when neither the display opens nor (with whenPresent) the session service answers.
    static std::unique_ptr<X11Power> open(
        const std::string& displayName, std::filesystem::path powerSupplyRoot, SessionService service);
    ~X11Power() override;

    std::string backendName() const override;
    PowerAssertionId preventDisplaySleep(const std::string& name) override;
    int declareUserActivity(const std::string& name, PowerAssertionId& id) override;
    int release(PowerAssertionId id) override;
    BatteryState batteryState() override;

private:
    enum class Kind { displaySleep, userActivity };
    struct Hold {
        Kind kind;
        std::optional<uint32_t> cookie; // the session service's inhibition
    };
    X11Power(
        std::unique_ptr<x11::XcbConnection> connection, bool useSessionService, std::filesystem::path root);
    int hold(const std::string& name, Kind kind, PowerAssertionId& id); // under mutex_
    void applyDisplayHold(bool held); // under mutex_
    void releaseLocked(std::map<PowerAssertionId, Hold>::iterator it);

    std::mutex mutex_;
    std::unique_ptr<x11::XcbConnection> connection_;
    bool useSessionService_ = false;
    std::filesystem::path powerSupplyRoot_;
    std::map<PowerAssertionId, Hold> holds_;
    PowerAssertionId nextId_ = 1;
    bool displayHeld_ = false;
    bool dpmsWasEnabled_ = false;
};

} // namespace kovra::platform
