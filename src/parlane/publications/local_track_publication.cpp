#include "parlane/publications/local_track_publication.h"

#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/sender_encodings.h"
#include "parlane/support/log_descriptions.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/support/utils.h"
#include "parlane/track/capturers/macos_screen_capturer.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_encodings.h"
#include "platform/thread_handover.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace parlane {

namespace {
constexpr const char* kLocalTrackPublicationLog = "LocalTrackPublication";

std::string featuresText(const std::set<zadivur::AudioTrackFeature>& features)
{
    std::string text = "[";
    for (auto feature : features)
        text += (text.size() > 1 ? ", " : "") + zadivur::AudioTrackFeature_Name(feature);
    return text + "]";
}

std::string encodingsText(const std::vector<kovra::webrtc::RtpEncodingParameters>& encodings)
{
    std::string text;
    for (const auto& encoding : encodings)
        text += (text.empty() ? "" : ", ") + toDebugString(encoding);
    return text;
}
} // namespace

LocalTrackPublication::LocalTrackPublication(
    const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant)
    : TrackPublication(info, std::move(participant))
    , m_debounce(std::make_shared<Debounce>(0.1))
{
}

LocalTrackPublication::~LocalTrackPublication() = default;

std::shared_ptr<LocalTrackPublication> LocalTrackPublication::create(
    const zadivur::TrackInfo& info, const std::shared_ptr<Participant>& participant)
{
    std::shared_ptr<LocalTrackPublication> publication(new LocalTrackPublication(info, participant));
    publication->installStateHandler();
    publication->sendAudioTrackFeatures();
    return publication;
}

StreamState LocalTrackPublication::streamState() const
{
    return StreamState::active;
}

QCoro::Task<void> LocalTrackPublication::mute()
{
    auto track = this->track();
    if (!track || !dynamic_cast<LocalTrackProtocol*>(track.get()))
        throw ParlaneError(ParlaneErrorType::invalidState, "The publication holds no local track");
    co_await track->_mute();
}

QCoro::Task<void> LocalTrackPublication::unmute()
{
    auto track = this->track();
    if (!track || !dynamic_cast<LocalTrackProtocol*>(track.get()))
        throw ParlaneError(ParlaneErrorType::invalidState, "The publication holds no local track");
    co_await track->_unmute();
}

QCoro::Task<void> LocalTrackPublication::suspend()
{
    if (isMuted())
        co_return;
    co_await mute();
    m_suspended = true;
}

QCoro::Task<void> LocalTrackPublication::resume()
{
    if (!m_suspended)
        co_return;
    co_await unmute();
    m_suspended = false;
}

QCoro::Task<std::shared_ptr<Track>> LocalTrackPublication::set(std::shared_ptr<Track> track)
{
    auto self = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    auto previous = co_await setTrackBase(track);
    std::shared_ptr<VideoCapturerDelegate> asDelegate(self, static_cast<VideoCapturerDelegate*>(this));
    if (auto previousVideo = std::dynamic_pointer_cast<LocalVideoTrack>(previous)) {
        if (auto capturer = previousVideo->capturer())
            capturer->remove(asDelegate);
    }
    if (auto video = std::dynamic_pointer_cast<LocalVideoTrack>(track)) {
        if (auto capturer = video->capturer())
            capturer->add(asDelegate);
    }
    sendAudioTrackFeatures();
    co_return previous;
}

void LocalTrackPublication::capturerDidUpdateDimensions(
    VideoCapturer& /*capturer*/, std::optional<Dimensions>)
{
    // The debounce lives on the main thread; capturer callbacks come from the capturer's queue.
    std::weak_ptr<LocalTrackPublication> weak
        = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, kovra::platform::handedOver([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_debounce->schedule([weak]() -> QCoro::Task<void> {
            if (auto publication = weak.lock())
                publication->recomputeSenderParameters();
            co_return;
        });
    }),
        Qt::QueuedConnection);
}

void LocalTrackPublication::capturerDidUpdateState(VideoCapturer& capturer, VideoCapturerState state)
{
    // Only the system screen capturer ends its publication when it stops for good; the buffer capturers
    // of the host engine are stopped by their owners.
    if (state != VideoCapturerState::stopped || !dynamic_cast<MacOSScreenCapturer*>(&capturer))
        return;
    std::weak_ptr<LocalTrackPublication> weak
        = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [weak] {
            spawn([weak](CancelToken) -> QCoro::Task<void> {
                const auto self = weak.lock();
                if (!self)
                    co_return;
                try {
                    const auto participant
                        = std::dynamic_pointer_cast<LocalParticipant>(self->requireParticipant());
                    if (participant)
                        co_await participant->unpublish(self, true);
                } catch (...) {
                    // The unpublish logs its own failures; the publication stays.
                }
            });
        },
        Qt::QueuedConnection);
}

