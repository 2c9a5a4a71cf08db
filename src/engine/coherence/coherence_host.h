// The host-side core of window teleport for one publisher leg: the window tracker, the input
// router, one capture per attached window and the reshaping state. It speaks to its owner only
// through three callbacks (messages for viewers, captured frames, audit lines). Viewer requests
// return at once; input runs in packet order on the worker "coherence.input", attaches and
// detaches on "coherence.attach", reshapes on "coherence.reshape", capture stops on
// "coherence.stop", so nothing a viewer sends holds up the caller's thread.
#pragma once

#include "engine/coherence/coherence_protocol.h"
#include "engine/coherence/virtual_display.h"
#include "engine/coherence/window_input_router.h"
#include "engine/coherence/window_streamer.h"
#include "engine/coherence/window_tracker.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {
class SerialTimerQueue;
}

namespace kovra::coherence {

/// What the window host is given of the system.
struct CoherencePlatform {
    std::shared_ptr<platform::WindowServer> server;
    std::shared_ptr<platform::EventPoster> poster;
    /// Controls inside windows for the press tier (the accessibility bus's; none: clicks go out as
    /// pointer events).
    std::shared_ptr<platform::WindowElements> elements;
    AppLookup apps;
    std::function<std::shared_ptr<WindowCapture>(uint32_t windowID)> makeCapture;
    /// A teleport display for a device, or none with the reason in the note.
    std::function<std::shared_ptr<VirtualDisplay>(const DeviceProfile&, std::string& note)>
        makeVirtualDisplay;
    bool virtualDisplaysAvailable = false;
    /// The desktop's screens; a reshape on a real screen keeps the window within its own.
    std::function<std::vector<platform::CaptureRect>()> screens;
    /// Starts the application of a process again (its desktop entry's command); false when none.
    std::function<bool(int32_t pid)> reopenApp;
    /// Settle waits (tests make them instant).
    std::function<void(std::chrono::milliseconds)> sleep;

    /// This desktop: X11 window server, XTest poster, Workspace applications, per-window capture;
    /// teleport displays as RandR monitors where the X server can widen its screen (elsewhere the
    /// window is reshaped on its real display).
    static CoherencePlatform live(const std::string& displayName = {});
};

class CoherenceHost : public std::enable_shared_from_this<CoherenceHost> {
public:
    /// At most this many windows are attached at once on a host.
    static constexpr size_t maxAttached = 16;

    enum class OnScreenRung {
        alreadyOn,
        unhidden,
        activated,
        launchServices,
        noneWorked,
        noApp,
        escalationOff,
        throttled
    };
    static std::string_view audit(OnScreenRung rung);

    static std::shared_ptr<CoherenceHost> create(
        std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform);
    ~CoherenceHost();

    // Callbacks; any thread may call them. Set before start().
    void setOnMessage(std::function<void(const CoherenceMessage&)> handler);
    void setOnFrame(std::function<void(uint32_t windowID, const platform::PixelBuffer::Ptr&)> handler);
    void setOnAudit(std::function<void(const std::string&)> handler);
    /// Input to a window could not be delivered: once until input reaches that window again.
    void setOnUndeliverable(std::function<void(uint32_t windowID, const std::string& text)> handler);

    void start();
    void stop();
    /// One viewer request; returns at once.
    void handle(const CoherenceMessage& message);

    // The operations behind the requests (synchronous; the request paths run them on workers).
    void attach(uint32_t windowID);
    void detach(uint32_t windowID);
    ReshapeResult reshape(
        uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay, FitPolicy fit);
    void restoreShape(uint32_t windowID);
    void releaseAll();

    std::vector<RemoteWindow> windows();
    std::vector<uint32_t> attachedIDs() const;
    WindowTracker& tracker() { return *tracker_; }
    WindowInputRouter& router() { return *router_; }
    /// Waits until the input, attach and reshape workers have run what was queued on them,
    /// including what they handed each other meanwhile (tests).
    void drain();

