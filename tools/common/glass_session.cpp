#include "glass_session.h"

#include "frame_stamp.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/video_renderer.h"
#include "parlane/types/video_codec.h"
#include "parlane/types/video_frame.h"
#include "platform/screen_capture.h"
#include "rate_meter.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kovra::glass {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Capture times by stamp number, and what the viewer decoded. Written from the capture thread
// and the rendering thread.
class Ledger {
public:
    void captured()
    {
        std::lock_guard lock(mutex_);
        ++figures_.framesCaptured;
    }

    // The next stamp number and its capture time (0 is never used, so a black corner never matches).
    uint16_t stampCaptured()
    {
        std::lock_guard lock(mutex_);
        if (++next_ == 0)
            ++next_;
        ++figures_.framesCaptured;
        capturedNs_[next_] = nowNs();
        return next_;
    }

    Ledger(std::shared_ptr<StampPainter> painter, std::shared_ptr<RateMeter> meter)
        : painter_(std::move(painter))
        , meter_(std::move(meter))
    {
    }

    static constexpr double kFreezeMs = 200;

    void decoded(std::optional<uint16_t> stamp, int width, int height, const parlane::VideoFrame& frame)
    {
        const int64_t at = nowNs();
        // Each painting or capture counts once (a picture decoded twice, or an old number after a
        // wrap, does not).
        const int64_t painted = painter_ && stamp && *stamp != 0 ? painter_->take(*stamp) : 0;
        const StampStages stages = painted ? meter_->takeStages(*stamp) : StampStages {};
        std::lock_guard lock(mutex_);
        if (figures_.framesDecoded == 0)
            firstNs_ = at;
        if (firstEverNs_ == 0)
            firstEverNs_ = at;
        lastNs_ = at;
        ++figures_.framesDecoded;
        figures_.width = width;
        figures_.height = height;
        lastFrame_ = frame;
        int64_t& captured = painter_ ? unused_ : capturedNs_[stamp.value_or(0)];
        const int64_t from = painter_ ? painted : captured;
        if (stamp && *stamp != 0 && from != 0 && from <= at) {
            figures_.latenciesMs.push_back(double(at - from) / 1e6);
            if (lastNewNs_ != 0) {
                const double gapMs = double(at - lastNewNs_) / 1e6;
                figures_.freezes += gapMs > kFreezeMs ? 1 : 0;
                figures_.longestGapMs = std::max(figures_.longestGapMs, gapMs);
            }
            lastNewNs_ = at;
            captured = 0;
            const int64_t marks[]
                = { painted, stages.captured, stages.encodeIn, stages.encodeOut, stages.decodeIn, at };
            if (painted && std::all_of(std::begin(marks), std::end(marks), [](int64_t t) { return t != 0; }))
                for (size_t i = 0; i < figures_.stageMs.size(); ++i)
                    figures_.stageMs[i].push_back(double(marks[i + 1] - marks[i]) / 1e6);
        } else {
            ++figures_.framesUnreadable;
        }
    }

    void subscribed()
    {
        std::lock_guard lock(mutex_);
        if (subscribedNs_ == 0)
            subscribedNs_ = nowNs();
        ++figures_.subscriptions;
    }
    void publicationSeen()
    {
        std::lock_guard lock(mutex_);
        ++figures_.publicationsSeen;
    }
    void subscribeFailed()
    {
        std::lock_guard lock(mutex_);
        ++figures_.subscribeFailures;
    }

    void restart()
    {
        std::lock_guard lock(mutex_);
        GlassFigures kept;
        kept.publicationsSeen = figures_.publicationsSeen;
        kept.subscriptions = figures_.subscriptions;
        kept.subscribeFailures = figures_.subscribeFailures;
        figures_ = kept;
        firstNs_ = lastNs_ = lastNewNs_ = 0;
        restartNs_ = nowNs();
    }

