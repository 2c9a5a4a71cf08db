#include "platform/sim/sim_screen_capture.h"

#include "platform/monotonic_clock.h"
#include "platform/screen_capture_output.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kovra::platform {

namespace {

constexpr uint32_t backgroundColour = 0xff202020u;
constexpr int64_t fastestIntervalNs = 1'000'000'000 / 60;

struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    Canvas() = default;
    Canvas(int w, int h, uint32_t colour)
        : width(std::max(w, 0))
        , height(std::max(h, 0))
        , pixels(size_t(width) * size_t(height), colour)
    {
    }
    // Fills `rect` (clipped); returns the clipped rectangle.
    CaptureRect fill(const CaptureRect& rect, uint32_t colour)
    {
        const CaptureRect r = intersectRects(rect, { 0, 0, double(width), double(height) });
        if (r.isEmpty()) {
            return {};
        }
        const int x0 = int(r.x), y0 = int(r.y);
        const int x1 = std::min(width, int(std::ceil(r.x + r.width)));
        const int y1 = std::min(height, int(std::ceil(r.y + r.height)));
        for (int y = y0; y < y1; ++y) {
            std::fill(pixels.begin() + ptrdiff_t(y) * width + x0, pixels.begin() + ptrdiff_t(y) * width + x1,
                colour);
        }
        return { double(x0), double(y0), double(x1 - x0), double(y1 - y0) };
    }
};

uint32_t colourOfWindow(uint32_t windowId)
{
    return 0xff000000u | ((windowId * 2654435761u) & 0x00ffffffu);
}

} // namespace

class SimCaptureStream;

struct SimDesktop {
    mutable std::mutex mutex;
    std::vector<DisplayInfo> displays;
    uint32_t mainDisplayId = 1;
    std::vector<WindowInfo> windows;
    std::vector<RunningApplicationInfo> applications;
    std::optional<std::string> currentApplication = "kovra-sim";
    std::optional<CaptureError> contentFailure;
    std::optional<CaptureError> startFailure;
    std::map<uint32_t, Canvas> displayCanvases;
    std::map<uint32_t, Canvas> windowCanvases;
    bool animated = false;
    std::set<SimCaptureStream*> running;
    std::optional<StreamConfiguration> lastConfiguration;
    std::optional<ContentFilter> lastFilter;

    const DisplayInfo* display(uint32_t id) const
    {
        auto it = std::find_if(
            displays.begin(), displays.end(), [id](const DisplayInfo& d) { return d.displayId == id; });
        return it == displays.end() ? nullptr : &*it;
    }
    const WindowInfo* window(uint32_t id) const
    {
        auto it = std::find_if(
            windows.begin(), windows.end(), [id](const WindowInfo& w) { return w.windowId == id; });
        return it == windows.end() ? nullptr : &*it;
    }
};

class SimCaptureStream : public ScreenCaptureStream {
public:
    SimCaptureStream(std::shared_ptr<SimDesktop> desktop, ContentFilter filter,
        StreamConfiguration configuration, StopHandler onStop, ScreenCapture::SystemAudioMaker audioMaker)
        : desktop_(std::move(desktop))
        , filter_(std::move(filter))
        , configuration_(std::move(configuration))
        , onStop_(std::move(onStop))
        , audioMaker_(std::move(audioMaker))
    {
    }
    ~SimCaptureStream() override
    {
        stop();
        if (thread_.joinable()) {
            thread_.detach(); // destroyed from its own stop handler; the thread is past its last use of this
        }
    }

