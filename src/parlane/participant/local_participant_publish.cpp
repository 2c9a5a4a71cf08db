// Publishing, unpublishing, backup codecs and simulcast layers of the local participant.
#include "parlane/audio/audio_manager.h"
#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/core/transport.h"
#include "parlane/e2ee/frame_cryptor.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/log_descriptions.h"
#include "parlane/support/logger.h"
#include "parlane/support/rtp_layers.h"
#include "parlane/support/task_helpers.h"
#include "parlane/support/utils.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/audio_types.h"
#include "parlane/types/priority.h"
#include "parlane/types/video_encodings.h"
#include "webrtc/peer_connection.h"

namespace parlane {

namespace {
constexpr const char* kLocalParticipantPublishLog = "LocalParticipant";

std::string publishEncodingsText(const std::vector<kovra::webrtc::RtpEncodingParameters>& encodings)
{
    std::string text;
    for (const auto& encoding : encodings)
        text += (text.empty() ? "" : ", ") + toDebugString(encoding);
    return text;
}

std::string layersText(const std::vector<zadivur::VideoLayer>& layers)
{
    std::string text;
    for (const auto& layer : layers)
        text += (text.empty() ? "" : ", ") + description(layer);
    return text;
}

std::string optionsText(const std::optional<AnyTrackPublishOptions>& options)
{
    if (!options)
        return "none";
    return std::holds_alternative<VideoPublishOptions>(*options) ? "VideoPublishOptions"
                                                                 : "AudioPublishOptions";
}

kovra::webrtc::RtpEncodingParameters audioEncoding(const AudioEncoding& encoding)
{
    kovra::webrtc::RtpEncodingParameters parameters;
    parameters.isActive = true;
    parameters.maxBitrateBps
        = static_cast<int>(std::clamp<std::int64_t>(encoding.maxBitrate(), 0, INT32_MAX));
    if (const auto priority = encoding.bitratePriority())
        parameters.bitratePriority = bitratePriorityFactor(*priority);
    if (const auto priority = encoding.networkPriority())
        parameters.networkPriority = static_cast<kovra::webrtc::Priority>(static_cast<int>(*priority));
    return parameters;
}

std::optional<std::string> streamNameOf(const std::optional<AnyTrackPublishOptions>& options)
{
    if (!options)
        return std::nullopt;
    return std::visit([](const auto& value) { return value.streamName; }, *options);
}

zadivur::Encryption::Type publishEncryption(const Room& room)
{
    if (!room.e2eeManager())
        return zadivur::Encryption::NONE;
    const auto options = room.state().copy().roomOptions;
    EncryptionType type = EncryptionType::none;
    if (options.encryptionOptions)
        type = options.encryptionOptions->encryptionType;
    else if (options.e2eeOptions)
        type = options.e2eeOptions->encryptionType;
    return toPBType(type);
}

bool inClear(const zadivur::AddTrackRequest& request)
{
    return request.encryption() == zadivur::Encryption::NONE;
}

} // namespace

AudioEngineAvailability LocalParticipant::audioEngineAvailability()
{
    return AudioManager::shared().engineAvailability();
}

void LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability availability)
{
    AudioManager::shared().setEngineAvailability(availability);
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localAudioTracks() const
{
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& [sid, publication] : trackPublications()) {
        auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication);
        if (local && local->kind() == Track::Kind::audio)
            result.push_back(local);
    }
    return result;
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localVideoTracks() const
{
    std::vector<std::shared_ptr<LocalTrackPublication>> result;
    for (const auto& [sid, publication] : trackPublications()) {
        auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication);
        if (local && local->kind() == Track::Kind::video)
            result.push_back(local);
    }
    return result;
}

bool LocalParticipant::isFastPublishMode() const
{
    return !enabledPublishVideoCodecs().empty();
}

