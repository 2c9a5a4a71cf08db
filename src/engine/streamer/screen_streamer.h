#pragma once
// The host's one shared screen capture: a capture stream of one display whose frames go to every
// leg's sinks, with its start, stop, display switch, restart and revival, the display choice and
// the late-display watch.

#include "engine/streamer/crop_fit.h"
#include "engine/streamer/picture_controls.h"
#include "engine/streamer/shareable_content_cache.h"
#include "parlane/support/serial_queue.h"
#include "parlane/support/task_helpers.h"
#include "platform/displays.h"
#include "platform/power.h"
#include "platform/screen_capture.h"

#include <QUuid>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {
namespace platform {
class VideoCompressionSession;
struct EncodedSample;
} // namespace platform

class CapturePowerHolds;
class SerialTimerQueue;

/// A failure of the capture with the error domain and code viewers and logs know ("kovra", 1:
/// no display).
class StreamerError : public std::runtime_error {
public:
    StreamerError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description)
        , domain_(std::move(domain))
        , code_(code)
    {
    }
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

/// One display as told to viewers. JSON: {"id","w","h","x","y","main"}, all six required.
struct DisplayInfo {
    uint32_t id = 0;
    int64_t w = 0;
    int64_t h = 0;
    int64_t x = 0;
    int64_t y = 0;
    bool main = false;
    bool operator==(const DisplayInfo&) const = default;

    /// The entry of the "displays" message's list.
    nlohmann::json toJson() const;
    /// nullopt when a key is missing or of the wrong type; other keys are ignored.
    static std::optional<DisplayInfo> fromJson(const std::string& text);
};

/// Owners that park the capture while the cable display carries the picture.
struct CableParkHolders {
    std::set<QUuid> owners;
    bool parked() const { return !owners.empty(); }
    bool holds(const QUuid& owner) const { return owners.count(owner) > 0; }
    bool operator==(const CableParkHolders&) const = default;
    void set(bool on, const QUuid& owner)
    {
        if (on)
            owners.insert(owner);
        else
            owners.erase(owner);
    }
    void clearAll() { owners.clear(); }
};

/// One leg's congestion report to the shared capture: capped at a level, or clear.
struct LegCongestionReport {
    std::optional<int> cappedLevel; // nullopt: clear
    bool operator==(const LegCongestionReport&) const = default;
    /// "capped(level: 2)" or "clear".
    std::string printed() const;
};

/// The ceiling all legs' reports put on the capture: a long edge (0: none) and a frame rate.
struct CongestionCeiling {
    int longEdge = 0;
    std::optional<int> fps;
    bool operator==(const CongestionCeiling&) const = default;
};

/// The first-frame watch of the host's heal watchdog.
namespace FirstFrameWatchdog {
constexpr double defaultThreshold = 12.0;
constexpr int maxConsecutiveStalls = 3;
/// True exactly when no frame came yet, capture is wanted and not idle, a start time is known
/// and more than `threshold` seconds passed since it.
bool decide(int64_t frameCount, bool wantCapture, bool intentionalIdle,
    std::optional<std::chrono::system_clock::time_point> captureStartedAt,
    std::chrono::system_clock::time_point now, double threshold);
} // namespace FirstFrameWatchdog

struct FirstFrameHealState {
    enum class Action { restart, backoff };
    int consecutiveStalls = 0;
    void reset() { consecutiveStalls = 0; }
    /// restart (counting) until maxConsecutiveStalls stalls in a row, then backoff.
    Action recordStall();
    bool operator==(const FirstFrameHealState&) const = default;
};

/// Writes one PNG of a captured picture when a grab was asked for (the marker file
/// "source-grab.request" in the Application Support folder); one marker yields one grab.
namespace SourceFrameGrab {
/// Files are created owner-only (0600), exclusively, never through a link; failures are silent.
void maybeWrite(const platform::PixelBuffer::Ptr& picture);
} // namespace SourceFrameGrab