    GlassFigures figures() const
    {
        std::lock_guard lock(mutex_);
        GlassFigures f = figures_;
        // Frames over the measured time: from the restart (else the first picture) to now.
        const int64_t from = restartNs_ ? restartNs_ : firstNs_;
        f.seconds = from ? double(nowNs() - from) / 1e9 : 0;
        return f;
    }

    int64_t measuredFromNs() const
    {
        std::lock_guard lock(mutex_);
        return restartNs_ ? restartNs_ : firstNs_;
    }

    int64_t firstPictureNs() const
    {
        std::lock_guard lock(mutex_);
        return firstEverNs_;
    }

    int64_t subscribedNs() const
    {
        std::lock_guard lock(mutex_);
        return subscribedNs_;
    }

    std::optional<parlane::VideoFrame> lastFrame() const
    {
        std::lock_guard lock(mutex_);
        return lastFrame_;
    }

private:
    const std::shared_ptr<StampPainter> painter_;
    const std::shared_ptr<RateMeter> meter_;
    mutable std::mutex mutex_;
    uint16_t next_ = 0;
    int64_t unused_ = 0;
    int64_t restartNs_ = 0;
    int64_t firstEverNs_ = 0;
    int64_t subscribedNs_ = 0;
    std::array<int64_t, 65536> capturedNs_ {};
    GlassFigures figures_;
    int64_t firstNs_ = 0;
    int64_t lastNs_ = 0;
    int64_t lastNewNs_ = 0; // the last picture that showed a new painting
    std::optional<parlane::VideoFrame> lastFrame_;
};

std::optional<uint16_t> stampOf(
    const parlane::VideoFrame& frame, int sourceWidth, int sourceHeight, int& width, int& height)
{
    if (auto i420 = std::dynamic_pointer_cast<const parlane::I420VideoBuffer>(frame.buffer())) {
        const auto rtc = i420->toRTCType();
        width = rtc->width();
        height = rtc->height();
        return readStampLuma(i420->dataY(), i420->strideY(), width, height, sourceWidth, sourceHeight);
    }
    if (auto pixels = std::dynamic_pointer_cast<const parlane::CVPixelVideoBuffer>(frame.buffer())) {
        // A picture the screen would convert on paint is read in the decoder's own format, as the
        // reference pipeline's decoded pictures are.
        const auto lazy = std::dynamic_pointer_cast<const parlane::LazyBgraFrame>(pixels->toRTCType());
        if (auto picture = lazy ? lazy->source() : pixels->pixelBuffer()) {
            width = picture->width();
            height = picture->height();
            return readStamp(*picture, sourceWidth, sourceHeight);
        }
    }
    width = frame.dimensions().width;
    height = frame.dimensions().height;
    return std::nullopt;
}

// The picture's 8-bit grey samples, when it has them.
std::optional<GreyPicture> greyOf(const parlane::VideoFrame& frame)
{
    if (auto i420 = std::dynamic_pointer_cast<const parlane::I420VideoBuffer>(frame.buffer())) {
        const auto rtc = i420->toRTCType();
        return GreyPicture { i420->dataY(), i420->strideY(), 1, rtc->width(), rtc->height() };
    }
    auto pixels = std::dynamic_pointer_cast<const parlane::CVPixelVideoBuffer>(frame.buffer());
    if (!pixels)
        return std::nullopt;
    const auto lazy = std::dynamic_pointer_cast<const parlane::LazyBgraFrame>(pixels->toRTCType());
    const auto picture = lazy ? lazy->source() : pixels->pixelBuffer();
    if (!picture)
        return std::nullopt;
    using platform::PixelFormat;
    switch (picture->format()) {
    case PixelFormat::Bgra:
        return GreyPicture { picture->planeData(0) + 1, picture->planeStride(0), 4, picture->width(),
            picture->height() };
    case PixelFormat::Nv12Video:
    case PixelFormat::Nv12Full:
    case PixelFormat::I420Video:
    case PixelFormat::I420Full:
    case PixelFormat::Nv24Video:
    case PixelFormat::Nv24Full:
    case PixelFormat::I444Video:
        return GreyPicture { picture->planeData(0), picture->planeStride(0), 1, picture->width(),
            picture->height() };
    default:
        return std::nullopt;
    }
}

