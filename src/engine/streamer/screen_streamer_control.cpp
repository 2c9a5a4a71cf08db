// The shared capture's control: start, stop, display switch, restart, the stream start itself
// and the re-arm watchdog that revives a wanted capture that died.
#include "engine/streamer/blocking_call.h"
#include "engine/streamer/capture_power.h"
#include "engine/streamer/rearm_schedule.h"
#include "engine/streamer/screen_capture_kit_gate.h"
#include "engine/streamer/screen_streamer.h"
#include "engine/streamer/screen_streamer_private.h"

#include <QDateTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kovra {

namespace {

bool listed(const platform::ShareableContent& content, uint32_t id)
{
    return std::any_of(content.displays.begin(), content.displays.end(),
        [id](const platform::DisplayInfo& d) { return d.displayId == id; });
}

// Seconds since 2001-01-01, the reference date of the re-arm schedule.
double referenceSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
}

int queueDepthFromEnvironment()
{
    const char* text = std::getenv("KOVRA_SCK_QUEUE_DEPTH");
    if (!text || !*text) {
        return 8;
    }
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text + (*text == '+' ? 1 : 0), end, value);
    return (ec == std::errc() && ptr == end) ? value : 8;
}

std::string scaleText(double scale)
{
    return Deadline::secondsText(scale);
}

} // namespace

platform::PixelFormat ScreenStreamer::capturePixelFormat(bool fullChroma)
{
    const char* forced = std::getenv("KOVRA_CAPTURE_BGRA");
    if ((forced && std::strcmp(forced, "1") == 0) || fullChroma) {
        return platform::PixelFormat::Bgra;
    }
    return platform::PixelFormat::Nv12Video;
}

std::pair<int64_t, int64_t> ScreenStreamer::evenEdges(double w, double h)
{
    auto edge = [](double v) {
        const int64_t r = int64_t(std::round(v));
        return r < 3 ? int64_t(2) : (r & ~int64_t(1));
    };
    return { edge(w), edge(h) };
}

// --- public control operations ---

QCoro::Task<void> ScreenStreamer::start()
{
    auto self = shared_from_this();
    auto running = onControlChain([self] { return self->startBody(); });
    co_await running;
}

QCoro::Task<void> ScreenStreamer::stop()
{
    auto self = shared_from_this();
    auto running = onControlChain([self] { return self->stopBody(); });
    co_await running;
}

QCoro::Task<void> ScreenStreamer::switchDisplay(uint32_t displayId)
{
    auto self = shared_from_this();
    auto running = onControlChain([self, displayId] { return self->switchBody(displayId); });
    co_await running;
}

QCoro::Task<void> ScreenStreamer::restartCapture(bool streamAlreadyStopped)
{
    auto self = shared_from_this();
    if (intentionalIdle_.load()) {
        co_return;
    }
    if (restarting_.exchange(true)) {
        co_return; // one restart at a time: the test and the set are one step
    }
    try {
        auto running = onControlChain(
            [self, streamAlreadyStopped] { return self->restartBody(streamAlreadyStopped); });
        co_await running;
    } catch (...) {
        restarting_ = false;
        throw;
    }
    restarting_ = false;
    if (intentionalIdle()) {
        auto idling = onControlChain([self] { return self->applyIdleNow(); });
        co_await idling;
    }
}