std::vector<zadivur::TrackPublishedResponse> LocalParticipant::publishedTracksInfo() const
{
    std::vector<zadivur::TrackPublishedResponse> result;
    for (const auto& [sid, publication] : trackPublications()) {
        auto track = publication->track();
        if (!track)
            continue;
        zadivur::TrackPublishedResponse entry;
        entry.set_cid(track->mediaTrack() ? track->mediaTrack()->trackId() : std::string());
        if (auto info = publication->latestInfo())
            *entry.mutable_track() = *info;
        result.push_back(std::move(entry));
    }
    return result;
}

void LocalParticipant::checkPermissions(const Track& track) const
{
    const auto current = permissions();
    if (!current.canPublish)
        throw ParlaneError(
            ParlaneErrorType::insufficientPermissions, "Participant does not have permission to publish");
    if (!current.canPublishSources.empty()
        && !current.canPublishSources.contains(static_cast<int>(track.source())))
        throw ParlaneError(ParlaneErrorType::insufficientPermissions,
            "Participant does not have permission to publish tracks from this source");
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::publish(
    std::shared_ptr<LocalAudioTrack> audioTrack, std::optional<AudioPublishOptions> options,
    CancelToken token)
{
    std::optional<AnyTrackPublishOptions> any;
    if (options)
        any = *options;
    return publishQueued(std::move(audioTrack), std::move(any), std::move(token));
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::publish(
    std::shared_ptr<LocalVideoTrack> videoTrack, std::optional<VideoPublishOptions> options,
    CancelToken token)
{
    std::optional<AnyTrackPublishOptions> any;
    if (options)
        any = *options;
    return publishQueued(std::move(videoTrack), std::move(any), std::move(token));
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::publishQueued(
    std::shared_ptr<Track> track, std::optional<AnyTrackPublishOptions> options, CancelToken token)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    // Block and task bound to locals: g++ 12 may destroy temporaries of a co_await expression twice.
    auto block = [self, track, options](CancelToken own) { return self->_publish(track, options, own); };
    auto running = publishSerialRunner().run(std::move(block), token);
    auto publication = co_await running;
    if (!publication)
        throw ParlaneError(ParlaneErrorType::invalidState);
    co_return publication;
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::_publish(
    std::shared_ptr<Track> track, std::optional<AnyTrackPublishOptions> options, CancelToken token)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    PARLANE_LOG_INFO(kLocalParticipantPublishLog,
        "[publish] " + (track ? track->id() : std::string("none")) + " options: " + optionsText(options)
            + "...");
    if (!track)
        throw ParlaneError(ParlaneErrorType::invalidState, "Unknown LocalTrack type");
    checkPermissions(*track);
    auto room = requireRoom();
    auto publisher = room->requirePublisher();

    for (const auto& [sid, publication] : trackPublications()) {
        if (publication->track() == track)
            throw ParlaneError(ParlaneErrorType::invalidState, "This track has already been published.");
    }
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(track);
    auto audioTrack = std::dynamic_pointer_cast<LocalAudioTrack>(track);
    if (!videoTrack && !audioTrack)
        throw ParlaneError(ParlaneErrorType::invalidState, "Unknown LocalTrack type");

    co_await track->start();
    token.checkCancellation();

    std::exception_ptr failure;
    std::shared_ptr<LocalTrackPublication> result;
    try {
        const auto roomOptions = room->state().copy().roomOptions;
        const std::string cid = track->mediaTrack() ? track->mediaTrack()->trackId() : std::string();
        std::vector<kovra::webrtc::RtpEncodingParameters> encodings;
        std::function<void(zadivur::AddTrackRequest&)> populate;

        if (videoTrack) {
            VideoPublishOptions videoOptions = roomOptions.defaultVideoPublishOptions;
            if (options && std::holds_alternative<VideoPublishOptions>(*options))
                videoOptions = std::get<VideoPublishOptions>(*options);
            if (isFastPublishMode() && videoOptions.preferredCodec) {
                const auto enabled = enabledPublishVideoCodecs();
                if (std::find(enabled.begin(), enabled.end(), *videoOptions.preferredCodec) == enabled.end())
                    throw ParlaneError(ParlaneErrorType::codecNotSupported,
                        "Preferred video codec is not enabled on server");
            }
            PARLANE_LOG_DEBUG(kLocalParticipantPublishLog, "[Publish] Waiting for dimensions to resolve...");
            auto capturer = videoTrack->capturer();
            if (!capturer)
                throw ParlaneError(ParlaneErrorType::invalidState, "The video track has no capturer");
            const Dimensions dimensions = co_await capturer->dimensionsCompleter().wait(std::nullopt, token);
            PARLANE_LOG_DEBUG(kLocalParticipantPublishLog,
                "[publish] computing encode settings with dimensions: " + dimensions.description() + "...");
            encodings = Utils::computeVideoEncodings(
                dimensions, videoOptions, track->source() == Track::Source::screenShareVideo, std::nullopt);
            PARLANE_LOG_DEBUG(
                kLocalParticipantPublishLog, "[publish] Using encodings: " + publishEncodingsText(encodings));
            const auto layers = videoLayers(dimensions, encodings);
            const auto streamName = streamNameOf(options);
            populate
                = [layers, dimensions, videoOptions, cid, streamName](zadivur::AddTrackRequest& request) {
                      PARLANE_LOG_DEBUG(
                          kLocalParticipantPublishLog, "[publish] using layers: " + layersText(layers));
                      request.set_width(static_cast<std::uint32_t>(dimensions.width));
                      request.set_height(static_cast<std::uint32_t>(dimensions.height));
                      for (const auto& layer : layers)
                          *request.add_layers() = layer;
                      auto* primary = request.add_simulcast_codecs();
                      primary->set_codec(
                          videoOptions.preferredCodec ? videoOptions.preferredCodec->name() : std::string());
                      primary->set_cid(cid);
                      // An encrypted room sends no backup codec (see publish of an additional
                      // codec), so none is announced.
                      if (videoOptions.preferredBackupCodec && inClear(request)) {
                          auto* backup = request.add_simulcast_codecs();
                          backup->set_codec(videoOptions.preferredBackupCodec->name());
                          backup->set_cid("");
                      }
                      if (streamName)
                          request.set_stream(*streamName);
                      PARLANE_LOG_DEBUG(kLocalParticipantPublishLog,
                          "[publish] requesting add track to server with " + description(request) + "...");
                  };
        } else {
            AudioPublishOptions audioOptions = roomOptions.defaultAudioPublishOptions;
            if (options && std::holds_alternative<AudioPublishOptions>(*options))
                audioOptions = std::get<AudioPublishOptions>(*options);
            const AudioEncoding encoding
                = audioOptions.encoding ? *audioOptions.encoding : AudioEncoding::presetMusic();
            PARLANE_LOG_DEBUG(kLocalParticipantPublishLog,
                "[publish] maxBitrate: " + std::to_string(encoding.maxBitrate()));
            encodings = { audioEncoding(encoding) };
            const auto streamName = streamNameOf(options);
            populate = [audioOptions, streamName](zadivur::AddTrackRequest& request) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                request.set_disable_dtx(!audioOptions.dtx);
#pragma GCC diagnostic pop
                request.set_disable_red(!audioOptions.red);
                for (auto feature : audioOptions.toFeatures())
                    request.add_audio_features(feature);
                if (streamName)
                    request.set_stream(*streamName);
            };
        }

        kovra::webrtc::RtpTransceiverInit init;
        init.direction = kovra::webrtc::RtpTransceiverDirection::sendOnly;
        init.sendEncodings = encodings;
        const bool fastPublish = isFastPublishMode();
        PARLANE_LOG_DEBUG(kLocalParticipantPublishLog,
            std::string("[publish] Fast publish mode: ") + (fastPublish ? "true" : "false"));

        zadivur::AddTrackRequest request;
        request.set_cid(cid);
        const auto resolvedName = [&]() -> std::string {
            if (options) {
                const auto name = std::visit([](const auto& value) { return value.name; }, *options);
                if (name)
                    return *name;
            }
            if (videoTrack)
                return roomOptions.defaultVideoPublishOptions.name.value_or(track->name());
            return roomOptions.defaultAudioPublishOptions.name.value_or(track->name());
        }();
        request.set_name(resolvedName);
        request.set_type(videoTrack ? zadivur::VIDEO : zadivur::AUDIO);
        request.set_source(toPBType(track->source()));
        request.set_encryption(publishEncryption(*room));

        // The server's answer is awaited under the attempt's token: an attempt given up on (its
        // caller cancels it) must not hold the publishes queued behind it.
        auto addTrackStep
            = [room, request, populate, cid](CancelToken step) mutable -> QCoro::Task<zadivur::TrackInfo> {
            populate(request);
            co_return co_await room->signalClient()->sendAddTrack(cid, request, step);
        };
        auto transceiverStep
            = [room, publisher, track, videoTrack, init, options, roomOptions]() -> QCoro::Task<void> {
            auto* pc = publisher->peerConnection();
            auto transceiver = pc ? pc->addTransceiver(track->mediaTrack(), init) : nullptr;
            if (!transceiver)
                throw ParlaneError(ParlaneErrorType::webRTC, "Failed to add transceiver");
            if (publishEncryption(*room) != zadivur::Encryption::NONE)
                FrameCryptor::holdFrames(transceiver->sender()); // until its cryptor is attached
            co_await track->setTransport(publisher, transceiver->sender());
            if (videoTrack) {
                VideoPublishOptions videoOptions = roomOptions.defaultVideoPublishOptions;
                if (options && std::holds_alternative<VideoPublishOptions>(*options))
                    videoOptions = std::get<VideoPublishOptions>(*options);
                const auto mapped = toRTCType(videoOptions.degradationPreference);
                const auto preference = mapped ? static_cast<kovra::webrtc::DegradationPreference>(*mapped)
                                               : kovra::webrtc::DegradationPreference::maintainResolution;
                PARLANE_LOG_DEBUG(kLocalParticipantPublishLog,
                    "[publish] set degradationPreference to " + std::to_string(static_cast<int>(preference)));
                auto parameters = transceiver->sender()->parameters();
                parameters.degradationPreference = preference;
                transceiver->sender()->setParameters(parameters);
                if (videoOptions.preferredCodec)
                    setPreferredVideoCodec(
                        *transceiver, transceiver->codecPreferences(), *videoOptions.preferredCodec);
            }
            co_await room->publisherShouldNegotiate(false);
        };

        zadivur::TrackInfo trackInfo;
        if (fastPublish) {
            auto addHandle
                = spawn([addTrackStep](CancelToken own) mutable { return addTrackStep(own); }, token.child());
            auto transceiverHandle
                = spawn([transceiverStep](CancelToken) { return transceiverStep(); }, token.child());
            std::exception_ptr addTrackError;
            try {
                trackInfo = co_await addHandle.value();
            } catch (...) {
                addTrackError = std::current_exception();
            }
            if (addTrackError) {
                transceiverHandle.cancel();
                co_await transceiverHandle.join();
                std::rethrow_exception(addTrackError);
            }
            co_await transceiverHandle.value();
        } else {
            trackInfo = co_await addTrackStep(token);
            co_await transceiverStep();
        }

        if (audioTrack && audioEngineAvailability().isInputAvailable) {
            PARLANE_LOG_DEBUG(kLocalParticipantPublishLog, "[Publish] Waiting for audio frame...");
            co_await audioTrack->startWaitingForFrames();
        }
        if (videoTrack && trackInfo.codecs_size() > 0) {
            if (const auto* codec = VideoCodec::fromMimeType(trackInfo.codecs(0).mime_type())) {
                PARLANE_LOG_DEBUG(
                    kLocalParticipantPublishLog, "[Publish] First video codec: " + codec->name());
                const VideoCodec first = *codec;
                track->_state.mutate([&](Track::State& state) { state.videoCodec = first; });
            }
        }
        track->_state.mutate([&](Track::State& state) { state.lastPublishOptions = options; });

        auto publication = LocalTrackPublication::create(trackInfo, self);
        co_await publication->TrackPublication::set(track);
        if (videoTrack) {
            if (auto capturer = videoTrack->capturer())
                capturer->add(std::shared_ptr<VideoCapturerDelegate>(publication, publication.get()));
        }
        publication->sendAudioTrackFeatures();
        add(publication);
        co_await track->onPublish();

        delegates().notify([self, publication](ParticipantDelegate& delegate) {
            delegate.localParticipantDidPublishTrack(self, publication);
        });
        room->delegates().notify([room, self, publication](RoomDelegate& delegate) {
            delegate.roomLocalParticipantDidPublishTrack(*room, self, publication);
        });
        PARLANE_LOG_INFO(
            kLocalParticipantPublishLog, "[publish] success " + publication->sid().stringValue());
        result = publication;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return result;

    PARLANE_LOG_ERROR(
        kLocalParticipantPublishLog, "[publish] failed " + track->id() + ", error: " + errorText(failure));
    co_await track->stop();
    std::rethrow_exception(failure);
}

QCoro::Task<void> LocalParticipant::unpublish(std::shared_ptr<TrackPublication> publication, bool notify)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto room = requireRoom();
    const TrackSid trackSid = publication->sid();
    mutateState([&](State& state) { state.trackPublications.erase(trackSid); });

    auto track = publication->track();
    if (track && dynamic_cast<LocalTrackProtocol*>(track.get())) {
        const auto senders = track->_state.read([](const Track::State& state) {
            std::vector<std::shared_ptr<kovra::webrtc::RtpSender>> list;
            for (const auto& [codec, sender] : state.rtpSenderForCodec)
                list.push_back(sender);
            list.push_back(state.rtpSender);
            return list;
        });
        std::shared_ptr<Transport> publisher;
        try {
            publisher = room->requirePublisher();
        } catch (...) {
            publisher.reset();
        }
        if (publisher && senders.back()) {
            auto* pc = publisher->peerConnection();
            for (const auto& sender : senders) {
                if (!sender)
                    continue;
                if (!pc || !pc->removeTrack(sender))
                    throw ParlaneError(ParlaneErrorType::webRTC, "Failed to remove track");
                publisher->releaseTransceiver(sender);
            }
            co_await room->publisherShouldNegotiate(false);
        }
        if (room->state().copy().roomOptions.stopLocalTrackOnUnpublish)
            co_await track->stop();
        co_await track->onUnpublish();
    }

    if (notify) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication)) {
            delegates().notify([self, local](ParticipantDelegate& delegate) {
                delegate.localParticipantDidUnpublishTrack(self, local);
            });
            room->delegates().notify([room, self, local](RoomDelegate& delegate) {
                delegate.roomLocalParticipantDidUnpublishTrack(*room, self, local);
            });
        }
    }
}

