#include "scripted_viewer.h"

#include "engine/access/unlock_crypto.h"
#include "parlane/core/data_channel_pair.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/video_renderer.h"
#include "parlane/types/data_publish_options.h"
#include "platform/pixel_buffer.h"
#include "support/async_wait.h"
#include "support/pattern_display.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

namespace kovra::test {

// The pictures of one named track, kept apart from the viewer's whole count.
class ScriptedViewer::TrackWatch : public parlane::VideoRenderer {
public:
    explicit TrackWatch(bool keep)
        : keep(keep)
    {
    }
    using parlane::VideoRenderer::render;
    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }
    // Counts every picture; converts and keeps the newest only once pictures are asked for.
    void render(const parlane::VideoFrame& frame) override
    {
        std::optional<Picture> kept;
        if (keep.load()) {
            platform::PixelBuffer::Ptr picture = frame.toCVPixelBuffer();
            if (picture && picture->format() != platform::PixelFormat::Bgra) {
                thread_local platform::PixelTransfer transfer;
                picture = transfer.convert(
                    *picture, platform::PixelFormat::Bgra, picture->width(), picture->height());
            }
            if (picture && picture->format() == platform::PixelFormat::Bgra) {
                kept = Picture { picture->width(), picture->height(), {}, std::chrono::steady_clock::now() };
                kept->bgra.resize(size_t(picture->width()) * picture->height() * 4);
                for (int y = 0; y < picture->height(); ++y)
                    std::memcpy(kept->bgra.data() + size_t(y) * picture->width() * 4,
                        picture->planeData(0) + size_t(y) * picture->planeStride(0),
                        size_t(picture->width()) * 4);
            }
        }
        std::lock_guard lock(mutex);
        if (kept)
            last = std::move(kept);
        ++frames;
    }
    mutable std::mutex mutex;
    std::optional<Picture> last;
    int frames = 0;
    std::atomic<bool> keep;
};

class ScriptedViewer::Watch : public parlane::RoomDelegate,
                              public parlane::VideoRenderer,
                              public parlane::DataChannelDelegate,
                              public std::enable_shared_from_this<Watch> {
public:
    using parlane::VideoRenderer::render;
    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }

    // The WebRTC rendering thread.
    void render(const parlane::VideoFrame& frame) override
    {
        platform::PixelBuffer::Ptr picture = frame.toCVPixelBuffer();
        if (picture && picture->format() != platform::PixelFormat::Bgra) {
            thread_local platform::PixelTransfer transfer;
            picture = transfer.convert(
                *picture, platform::PixelFormat::Bgra, picture->width(), picture->height());
        }
        std::optional<uint16_t> counter;
        if (picture && picture->width() >= 256 && picture->height() >= 16)
            counter = readPatternCounter(
                picture->planeData(0), picture->planeStride(0), picture->width(), picture->height());
        std::optional<Picture> kept;
        if (keep && picture && picture->format() == platform::PixelFormat::Bgra) {
            kept = Picture { picture->width(), picture->height(), {}, std::chrono::steady_clock::now() };
            kept->bgra.resize(size_t(picture->width()) * picture->height() * 4);
            for (int y = 0; y < picture->height(); ++y)
                std::memcpy(kept->bgra.data() + size_t(y) * picture->width() * 4,
                    picture->planeData(0) + size_t(y) * picture->planeStride(0),
                    size_t(picture->width()) * 4);
        }
        std::lock_guard lock(mutex);
        if (kept)
            last = std::move(kept);
        ++pictures.frames;
        pictures.width = frame.dimensions().width;
        pictures.height = frame.dimensions().height;
        if (counter) {
            pictures.counters.insert(*counter);
            pictures.lastCounter = counter;
        }
    }

    void roomParticipantDidSubscribeTrack(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(publication->track());
        if (!video)
            return;
        video->addVideoRenderer(shared_from_this());
        // Read before the lock: the publication takes its own, and frames delivered under the
        // track's lock take this one.
        const std::string name = publication->name();
        std::shared_ptr<TrackWatch> perTrack;
        {
            std::lock_guard lock(mutex);
            perTrack = std::make_shared<TrackWatch>(keep.load());
            ++subscriptions;
            names.push_back(name);
            tracks[name] = perTrack;
        }
        video->addVideoRenderer(perTrack);
    }

    void roomRemoteParticipantDidUnpublishTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        const std::string name = publication->name();
        std::lock_guard lock(mutex);
        unpublished.push_back(name);
    }

    // Every user packet as it arrived, with the sender the server stamped and the channel the
    // sender chose (which the room's participant callback leaves out).
    void didReceiveDataPacket(parlane::DataChannelPair&, const zadivur::DataPacket& packet) override
    {
        if (!packet.has_user())
            return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const bool reliable = packet.kind() == zadivur::DataPacket::RELIABLE;
        std::string from = packet.participant_identity();
        if (from.empty())
            from = packet.user().participant_identity();
#pragma GCC diagnostic pop
        Message m { std::chrono::steady_clock::now(), from, reliable,
            packet.user().has_topic() ? packet.user().topic() : std::string(), packet.user().payload(), {} };
        const auto json = nlohmann::json::parse(m.data, nullptr, false);
        if (json.is_object() && json.contains("t") && json["t"].is_string())
            m.type = json["t"].get<std::string>();
        std::lock_guard lock(mutex);
        received.push_back(std::move(m));
    }

    mutable std::mutex mutex;
    std::atomic<bool> keep { false };
    std::optional<Picture> last;
    Pictures pictures;
    int subscriptions = 0;
    std::vector<std::string> names;
    std::vector<std::string> unpublished;
    std::map<std::string, std::shared_ptr<TrackWatch>> tracks;
    std::vector<Message> received;
};