    void addOutput(StreamOutputType type, SampleHandler handler) override
    {
        if (type == StreamOutputType::microphone) {
            throw CaptureError(CaptureError::Kind::unsupportedHere, "microphone output is not offered");
        }
        std::lock_guard lock(mutex_);
        handlers_[int(type)] = std::move(handler);
    }
    void removeOutput(StreamOutputType type) override
    {
        std::lock_guard lock(mutex_);
        if (!handlers_.erase(int(type))) {
            throw CaptureError(CaptureError::Kind::invalidArgument, "no such stream output");
        }
    }
    void start() override
    {
        refuseStartOnStreamThread(captureThread_);
        std::lock_guard control(controlMutex_);
        if (running_) {
            return;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        {
            std::lock_guard desktopLock(desktop_->mutex);
            if (desktop_->startFailure) {
                const CaptureError error = *desktop_->startFailure;
                desktop_->startFailure.reset();
                throw error;
            }
            std::lock_guard lock(mutex_);
            checkSource();
            desktop_->running.insert(this);
            desktop_->lastConfiguration = configuration_;
            desktop_->lastFilter = filter_;
            damaged_ = true;
            fullDirty_ = true;
            stopRequested_ = false;
            failure_.reset();
            running_ = true;
        }
        thread_ = std::thread([this] { run(); });
        startAudio();
    }
    void stop() override
    {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        wake_.notify_all();
        if (captureThread_ == std::this_thread::get_id()) {
            return; // from a handler: the thread ends after it
        }
        std::lock_guard control(controlMutex_);
        endStreamAudioAndThread(audio_, thread_);
    }
    // The recorder's blocks go out as audio samples on the stream's thread (control lock held).
    void startAudio()
    {
        StreamConfiguration configuration;
        {
            std::lock_guard lock(mutex_);
            configuration = configuration_;
        }
        if (!configuration.capturesAudio || audio_) {
            return;
        }
        SystemAudioCaptureOptions options;
        options.sampleRate = configuration.sampleRate;
        options.channelCount = configuration.channelCount;
        startStreamAudio(audio_, audioMaker_, options,
            [this](const CaptureSample& sample) { inject(sample, StreamOutputType::audio); });
    }
    void updateConfiguration(const StreamConfiguration& configuration) override
    {
        validateStreamConfiguration(configuration);
        {
            std::lock_guard lock(mutex_);
            configuration_ = configuration;
            damaged_ = true;
            fullDirty_ = true;
        }
        wake_.notify_all();
    }
    void updateContentFilter(const ContentFilter& filter) override
    {
        {
            std::lock_guard lock(mutex_);
            filter_ = filter;
            damaged_ = true;
            fullDirty_ = true;
        }
        wake_.notify_all();
    }
    bool isRunning() const override { return running_; }
    uint64_t droppedFrames() const override { return dropped_; }

    // --- called by the desktop with its lock held ---
    void noteDamage(bool display, uint32_t id, const CaptureRect& rect)
    {
        {
            std::lock_guard lock(mutex_);
            const bool mine = display
                ? (filter_.kind == ContentFilter::Kind::display && filter_.displayId == id)
                : (filter_.kind == ContentFilter::Kind::window && filter_.windowId == id);
            if (!mine) {
                return;
            }
            dirty_.push_back(rect);
            damaged_ = true;
        }
        wake_.notify_all();
    }
    void inject(const CaptureSample& sample, StreamOutputType type)
    {
        {
            std::lock_guard lock(mutex_);
            injected_.emplace_back(sample, type);
        }
        wake_.notify_all();
    }
    void fail(const CaptureError& error)
    {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) {
                failure_ = error;
            }
        }
        wake_.notify_all();
    }
    std::optional<uint32_t> capturedDisplay()
    {
        std::lock_guard lock(mutex_);
        if (filter_.kind == ContentFilter::Kind::display) {
            return filter_.displayId;
        }
        return std::nullopt;
    }
    std::optional<uint32_t> capturedWindow()
    {
        std::lock_guard lock(mutex_);
        if (filter_.kind == ContentFilter::Kind::window) {
            return filter_.windowId;
        }
        return std::nullopt;
    }
    void setAnimated(bool animated)
    {
        animated_ = animated;
        wake_.notify_all();
    }