void ScreenStreamer::wakeAndRestart(const std::string& reason)
{
    log("capture: waking the display and restarting (" + reason + ")");
    hooks_.declareDisplayWake();
    bool held = false;
    {
        std::lock_guard lock(cropLock_);
        held = cableParkHolders_.parked();
        intentionalIdle_ = false;
        standbyAsked_ = false;
        cableParkHolders_.clearAll();
    }
    if (held) {
        log("cable display: this capture is no longer parked for the cable (a viewer asked for a frame)");
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    parlane::spawn(
        [weak](parlane::CancelToken) -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                co_await self->restartCapture(false);
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

void ScreenStreamer::setFullChroma(bool on)
{
    if (fullChroma_.exchange(on) == on)
        return;
    log(std::string("chroma: capture ") + (on ? "BGRA (4:4:4 negotiated)" : "NV12 (4:2:0)"));
    if (!hasStream())
        return; // the next stream start picks it up
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    parlane::spawn(
        [weak](parlane::CancelToken) -> QCoro::Task<void> {
            if (auto self = weak.lock())
                co_await self->restartCapture(false);
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

// --- bodies, run on the control chain ---

QCoro::Task<void> ScreenStreamer::startBody()
{
    wantCapture_ = true;
    startReArmWatchdog();
    auto reading = options_.contentCache->current();
    auto content = co_await reading;
    if (intentionalIdle()) {
        log("standby: the last viewer left while capture was waiting to start → not starting it");
        co_return;
    }
    uint32_t late = 0;
    const auto selected = selectedDisplayID();
    if (selected && *selected != 0 && !listed(*content, *selected)) {
        const auto current = hooks_.viewerDisplayCurrent();
        if (*selected == hooks_.viewerDisplayActiveId() || (current && *current == *selected)) {
            auto waiting = waitForOwnScreen(*selected, content);
            content = co_await waiting;
            if (!listed(*content, *selected)) {
                late = *selected;
            }
        }
    }
    auto asking = askAppForScreen(content);
    content = co_await asking;
    const platform::DisplayInfo display = resolveDisplay(*content, selectedDisplayID());
    auto starting = startStream(display);
    co_await starting;
    if (late != 0 && display.displayId != late) {
        watchForLateDisplay(late, 720, 5.0);
    }
    if (intentionalIdle()) {
        log("standby: the last viewer left while capture was starting → stopping it");
        auto idling = applyIdleNow();
        co_await idling;
    }
}

QCoro::Task<void> ScreenStreamer::stopBody()
{
    wantCapture_ = false;
    resetCaptureActivity();
    cancelConstantFPSTimer();
    reArmGeneration_ = 0;
    {
        std::lock_guard lock(streamMutex_);
        captureDeadSince_.reset();
    }
    reArmAttempts_ = 0;
    nextReArmAt_ = 0;
    if (const uint32_t id = sleepAssertionID_.exchange(0)) {
        hooks_.releaseAssertion(id);
    }
    if (auto stream = currentStream()) {
        try {
            std::function<void()> call = [stream] { stream->stop(); };
            auto waiting = runBlocking<void>(std::move(call));
            co_await waiting;
        } catch (...) {
        }
    }
    auto dropping = dropSession(); // the own encoder ends with the capture
    co_await dropping;
}

QCoro::Task<void> ScreenStreamer::switchBody(uint32_t id)
{
    {
        std::lock_guard lock(streamMutex_);
        selectedDisplayID_ = id;
    }
    cancelLateDisplayWatch();
    if (auto stream = takeStream()) {
        try {
            std::function<void()> call = [stream] { stream->stop(); };
            auto waiting = runBlocking<void>(std::move(call));
            co_await waiting;
        } catch (...) {
        }
    }
    auto reading = options_.contentCache->current();
    auto content = co_await reading;
    bool found = listed(*content, id);
    for (int poll = 0; poll < 7 && !found; ++poll) {
        auto pause = parlane::taskSleep(options_.switchPollInterval);
        co_await pause;
        options_.contentCache->invalidate();
        auto reading = options_.contentCache->current();
        content = co_await reading;
        found = listed(*content, id);
    }
    const platform::DisplayInfo display = resolveDisplay(*content, id);
    auto starting = startStream(display);
    co_await starting;
    // A capture a switch started is wanted like one start() began: a view-all display, which only
    // ever switches, then follows the lock's window exclusions too.
    wantCapture_ = true;
    const std::string shape
        = " (" + std::to_string(display.width) + "x" + std::to_string(display.height) + ")";
    if (display.displayId == id) {
        log("switched capture to display " + std::to_string(id) + shape);
    } else {
        log("switched capture to display " + std::to_string(display.displayId) + shape + " — display "
            + std::to_string(id) + " was asked for and is not up yet; watching for it");
        if (!found) {
            watchForLateDisplay(id, 10, 1.0);
        }
    }
}

QCoro::Task<void> ScreenStreamer::restartBody(bool streamAlreadyStopped)
{
    resetCaptureActivity();
    auto old = takeStream();
    if (old && !streamAlreadyStopped) {
        try {
            std::function<void()> call = [old] { old->stop(); };
            auto waiting
                = runBlocking<void>(std::move(call), options_.restartStopLimit, "the capture stream's stop");
            co_await waiting;
        } catch (const Deadline::Exceeded& exceeded) {
            log(StandbyPolicy::restartStopAbandonedLine(exceeded.what()));
        } catch (...) {
        }
    }
    try {
        auto starting = startBody();
        co_await starting;
    } catch (const std::exception& error) {
        log(std::string("capture restart failed — ") + error.what());
    }
}

QCoro::Task<void> ScreenStreamer::applyIdleNow()
{
    if (!intentionalIdle() || restarting_.load()) {
        co_return; // a restart checks the idle intent itself when it ends
    }
    resetCaptureActivity();
    if (auto stream = currentStream()) {
        try {
            std::function<void()> call = [stream] { stream->stop(); };
            auto waiting
                = runBlocking<void>(std::move(call), options_.restartStopLimit, "the capture stream's stop");
            co_await waiting;
        } catch (const Deadline::Exceeded& exceeded) {
            log(StandbyPolicy::standbyStopAbandonedLine(exceeded.what()));
        } catch (...) {
        }
    }
    if (!intentionalIdle()) {
        // A viewer came back while the stream stopped: its restart follows on this chain.
        co_return;
    }
    takeStream();
    if (const uint32_t id = sleepAssertionID_.exchange(0)) {
        hooks_.releaseAssertion(id);
    }
    if (powerHolds_) {
        powerHolds_->releaseWake();
    }
    {
        std::lock_guard lock(streamMutex_);
        captureDeadSince_.reset();
    }
    reArmAttempts_ = 0;
    nextReArmAt_ = 0;
    {
        std::lock_guard lock(cropLock_);
        picture_.setShowsCursor(true, std::nullopt);
        wantsCursor_ = true;
        lastCaptureRate_ = 0;
    }
}

void ScreenStreamer::resetCaptureActivity()
{
    {
        std::lock_guard lock(cfpsLock_);
        cfpsCaptureActive_ = false;
        lastEmittedPTS_.reset();
        lastRepeatPTS_.reset();
    }
    hooks_.noteRealFrame(this);
    invalidateConstantFPS();
    cancelConstantFPSTimerUnlessWanted();
}

// --- the stream start ---

QCoro::Task<void> ScreenStreamer::startStream(platform::DisplayInfo display)
{
    if (closedForExit()) {
        log("capture: not started, the app is quitting");
        co_return;
    }
    // 1. Display bookkeeping.
    const uint32_t old = capturedDisplayID_.exchange(display.displayId);
    if (old != display.displayId) {
        std::vector<std::function<void(uint32_t)>> handlers;
        {
            std::lock_guard lock(callbackLock_);
            for (const auto& entry : capturedDisplayHandlers_)
                handlers.push_back(entry.second);
        }
        for (const auto& handler : handlers)
            handler(display.displayId);
    }
    // 2. Configuration.
    platform::StreamConfiguration config;
    const int fps = maxFPS_.load();
    config.minimumFrameInterval = fps < 2 ? std::chrono::nanoseconds(std::chrono::seconds(1))
                                          : std::chrono::nanoseconds(1'000'000'000 / fps);
    config.pixelFormat = capturePixelFormat(fullChroma_.load());
    config.queueDepth = queueDepthFromEnvironment();
    config.showsCursor = wantsCursor_.load();
    if (captureAudio_.load()) {
        config.capturesAudio = true;
        config.sampleRate = 48000;
        config.channelCount = 2;
    }
    // 3. Content filter.
    std::optional<std::string> bundle;
    {
        std::lock_guard lock(streamMutex_);
        bundle = captureAppBundleID_;
    }
    platform::ContentFilter filter;
    if (bundle && !bundle->empty()) {
        auto reading = options_.contentCache->current();
        auto content = co_await reading;
        const auto app = std::find_if(content->applications.begin(), content->applications.end(),
            [&](const platform::RunningApplicationInfo& a) { return a.bundleIdentifier == *bundle; });
        if (app != content->applications.end()) {
            filter = platform::ContentFilter::forDisplayIncluding(display.displayId, { app->processId });
            log("capture: single-app filter → only " + *bundle);
        } else {
            auto excluding = hooks_.excludedWindows();
            auto excluded = co_await excluding;
            filter = platform::ContentFilter::forDisplay(display.displayId, std::move(excluded));
            log("capture: app " + *bundle + " not running on this display; falling back to whole display");
        }
    } else {
        auto excluding = hooks_.excludedWindows();
        auto excluded = co_await excluding;
        filter = platform::ContentFilter::forDisplay(display.displayId, std::move(excluded));
    }
    // 4. Pixel scale.
    auto mode = options_.displays ? options_.displays->currentMode(display.displayId) : std::nullopt;
    double scale = 2.0;
    if (mode && mode->pointWidth >= 1) {
        scale = double(mode->pixelWidth) / mode->pointWidth;
        if (scale < 1) {
            scale = 2.0;
        }
    }
    // 5.
    int maxDimension = 0;
    {
        std::lock_guard lock(cropLock_);
        currentFilter_ = filter;
        picture_.setDisplay(picture_.pointW(), picture_.pointH(), scale);
        maxDimension = picture_.maxDimension();
    }
    // 6. Live shape.
    mode = options_.displays ? options_.displays->currentMode(display.displayId) : std::nullopt;
    double w = double(display.width);
    double h = double(display.height);
    if (mode && mode->pointWidth > 0 && mode->pointHeight > 0) {
        if (mode->pointWidth != w || mode->pointHeight != h) {
            log("capture: display " + std::to_string(display.displayId) + " is listed at "
                + std::to_string(display.width) + "x" + std::to_string(display.height) + " pt but is live at "
                + std::to_string(int64_t(mode->pointWidth)) + "x" + std::to_string(int64_t(mode->pointHeight))
                + " pt (resized after the list was read); sizing to the live shape so the picture and the "
                  "clicks "
                  "agree");
        }
        w = mode->pointWidth;
        h = mode->pointHeight;
    }
    // 7. Output size.
    int64_t outW = 0;
    int64_t outH = 0;
    if (w > 0 && h > 0) {
        const double k = scale > 1 ? scale : 1;
        double W = w * k;
        double H = h * k;
        const double longer = std::max(W, H);
        if (maxDimension > 0 && longer > maxDimension) {
            W *= maxDimension / longer;
            H *= maxDimension / longer;
        }
        std::tie(outW, outH) = evenEdges(W, H);
    }
    config.width = int(outW);
    config.height = int(outH);
    // 8., 9.
    resetCropGeometry({ w, h }, { outW, outH });
    log("capture: display " + std::to_string(display.displayId) + " " + std::to_string(int64_t(w)) + "x"
        + std::to_string(int64_t(h)) + " pt @" + scaleText(scale) + "x → encoding " + std::to_string(outW)
        + "x" + std::to_string(outH) + " px native (maxDimension=" + std::to_string(maxDimension) + ")");
    // 10. The own encoder, sized to the picture.
    if (!captureOnly_) {
        auto making = remakeSession(outW, outH);
        co_await making;
    }
    // 11. The gate.
    ScreenCaptureKitGate::admit("the capture stream (ScreenStreamer)");
    // 12.-14. The stream and its outputs.
    std::shared_ptr<platform::ScreenCaptureStream> stream;
    uint64_t generation = 0;
    {
        std::lock_guard lock(streamMutex_);
        generation = ++streamGeneration_;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    stream = std::shared_ptr<platform::ScreenCaptureStream>(options_.capture->createStream(
        filter, config, [weak, generation](const platform::CaptureError& error) {
            std::string description = error.what();
            parlane::Executor::main().post([weak, generation, description] {
                if (auto self = weak.lock()) {
                    self->streamStopped(description, generation);
                }
            });
        }));
    stream->addOutput(platform::StreamOutputType::screen,
        [weak, generation](const platform::CaptureSample& sample, platform::StreamOutputType) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->captureQueue_->async([weak, sample, generation] {
                if (auto streamer = weak.lock()) {
                    streamer->intakeScreen(sample, generation);
                }
            });
        });
    if (config.capturesAudio) {
        stream->addOutput(platform::StreamOutputType::audio,
            [weak, generation](const platform::CaptureSample& sample, platform::StreamOutputType) {
                if (auto self = weak.lock()) {
                    self->intakeAudio(sample, generation);
                }
            });
    }
    // 15. Store and start. A start that fails drops the stream again, so that the watchdog
    // finds the capture dead and revives it.
    std::shared_ptr<platform::ScreenCaptureStream> previous;
    {
        std::lock_guard lock(streamMutex_);
        previous = std::exchange(stream_, stream);
    }
    previous.reset(); // a stopped stream, released outside the lock
    framesAtStreamStart_ = frameCount_.load();
    try {
        std::function<void()> call = [stream] { stream->start(); };
        auto waiting = runBlocking<void>(std::move(call));
        co_await waiting;
    } catch (...) {
        std::lock_guard lock(streamMutex_);
        if (stream_ == stream) {
            stream_.reset();
            ++streamGeneration_;
        }
        throw;
    }
    // 16. Running.
    const bool still = hooks_.stillWanted();
    bool constant = false;
    {
        std::lock_guard lock(cfpsLock_);
        cfpsCaptureActive_ = true;
        stillWanted_ = still;
        constant = constantFPS_;
    }
    if (constant) {
        armConstantFPSTimer();
    } else {
        cancelConstantFPSTimerUnlessWanted();
    }
    {
        std::lock_guard lock(cropLock_);
        liveConfig_ = config;
    }
    // A stream that stopped before its start returned was already dropped and its pause set:
    // counting it as a good start would undo the pause and let the re-arm loop tightly.
    bool current = false;
    {
        std::lock_guard lock(streamMutex_);
        current = stream_ == stream;
        if (current) {
            captureStartedAt_ = std::chrono::system_clock::now();
            captureDeadSince_.reset();
        }
    }
    if (sleepAssertionID_.load() == 0) {
        sleepAssertionID_ = hooks_.preventDisplaySleep();
    }
    if (current) {
        reArmAttempts_ = 0;
        nextReArmAt_ = 0;
    }
}

void ScreenStreamer::resetCropGeometry(
    std::pair<double, double> pointSize, std::pair<int64_t, int64_t> baseOut)
{
    {
        std::lock_guard lock(cropLock_);
        picture_.resetCropGeometry(
            pointSize.first, pointSize.second, PixelSize { int(baseOut.first), int(baseOut.second) });
        // The new stream starts on the full frame; updates still on their way are stale.
        cropUpdates_.accept(cropUpdates_.request(CropFit::unitRect()));
    }
    std::lock_guard lock(echoLock_);
    pendingEcho_.take();
}

// --- the platform stopped the stream ---

void ScreenStreamer::streamStopped(const std::string& description, uint64_t streamGeneration)
{
    {
        std::lock_guard lock(streamMutex_);
        if (streamGeneration != streamGeneration_) {
            return; // a stream already replaced
        }
    }
    if (intentionalIdle()) {
        log("capture stream stopped while intentionally idle — not recreating");
        return;
    }
    log("capture stream stopped: " + description + " — recreating");
    if (frameCount_.load() > framesAtStreamStart_.load()) {
        // It ran and delivered: recreate it at once.
        std::weak_ptr<ScreenStreamer> weak = weak_from_this();
        parlane::spawn(
            [weak](parlane::CancelToken) -> QCoro::Task<void> {
                if (auto self = weak.lock()) {
                    co_await self->restartCapture(true);
                }
            },
            parlane::CancelToken::create(), parlane::Executor::main());
        return;
    }
    // It stopped again before a single frame: drop it and let the watchdog recreate it after its
    // growing pauses instead of looping. Its start counted as a success and reset the pauses, so
    // the series goes on from the number of such stops in a row.
    const int64_t streak = ++stopStreak_;
    reArmAttempts_ = streak;
    nextReArmAt_ = referenceSeconds() + hooks_.reArmPause(streak);
    takeStream();
}

// --- re-arm watchdog ---

void ScreenStreamer::startReArmWatchdog()
{
    static std::atomic<uint64_t> generations { 0 };
    uint64_t expected = 0;
    const uint64_t generation = ++generations;
    if (!reArmGeneration_.compare_exchange_strong(expected, generation)) {
        return; // one watchdog for the streamer's life until stop()
    }
    reArmAttempts_ = 0;
    nextReArmAt_ = 0;
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    const auto tick = std::chrono::milliseconds(int64_t(options_.reArmTick * 1000));
    parlane::Executor::main().postAfter(tick, [weak, generation] {
        if (auto self = weak.lock()) {
            self->reArmTick(generation);
        }
    });
}

void ScreenStreamer::reArmTick(uint64_t generation)
{
    if (reArmGeneration_.load() != generation) {
        return; // cancelled by stop()
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    const auto tick = std::chrono::milliseconds(int64_t(options_.reArmTick * 1000));
    parlane::Executor::main().postAfter(tick, [weak, generation] {
        if (auto self = weak.lock()) {
            self->reArmTick(generation);
        }
    });
    if (controlPending_.load() == 0 && !enforcingStandby_.load()
        && StandbyPolicy::standbyLeak(intentionalIdle_.load(), hasStream(), restarting_.load())) {
        enforcingStandby_ = true;
        log("standby: capture was running with no viewer → stopping it and releasing the display");
        auto self = shared_from_this();
        parlane::spawn(
            [self](parlane::CancelToken) -> QCoro::Task<void> {
                auto idling = self->onControlChain([self] { return self->applyIdleNow(); });
                co_await idling;
                self->enforcingStandby_ = false;
            },
            parlane::CancelToken::create(), parlane::Executor::main());
        return;
    }
    if (!wantCapture_.load() || intentionalIdle_.load() || hasStream() || restarting_.load()
        || controlPending_.load() > 0) {
        return;
    }
    {
        std::lock_guard lock(streamMutex_);
        if (!captureDeadSince_) {
            captureDeadSince_ = std::chrono::system_clock::now();
        }
    }
    const double now = referenceSeconds();
    if (now < nextReArmAt_.load()) {
        return;
    }
    const int64_t n = ++reArmAttempts_;
    const double pause = hooks_.reArmPause(n);
    nextReArmAt_ = now + pause;
    log("re-arm: capture dead (attempt " + std::to_string(n) + ", next in " + std::to_string(int64_t(pause))
        + "s) → recreating");
    auto self = shared_from_this();
    parlane::spawn(
        [self](parlane::CancelToken) -> QCoro::Task<void> { co_await self->restartCapture(false); },
        parlane::CancelToken::create(), parlane::Executor::main());
}

} // namespace kovra