/// Seams of the streamer. Unset members take the streamer's own behaviour (the still signal, the
/// constant-rate and still timers, the idle intent, the power holds of `ScreenStreamerOptions::power`,
/// the congestion fold, the quality and crop re-application) or a plain default (no own screen); tests
/// replace single ones to watch or steer them.
struct ScreenStreamerHooks {
    /// The still-frame signal: whether still repeats are wanted (read at each stream start); a
    /// real frame of `owner` ends its still.
    std::function<bool()> stillWanted;
    std::function<void(const void* owner)> noteRealFrame;
    /// The idle intent: decides from standby and cable park whether the capture runs.
    std::function<void()> applyIdleIntent;
    /// Power: the display-sleep assertion (returns its id, 0 when none), its release, and a wake.
    std::function<uint32_t()> preventDisplaySleep;
    std::function<void(uint32_t)> releaseAssertion;
    std::function<void()> declareDisplayWake;
    /// The host's own virtual screen: the active one (0 none), the provider's current one, and a
    /// rebuild of a screen that is gone (new id, 0 when not rebuilt). Run on the main thread.
    /// Default: the adopted viewer display's (ViewerDisplay).
    std::function<uint32_t()> viewerDisplayActiveId;
    std::function<std::optional<uint32_t>()> viewerDisplayCurrent;
    std::function<uint32_t(uint32_t)> rebuildIfGone;
    /// Windows kept out of the picture (default: the listed windows of `CaptureExclusions`).
    std::function<QCoro::Task<std::vector<uint32_t>>()> excludedWindows;
    /// The congestion policy's fold of all legs' reports (default: no ceiling), and the quality
    /// and crop re-application that follow a changed ceiling.
    std::function<CongestionCeiling(const std::vector<LegCongestionReport>&)> combineCongestion;
    std::function<void(int requestedMaxDim)> setQuality;
    std::function<void(const platform::CaptureRect& crop)> applyCrop;
    /// The re-arm pause after attempt n (default min(5 × 2^(n−1), 60) seconds).
    std::function<double(int64_t attempt)> reArmPause;
    /// The engine log (default kovra::log).
    std::function<void(const std::string&)> log;
};

struct ScreenStreamerOptions {
    std::shared_ptr<platform::ScreenCapture> capture;
    std::shared_ptr<platform::Displays> displays;
    /// Defaults to a cache of `capture` built as the shared one is.
    std::shared_ptr<ShareableContentCache::Cache> contentCache;
    ScreenStreamerHooks hooks;
    /// The display-sleep assertion while capturing and the display wake for a viewer; none: no holds.
    std::shared_ptr<platform::Power> power;
    /// Pauses, in seconds; tests shorten them.
    double reArmTick = 2.0;
    double switchPollInterval = 0.25;
    double ownScreenPollInterval = 0.5;
    double standInAppearInterval = 0.25;
    double restartStopLimit = 3.0;
};