// The watch a GlassSession's user set, shared with the rendering thread.
class WatchSlot {
public:
    void set(PictureWatch watch)
    {
        std::lock_guard lock(mutex_);
        watch_ = std::move(watch);
    }
    void see(const parlane::VideoFrame& frame, int64_t atNs)
    {
        std::lock_guard lock(mutex_);
        if (!watch_)
            return;
        if (const auto grey = greyOf(frame))
            watch_(*grey, atNs);
    }

private:
    std::mutex mutex_;
    PictureWatch watch_;
};

// The viewer's renderer: reads each decoded picture's stamp into the ledger. Called on the
// rendering thread.
class StampReader : public parlane::VideoRenderer {
public:
    StampReader(std::shared_ptr<Ledger> ledger, int sourceWidth, int sourceHeight)
        : ledger_(std::move(ledger))
        , sourceWidth_(sourceWidth)
        , sourceHeight_(sourceHeight)
    {
    }
    std::shared_ptr<WatchSlot> watch() const { return watch_; }
    using VideoRenderer::render;
    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }
    void render(const parlane::VideoFrame& frame) override
    {
        watch_->see(frame, nowNs());
        int width = 0;
        int height = 0;
        const auto stamp = stampOf(frame, sourceWidth_, sourceHeight_, width, height);
        ledger_->decoded(stamp, width, height, frame);
    }

private:
    std::shared_ptr<Ledger> ledger_;
    const std::shared_ptr<WatchSlot> watch_ = std::make_shared<WatchSlot>();
    const int sourceWidth_;
    const int sourceHeight_;
};

// Puts the stamp reader on every video track the viewer subscribes to.
class ViewerWatch : public parlane::RoomDelegate {
public:
    ViewerWatch(std::shared_ptr<StampReader> reader, std::shared_ptr<Ledger> ledger)
        : reader_(std::move(reader))
        , ledger_(std::move(ledger))
    {
    }
    void roomParticipantDidSubscribeTrack(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        if (auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(publication->track())) {
            video->addVideoRenderer(reader_);
            ledger_->subscribed();
        }
    }

    void roomRemoteParticipantDidPublishTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>&) override
    {
        ledger_->publicationSeen();
    }
    void roomParticipantDidFailToSubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>&, const parlane::TrackSid&,
        const parlane::ParlaneError&) override
    {
        ledger_->subscribeFailed();
    }

private:
    std::shared_ptr<StampReader> reader_;
    std::shared_ptr<Ledger> ledger_;
};

} // namespace

struct GlassSession::Impl {
    GlassOptions options;
    std::shared_ptr<Ledger> ledger;
    std::shared_ptr<RateMeter> meter = std::make_shared<RateMeter>();
    std::shared_ptr<StampReader> reader;
    std::shared_ptr<parlane::RoomDelegate> hostWatch = std::make_shared<parlane::RoomDelegate>();
    std::shared_ptr<ViewerWatch> viewerWatch;
    std::shared_ptr<parlane::Room> host;
    std::shared_ptr<parlane::Room> viewer;
    std::shared_ptr<parlane::LocalVideoTrack> track;
    std::shared_ptr<parlane::LocalTrackPublication> publication;
    std::unique_ptr<platform::ScreenCapture> capture;
    std::unique_ptr<platform::ScreenCaptureStream> stream;
    int64_t openNs = 0;
    int64_t joinedNs = 0;

    void stopCapture()
    {
        if (stream)
            stream->stop();
    }
};