// The tone's feeder: 10 ms blocks pushed into the track's source at the pace of the steady clock.
class ScriptedViewer::Microphone {
public:
    Microphone(std::shared_ptr<kovra::webrtc::AudioSource> source, double hz, double amplitude)
        : source_(std::move(source))
        , hz_(hz)
        , amplitude_(amplitude)
        , thread_([this] { run(); })
    {
    }
    ~Microphone()
    {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::chrono::steady_clock::time_point set(bool on)
    {
        std::unique_lock guard(lock_);
        on_ = on;
        const uint64_t asked = ++asked_;
        changed_.wait_for(guard, std::chrono::seconds(1), [&] { return sent_ >= asked; });
        return sentAt_;
    }

private:
    void run()
    {
        constexpr int kRate = 48000, kBlock = 480;
        std::vector<int16_t> block(kBlock);
        int64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            bool on;
            uint64_t asked;
            {
                std::unique_lock guard(lock_);
                if (changed_.wait_until(guard, next, [&] { return stopping_; }))
                    return;
                on = on_;
                asked = asked_;
            }
            for (int i = 0; i < kBlock; ++i, ++n)
                block[size_t(i)] = on ? int16_t(std::lround(32767 * amplitude_
                                       * std::sin(2 * std::numbers::pi * hz_ * double(n) / kRate)))
                                      : 0;
            const auto at = std::chrono::steady_clock::now();
            source_->pushPcm(block.data(), kBlock, kRate, 1);
            {
                std::lock_guard guard(lock_);
                if (sent_ < asked) {
                    sent_ = asked;
                    sentAt_ = at;
                }
            }
            changed_.notify_all();
            next += std::chrono::milliseconds(10);
        }
    }

    const std::shared_ptr<kovra::webrtc::AudioSource> source_;
    const double hz_, amplitude_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool on_ = true;
    bool stopping_ = false;
    uint64_t asked_ = 0, sent_ = 0;
    std::chrono::steady_clock::time_point sentAt_;
    std::thread thread_;
};

ScriptedViewer::ScriptedViewer(parlane::RoomEngineOptions engine)
    : factory_(engine.factory)
    , watch_(std::make_shared<Watch>())
{
    room_ = parlane::Room::create(watch_, std::nullopt, std::nullopt, std::move(engine));
}

ScriptedViewer::~ScriptedViewer()
{
    microphone_.reset();
    if (room_)
        room_->remove(watch_);
}

QCoro::Task<void> ScriptedViewer::publishMicrophone(double hz, double amplitude)
{
    if (!factory_)
        throw std::runtime_error("the scripted viewer's microphone needs the engine's factory");
    // The tone is this track's own source: no recording device is started for it.
    parlane::LocalAudioTrack::setRecordingStarter([](const parlane::AudioProcessingOptions&) { return 0; });
    auto source = factory_->createAudioSource();
    auto track = std::make_shared<parlane::LocalAudioTrack>(parlane::Track::microphoneName,
        parlane::Track::Source::microphone, factory_->createAudioTrack(source, "scripted-mic"), false,
        parlane::AudioCaptureOptions {});
    microphone_ = std::make_shared<Microphone>(source, hz, amplitude);
    co_await room_->localParticipant()->publish(track);
}

std::chrono::steady_clock::time_point ScriptedViewer::setMicrophoneTone(bool on)
{
    return microphone_ ? microphone_->set(on) : std::chrono::steady_clock::now();
}

QCoro::Task<void> ScriptedViewer::join(std::string url, std::string token, bool singlePeerConnection)
{
    // Packets from other participants arrive on the subscriber's channels (on either road).
    room_->subscriberDataChannel()->addDelegate(watch_);
    parlane::RoomOptions options;
    options.singlePeerConnection = singlePeerConnection;
    co_await room_->connect(url, token, std::nullopt, options);
}