private:
    // With both locks held: the source exists.
    void checkSource() const
    {
        if (filter_.kind == ContentFilter::Kind::display ? !desktop_->display(filter_.displayId)
                                                         : !desktop_->window(filter_.windowId)) {
            throw CaptureError(CaptureError::Kind::sourceGone, "the source of the stream does not exist");
        }
    }

    void deliver(const CaptureSample& sample, StreamOutputType type)
    {
        SampleHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(int(type));
            if (it != handlers_.end()) {
                handler = it->second;
            }
        }
        if (handler) {
            try {
                handler(sample, type);
            } catch (...) {
            }
        }
    }

    // Copies the source picture (desktop lock taken inside); false when the source is gone.
    bool snapshot(const ContentFilter& filter, Canvas& out)
    {
        std::lock_guard lock(desktop_->mutex);
        if (filter.kind == ContentFilter::Kind::window) {
            auto it = desktop_->windowCanvases.find(filter.windowId);
            if (it == desktop_->windowCanvases.end()) {
                return false;
            }
            out = it->second;
            return true;
        }
        const DisplayInfo* d = desktop_->display(filter.displayId);
        auto it = desktop_->displayCanvases.find(filter.displayId);
        if (!d || it == desktop_->displayCanvases.end()) {
            return false;
        }
        out = it->second;
        if (desktop_->animated) {
            const int position = int(frames_ % uint64_t(std::max(out.width, 1)));
            out.fill({ double(position), 0, 8, double(out.height) }, 0xffffffffu);
        }
        for (const WindowInfo& w : desktop_->windows) {
            const bool excepted
                = std::find(filter.exceptedWindowIds.begin(), filter.exceptedWindowIds.end(), w.windowId)
                != filter.exceptedWindowIds.end();
            const bool otherApp = filter.includedProcessIds && w.owningApplication
                && std::find(filter.includedProcessIds->begin(), filter.includedProcessIds->end(),
                       w.owningApplication->processId)
                    == filter.includedProcessIds->end();
            if (w.isOnScreen && (excepted || otherApp)) {
                out.fill({ w.frame.x - d->frame.x, w.frame.y - d->frame.y, w.frame.width, w.frame.height },
                    0xff000000u);
            }
        }
        return true;
    }

    void run()
    {
        captureThread_ = std::this_thread::get_id();
        int64_t lastFrameNs = INT64_MIN / 2;
        std::optional<CaptureError> failure;
        while (true) {
            std::deque<std::pair<CaptureSample, StreamOutputType>> injected;
            bool captureNow = false;
            ContentFilter filter;
            StreamConfiguration config;
            std::vector<CaptureRect> dirty;
            bool full = false;
            {
                std::unique_lock lock(mutex_);
                const int64_t interval
                    = std::max<int64_t>(configuration_.minimumFrameInterval.count(), fastestIntervalNs);
                auto ready = [&] {
                    return stopRequested_ || failure_ || !injected_.empty()
                        || ((damaged_ || animatedNow()) && monotonicNs() - lastFrameNs >= interval);
                };
                // Bounded waits: the wait is re-armed at most until the next frame is due.
                for (int round = 0; round < 8 && !ready(); ++round) {
                    const int64_t waitNs = (damaged_ || animatedNow())
                        ? std::max<int64_t>(lastFrameNs + interval - monotonicNs(), 0)
                        : 250'000'000;
                    wake_.wait_for(lock, std::chrono::nanoseconds(waitNs));
                }
                if (stopRequested_) {
                    break;
                }
                if (failure_) {
                    failure = failure_;
                    break;
                }
                injected.swap(injected_);
                if ((damaged_ || animatedNow()) && monotonicNs() - lastFrameNs >= interval) {
                    captureNow = true;
                    filter = filter_;
                    config = configuration_;
                    dirty.swap(dirty_);
                    full = fullDirty_ || animatedNow();
                    damaged_ = false;
                    fullDirty_ = false;
                }
            }
            for (const auto& [sample, type] : injected) {
                deliver(sample, type);
            }
            if (!captureNow) {
                continue;
            }
            const int64_t now = monotonicNs();
            lastFrameNs = now;
            Canvas canvas;
            if (!snapshot(filter, canvas)) {
                failure = CaptureError(CaptureError::Kind::sourceGone, "the captured source went away");
                break;
            }
            ++frames_;
            if (full) {
                dirty.assign(1, CaptureRect { 0, 0, double(canvas.width), double(canvas.height) });
            }
            const CaptureRect crop = effectiveCrop(config, canvas.width, canvas.height);
            if (crop.isEmpty() || dirtyRectsInPicture(dirty, crop, 1).empty()) {
                continue;
            }
            const PixelPlane plane { reinterpret_cast<uint8_t*>(canvas.pixels.data()), canvas.width * 4,
                canvas.width, canvas.height };
            auto source = PixelBuffer::wrap(canvas.width, canvas.height, PixelFormat::Bgra, { plane }, [] {});
            PixelBuffer::Ptr picture;
            ContentPlacement place;
            const auto result = source ? composer_.compose(*source, config, crop, picture, place)
                                       : OutputComposer::Result::failed;
            if (result == OutputComposer::Result::dropped) {
                ++dropped_;
                std::lock_guard lock(mutex_);
                dirty_.insert(dirty_.end(), dirty.begin(), dirty.end());
                damaged_ = true;
                continue;
            }
            if (result != OutputComposer::Result::ok) {
                continue;
            }
            FrameInfo info;
            info.contentRect = { 0, 0, crop.width, crop.height };
            info.scaleFactor = place.scale;
            info.displayTimeNs = now;
            info.dirtyRects = dirtyRectsInPicture(dirty, crop, place.scale);
            CaptureSample sample;
            sample.imageBuffer = std::move(picture);
            sample.presentationTimeNs = now;
            sample.info = std::move(info);
            deliver(sample, StreamOutputType::screen);
        }
        StopHandler onStop;
        {
            std::lock_guard desktopLock(desktop_->mutex);
            desktop_->running.erase(this);
        }
        bool stoppedByOwner = false;
        {
            std::lock_guard lock(mutex_);
            stoppedByOwner = stopRequested_;
            if (failure && !stoppedByOwner) {
                onStop = onStop_;
            }
        }
        running_ = false;
        if (onStop) {
            tellStreamStopped(onStop, *failure); // `this` may be gone after it
        }
    }

    bool animatedNow() const { return animated_; }

    std::shared_ptr<SimDesktop> desktop_;
    std::mutex controlMutex_; // start and stop, one at a time
    std::atomic<std::thread::id> captureThread_ {};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    StopHandler onStop_;
    std::map<int, SampleHandler> handlers_;
    std::deque<std::pair<CaptureSample, StreamOutputType>> injected_;
    std::vector<CaptureRect> dirty_;
    bool damaged_ = false;
    bool fullDirty_ = false;
    bool stopRequested_ = false;
    std::optional<CaptureError> failure_;
    std::thread thread_;
    std::atomic<bool> running_ { false };
    std::atomic<uint64_t> dropped_ { 0 };
    uint64_t frames_ = 0;
    std::atomic<bool> animated_ { false };
    const ScreenCapture::SystemAudioMaker audioMaker_;
    std::unique_ptr<SystemAudioCapture> audio_; // control lock
    OutputComposer composer_;
};

