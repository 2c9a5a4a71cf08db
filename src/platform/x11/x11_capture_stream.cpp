#include "platform/x11/x11_capture_stream.h"

#include "platform/hidden_windows.h"
#include "platform/monotonic_clock.h"
#include "platform/screen_capture_output.h"
#include "platform/x11/x11_capture_session.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace kovra::platform {

using namespace x11;

namespace {

constexpr int64_t fastestIntervalNs = 1'000'000'000 / 60;
constexpr int64_t idleWaitNs = 250'000'000; // upper bound of one wait, so stop and settings are seen
constexpr int64_t composeEveryNs = 200'000'000; // what lies under excepted windows, read again

} // namespace

X11CaptureStream::X11CaptureStream(std::string displayName, ContentFilter filter,
    StreamConfiguration configuration, StopHandler onStop, ScreenCapture::SystemAudioMaker audioMaker)
    : displayName_(std::move(displayName))
    , filter_(std::move(filter))
    , configuration_(std::move(configuration))
    , onStop_(std::move(onStop))
    , audioMaker_(std::move(audioMaker))
{
}

X11CaptureStream::~X11CaptureStream()
{
    stop();
    if (thread_.joinable()) {
        // Destroyed from its own stop handler: the thread touches nothing after that call.
        thread_.detach();
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void X11CaptureStream::addOutput(StreamOutputType type, SampleHandler handler)
{
    std::lock_guard lock(mutex_);
    switch (type) {
    case StreamOutputType::screen:
        screenHandler_ = std::move(handler);
        return;
    case StreamOutputType::audio:
        audioHandler_ = std::move(handler);
        hasAudioOutput_ = true;
        return;
    case StreamOutputType::microphone:
        break;
    }
    throw CaptureError(
        CaptureError::Kind::unsupportedHere, "microphone output is not offered by X11 capture");
}

void X11CaptureStream::removeOutput(StreamOutputType type)
{
    std::lock_guard lock(mutex_);
    if (type == StreamOutputType::screen && screenHandler_) {
        screenHandler_ = nullptr;
        return;
    }
    if (type == StreamOutputType::audio && hasAudioOutput_) {
        audioHandler_ = nullptr;
        hasAudioOutput_ = false;
        return;
    }
    throw CaptureError(CaptureError::Kind::invalidArgument, "no such stream output");
}

void X11CaptureStream::start()
{
    refuseStartOnStreamThread(captureThread_);
    std::lock_guard control(controlMutex_);
    if (running_) {
        return;
    }
    if (thread_.joinable()) {
        thread_.join(); // an earlier run that ended on its own
    }
    auto session = std::make_unique<Session>();
    {
        std::lock_guard lock(mutex_);
        session->filter = filter_;
        session->config = configuration_;
        settingsChanged_ = false;
        filtersTaken_ = filtersGiven_;
    }
    session->conn = XcbConnection::open(displayName_);
    if (!session->conn) {
        throw CaptureError(CaptureError::Kind::needsRestart, "the X display does not open");
    }
    if (session->conn->rootBitsPerPixel() != 32 || !session->conn->imageLsbFirst()) {
        throw CaptureError(
            CaptureError::Kind::unsupportedHere, "the X display does not use 32-bit BGRX pixels");
    }
    if (!session->conn->hasDamage() || !session->conn->hasXfixes()) {
        throw CaptureError(
            CaptureError::Kind::unsupportedHere, "the X display lacks the DAMAGE or XFIXES extension");
    }
    session->useShm = session->conn->hasShm();
    session->setUp();
    if (wakeFd_ < 0) {
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            throw CaptureError(CaptureError::Kind::transient, "no event descriptor for the capture thread");
        }
    }
    stopRequested_ = false;
    running_ = true;
    const StreamConfiguration configuration = session->config;
    const ContentFilter filter = session->filter;
    thread_ = std::thread([this, s = session.release()]() mutable { run(std::unique_ptr<Session>(s)); });
    startAudio(configuration, filter);
}

void X11CaptureStream::startAudio(const StreamConfiguration& configuration, const ContentFilter& filter)
{
    if (!configuration.capturesAudio || audio_) {
        return;
    }
    SystemAudioCaptureOptions options;
    options.sampleRate = configuration.sampleRate;
    options.channelCount = configuration.channelCount;
    // Some applications' windows only: what those applications play only.
    if (filter.kind == ContentFilter::Kind::display && filter.includedProcessIds)
        options.processIds = *filter.includedProcessIds;
    startStreamAudio(audio_, audioMaker_, options, [this](const CaptureSample& sample) {
        audioThread_ = std::this_thread::get_id();
        SampleHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = audioHandler_;
        }
        if (!handler) {
            return;
        }
        try {
            handler(sample, StreamOutputType::audio);
        } catch (...) {
            // A consumer's fault must not end the recording.
        }
    });
}