QCoro::Task<void> ScriptedViewer::leave()
{
    co_await room_->disconnect();
}

QCoro::Task<void> ScriptedViewer::sendJson(
    const nlohmann::json& message, bool reliable, std::vector<std::string> to, std::string topic)
{
    co_await sendRaw(QByteArray::fromStdString(message.dump()), reliable, std::move(to), std::move(topic));
}

std::string ScriptedViewer::sealUnlockBox(
    const std::string& password, const std::string& pairingSecret, const std::string& identity, uint64_t at)
{
    const auto secret = platform::SecretBytes::copyOf(password.data(), password.size());
    auto box = UnlockCrypto::seal(secret, UnlockCrypto::key(pairingSecret), identity, at);
    return std::holds_alternative<std::string>(box) ? std::get<std::string>(box) : std::string();
}

QCoro::Task<void> ScriptedViewer::sendUnlock(std::string password, std::string pairingSecret)
{
    const auto own = room_->localParticipant()->identity();
    const std::string identity = own ? own->stringValue() : std::string();
    const auto now = uint64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    nlohmann::json message = nlohmann::json::object();
    message["t"] = "unlock";
    message["box"] = sealUnlockBox(password, pairingSecret, identity, now);
    co_await sendJson(message);
}

QCoro::Task<void> ScriptedViewer::sendRaw(
    QByteArray data, bool reliable, std::vector<std::string> to, std::string topic)
{
    std::vector<parlane::ParticipantIdentity> destinations;
    for (auto& id : to)
        destinations.emplace_back(id);
    co_await room_->localParticipant()->publish(
        data, parlane::DataPublishOptions(std::nullopt, destinations, topic, reliable));
}

std::vector<ScriptedViewer::Message> ScriptedViewer::messages() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->received;
}

std::vector<ScriptedViewer::Message> ScriptedViewer::messagesFrom(size_t first) const
{
    std::lock_guard lock(watch_->mutex);
    if (first >= watch_->received.size())
        return {};
    return { watch_->received.begin() + std::ptrdiff_t(first), watch_->received.end() };
}

std::vector<std::string> ScriptedViewer::types() const
{
    std::vector<std::string> out;
    for (const auto& m : messages()) {
        if (!m.type.empty())
            out.push_back(m.type);
    }
    return out;
}

ScriptedViewer::Pictures ScriptedViewer::pictures() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->pictures;
}

std::optional<ScriptedViewer::Picture> ScriptedViewer::lastPicture() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->last;
}

void ScriptedViewer::keepPictures()
{
    std::lock_guard lock(watch_->mutex);
    watch_->keep = true;
    for (auto& [name, track] : watch_->tracks)
        track->keep = true;
}

int ScriptedViewer::subscriptions() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->subscriptions;
}

bool picturesFollowTheScreen(
    const ScriptedViewer& viewer, int frames, int counters, std::chrono::milliseconds limit)
{
    const auto start = viewer.pictures();
    const std::optional<uint16_t> after
        = start.counters.empty() ? std::nullopt : std::optional<uint16_t>(*start.counters.rbegin());
    return pumpUntil(
        [&] {
            const auto now = viewer.pictures();
            const auto newer = std::count_if(
                now.counters.begin(), now.counters.end(), [&](uint16_t c) { return !after || c > *after; });
            return now.frames >= start.frames + frames && newer >= counters;
        },
        limit);
}

} // namespace kovra::test

namespace kovra::test {

std::vector<std::string> ScriptedViewer::trackNames() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->names;
}

std::vector<std::string> ScriptedViewer::unpublishedTrackNames() const
{
    std::lock_guard lock(watch_->mutex);
    return watch_->unpublished;
}

int ScriptedViewer::framesOf(const std::string& trackName) const
{
    std::shared_ptr<TrackWatch> track;
    {
        std::lock_guard lock(watch_->mutex);
        auto it = watch_->tracks.find(trackName);
        if (it == watch_->tracks.end())
            return 0;
        track = it->second;
    }
    std::lock_guard lock(track->mutex);
    return track->frames;
}

std::optional<ScriptedViewer::Picture> ScriptedViewer::lastPictureOf(const std::string& trackName) const
{
    std::shared_ptr<TrackWatch> track;
    {
        std::lock_guard lock(watch_->mutex);
        auto it = watch_->tracks.find(trackName);
        if (it == watch_->tracks.end())
            return std::nullopt;
        track = it->second;
    }
    std::lock_guard lock(track->mutex);
    return track->last;
}

} // namespace kovra::test