SimScreenCapture::SimScreenCapture()
    : desktop_(std::make_shared<SimDesktop>())
{
    setDisplays({ { 1, 1920, 1080, { 0, 0, 1920, 1080 }, "sim-display" } }, 1);
}

SimScreenCapture::~SimScreenCapture() = default;

ShareableContentPtr SimScreenCapture::shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly)
{
    (void)excludeDesktopWindows; // the simulated desktop has no desktop windows
    std::lock_guard lock(desktop_->mutex);
    if (desktop_->contentFailure) {
        throw *desktop_->contentFailure;
    }
    auto content = std::make_shared<ShareableContent>();
    content->displays = desktop_->displays;
    std::set<int32_t> seen;
    for (const WindowInfo& w : desktop_->windows) {
        if (onScreenWindowsOnly && !w.isOnScreen) {
            continue;
        }
        content->windows.push_back(w);
        if (w.owningApplication && seen.insert(w.owningApplication->processId).second) {
            content->applications.push_back(*w.owningApplication);
        }
    }
    return content;
}

uint32_t SimScreenCapture::mainDisplayId()
{
    std::lock_guard lock(desktop_->mutex);
    return desktop_->mainDisplayId;
}

std::optional<std::pair<int64_t, int64_t>> SimScreenCapture::displayPixelSize(uint32_t displayId)
{
    std::lock_guard lock(desktop_->mutex);
    if (const DisplayInfo* d = desktop_->display(displayId)) {
        return std::make_pair(d->width, d->height);
    }
    return std::nullopt;
}

std::optional<WindowInfo> SimScreenCapture::windowDescription(uint32_t windowId)
{
    std::lock_guard lock(desktop_->mutex);
    if (const WindowInfo* w = desktop_->window(windowId)) {
        return *w;
    }
    return std::nullopt;
}

