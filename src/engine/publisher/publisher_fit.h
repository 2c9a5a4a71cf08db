// A leg's part of the screen shaped for one of its viewers (fit, extra or own screen): the
// display the shared capture showed before the first one, the capture moved onto the new screen
// and back, the panels mirroring a fit screen, the curtain over the host's own screens while a
// viewer drives on a screen of its own, and the build counter delayed checks compare. Which leg
// holds the screen, the chain and the holds are FitState's (process-wide).
#pragma once

#include "engine/displays/fit_state.h"
#include "engine/streamer/screen_streamer.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class PublisherFit : public FitState::LegSide, public std::enable_shared_from_this<PublisherFit> {
public:
    struct Hooks {
        std::string legName;
        std::function<void(const std::string&)> log;
        std::shared_ptr<ScreenStreamer> streamer;
        std::function<QCoro::Task<void>(std::string reason)> sendDisplays;
        std::function<void()> clearFocusOverride;
        /// The name the curtain shows for a viewer (its display name, else its identity's words).
        std::function<std::string(const std::string& identity)> curtainName;
        /// Somebody used this machine's own keyboard or pointer within the seconds, and how.
        std::function<bool(double seconds)> physicalUserActive;
        std::function<std::string()> presenceDetail;
        FitState* state = nullptr; // default: FitState::shared()
    };
    static std::shared_ptr<PublisherFit> create(Hooks hooks);

    /// On the display chain: builds the `kind` of screen for `asker` (putting back the one held
    /// first), moves the capture onto it and arranges the host around it. False when not built.
    QCoro::Task<bool> adoptClientScreen(ViewerDisplay::Plan plan, std::string asker, FitState::Kind kind);
    /// On the display chain: puts back this leg's screen; false when it holds none.
    QCoro::Task<bool> releaseClientScreen(std::string reason);

    // This leg's view of the one shaped screen (FitState keeps the holding, one for all legs).
    bool fitActive() const;

    /// The leg as FitState knows it.
    const void* key() const { return this; }
    /// The display the capture showed before this leg's first shaped screen (0: none).
    uint32_t displayBefore() const { return displayBefore_.load(); }
    /// Moves on with every build and release.
    int64_t generation() const { return generation_.load(); }

    QCoro::Task<void> unwinding(FitState::Released released) override;
    QCoro::Task<void> released(FitState::Released released) override;

private:
    explicit PublisherFit(Hooks hooks);
    FitState& state() const;
    /// The display as the capture lists it; none when it cannot show it (a simulated one).
    QCoro::Task<std::optional<DisplayInfo>> capturable(uint32_t display);
    QCoro::Task<bool> switchCapture(uint32_t display, std::string& failure);
    /// Input maps to the captured display again, and the leg's viewers hear of the displays.
    QCoro::Task<void> tellViewers();

    Hooks hooks_;
    std::atomic<uint32_t> displayBefore_ { 0 };
    std::atomic<int64_t> generation_ { 0 };
};

} // namespace kovra