    bool isOnScreenNow(uint32_t windowID);
    OnScreenRung bringOnScreen(uint32_t windowID, int32_t pid);
    std::vector<WireRect> onScreenFrames(int32_t pid, uint32_t excluding);
    /// The shape line of a window: "class sheet parent 812 level 8 size 480x260".
    static std::string shapeLine(const RemoteWindow& window);

private:
    CoherenceHost(std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform);
    void wire();
    void send(const CoherenceMessage& message);
    void log(const std::string& line);
    void sendGone(uint32_t windowID, GoneReason reason);
    /// A capture's end told once: "closed" when its window is no longer listed, else "stopped".
    void captureStopped(uint32_t windowID);
    void handleChange(const WindowChange& change);
    void routeInput(const WindowInput& input);
    void auditInput(const WindowInput& input, const Delivery& delivery);
    void releaseLocally(uint32_t windowID);
    void stopLater(std::shared_ptr<WindowCapture> capture);
    // Takes every window's capture and stops it later; the windows whose shape may need putting back.
    std::set<uint32_t> stopAllCaptures();
    ReshapeResult reshapeNow(
        uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay, FitPolicy fit);
    /// A viewer's reshape on the reshape worker, against the window's let-go generation when asked.
    ReshapeResult reshapeAsked(uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay,
        FitPolicy fit, uint64_t askedAt, uint64_t generationAtAsk);
    ReshapeResult reshapeOnce(
        uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay, FitPolicy fit);
    void sizeCapture(uint32_t windowID, const ReshapeResult& result, double scale);
    std::optional<RemoteWindow> recordFor(uint32_t windowID);
    void sleepFor(std::chrono::milliseconds ms);

    CoherencePlatform platform_;
    std::shared_ptr<WindowTracker> tracker_;
    std::unique_ptr<WindowInputRouter> router_;

    mutable std::mutex lock_;
    std::map<uint32_t, std::shared_ptr<WindowCapture>> streamers_;
    std::set<uint32_t> attaching_;
    // Counts the releases of every teleport (the viewers left, the leg stopped), and per window
    // the times it was let go (a detach asked, its capture ended): an attach begun before a
    // release stores no capture, and a reshape asked before either leaves no window reshaped.
    uint64_t releases_ = 0;
    std::map<uint32_t, uint64_t> letGo_;
    /// releases_ plus the window's let-go count; called with lock_ held.
    uint64_t letGoGeneration(uint32_t windowID) const;
    // Attached windows whose close one road (the tracker's vanish or the capture's end) has told;
    // the other road then adds nothing.
    std::set<uint32_t> closeTold_;
    std::map<uint32_t, WindowPicture> pictures_;
    // The newest frame of each attached window: a still window sends nothing new, so a viewer
    // asking for a window that was followed without it gets this one at once.
    std::map<uint32_t, platform::PixelBuffer::Ptr> lastFrames_;
    std::map<uint32_t, std::shared_ptr<VirtualDisplay>> displays_;
    std::map<uint32_t, WireRect> originalFrames_;
    struct LastReshape {
        DeviceProfile device;
        WireRect frame;
        ReshapeResult result;
    };
    std::map<uint32_t, LastReshape> lastReshape_;
    // A capture size a reshape decided before the window had a capture, with the place of its
    // request among the window requests: the capture's start applies it only when it was asked
    // after the attach (a late resize for a window let go must not shape its next attach).
    struct HeldSize {
        int w = 0, h = 0;
        uint64_t askedAt = 0;
    };
    std::map<uint32_t, HeldSize> pendingCaptureSize_;
    uint64_t requestOrder_ = 0;
    // Per window: the place of the attach ask that opened its current attach (until a detach
    // ask or a release lets it go).
    std::map<uint32_t, uint64_t> attachAskedAt_;
    // The request place of the reshape job running for a window.
    std::map<uint32_t, uint64_t> reshapeAskedAt_;
    std::map<InputKind, std::chrono::steady_clock::time_point> lastInputAudit_;
    std::map<uint32_t, std::string> lastShape_;

    mutable std::mutex callbackLock_;
    std::function<void(const CoherenceMessage&)> onMessage_;
    std::function<void(uint32_t, const platform::PixelBuffer::Ptr&)> onFrame_;
    std::function<void(const std::string&)> onAudit_;
    std::function<void(uint32_t, const std::string&)> onUndeliverable_;
    std::set<uint32_t> toldUndeliverable_; // input queue only

    std::shared_ptr<SerialTimerQueue> inputQueue_;
    std::shared_ptr<SerialTimerQueue> attachQueue_;
    std::shared_ptr<SerialTimerQueue> reshapeQueue_;
    std::shared_ptr<SerialTimerQueue> stopQueue_;
};

} // namespace kovra::coherence