GlassSession::GlassSession(GlassOptions options)
    : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
    impl_->ledger = std::make_shared<Ledger>(impl_->options.painter, impl_->meter);
    impl_->reader = std::make_shared<StampReader>(impl_->ledger, impl_->options.width, impl_->options.height);
    impl_->viewerWatch = std::make_shared<ViewerWatch>(impl_->reader, impl_->ledger);
}

GlassSession::~GlassSession()
{
    impl_->stopCapture();
}

QCoro::Task<void> GlassSession::open()
{
    using namespace parlane;
    const std::shared_ptr<Impl> keep = impl_;
    Impl& s = *keep;
    const GlassOptions& o = s.options;
    kovra::webrtc::initialize();
    LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability::none());
    // Full chroma or 10 bits ask the encoder factory for the own HEVC encoder; 4:2:0 8-bit keeps
    // the stock one.
    KovraVideoPolicy::set(o.hevc && o.chroma444, o.hevc && o.tenBit);
    KovraVideoPolicy::resetReports();

    RoomEngineOptions engine;
    engine.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
        s.meter->wrap(std::make_shared<KovraVideoEncoderFactory>()),
        s.meter->wrap(std::make_shared<KovraVideoDecoderFactory>()));
    engine.loopbackOnly = o.loopbackOnly;
    if (o.viewer) {
        s.openNs = steadyNowNs();
        s.viewer = Room::create(s.viewerWatch, std::nullopt, std::nullopt, engine);
        auto viewerJoins = s.viewer->connect(o.url, o.viewerToken);
        co_await viewerJoins;
        s.joinedNs = steadyNowNs();
    }
    if (!o.host)
        co_return;
    s.host = Room::create(s.hostWatch, std::nullopt, std::nullopt, engine);
    auto hostJoins = s.host->connect(o.url, o.hostToken);
    co_await hostJoins;

    // The display's pictures, stamped, go into the buffer capturer of a screen-share track.
    s.track = LocalVideoTrack::createBufferTrack(Track::screenShareVideoName, Track::Source::screenShareVideo,
        BufferCaptureOptions({ o.width, o.height }, o.fps), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(s.track->capturer());
    if (!capturer)
        throw std::runtime_error("the buffer track has no buffer capturer");
    s.capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, o.display);
    if (!s.capture)
        throw std::runtime_error("cannot open X display " + o.display + " for capture");
    platform::StreamConfiguration configuration;
    configuration.pixelFormat = platform::PixelFormat::Bgra;
    configuration.showsCursor = false;
    configuration.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / std::max(1, o.fps));
    s.stream = s.capture->createStream(platform::ContentFilter::forDisplay(s.capture->mainDisplayId()),
        configuration, [](const platform::CaptureError&) {});
    std::weak_ptr<BufferCapturer> weak = capturer;
    std::shared_ptr<Ledger> ledger = s.ledger;
    std::shared_ptr<RateMeter> meter = s.meter;
    // A painter (here or in the viewer's process) stamps the screen itself.
    const bool painted = bool(o.painter) || !o.viewer;
    s.stream->addOutput(platform::StreamOutputType::screen,
        [weak, ledger, meter, painted](const platform::CaptureSample& sample, platform::StreamOutputType) {
            auto target = weak.lock();
            if (!target || !sample.imageBuffer || !sample.info
                || sample.info->status != platform::FrameStatus::complete)
                return;
            // The picture is this sample's own until it is handed on.
            if (painted) {
                ledger->captured();
                const auto& picture = *sample.imageBuffer;
                if (const auto stamp = readStamp(picture, picture.width(), picture.height()); stamp && *stamp)
                    meter->stampCaptured(*stamp);
            } else {
                writeStamp(*sample.imageBuffer, ledger->stampCaptured());
            }
            target->capture(sample);
        });
    s.stream->start();

    VideoPublishOptions options;
    options.preferredCodec = o.hevc ? VideoCodec::h265() : VideoCodec::h264();
    options.simulcast = false;
    options.encoding = VideoEncoding(o.bitrateBps, o.fps);
    options.screenShareEncoding = VideoEncoding(o.bitrateBps, o.fps);
    auto publishing = s.host->localParticipant()->publish(s.track, options);
    s.publication = co_await publishing;
    if (!s.publication)
        throw std::runtime_error("the host could not publish its screen");
}

