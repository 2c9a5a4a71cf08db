// One native viewer session put together: the session controller joins the host's room and keeps
// it through trouble, the control channel carries every message both ways through its outbox, and
// the picture (screen container and input view) reaches both through the two small interfaces it
// declares. The window that shows the picture holds this object; closing it stops the session.
#pragma once

#include "app/host/open_seats.h"
#include "app/shell/notification_center.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/control/control_session.h"
#include "app/viewer/picture/input_seat.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/session/surface_state.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "parlane/support/cancel_token.h"
#include "engine/input/clipboard_rules.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::viewer::control {
class ControlChannel;
class FitSizeMemory;
} // namespace kovra::viewer::control

namespace kovra::platform {
class DistributedNotificationListener;
}

namespace kovra::viewer::web {
class ClipboardBridge;
}

namespace kovra::viewer {

/// Main thread only, except what the room's delegate hands over (it takes its own lock).
class NativeSession final : public PictureSessionPort,
                            public InputSeatController,
                            public SurfaceSessionPort,
                            public control::ControlSession,
                            public AdoptableSeat,
                            public std::enable_shared_from_this<NativeSession> {
public:
    struct Options {
        NativeSeatCreds creds;
        std::string deviceName;
        std::optional<std::string> deviceId;
        /// Fresh credentials for a rejoin: the ladder walked again (`reladder`) and, when that finds
        /// none, a new LAN credential (`remint`); none keeps the ones it has.
        TarnwellController::Remint reladder, remint;
        /// Fresh relay credentials whose join is marked automatic or not, so a relay seat presents
        /// the mark its join is (an automatic rejoin must not take the host from another device).
        TarnwellController::RelayRemint relayRemint;
        /// Cancelled when the session stops: a walk or mint its hooks started ends with it.
        parlane::CancelToken walks;
        /// Peer-connection options of the room (tests: loopback only).
        parlane::Room::EngineOptions engineOptions;
    };

    static std::shared_ptr<NativeSession> create(Options options);
    ~NativeSession() override;
    NativeSession(const NativeSession&) = delete;
    NativeSession& operator=(const NativeSession&) = delete;

    /// Joins; the picture follows once the host's screen track arrives.
    void start();

    // AdoptableSeat: a later open of the same device hands this seat fresh credentials.
    bool hasStarted() const override { return started_; }
    /// Stopped, or ended by the other side until its person's Reconnect.
    bool hasStopped() const override { return stopped(); }
    TarnwellController& controller() { return *controller_; }
    control::ControlChannel& channel() { return *channel_; }
    /// A key or gesture chord taken outside the window (the key and gesture taps), sent at once so
    /// that ups owed at a window's close go out before the session stops.
    void keyFromTap(std::int64_t code, bool down, std::uint64_t flags, bool gesture);
    /// A control message made by the gesture tap; false when it is not a JSON object.
    bool jsonFromTap(const std::string& json);
    /// The seat's control texts from its screen (steering, ribbon, clipboard pushes): queued for
    /// the host as the channel's clipboard road takes them, where a 4:4:4 wish becomes part of the
    /// codec declaration; false for a text that is not JSON, once stopped, and while nothing can
    /// leave.
    bool sendClipJSON(const std::string& json);
    /// Seconds since the last picture frame; none before the first.
    std::optional<double> frameAge() const;
    /// Nothing queued for the host (or no queue yet).
    bool outboxIdle() const;
    /// The room is left (or was never joined).
    bool left() const;
    /// Called once as the session begins to stop, while it can still send (keys owed their ups).
    std::function<void()> onStopping;
    /// Shows this session's window and brings it forward (the opener installs it); none when it
    /// has no window, else whether the window is full screen.
    std::function<std::optional<bool>()> bringForward;
    /// The session window's clipboard bridge (held weakly): the host's copies go to it, and it
    /// serves the paste chord. Without one the clipboard messages are ignored.
    void setClipboard(std::weak_ptr<web::ClipboardBridge> clip) { clip_ = std::move(clip); }
    /// Puts the cable picture's view over the encoded picture in the window (null takes it away).
    std::function<void(QWidget* view)> onCablePicture;

    // PictureSessionPort
    void setViewMetrics(const ViewMetrics& metrics) override;
    void viewScreenEvent(ScreenEvent event) override;
    void windowVisibilityChanged(bool visible) override;
    void stop(const std::string& reason) override;
    std::shared_ptr<parlane::Track> videoTrack() const override;
    std::optional<QSizeF> livePictureSize() const override;
    std::weak_ptr<InputSeatController> inputSeat() override;
    void pictureShown() override;
    void pictureOnView(bool held) override;

    // InputSeatController
    bool controlOn() const override;
    bool floorKnown() const override;
    bool hostCapable(std::string_view word) const override;
    bool appSwitcherIntercept(const nlohmann::json& packet) override;
    void transmit(const nlohmann::json& packet, bool reliable) override;
    void sendWindowInput(const nlohmann::json& packet, std::uint32_t windowID,
        std::optional<PictureHit::Point> pointer) override;
    void noteInputSwallowed() override;
    bool captureAbsorbing() const override { return false; }
    std::optional<SmartPaste> smartPaste() override;
    bool imagePushRefused() const override;

    // SurfaceSessionPort
    SurfaceState surfaceState() const override;
    void setControlOn(bool on) override;
    void reconnectNow() override;
    void retryFromAbsent() override;
    void takeControlFromCard() override;
    void keepWatching() override;
    void openDirectFromPanel() override;
    void refreshHostLastSeen() override;

    // ControlSession
    void log(const std::string& line) override;
    bool live() const override;
    bool disconnected() const override;
    bool stopped() const override;
    void sessionEnded(const std::string& reason) override;
    void scheduleRejoin(const std::string& reason, bool immediate) override;
    void syncRemoteCursor(const std::string& trigger) override;
    void syncRemoteCursorWithRetries(const std::string& trigger) override;
    void floorHello() override;
    bool windowOnScreen() override { return windowVisible_; }
    std::optional<bool> comeForward() override;
    control::Driven drivenNow() override;
    std::string ownDeviceId() const override;
    std::optional<double> handsKeyIdle() override;
    void startHandsClock() override;
    void noteBackbone(const std::string& deviceId, const std::string& name) override;
    void openFocusLink(const std::string& link) override;
    bool hostSilent() const override;
    void clearHostSilence(const std::string& why) override;
    /// The announcement the controller's host-away tick and the window's card read.
    std::optional<HostAway> hostAway() const override;
    void setHostAway(const std::optional<HostAway>& away) override;
    std::optional<int64_t> deafNonce() const override;
    void pongHeard(bool counted, const PongFacts& pong) override;
    void applyIgnored(const control::IgnoredEvent& event) override;
    /// Host state for the session telemetry (floor, occupants, displays, apps).
    void telemetry(const std::string& json) override;
    /// The host's link statistics, kept under the device name for the automatic quality.
    void linkStat(const nlohmann::json& message) override;
    /// The host's cable picture offers, refusals and ends.
    void cableDisplay(const nlohmann::json& message) override;
    bool clipboardPresent() override;
    void noteRemoteCopy(bool person, bool concealed, std::optional<int64_t> n, bool snap, bool push) override;
    void applyRemoteText(const std::string& text) override;
    void applyRemoteImage(const std::string& base64Png) override;
    ChunkResult feedChunk(const std::string& id, int64_t i, int64_t n, const std::string& b64) override;
    std::vector<uint32_t> openWindowIds() override;
    void raiseSheetAlert(const teleport::TarnWindow& sheet, uint32_t anchor) override;
    void clearSheetAlerts(uint32_t windowId) override;

    // ControlSession: follow-me, the watching report and the fit
    /// Follow-me parked this window for the person's other computer (its badge shows).
    bool followParked() const override { return followParkedFor_.has_value(); }
    void unpark() override;
    /// A floor notice (or the follow-me switch): parks this window while the person drives the
    /// host from another of their computers, and un-parks it when nobody or this seat holds it.
    void applyFollowMe(const std::optional<std::string>& holder, const std::string& name) override;
    void sayHandsNow() override;
    /// The View menu's "Fit the Other Mac to This Screen".
    bool fitEnabled() override;
    /// The host lock is up here, or the window sits on the screen made for another device's fit.
    bool fitThisMacBusy() override;

    // ControlSession: the lease's open-direct, read from this computer's own host side and grants.
    /// The name of whoever holds this computer's floor.
    std::optional<std::string> drivenFromName() override;
    /// No viewer on any leg of this computer's host side.
    bool nobodyViewsThisMac() override;
    bool hasGrant(const std::string& host) override;
    /// Through this computer's host engine: the device whose numbered click came last.
    bool sendOpenDirect(const std::string& farHost) override;
    /// The application's current input event, as the hardware input clock saw it.
    std::optional<control::InputOrigin> currentInput() override;

private:
    explicit NativeSession(Options options);
    class RoomFeed;
    class ChannelOut;
    /// The fit tick with this window's facts filled in from the controller, and back.
    void fitTick(bool extra);
    /// The room's events the channel acts on (main thread): a host generation joining, and a
    /// connection (re)entering connected, declare the codec and say hello on the floor again.
    void participantJoined(const std::string& identity);
    void connectionChanged(
        parlane::ConnectionState from, parlane::ConnectionState to, const std::string& error);
    /// The session's road to the host is (back) up: the window's held clipboard push goes now.
    void clipboardRoadUp();
    /// Ended by the other side (or its refusal), the room left, until the person's Reconnect.
    bool ended() const;
    /// After a press: a session that was ended and is joining again takes its end back.
    void resumedAfterEnd(bool wasEnded);

    Options options_;
    std::unique_ptr<control::FitSizeMemory> fitMemory_;
    std::unique_ptr<control::ControlChannel> channel_;
    std::shared_ptr<ChannelOut> out_;
    std::unique_ptr<TarnwellController> controller_;
    std::shared_ptr<RoomFeed> feed_;
    viewer::Published<TarnwellController::Phase>::Subscription phaseWatch_;
    InputIgnoredVerdict ignored_;
    bool outboxStarted_ = false;
    /// "com.kovradesktop.speed-probe" from any program of the login session starts a link probe.
    std::unique_ptr<platform::DistributedNotificationListener> speedProbeWatch_;
    bool windowVisible_ = true;
    std::shared_ptr<parlane::Room> leavingRoom_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool started_ = false;
    std::weak_ptr<web::ClipboardBridge> clip_;
    ClipChunkAssembler clipChunks_;
    /// The computer the person drives the host from while follow-me parks this window.
    std::optional<std::string> followParkedFor_;
    NotificationCenter::Observation followMeWatch_, fitPreferenceWatch_;
};

} // namespace kovra::viewer