void LocalTrackPublication::sendAudioTrackFeatures()
{
    auto audioTrack = std::dynamic_pointer_cast<LocalAudioTrack>(track());
    if (!audioTrack)
        return;
    std::set<zadivur::AudioTrackFeature> features = audioTrack->captureOptions().toFeatures();
    if (auto options = audioTrack->publishOptions()) {
        if (const auto* audioOptions = std::get_if<AudioPublishOptions>(&*options)) {
            const auto more = audioOptions->toFeatures();
            features.insert(more.begin(), more.end());
        }
    }
    const bool changed = m_state.mutate([&](State& state) {
        const bool differs = !state.audioTrackFeatures || *state.audioTrackFeatures != features;
        state.audioTrackFeatures = features;
        return differs;
    });
    if (!changed)
        return;
    PARLANE_LOG_DEBUG(kLocalTrackPublicationLog, "Sending audio track features: " + featuresText(features));
    std::weak_ptr<LocalTrackPublication> weak
        = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    detachedDiscarding([weak, features](CancelToken) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto participant = self->requireParticipant();
        auto room = participant->requireRoom();
        co_await room->signalClient()->sendUpdateLocalAudioTrack(self->sid(), features);
    });
}

void LocalTrackPublication::recomputeSenderParameters()
{
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(track());
    if (!videoTrack)
        return;
    auto sender = videoTrack->_state.read([](const Track::State& state) { return state.rtpSender; });
    if (!sender)
        return;
    auto capturer = videoTrack->capturer();
    const auto dimensions = capturer ? capturer->dimensions() : std::nullopt;
    if (!dimensions) {
        PARLANE_LOG_WARNING(
            kLocalTrackPublicationLog, "Cannot re-compute sender parameters without dimensions");
        return;
    }
    PARLANE_LOG_DEBUG(kLocalTrackPublicationLog,
        "Re-computing sender parameters, dimensions: " + dimensions->description());
    auto parameters = sender->parameters();
    auto participant = this->participant();
    auto room = participant ? participant->room() : nullptr;
    if (!room)
        return;

    std::optional<VideoPublishOptions> options;
    if (auto last = videoTrack->publishOptions()) {
        if (const auto* video = std::get_if<VideoPublishOptions>(&*last))
            options = *video;
    }
    if (!options)
        options = room->state().copy().roomOptions.defaultVideoPublishOptions;

    const auto computed = Utils::computeVideoEncodings(
        *dimensions, options, videoTrack->source() == Track::Source::screenShareVideo, std::nullopt);
    PARLANE_LOG_DEBUG(kLocalTrackPublicationLog, "Computed encodings: " + encodingsText(computed));

    applyComputedEncodings(parameters.encodings, computed);
    try {
        sender->setParameters(parameters);
    } catch (...) {
        PARLANE_LOG_ERROR(kLocalTrackPublicationLog,
            "Failed to set sender parameters: " + errorText(std::current_exception()));
        return;
    }
    const auto applied = sender->parameters();
    PARLANE_LOG_DEBUG(kLocalTrackPublicationLog,
        "Using encodings: " + encodingsText(applied.encodings) + ", degradationPreference: "
            + (applied.degradationPreference
                    ? std::to_string(static_cast<int>(*applied.degradationPreference))
                    : std::string("none")));

    const auto layers = videoLayers(*dimensions, computed);
    std::string layersText;
    for (const auto& layer : layers)
        layersText += (layersText.empty() ? "" : ", ") + description(layer);
    PARLANE_LOG_DEBUG(kLocalTrackPublicationLog, "Using encodings layers: " + layersText);

    const auto trackSid = videoTrack->sid();
    if (!trackSid)
        return;
    std::weak_ptr<LocalTrackPublication> weak
        = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    detachedDiscarding([weak, trackSid, layers](CancelToken) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto participant = self->requireParticipant();
        auto room = participant->requireRoom();
        co_await room->signalClient()->sendUpdateVideoLayers(*trackSid, layers);
    });
}

} // namespace parlane