/// The shared capture. Control operations (start, stop, switchDisplay, restartCapture and the
/// late-display watch's switch) are coroutines called on the main thread and run one after the
/// other on the streamer's control chain, so they never interleave their writes of the stream
/// fields. Frames arrive on the capture queue "kovra.capture", which calls every sink outside
/// every lock; sinks must not block. Everything else is thread-safe.
class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
public:
    using VideoSink = std::function<void(const platform::CaptureSample&)>;
    using AudioSink = std::function<void(const platform::CaptureSample&)>;
    using CropSink = std::function<void(const platform::CaptureRect& rect, int pxW, int pxH, int v)>;
    /// One Annex B unit (start code and NAL unit) of the own encoder, with its key-frame flag.
    using EncodedSink = std::function<void(const std::vector<uint8_t>& unit, bool keyFrame)>;

    static constexpr int standInAppearChecks = 10;
    /// Asks the app for a substitute screen when no display is listed (true: it made one); run
    /// on the main thread. Installed once by the host controller.
    static void setMakeScreenWhenNone(std::function<bool()> hook);
    static bool shouldAskForScreen(size_t displaysListed, bool hookInstalled);

    /// The pixel format of the capture: BGRA for full chroma (or with KOVRA_CAPTURE_BGRA=1),
    /// else 4:2:0 video range.
    static platform::PixelFormat capturePixelFormat(bool fullChroma);
    /// Each side rounded half away from zero, below 3 → 2, otherwise made even.
    static std::pair<int64_t, int64_t> evenEdges(double w, double h);

    /// `captureOnly` false: the streamer encodes H.264 itself (a session made at each stream start)
    /// and hands the units to `setOnEncoded` instead of giving raw frames to the sinks.
    static std::shared_ptr<ScreenStreamer> create(bool captureOnly, ScreenStreamerOptions options);
    /// The process is ending: stops every live streamer's capture, waits until the frames already
    /// taken have reached their sinks, and keeps every capture from starting again, so no capture
    /// thread runs into the destruction of the process's objects. Main thread.
    static QCoro::Task<void> stopAllForExit();
    /// stopAllForExit has begun.
    static bool closedForExit();
    ~ScreenStreamer();
    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;

    // --- sinks ---
    QUuid addVideoSink(VideoSink sink);
    QUuid addAudioSink(AudioSink sink);
    QUuid addCropSink(CropSink sink);
    void removeSinks(const std::vector<QUuid>& ids);
    /// Sends the last captured frame again (stamped after the last one handed out) to
    /// onSampleBuffer and every video sink, on the calling thread; true when one went out.
    bool pushOneFrame();

    // --- control ---
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> switchDisplay(uint32_t displayId);
    QCoro::Task<void> restartCapture(bool streamAlreadyStopped);
    /// Wakes the display, leaves standby and cable park and restarts in a task of its own.
    void wakeAndRestart(const std::string& reason);
    void setStandby(bool on);
    bool isStandby() const;
    void setCablePark(bool on, const QUuid& owner);
    bool holdsCablePark(const QUuid& owner) const;
    bool isCableParked() const;
    /// Records (or with nullopt withdraws) one leg's report, identified by `leg`, and applies the
    /// combined ceiling when it changed.
    void setCongestionReport(
        std::optional<LegCongestionReport> report, const void* leg, const std::string& legName);
    CongestionCeiling congestionCeiling() const;

    // --- display choice ---
    /// The preferred display when listed, else the main display, else the first; throws
    /// StreamerError("kovra", 1, "no display") when none is listed.
    platform::DisplayInfo resolveDisplay(
        const platform::ShareableContent& content, std::optional<uint32_t> preferred);
    QCoro::Task<platform::ShareableContentPtr> waitForOwnScreen(
        uint32_t id, platform::ShareableContentPtr content);
    QCoro::Task<platform::ShareableContentPtr> askAppForScreen(platform::ShareableContentPtr content);
    /// Starts the watch (replacing a running one) and returns at once.
    void watchForLateDisplay(uint32_t id, int checks, double intervalSeconds);
    QCoro::Task<std::vector<DisplayInfo>> listDisplays();
    /// One display's record from the display layer alone (no content read); none when unknown.
    std::optional<DisplayInfo> displayRecord(uint32_t displayId) const;
    /// The next content read fetches afresh instead of answering from the cache.
    void forgetCachedContent();

    // --- state ---
    bool captureOnly() const { return captureOnly_; }
    int64_t frameCount() const { return frameCount_.load(); }
    uint32_t capturedDisplayID() const { return capturedDisplayID_.load(); }
    /// Whether the capture shows the pointer, and the facilities it captures with (the cable
    /// picture takes its own stream of the same display).
    bool wantsCursor() const { return wantsCursor_.load(); }
    const std::shared_ptr<platform::ScreenCapture>& captureFacility() const { return options_.capture; }
    const std::shared_ptr<platform::Displays>& displaysFacility() const { return options_.displays; }
    const std::shared_ptr<platform::Power>& powerFacility() const { return options_.power; }
    std::optional<uint32_t> selectedDisplayID() const;
    bool wantCapture() const { return wantCapture_.load(); }
    bool restarting() const { return restarting_.load(); }
    bool hasStream() const;
    bool firstFrameStalled() const;
    bool captureStalled() const;
    std::optional<double> secondsSinceLastFrame() const;
    double recentCaptureRate() const;
    double pointPixelScale() const;
    std::pair<int64_t, int64_t> baseOutputSize() const;
    /// The crop the running stream accepted (what the frames show; clicks map through it).
    platform::CaptureRect appliedCrop() const;
    /// The newest crop asked for; it may still be on its way to the stream.
    platform::CaptureRect requestedCrop() const;
    int maxFPS() const { return maxFPS_.load(); }
    int64_t reArmAttempts() const { return reArmAttempts_.load(); }
    std::optional<platform::ContentFilter> currentFilter() const;

    // --- live picture settings (applied to the running stream at once, kept for the next start) ---
    /// The viewer's frame rate (1…60; 0 withdraws it: back to the configured rate), under the
    /// congestion ceiling.
    void setFPS(int fps);
    /// The long edge of the picture (0 or less: automatic) and the crop ceiling (0 or less: unchanged).
    void setQuality(int maxDim, int cropLongEdge);
    /// The region of the display shown, as fractions (full frame: 0,0,1,1); `v` is the viewer's
    /// crop version. Applied 60 ms later (a newer crop replaces it); once the stream took it, the
    /// crop sinks hear it with its pixel size on the first frame that shows it, or 300 ms later.
    void setCrop(const platform::CaptureRect& normalized, int64_t v, const std::optional<std::string>& owner);
    /// Full frame for everyone (a second device watches).
    void clearCropForCompany();
    /// Pointer in the picture; hiding with an owner makes that viewer its owner.
    void setShowsCursor(bool on, const std::optional<std::string>& owner = std::nullopt);
    /// Repeats the last frame at the capture rate while the screen is still.
    void setConstantFPS(bool on);
    // --- viewers' window sizes and the fit ---
    /// A viewer's window long edge; a changed size refits 0.5 s later (newest size wins).
    void noteViewerSize(const std::string& id, int64_t longEdge);
    void viewerSeatMoved(const std::string& from, const std::string& to);
    /// Forgets the viewer, gives back its pointer and crop; true when its crop was undone.
    bool viewerLeft(const std::string& id);
    void refit(const std::string& reason);
    std::string fitTag() const;
    // --- single-app capture ---
    /// Points the capture at the application the capture knows by that name (none: the whole
    /// display) through the live filter swap; requests run one at a time, the newest winning.
    QCoro::Task<void> setCaptureApp(std::optional<std::string> bundle);
    /// Hands the filter of the current settings to the running stream; restarts when it cannot.
    QCoro::Task<void> swapFilterLive();

    // --- settings read at the next stream start ---
    void setMaxDimension(int pixels);
    void setMaxFPS(int fps);
    void setCaptureAudio(bool on) { captureAudio_ = on; }
    bool captureAudio() const { return captureAudio_.load(); }
    /// Full-chroma (BGRA) capture for a 4:4:4 encode, else 4:2:0; a live stream restarts on a change.
    void setFullChroma(bool on);
    bool fullChroma() const { return fullChroma_.load(); }
    std::optional<std::string> captureAppBundleID() const;

    // --- single listeners ---
    void setOnSampleBuffer(VideoSink handler);
    void setOnAudioSampleBuffer(AudioSink handler);
    /// The own encoder's output (only when not capture-only); called on the encoder's thread.
    void setOnEncoded(EncodedSink handler);
    /// One leg's handler for a change of the captured display, registered under one of the
    /// leg's sink ids: every leg's handler hears every change, in registration order, until
    /// removeSinks retires that id. Handlers are called outside every lock.
    void addCapturedDisplayChangedHandler(const QUuid& sinkId, std::function<void(uint32_t)> handler);
    void setViewerCountProvider(std::function<int()> provider);

    // --- consumers (legs using the capture) ---
    int addConsumer();
    /// Never below 0; returns the new count (the leg that brings it to 0 stops the capture).
    int removeConsumer();

