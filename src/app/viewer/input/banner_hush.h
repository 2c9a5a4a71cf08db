// This computer's notification banners held while a session holds its keyboard: one process-wide
// hold over what the desktop offers (platform BannerHold). The first lock holds them, any release
// lets them show again; a quit lets them show, and a start puts back what a run that died left.
#pragma once

#include "app/viewer/input/host_lock_coordinator.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {
class LaunchSequence;
class QuitSequence;
} // namespace kovra

namespace kovra::platform {
class BannerHold;
}

namespace kovra::viewer {

class DesktopBannerHush final : public BannerHush {
public:
    using Log = std::function<void(const std::string&)>;
    DesktopBannerHush(std::unique_ptr<platform::BannerHold> hold, Log log);
    ~DesktopBannerHush() override;
    /// Over the session bus and the desktop's settings, logging to the diagnostics log.
    static DesktopBannerHush& shared();

    void hold(const std::string& reason) override;
    void release(const std::string& reason) override;
    bool holding() const;
    /// Why banners cannot be held on this desktop; none when they can.
    std::optional<std::string> unavailable();
    void restoreLeftover();

private:
    std::unique_ptr<platform::BannerHold> hold_;
    Log log_;
};

/// At the "notification-center-resume" launch anchor: what a run that died left changed is put
/// back. At the "notification-hush" quit anchor: held banners show again ("Kovra is quitting").
void installBannerHushSteps(LaunchSequence& launch, QuitSequence& quit);

} // namespace kovra::viewer
