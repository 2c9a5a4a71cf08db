#include "app/host/host_legs.h"

#include "engine/control/caret_feed.h"
#include "engine/displays/viewer_display.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/viewer_tracker.h"
#include "engine/streamer/latency_probe_window.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/core/room.h"
#include "platform/power.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"
#include "webrtc/runtime.h"

namespace kovra {

PublisherHostLeg::PublisherHostLeg(std::shared_ptr<Publisher> publisher)
    : publisher_(std::move(publisher))
{
}

QCoro::Task<> PublisherHostLeg::shutdown()
{
    co_await publisher_->shutdown();
}

QCoro::Task<> PublisherHostLeg::leaveRoomForQuit()
{
    co_await publisher_->leaveRoomForQuit();
}

QCoro::Task<> PublisherHostLeg::reconnectRoom(std::string url, std::string token)
{
    co_await publisher_->reconnectRoom(std::move(url), std::move(token));
}

std::vector<std::string> PublisherHostLeg::viewerIds() const
{
    return publisher_->viewers()->viewerIDs();
}

LegHealth PublisherHostLeg::health() const
{
    LegHealth h;
    const auto room = publisher_->room();
    const auto state = room ? room->connectionState() : parlane::ConnectionState::disconnected;
    h.dropped = state == parlane::ConnectionState::disconnected;
    h.stalled = publisher_->publishStalled();
    h.healthy = publisher_->isHealthy();
    h.permissionDenied = publisher_->permissionDenied();
    h.hasViewers = publisher_->hasViewers();
    h.chroma444 = publisher_->publishedCodec().c444;
    if (const auto streamer = publisher_->captureStreamer()) {
        h.captureStalled = streamer->captureStalled();
        h.firstFrameStalled = streamer->firstFrameStalled();
        h.frameCount = streamer->frameCount();
    }
    return h;
}

void PublisherHostLeg::announceHostAway(const std::string& kind)
{
    publisher_->announceHostAway(kind);
}

void PublisherHostLeg::announceHostUpdate(const std::string& version, int seconds)
{
    publisher_->announceHostUpdate(version, seconds);
}

const void* PublisherHostLeg::captureIdentity() const
{
    return publisher_->captureStreamer().get();
}

void PublisherHostLeg::resendDisplays(const std::string& reason)
{
    // The send runs on by itself, holding the publisher until it ends.
    auto send = [](std::shared_ptr<Publisher> publisher, std::string why) -> QCoro::Task<> {
        co_await publisher->resendDisplays(std::move(why));
    }(publisher_, reason);
    (void)send;
}

void PublisherHostLeg::setCaptureStandby(bool on)
{
    if (const auto streamer = publisher_->captureStreamer())
        streamer->setStandby(on);
}

namespace {

std::shared_ptr<ScreenStreamer> ownCapture(const std::string& display)
{
    std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open(display);
    std::shared_ptr<platform::Displays> displays = platform::X11Displays::open(display);
    if (!capture || !displays)
        return nullptr;
    ScreenStreamerOptions options;
    // Content reads are shared for 0.75 s, as every asker of the shared capture gets them.
    options.contentCache = ShareableContentCache::make(capture, std::chrono::milliseconds(750));
    options.power = platform::createPower(display);
    // The latency probe draws its barcode on this desktop (one window for the process).
    static const auto probeWindow = [&displays] {
        auto window = std::make_shared<LatencyProbeWindow>(displays);
        LatencyProbe::shared().setWindow(LatencyProbeWindow::hooksFor(window));
        return window;
    }();
    (void)probeWindow;
    options.capture = std::move(capture);
    options.displays = std::move(displays);
    ViewerDisplay::captureHooks(options.hooks);
    return ScreenStreamer::create(true, std::move(options));
}

QCoro::Task<std::shared_ptr<HostLeg>> startPublisherLeg(PublisherLegOptions options, LegJoin join)
{
    static const bool initialized = [] {
        webrtc::initialize();
        return true;
    }();
    (void)initialized;
    auto failure = join.failure ? join.failure : std::make_shared<std::string>();
    std::shared_ptr<ScreenStreamer> shared;
    if (const auto* other = dynamic_cast<const PublisherHostLeg*>(join.shareCaptureWith.get()))
        shared = other->publisher()->captureStreamer();
    if (!shared) {
        // The first leg's capture is made and started here, before the leg reads displays from
        // it; later legs share it and the last one to leave stops it.
        shared = ownCapture(options.display);
        if (!shared) {
            *failure = "no screen to capture: the X display did not open";
            co_return std::shared_ptr<HostLeg>();
        }
        bool started = false;
        try {
            co_await shared->start();
            started = true;
        } catch (const std::exception& error) {
            *failure = std::string("screen capture did not start: ") + error.what();
        }
        if (!started)
            co_return std::shared_ptr<HostLeg>();
    }
    PublisherOptions publisherOptions;
    publisherOptions.engine.loopbackOnly = options.loopbackOnly;
    // The leg's focus watcher follows the front application over the desktop's caret reader.
    publisherOptions.accessibility = FocusWatcher::readerOver(CaretFeed::desktop());
    std::shared_ptr<Publisher> publisher;
    try {
        publisher = Publisher::create(shared, join.legName, std::move(publisherOptions));
    } catch (const std::exception& error) {
        *failure = std::string("no screen to capture: ") + error.what();
        co_return std::shared_ptr<HostLeg>();
    }
    const LegEvents& events = join.events;
    if (events.viewersChanged)
        publisher->setOnViewersChanged(events.viewersChanged);
    if (events.watchersChanged)
        publisher->setOnWatchersChanged(events.watchersChanged);
    if (events.viewerJoined)
        publisher->setOnViewerJoined(events.viewerJoined);
    if (events.hostDeaf)
        publisher->setOnHostDeaf(events.hostDeaf);
    if (events.keysNotLanding)
        publisher->setOnKeysNotLanding(events.keysNotLanding);
    if (events.unannouncedSender)
        publisher->setOnUnannouncedSender(events.unannouncedSender);
    if (events.execActiveChanged)
        publisher->setOnExecActiveChanged(events.execActiveChanged);
    bool joined = false;
    try {
        co_await publisher->run(join.url, join.token, join.iceServers);
        joined = true;
    } catch (const std::exception& error) {
        *failure = error.what();
    }
    if (!joined) {
        // Said here: the room's own state change carries no reason, and the caller only shows it.
        publisher->plog("room connect ended: " + (failure->empty() ? std::string("no reason given") : *failure));
        co_await publisher->releaseNeverConnected();
        co_return std::shared_ptr<HostLeg>();
    }
    co_return std::make_shared<PublisherHostLeg>(publisher);
}

} // namespace

std::function<QCoro::Task<std::shared_ptr<HostLeg>>(LegJoin)> publisherLegStarter(PublisherLegOptions options)
{
    return [options](LegJoin join) { return startPublisherLeg(options, std::move(join)); };
}

} // namespace kovra
