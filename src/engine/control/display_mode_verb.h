// "dmode" on one host leg: a viewer lists the larger screen modes of the display it watches,
// picks one, and asks for the original back; a change is undone when the viewer that asked for
// it, or the last viewer, leaves. Requests of one leg run one at a time in arrival order; legs
// meet only at the process's DisplayModeController. The capture is re-armed once the new size is
// reported, and every viewer of the leg gets the fresh ladder.
#pragma once

#include "engine/control/responder_link.h"
#include "engine/displays/display_mode_controller.h"
#include "platform/screen_capture.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class DisplayModeVerb : public std::enable_shared_from_this<DisplayModeVerb> {
public:
    struct Hooks {
        ResponderLink link;
        DisplayModeController* controller = nullptr; // default: the process's
        std::function<uint32_t()> capturedDisplayID;
        /// Somebody used this machine's own keyboard or pointer within that many seconds.
        std::function<bool(double seconds)> physicalUserActive;
        std::function<bool()> curtainUp; // read on the main thread
        /// The displays as the capture sees them now (the shared listing emptied first).
        std::function<QCoro::Task<std::optional<std::vector<platform::DisplayInfo>>>()> listDisplays;
        std::function<void()> forgetListing;
        std::function<QCoro::Task<void>()> restartCapture;
        std::function<void()> clearFocusOverride;
        std::function<QCoro::Task<void>(std::string reason)> sendDisplays;
        /// Every viewer identity on every leg of this host.
        std::function<std::vector<std::string>()> everyViewer;
        std::function<QCoro::Task<void>(double seconds)> sleep; // default: a real wait
    };
    static std::shared_ptr<DisplayModeVerb> create(Hooks hooks);

    /// One request from `asker` (possibly empty); queued behind this leg's earlier ones.
    void run(const std::string& op, std::optional<uint32_t> modeID, const std::string& asker);
    /// After a departure: undoes a change its owner, or the last viewer, took away.
    QCoro::Task<void> afterDeparture(std::optional<std::string> leaver, bool macEmpty);
    /// Waits until the leg's requests ran (bounded; tests).
    QCoro::Task<void> idle();

    /// The text for the person at the viewer of a refusal reason.
    static std::string message(const std::string& reason);

private:
    explicit DisplayModeVerb(Hooks hooks);
    struct Request {
        std::string op;
        std::optional<uint32_t> modeID;
        std::string asker;
    };
    static QCoro::Task<void> drain(std::weak_ptr<DisplayModeVerb> weak);
    QCoro::Task<void> handle(Request request);
    QCoro::Task<void> finish(
        DisplayModeController::Outcome outcome, std::optional<std::string> asker, bool refreshCapture);
    QCoro::Task<void> refreshCaptureForNewMode(DisplayModeDescriptor expected);
    void refuse(const std::string& asker, const std::string& reason);
    void sendListing(uint32_t display);
    DisplayModeController& controller() const;

    Hooks hooks_;
    std::mutex lock_;
    std::deque<Request> requests_;
    bool draining_ = false;
};

} // namespace kovra