private:
    ScreenStreamer(bool captureOnly, ScreenStreamerOptions options);
    void log(const std::string& line) const;
    template <typename Body> QCoro::Task<void> onControlChain(Body body);

    QCoro::Task<void> startBody();
    QCoro::Task<void> stopBody();
    QCoro::Task<void> switchBody(uint32_t displayId);
    QCoro::Task<void> restartBody(bool streamAlreadyStopped);
    QCoro::Task<void> applyIdleNow();
    void applyIdleIntentNow();
    /// The live filter swap on the control chain: false (logged) when the stream refused it.
    QCoro::Task<bool> swapFilterBody(std::shared_ptr<platform::ScreenCaptureStream> stream);
    QCoro::Task<void> swapOrRestartBody();
    void declareDisplayWakeNow();
    QCoro::Task<void> startStream(platform::DisplayInfo display);
    void resetCropGeometry(std::pair<double, double> pointSize, std::pair<int64_t, int64_t> baseOut);
    /// The output size and source rectangle of `crop` under the current settings (cropLock_ held).
    void shapeLocked(platform::StreamConfiguration& config, const platform::CaptureRect& crop) const;
    /// Writes the crop and the current rate, pointer and size into the running stream; the crop
    /// sinks hear it once it shows. `v` 0 or less echoes the last version.
    void applyCrop(const platform::CaptureRect& crop, int v);
    void reapplyCrop();
    void runCropUpdate(uint64_t seq, platform::StreamConfiguration config, platform::CaptureRect crop,
        bool full, int echoVersion);
    void flushPendingEcho(bool viaBackstop);
    CaptureResolution::Fit currentFit(int requested) const;
    void mirrorRateLocked() { maxFPS_ = picture_.maxFPS(); }
    // Constant rate and still repeats, on the capture queue.
    void armConstantFPSTimer();
    void cancelConstantFPSTimer();
    void cancelConstantFPSTimerUnlessWanted();
    void invalidateConstantFPS();
    void scheduleConstantFPSTick(double interval, uint64_t timerID);
    void constantFPSTick(double interval, uint64_t timerID);
    void armStillTimer();
    void scheduleStillTick(double seconds, uint64_t generation);
    void stillTick(uint64_t generation);
    /// One repeat of a refinement run of `picture` while it is still the newest capture; the
    /// next after `interval` seconds while `remaining` are left.
    void refineTick(platform::PixelBuffer::Ptr picture, int remaining, double interval);
    /// Runs `work` on the capture queue after `seconds` while the streamer lives.
    void onCaptureQueueAfter(double seconds, std::function<void(ScreenStreamer&)> work);
    void startReArmWatchdog();
    void reArmTick(uint64_t generation);
    void resetCaptureActivity();
    void cancelLateDisplayWatch();
    bool intentionalIdle() const;

    std::shared_ptr<platform::ScreenCaptureStream> takeStream();
    std::shared_ptr<platform::ScreenCaptureStream> currentStream() const;

    void intakeScreen(const platform::CaptureSample& sample, uint64_t streamGeneration);
    void intakeAudio(const platform::CaptureSample& sample, uint64_t streamGeneration);
    void streamStopped(const std::string& description, uint64_t streamGeneration);
    /// Hands a frame to the single callback, then to every sink.
    void fanOutVideo(const platform::CaptureSample& sample);
    /// After the capture rate moved: the constant-rate timer restarts at the new rate, or stops.
    void rearmConstantFPSForNewRate();
    void fanOutAudio(const platform::CaptureSample& sample);
    /// The listed windows of the capture exclusions (none when the set is empty or unreadable).
    QCoro::Task<std::vector<uint32_t>> excludedWindowsNow();
    /// A change of the exclusions swaps the running stream's filter.
    void observeExclusions();
    // The own encoder (captureOnly_ false): made at each stream start, dropped by stop.
    QCoro::Task<void> remakeSession(int64_t w, int64_t h);
    QCoro::Task<void> dropSession();
    void encodeOwn(const platform::CaptureSample& sample);
    void emitEncoded(const platform::EncodedSample& sample);

    struct Sink;
    struct ControlChain;

    const bool captureOnly_;
    ScreenStreamerOptions options_;
    ScreenStreamerHooks& hooks_;

    // Stream-control fields: written only by the control chain and the frame path.
    mutable std::mutex streamMutex_;
    std::shared_ptr<platform::ScreenCaptureStream> stream_;
    uint64_t streamGeneration_ = 0; // streamMutex_; the stream whose frames are taken
    std::atomic<int64_t> framesAtStreamStart_ { 0 };
    std::atomic<int64_t> stopStreak_ { 0 }; // platform stops in a row before a first frame
    std::atomic<int64_t> frameCount_ { 0 };
    std::atomic<uint32_t> capturedDisplayID_ { 0 };
    std::optional<uint32_t> selectedDisplayID_; // streamMutex_
    std::atomic<uint32_t> sleepAssertionID_ { 0 };
    std::atomic<bool> restarting_ { false };
    std::atomic<int> controlPending_ { 0 }; // control operations waiting or running
    std::atomic<bool> wantCapture_ { false };
    std::atomic<uint64_t> reArmGeneration_ { 0 }; // 0: no watchdog
    std::atomic<int64_t> reArmAttempts_ { 0 };
    std::atomic<double> nextReArmAt_ { 0 };
    std::optional<std::chrono::system_clock::time_point> captureDeadSince_; // streamMutex_
    std::optional<std::chrono::system_clock::time_point> captureStartedAt_; // streamMutex_
    parlane::TaskHandle<void> lateDisplayWatch_; // streamMutex_
    std::atomic<bool> captureAudio_ { false };
    std::optional<std::string> captureAppBundleID_; // streamMutex_
    std::atomic<uint64_t> captureAppSeq_ { 0 }; // the newest setCaptureApp

    // Geometry, rate and idle intent.
    mutable std::mutex cropLock_;
    std::optional<platform::ContentFilter> currentFilter_;
    PictureControls picture_; // sizes, crop in force and owners, pointer, rate, congestion ceiling
    RequestedInForce<platform::CaptureRect> cropUpdates_; // crops asked of the stream vs taken
    int lastCropV_ = 0;
    uint64_t cropDebounce_ = 0; // the newest setCrop; older scheduled applies do nothing
    uint64_t fitDebounce_ = 0; // the newest refit scheduled by a viewer size
    std::atomic<bool> wantsCursor_ { true }; // mirror of picture_ for the stream start
    std::atomic<int> maxFPS_ { 60 }; // mirror of picture_'s rate for the frame path
    std::atomic<bool> intentionalIdle_ { false };
    std::atomic<bool> enforcingStandby_ { false };
    bool standbyAsked_ = false;
    CableParkHolders cableParkHolders_;
    double lastCaptureRate_ = 0;
    std::atomic<bool> fullChroma_ { false };
    std::map<const void*, LegCongestionReport> congestionReports_;
    // The configuration of the running stream (queue depth, format, audio), for live changes.
    std::optional<platform::StreamConfiguration> liveConfig_;

    // The crop echo waiting for its first frame.
    mutable std::mutex echoLock_;
    CropEchoLatch pendingEcho_;

    // Frame-path state.
    mutable std::mutex cfpsLock_;
    bool cfpsCaptureActive_ = false;
    bool constantFPS_ = false;
    std::optional<platform::CaptureSample> lastAnyFrame_;
    double lastAnyFrameAt_ = 0;
    std::optional<int64_t> lastEmittedPTS_;
    std::optional<int64_t> lastRepeatPTS_;
    bool stillWanted_ = false;
    std::optional<int64_t> stillLastEmitPTS_;
    // Constant rate: the source frame and its slots.
    uint64_t cfpsTimerID_ = 0;
    uint64_t cfpsGen_ = 0;
    std::optional<platform::CaptureSample> lastVideoSample_;
    std::optional<int64_t> lastRealPTS_;
    double lastVideoAt_ = 0;
    int64_t synthSlot_ = 0;
    double cfpsHoldUntil_ = 0;
    int64_t cfpsSynth_ = 0;
    int64_t cfpsCopyFailures_ = 0;
    double cfpsWindowStart_ = 0;
    platform::PixelBuffer::Ptr cfpsMarked_;
    const bool cfpsIdleCancel_;
    // Still repeats.
    bool stillTimerArmed_ = false;
    uint64_t stillTickGen_ = 0;
    double stillDueAt_ = 0;
    int64_t stillRepeats_ = 0;
    int64_t stillEpisodes_ = 0;
    uint64_t stillLastSeq_ = 0;
    std::optional<double> stillLogAt_;
    // Refinement runs (of pictures the still repeats leave alone).
    int64_t refineRuns_ = 0;
    int64_t refineRepeats_ = 0;
    std::optional<double> refineLogAt_;

    // Capture-queue only: the statistics window.
    int64_t capTickTotal_ = 0;
    int64_t capTickComplete_ = 0;
    std::map<int, int64_t> capTickStatus_;
    std::chrono::steady_clock::time_point capTickWindowStart_;

    mutable std::mutex sinkLock_;
    std::vector<std::shared_ptr<Sink>> videoSinks_;
    std::vector<std::shared_ptr<Sink>> audioSinks_;
    std::vector<std::shared_ptr<Sink>> cropSinks_;

    mutable std::mutex consumerLock_;
    int consumers_ = 0;

    mutable std::mutex callbackLock_;
    VideoSink onSampleBuffer_;
    AudioSink onAudioSampleBuffer_;
    std::vector<std::pair<QUuid, std::function<void(uint32_t)>>> capturedDisplayHandlers_;
    std::function<int()> viewerCountProvider_;
    EncodedSink onEncoded_;

    mutable std::mutex sessionMutex_;
    std::shared_ptr<platform::VideoCompressionSession> session_; // the own encoder, when not capture-only
    std::shared_ptr<void> exclusionObserver_;

    std::shared_ptr<parlane::SerialQueue> captureQueue_;
    std::unique_ptr<ControlChain> control_;
    std::unique_ptr<CapturePowerHolds> powerHolds_;
    // Delays of the crop, echo, repeats and wake release; declared last so it goes first.
    std::unique_ptr<SerialTimerQueue> timers_;
};

} // namespace kovra