void X11CaptureStream::stop()
{
    stopRequested_ = true;
    wake();
    if (captureThread_ == std::this_thread::get_id() || audioThread_ == std::this_thread::get_id()) {
        return; // from a handler: the threads end after it
    }
    std::lock_guard control(controlMutex_);
    endStreamAudioAndThread(audio_, thread_);
}

void X11CaptureStream::wake()
{
    if (const int fd = wakeFd_.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    }
}

void X11CaptureStream::updateConfiguration(const StreamConfiguration& configuration)
{
    validateStreamConfiguration(configuration);
    {
        std::lock_guard lock(mutex_);
        configuration_ = configuration;
        settingsChanged_ = true;
    }
    wake();
}

void X11CaptureStream::updateContentFilter(const ContentFilter& filter)
{
    bool otherSound = false;
    StreamConfiguration configuration;
    {
        std::unique_lock lock(mutex_);
        otherSound = filter.includedProcessIds != filter_.includedProcessIds;
        filter_ = filter;
        configuration = configuration_;
        settingsChanged_ = true;
        const uint64_t mine = ++filtersGiven_;
        wake();
        // Back once the capture thread has it (a window it excepts that is mapped from now on is
        // in no picture), bounded in case that thread is held up in a consumer.
        if (running_ && captureThread_ != std::this_thread::get_id())
            filterTaken_.wait_for(
                lock, std::chrono::milliseconds(500), [&] { return filtersTaken_ >= mine || !running_; });
    }
    // The sound follows the applications the picture shows (not from the sound's own thread).
    if (!otherSound || audioThread_ == std::this_thread::get_id())
        return;
    std::lock_guard control(controlMutex_);
    if (!audio_)
        return;
    audio_->stop();
    audio_.reset();
    startAudio(configuration, filter);
}

void X11CaptureStream::deliver(const CaptureSample& sample)
{
    SampleHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = screenHandler_;
    }
    if (!handler) {
        return;
    }
    try {
        handler(sample, StreamOutputType::screen);
    } catch (...) {
        // A consumer's fault must not end the capture thread.
    }
}

