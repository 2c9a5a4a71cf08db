// View-all: one extra capture and one extra video track, "display:<id>", for every display the
// shared capture does not show. Each has its own capture-only streamer (30 fps, 1440 px at most)
// and is published once, after its second frame, as one H.264 layer of at most 8 Mbit/s.
#include "engine/displays/viewer_display.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_codec.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"

namespace kovra {

namespace {

constexpr int secondaryMaxFPS = 30;
constexpr int secondaryMaxDimension = 1440;
constexpr int64_t secondaryBitrate = 8'000'000;

std::shared_ptr<ScreenStreamer> desktopSecondaryStreamer()
{
    std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open("");
    std::shared_ptr<platform::Displays> displays = platform::X11Displays::open("");
    if (!capture || !displays)
        return nullptr;
    ScreenStreamerOptions options;
    options.capture = std::move(capture);
    options.displays = std::move(displays);
    ViewerDisplay::captureHooks(options.hooks);
    return ScreenStreamer::create(true, std::move(options));
}

} // namespace

/// One extra display of a view-all: its own streamer and track.
struct Publisher::ViewAllStream {
    uint32_t displayID = 0;
    std::weak_ptr<parlane::Room> room;
    std::shared_ptr<ScreenStreamer> streamer;
    std::shared_ptr<parlane::LocalVideoTrack> track;
    std::shared_ptr<parlane::BufferCapturer> capturer;
    std::atomic<bool> published { false };
};

QCoro::Task<void> Publisher::enterViewAll()
{
    auto admission = this->admission();
    if (!admission || admission->viewingAll())
        co_return;
    admission->viewingAll() = true;

    std::vector<DisplayInfo> displays;
    try {
        displays = co_await streamer_->listDisplays();
    } catch (const std::exception&) {
        // No list: no secondaries, and view-all stays on.
    }
    const uint32_t primary = streamer_->capturedDisplayID();
    const std::weak_ptr<Publisher> weak = weak_from_this();
    for (const auto& display : displays) {
        if (display.id == primary || admission->secondaries().contains(display.id))
            continue;
        auto stream = std::make_shared<ViewAllStream>();
        stream->displayID = display.id;
        stream->room = room_;
        stream->streamer
            = options_.makeSecondaryStreamer ? options_.makeSecondaryStreamer() : desktopSecondaryStreamer();
        std::string failure;
        if (stream->streamer) {
            stream->streamer->setMaxFPS(secondaryMaxFPS);
            stream->streamer->setMaxDimension(secondaryMaxDimension);
            stream->track = parlane::LocalVideoTrack::createBufferTrack(
                "display:" + std::to_string(display.id), parlane::Track::Source::screenShareVideo,
                parlane::BufferCaptureOptions(parlane::Dimensions::h1080_169, 15), false);
            stream->capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(stream->track->capturer());
            admission->secondaries()[display.id] = SecondaryStream { room_, nullptr,
                [weak, id = display.id, streamer = stream->streamer,
                    track = stream->track]() -> QCoro::Task<void> {
                    streamer->setOnSampleBuffer({});
                    if (auto leg = weak.lock()) {
                        std::lock_guard guard(leg->viewAllLock_);
                        leg->viewAll_.erase(id);
                    }
                    co_await streamer->stop();
                    co_await track->stop();
                } };
            try {
                co_await stream->track->start();
                const std::weak_ptr<ViewAllStream> weakStream = stream;
                stream->streamer->setOnSampleBuffer(
                    [weak, weakStream](const platform::CaptureSample& sample) {
                        auto s = weakStream.lock();
                        if (!s)
                            return;
                        if (s->capturer)
                            s->capturer->capture(sample);
                        if (auto leg = weak.lock())
                            leg->maybePublishSecondary(s);
                    });
                co_await stream->streamer->switchDisplay(display.id);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        } else {
            failure = "no capture for another display on this desktop";
        }
        if (!failure.empty()) {
            plog("viewAll: secondary " + std::to_string(display.id) + " failed: " + failure);
            admission->secondaries().erase(display.id);
            if (stream->streamer) {
                stream->streamer->setOnSampleBuffer({});
                try {
                    co_await stream->streamer->stop();
                } catch (const std::exception&) {
                }
            }
            continue;
        }
        std::lock_guard guard(viewAllLock_);
        viewAll_[display.id] = stream;
    }
    plog("viewAll: " + std::to_string(admission->secondaries().size()) + " secondary stream(s) up (primary "
        + std::to_string(primary) + ")");
}

void Publisher::maybePublishSecondary(const std::shared_ptr<ViewAllStream>& stream)
{
    if (stream->published.load() || stream->streamer->frameCount() < 2 || stream->room.expired())
        return;
    if (stream->published.exchange(true))
        return;
    const std::weak_ptr<Publisher> weak = weak_from_this();
    parlane::spawn(
        [weak, stream, env = env_](parlane::CancelToken) -> QCoro::Task<void> {
            auto room = stream->room.lock();
            if (!room)
                co_return;
            parlane::VideoPublishOptions options;
            const parlane::VideoEncoding encoding(secondaryBitrate, 60);
            options.encoding = encoding;
            options.screenShareEncoding = encoding;
            options.simulcast = false;
            options.preferredCodec = parlane::VideoCodec::h264();
            options.degradationPreference = kovraDegradationPreference(env);
            const std::string name = "display:" + std::to_string(stream->displayID);
            try {
                auto publication = co_await room->localParticipant()->publish(stream->track, options);
                auto leg = weak.lock();
                if (!leg)
                    co_return;
                if (auto admission = leg->admission()) {
                    auto it = admission->secondaries().find(stream->displayID);
                    if (it != admission->secondaries().end())
                        it->second.publication = publication;
                }
                leg->viewAllLog("viewAll: PUBLISHED " + name + " sid=" + publication->sid().stringValue()
                    + " (simulcast off, h264)");
            } catch (const std::exception& e) {
                if (auto leg = weak.lock())
                    leg->viewAllLog("viewAll: publish " + name + " error: " + e.what());
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

void Publisher::viewAllLog(const std::string& line)
{
    log(line);
    if (options_.logTap)
        options_.logTap(line);
}

} // namespace kovra