QCoro::Task<void> GlassSession::close()
{
    const std::shared_ptr<Impl> keep = impl_;
    keep->stopCapture();
    const std::vector<std::shared_ptr<parlane::Room>> rooms { keep->host, keep->viewer };
    for (const auto& room : rooms) {
        if (!room)
            continue;
        try {
            auto leaving = room->disconnect();
            co_await leaving;
        } catch (const std::exception&) {
            // Leaving is best effort: the server may be gone already.
        }
    }
}

void GlassSession::restartFigures()
{
    impl_->ledger->restart();
}

GlassFigures GlassSession::figures() const
{
    GlassFigures f = impl_->ledger->figures();
    const int64_t from = impl_->ledger->measuredFromNs();
    const int64_t now = steadyNowNs();
    const auto& meter = *impl_->meter;
    if (from) {
        f.encodedBps = bitsPerSecond(meter.encodedBytes(), from, now);
        f.receivedBps = bitsPerSecond(meter.receivedBytes(), from, now);
        f.encodeMs = meter.encodeMs(from);
    }
    const auto targets = meter.targets();
    f.targetBps = targets.empty() ? 0 : double(targets.back().value);
    if (const int64_t first = impl_->ledger->firstPictureNs()) {
        const double configured = double(impl_->options.bitrateBps);
        f.targetAt90 = secondsToTarget(targets, first, configured).value_or(-1);
        f.receivedAt90 = secondsToRate(meter.receivedBytes(), first, configured).value_or(-1);
    }
    return f;
}

JoinTimeline GlassSession::joinTimeline() const
{
    JoinTimeline t;
    t.openNs = impl_->openNs;
    t.joinedNs = impl_->joinedNs;
    t.subscribedNs = impl_->ledger->subscribedNs();
    const auto received = impl_->meter->receivedBytes();
    t.firstUnitNs = received.empty() ? 0 : received.front().ns;
    t.firstPictureNs = impl_->ledger->firstPictureNs();
    return t;
}

int64_t GlassSession::targetBps() const
{
    const auto targets = impl_->meter->targets();
    return targets.empty() ? 0 : targets.back().value;
}

platform::PixelBuffer::Ptr GlassSession::lastPicture() const
{
    const auto frame = impl_->ledger->lastFrame();
    if (!frame)
        return nullptr;
    auto picture = frame->toCVPixelBuffer();
    if (!picture || picture->format() == platform::PixelFormat::Bgra)
        return picture;
    platform::PixelTransfer transfer;
    return transfer.convert(*picture, platform::PixelFormat::Bgra);
}

std::shared_ptr<parlane::Room> GlassSession::viewerRoom() const
{
    return impl_->viewer;
}

void GlassSession::watchPictures(PictureWatch watch)
{
    impl_->reader->watch()->set(std::move(watch));
}

std::string GlassSession::encoderDescription() const
{
    if (!impl_->options.hevc)
        return "H.264";
    if (const auto observed = parlane::KovraVideoPolicy::observed()) {
        const std::string chroma = observed->chroma.size() == 3
            ? std::string(1, observed->chroma[0]) + ":" + observed->chroma[1] + ":" + observed->chroma[2]
            : observed->chroma;
        return "H.265 " + chroma + " " + std::to_string(observed->depth) + "-bit"
            + (parlane::KovraVideoPolicy::fallbackEngaged() ? " (fallback)" : "");
    }
    return "H.265";
}

} // namespace kovra::glass