QCoro::Task<void> LocalParticipant::unpublishAll(bool notify)
{
    std::vector<std::shared_ptr<LocalTrackPublication>> snapshot;
    for (const auto& [sid, publication] : trackPublications()) {
        if (auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication))
            snapshot.push_back(local);
    }
    for (const auto& publication : snapshot) {
        try {
            co_await unpublish(publication, notify);
        } catch (...) {
            PARLANE_LOG_ERROR(kLocalParticipantPublishLog,
                "Failed to unpublish track " + publication->sid().stringValue() + " with error "
                    + errorText(std::current_exception()));
        }
    }
}

void LocalParticipant::_set(
    const std::vector<zadivur::SubscribedQuality>& subscribedQualities, const TrackSid& trackSid)
{
    const auto publications = trackPublications();
    auto found = publications.find(trackSid);
    if (found == publications.end())
        return;
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(found->second->track());
    if (!videoTrack)
        return;
    auto sender = videoTrack->_state.read([](const Track::State& state) { return state.rtpSender; });
    if (!sender)
        return;
    setSubscribedQualities(*sender, subscribedQualities);
}

QCoro::Task<void> LocalParticipant::publish(
    zadivur::SubscribedCodec additionalVideoCodec, std::shared_ptr<TrackPublication> publication)
{
    auto room = requireRoom();
    const auto* known = VideoCodec::from(additionalVideoCodec.codec());
    if (!known)
        co_return;
    const VideoCodec codec = *known;
    PARLANE_LOG_DEBUG(
        kLocalParticipantPublishLog, "[Publish/Backup] Additional video codec: " + codec.name() + "...");
    auto videoTrack
        = std::dynamic_pointer_cast<LocalVideoTrack>(publication ? publication->track() : nullptr);
    if (!videoTrack)
        throw ParlaneError(ParlaneErrorType::invalidState, "The publication holds no local video track");
    if (!codec.isBackup())
        throw ParlaneError(
            ParlaneErrorType::invalidState, "Attempted to publish a non-backup video codec as backup");
    // The backup sender has no frame cryptor of its own: in an encrypted room it would carry the
    // picture in clear through the server, so the subscribers that asked for it go without.
    if (publishEncryption(*room) != zadivur::Encryption::NONE)
        throw ParlaneError(
            ParlaneErrorType::invalidState, "A backup video codec is not published in an encrypted room");
    auto publisher = room->requirePublisher();

    std::optional<VideoPublishOptions> options;
    if (auto last = videoTrack->publishOptions()) {
        if (const auto* video = std::get_if<VideoPublishOptions>(&*last))
            options = *video;
    }
    if (!options)
        options = room->state().copy().roomOptions.defaultVideoPublishOptions;

    auto capturer = videoTrack->capturer();
    if (!capturer)
        throw ParlaneError(ParlaneErrorType::invalidState, "The video track has no capturer");
    const Dimensions dimensions = co_await capturer->dimensionsCompleter().wait();
    const auto encodings = Utils::computeVideoEncodings(dimensions, options, false, codec);
    PARLANE_LOG_DEBUG(
        kLocalParticipantPublishLog, "[Publish/Backup] Using encodings: " + publishEncodingsText(encodings));

    kovra::webrtc::RtpTransceiverInit init;
    init.direction = kovra::webrtc::RtpTransceiverDirection::sendOnly;
    init.sendEncodings = encodings;
    const auto layers = videoLayers(dimensions, encodings);

    auto* pc = publisher->peerConnection();
    auto transceiver = pc ? pc->addTransceiver(videoTrack->mediaTrack(), init) : nullptr;
    if (!transceiver)
        throw ParlaneError(ParlaneErrorType::webRTC, "Failed to add transceiver");
    PARLANE_LOG_DEBUG(kLocalParticipantPublishLog, "[Publish] Added transceiver...");
    setPreferredVideoCodec(*transceiver, transceiver->codecPreferences(), codec);

    auto sender = transceiver->sender();
    zadivur::AddTrackRequest request;
    request.set_cid(sender->senderId());
    request.set_name(videoTrack->name());
    request.set_type(toPBType(videoTrack->kind()));
    request.set_source(toPBType(videoTrack->source()));
    request.set_encryption(zadivur::Encryption::NONE);
    request.set_sid(publication->sid().stringValue());
    auto* simulcastCodec = request.add_simulcast_codecs();
    simulcastCodec->set_codec(codec.name());
    simulcastCodec->set_cid(sender->senderId());
    for (const auto& layer : layers)
        *request.add_layers() = layer;
    const auto trackInfo = co_await room->signalClient()->sendAddTrack(sender->senderId(), request);
    PARLANE_LOG_DEBUG(
        kLocalParticipantPublishLog, "[Publish] server responded trackInfo: " + description(trackInfo));

    std::vector<zadivur::SubscribedQuality> qualities(
        additionalVideoCodec.qualities().begin(), additionalVideoCodec.qualities().end());
    setSubscribedQualities(*sender, qualities);
    videoTrack->_state.mutate(
        [&](Track::State& state) { state.rtpSenderForCodec.insert_or_assign(codec, sender); });
    co_await room->publisherShouldNegotiate(false);
}

} // namespace parlane