std::optional<RunningApplicationInfo> SimScreenCapture::runningApplication(int32_t processId)
{
    std::lock_guard lock(desktop_->mutex);
    for (const RunningApplicationInfo& app : desktop_->applications) {
        if (app.processId == processId) {
            return app;
        }
    }
    for (const WindowInfo& w : desktop_->windows) {
        if (w.owningApplication && w.owningApplication->processId == processId) {
            return w.owningApplication;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SimScreenCapture::currentApplicationIdentifier()
{
    std::lock_guard lock(desktop_->mutex);
    return desktop_->currentApplication;
}

std::unique_ptr<ScreenCaptureStream> SimScreenCapture::createStream(const ContentFilter& filter,
    const StreamConfiguration& configuration, ScreenCaptureStream::StopHandler onStop)
{
    validateStreamConfiguration(configuration);
    auto stream = std::make_unique<SimCaptureStream>(
        desktop_, filter, configuration, std::move(onStop), systemAudioMaker());
    std::lock_guard lock(desktop_->mutex);
    stream->setAnimated(desktop_->animated);
    return stream;
}

void SimScreenCapture::setDisplays(std::vector<DisplayInfo> displays, uint32_t mainDisplayId)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->displays = std::move(displays);
    desktop_->mainDisplayId = mainDisplayId;
    desktop_->displayCanvases.clear();
    for (const DisplayInfo& d : desktop_->displays) {
        desktop_->displayCanvases[d.displayId] = Canvas(int(d.width), int(d.height), backgroundColour);
    }
    for (SimCaptureStream* stream : desktop_->running) {
        if (auto displayId = stream->capturedDisplay()) {
            if (const DisplayInfo* d = desktop_->display(*displayId)) {
                stream->noteDamage(true, d->displayId, { 0, 0, double(d->width), double(d->height) });
            } else {
                stream->fail(CaptureError(CaptureError::Kind::sourceGone, "the captured display went away"));
            }
        }
    }
}

void SimScreenCapture::setWindows(std::vector<WindowInfo> windows)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->windows = std::move(windows);
    std::map<uint32_t, Canvas> canvases;
    for (const WindowInfo& w : desktop_->windows) {
        auto old = desktop_->windowCanvases.find(w.windowId);
        if (old != desktop_->windowCanvases.end() && old->second.width == int(w.frame.width)
            && old->second.height == int(w.frame.height)) {
            canvases[w.windowId] = std::move(old->second);
        } else {
            canvases[w.windowId]
                = Canvas(int(w.frame.width), int(w.frame.height), colourOfWindow(w.windowId));
        }
    }
    desktop_->windowCanvases = std::move(canvases);
    for (SimCaptureStream* stream : desktop_->running) {
        if (auto windowId = stream->capturedWindow()) {
            if (!desktop_->window(*windowId)) {
                stream->fail(CaptureError(CaptureError::Kind::sourceGone, "the captured window was closed"));
            }
        } else {
            // Blanked-out windows may have moved.
            for (const DisplayInfo& d : desktop_->displays) {
                stream->noteDamage(true, d.displayId, { 0, 0, double(d.width), double(d.height) });
            }
        }
    }
}

void SimScreenCapture::setRunningApplications(std::vector<RunningApplicationInfo> applications)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->applications = std::move(applications);
}

void SimScreenCapture::setCurrentApplicationIdentifier(std::optional<std::string> identifier)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->currentApplication = std::move(identifier);
}

void SimScreenCapture::failShareableContent(std::optional<CaptureError> error)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->contentFailure = std::move(error);
}

void SimScreenCapture::failNextStart(CaptureError error)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->startFailure = std::move(error);
}

void SimScreenCapture::paintDisplay(uint32_t displayId, const CaptureRect& rect, uint32_t argb)
{
    std::lock_guard lock(desktop_->mutex);
    auto it = desktop_->displayCanvases.find(displayId);
    if (it == desktop_->displayCanvases.end()) {
        return;
    }
    const CaptureRect changed = it->second.fill(rect, argb);
    if (changed.isEmpty()) {
        return;
    }
    for (SimCaptureStream* stream : desktop_->running) {
        stream->noteDamage(true, displayId, changed);
    }
}

void SimScreenCapture::paintWindow(uint32_t windowId, const CaptureRect& rect, uint32_t argb)
{
    std::lock_guard lock(desktop_->mutex);
    auto it = desktop_->windowCanvases.find(windowId);
    if (it == desktop_->windowCanvases.end()) {
        return;
    }
    const CaptureRect changed = it->second.fill(rect, argb);
    if (changed.isEmpty()) {
        return;
    }
    for (SimCaptureStream* stream : desktop_->running) {
        stream->noteDamage(false, windowId, changed);
    }
}

void SimScreenCapture::setAnimated(bool animated)
{
    std::lock_guard lock(desktop_->mutex);
    desktop_->animated = animated;
    for (SimCaptureStream* stream : desktop_->running) {
        stream->setAnimated(animated);
    }
}

void SimScreenCapture::injectSample(const CaptureSample& sample, StreamOutputType type)
{
    std::lock_guard lock(desktop_->mutex);
    for (SimCaptureStream* stream : desktop_->running) {
        stream->inject(sample, type);
    }
}

void SimScreenCapture::stopStreamsWithError(const CaptureError& error)
{
    std::lock_guard lock(desktop_->mutex);
    for (SimCaptureStream* stream : desktop_->running) {
        stream->fail(error);
    }
}

int SimScreenCapture::runningStreamCount() const
{
    std::lock_guard lock(desktop_->mutex);
    return int(desktop_->running.size());
}

std::optional<StreamConfiguration> SimScreenCapture::lastStartedConfiguration() const
{
    std::lock_guard lock(desktop_->mutex);
    return desktop_->lastConfiguration;
}

std::optional<ContentFilter> SimScreenCapture::lastStartedFilter() const
{
    std::lock_guard lock(desktop_->mutex);
    return desktop_->lastFilter;
}

} // namespace kovra::platform