void X11CaptureStream::run(std::unique_ptr<Session> s)
{
    captureThread_ = std::this_thread::get_id();
    xcb_connection_t* c = s->conn->get();
    const int xfd = xcb_get_file_descriptor(c);
    int64_t lastFrameNs = INT64_MIN / 2;
    int64_t nextPointerPollNs = 0;
    uint64_t hiddenSeen = 0; // the hidden list's last change the loop has answered

    auto interval
        = [&s]() { return std::max<int64_t>(s->config.minimumFrameInterval.count(), fastestIntervalNs); };

    auto capture = [&](int64_t now) {
        if (s->filter.kind == ContentFilter::Kind::window && !s->windowMapped) {
            s->damaged = false;
            return;
        }
        if (s->filter.kind == ContentFilter::Kind::display && !s->refreshDisplayFrame()) {
            return;
        }
        s->collectDamage();
        if (s->fullDirty) {
            s->pendingDirty.assign(1, CaptureRect { 0, 0, double(s->srcW), double(s->srcH) });
            s->fullDirty = false;
        }
        s->damaged = false;
        if (s->pendingDirty.empty() || s->srcW <= 0 || s->srcH <= 0) {
            return; // damage elsewhere on the screen
        }
        if (!s->ring || s->ring->width() != s->srcW || s->ring->height() != s->srcH) {
            s->ring = std::make_shared<SegmentRing>(s->srcW, s->srcH, s->config.queueDepth + 1);
        }
        s->pickUpHidden();
        if (!s->hiddenChainsKnown)
            s->walkHiddenChains();
        s->followExclusions();
        ImageSegment* segment = s->ring->acquire(*s->conn, s->useShm);
        if (!segment) {
            ++dropped_;
            s->damaged = true; // keep the dirty areas for the next picture
            return;
        }
        auto ring = s->ring;
        auto giveBack = [ring, segment]() { ring->release(segment); };
        // The segment holds an older picture: only what changed since then (and its old cursor)
        // is read again.
        s->ring->noteChanged(s->pendingDirty);
        std::vector<CaptureRect> changed = segment->stale;
        if (segment->cursor) {
            changed.push_back(*segment->cursor);
        }
        const std::vector<CaptureRect> areas = segment->filled
            ? areasToRead(changed, s->srcW, s->srcH)
            : std::vector<CaptureRect> { { 0, 0, double(s->srcW), double(s->srcH) } };
        // With windows hidden, the server is held from asking where they lie to the end of the
        // image read: none moves between the two. The list is read again once the image is in: a
        // window listed meanwhile may have been mapped before the read.
        const bool hiding = !s->hidden.empty();
        const uint64_t listRead = s->hiddenGeneration;
        Session::HiddenAsk asked;
        if (hiding)
            xcb_grab_server(c);
        const bool read = s->readImage(*segment, areas, *s->ring, [&] {
            if (!hiding)
                return;
            asked = s->askHiddenPlaces();
            xcb_ungrab_server(c);
            xcb_flush(c);
        });
        std::optional<std::vector<CaptureRect>> hiddenPlaces = std::vector<CaptureRect> {};
        if (hiding)
            hiddenPlaces = s->takeHiddenPlaces(asked);
        if (!read || !hiddenPlaces || HiddenWindows::generation() != listRead) {
            // The segment may hold a hidden window where no fill is known: read whole next time.
            segment->filled = false;
            giveBack();
            if (!s->failure) {
                s->damaged = true;
            }
            return;
        }
        for (const CaptureRect& a : areas) {
            copied_ += uint64_t(a.width) * uint64_t(a.height);
        }
        segment->filled = true;
        segment->stale.clear();
        segment->cursor.reset();
        // An excepted window moved before the server read the picture is in it: the events came
        // ahead of the replies.
        s->handleQueuedEvents();
        if (ring->width() != s->srcW || ring->height() != s->srcH) {
            // The window was resized while its picture was read: the segment holds the old size,
            // and nothing may be painted into it at the new one. The next picture is read whole.
            segment->filled = false;
            giveBack();
            s->damaged = true;
            return;
        }
        std::vector<CaptureRect> finish = areas;
        const auto moved = s->followExclusions();
        finish.insert(finish.end(), moved.begin(), moved.end());
        // A display also keeps what the hidden windows uncovered filled until it is drawn again,
        // a window's own picture what of them it copied in.
        auto places = s->stillTaintedPlaces();
        if (s->filter.kind == ContentFilter::Kind::window)
            places.insert(places.end(), hiddenPlaces->begin(), hiddenPlaces->end());
        const auto hiddenMoved = s->placeHidden(std::move(places));
        finish.insert(finish.end(), hiddenMoved.begin(), hiddenMoved.end());
        s->finishPixels(*segment, finish);
        if (s->config.showsCursor) {
            s->pointer = s->queryPointer();
            segment->cursor = s->drawCursor(*segment);
        }

        // Crop and placement in the output picture.
        const CaptureRect crop = effectiveCrop(s->config, s->srcW, s->srcH);
        if (crop.isEmpty()) {
            giveBack();
            s->pendingDirty.clear();
            return;
        }
        ContentPlacement place;
        PixelBuffer::Ptr picture;
        const PixelPlane plane { segment->data, s->srcW * 4, s->srcW, s->srcH };
        const bool whole = int(crop.width) == s->srcW && int(crop.height) == s->srcH;
        const bool nativeSize
            = s->config.width == 0 || (s->config.width == s->srcW && s->config.height == s->srcH);
        if (s->config.pixelFormat == PixelFormat::Bgra && whole && nativeSize) {
            // The segment itself is the picture; it returns to the ring when the last holder lets go.
            place = { s->srcW, s->srcH, 1 };
            picture = PixelBuffer::wrap(s->srcW, s->srcH, PixelFormat::Bgra, { plane }, giveBack);
            if (!picture) {
                giveBack();
                return;
            }
        } else {
            auto source = PixelBuffer::wrap(s->srcW, s->srcH, PixelFormat::Bgra, { plane }, [] {});
            const auto result = source ? s->composer.compose(*source, s->config, crop, picture, place)
                                       : OutputComposer::Result::failed;
            giveBack();
            if (result == OutputComposer::Result::dropped) {
                ++dropped_;
                s->damaged = true;
                return;
            }
            if (result != OutputComposer::Result::ok) {
                return;
            }
        }

        FrameInfo info;
        info.status = FrameStatus::complete;
        info.contentRect = { 0, 0, crop.width, crop.height };
        info.scaleFactor = place.scale;
        // X11 has no compositor that stamps when a picture reached the screen: no display time.
        info.dirtyRects = dirtyRectsInPicture(s->pendingDirty, crop, place.scale);
        s->pendingDirty.clear();
        if (s->pointer) {
            info.cursorPosition = s->pointer;
        }
        CaptureSample sample;
        sample.imageBuffer = std::move(picture);
        sample.presentationTimeNs = now;
        sample.info = std::move(info);
        deliver(sample);
    };

    while (!stopRequested_ && !s->failure) {
        // Settings given since the last round.
        bool changed = false;
        ContentFilter filter;
        StreamConfiguration config;
        uint64_t given = 0;
        {
            std::lock_guard lock(mutex_);
            if (settingsChanged_) {
                changed = true;
                settingsChanged_ = false;
                filter = filter_;
                config = configuration_;
                given = filtersGiven_;
            }
        }
        if (changed) {
            s->config = config;
            s->fullDirty = true;
            s->damaged = true;
            if (!(filter == s->filter)) {
                s->tearDown();
                s->filter = filter;
                try {
                    s->setUp();
                } catch (const CaptureError& e) {
                    s->failure = e;
                    break;
                }
                s->followExclusions(); // composing before the given call returns
            }
            {
                std::lock_guard lock(mutex_);
                filtersTaken_ = given;
            }
            filterTaken_.notify_all();
        }

        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            s->handleEvent(event);
            std::free(event);
        }
        if (s->conn->hasError()) {
            s->failure = CaptureError(CaptureError::Kind::needsRestart, "the X display connection was lost");
            break;
        }
        if (s->failure) {
            break;
        }

        // A changed hidden list changes the picture though nothing drew: a window no longer hidden
        // shows at the next picture (seen within one wait), not at the next change on the screen.
        if (const uint64_t g = HiddenWindows::generation(); g != s->hiddenGeneration && g != hiddenSeen) {
            hiddenSeen = g;
            for (const CaptureRect& r : s->filled)
                s->addDirty(r);
            s->damaged = true;
        }

        const int64_t now = monotonicNs();
        // Windows under the excepted ones report no damage on the screen: read them again a few
        // times a second.
        if (s->composing && now >= s->nextComposeNs) {
            for (const CaptureRect& r : s->exclusions)
                s->addDirty(r);
            s->nextComposeNs = now + composeEveryNs;
        }
        if (s->config.showsCursor && now >= nextPointerPollNs) {
            s->pollPointer();
            nextPointerPollNs = now + interval();
        }
        if (s->damaged && now - lastFrameNs >= interval()) {
            capture(now);
            lastFrameNs = now;
        }
        if (s->failure) {
            break;
        }

        // Events read while waiting for replies are already queued: handle them before sleeping.
        bool queued = false;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
            s->handleEvent(event);
            std::free(event);
            queued = true;
        }
        int64_t waitNs = idleWaitNs;
        if (s->damaged) {
            waitNs = std::min(waitNs, lastFrameNs + interval() - monotonicNs());
        }
        if (s->config.showsCursor) {
            waitNs = std::min(waitNs, nextPointerPollNs - monotonicNs());
        }
        if (s->composing) {
            waitNs = std::min(waitNs, s->nextComposeNs - monotonicNs());
        }
        if (queued) {
            waitNs = 0;
        }
        waitNs = std::max<int64_t>(waitNs, 0);
        pollfd fds[2] = { { xfd, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
        const timespec timeout { time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000) };
        if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t drained = 0;
            [[maybe_unused]] auto n = read(wakeFd_, &drained, sizeof drained);
        }
    }

    const std::optional<CaptureError> failure = s->failure;
    if (!s->conn->hasError()) {
        s->tearDown();
    }
    s.reset(); // closes the connection; pictures still held keep their segments
    StopHandler onStop;
    if (failure && !stopRequested_) {
        std::lock_guard lock(mutex_);
        onStop = onStop_;
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    filterTaken_.notify_all();
    if (onStop) {
        tellStreamStopped(onStop, *failure); // `this` may be gone after it
    }
}

} // namespace kovra::platform
