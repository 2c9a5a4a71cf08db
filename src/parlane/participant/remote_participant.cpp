#include "parlane/participant/remote_participant.h"

#include "parlane/core/room.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/e2ee/frame_cryptor.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/remote_audio_track.h"
#include "parlane/track/remote_video_track.h"
#include "webrtc/media_stream_track.h"

#include <unordered_set>

namespace parlane {

namespace {
constexpr const char* kRemoteParticipantLog = "RemoteParticipant";

// The track's own kind, also when it is neither audio nor video.
std::string kindText(const std::shared_ptr<kovra::webrtc::MediaStreamTrack>& track)
{
    if (!track)
        return "none";
    switch (const auto kind = track->kind()) {
    case kovra::webrtc::MediaKind::audio:
    case kovra::webrtc::MediaKind::video:
        return kovra::webrtc::mediaKindName(kind);
    default:
        return "kind " + std::to_string(static_cast<int>(kind));
    }
}
} // namespace

RemoteParticipant::RemoteParticipant(std::weak_ptr<Room> room, Sid sid, Identity identity)
    : Participant(std::move(room), std::move(sid), std::move(identity))
{
}

std::shared_ptr<RemoteParticipant> RemoteParticipant::create(
    const zadivur::ParticipantInfo& info, std::weak_ptr<Room> room, ConnectionState connectionState)
{
    std::shared_ptr<RemoteParticipant> participant(
        new RemoteParticipant(std::move(room), Sid(info.sid()), Identity(info.identity())));
    participant->installStateHandler();
    participant->set(info, connectionState);
    return participant;
}

std::vector<std::shared_ptr<RemoteTrackPublication>> RemoteParticipant::remoteTrackPublications() const
{
    std::vector<std::shared_ptr<RemoteTrackPublication>> result;
    for (const auto& [sid, publication] : trackPublications()) {
        if (auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(publication))
            result.push_back(std::move(remote));
    }
    return result;
}

void RemoteParticipant::set(const zadivur::ParticipantInfo& info, ConnectionState connectionState)
{
    Participant::set(info, connectionState);
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());

    std::unordered_set<TrackSid> valid;
    std::vector<std::shared_ptr<RemoteTrackPublication>> added;
    for (const auto& trackInfo : info.tracks()) {
        const TrackSid trackSid(trackInfo.sid());
        const auto publications = trackPublications();
        auto found = publications.find(trackSid);
        auto existing = found == publications.end()
            ? nullptr
            : std::dynamic_pointer_cast<RemoteTrackPublication>(found->second);
        if (existing) {
            existing->updateFromInfo(trackInfo);
            if (auto track = existing->track())
                track->setMuted(trackInfo.muted(), true, false);
            existing->setMetadataMuted(trackInfo.muted());
        } else {
            auto publication = RemoteTrackPublication::create(trackInfo, self);
            added.push_back(publication);
            add(publication);
        }
        valid.insert(trackSid);
    }

    auto room = this->room();
    if (!room) {
        PARLANE_LOG_ERROR(kRemoteParticipantLog, "The participant has no room");
        return;
    }

    if (connectionState == ConnectionState::connected) {
        for (const auto& publication : added) {
            delegates().notify([self, publication](ParticipantDelegate& delegate) {
                delegate.remoteParticipantDidPublishTrack(self, publication);
            });
            room->delegates().notify([room, self, publication](RoomDelegate& delegate) {
                delegate.roomRemoteParticipantDidPublishTrack(*room, self, publication);
            });
        }
    }

    for (const auto& [trackSid, publication] : trackPublications()) {
        if (valid.contains(trackSid) || !std::dynamic_pointer_cast<RemoteTrackPublication>(publication))
            continue;
        std::weak_ptr<RemoteParticipant> weak = self;
        auto stale = publication;
        detachedDiscarding([weak, stale](CancelToken) -> QCoro::Task<void> {
            auto participant = weak.lock();
            if (!participant)
                co_return;
            try {
                co_await participant->unpublish(stale, true);
            } catch (...) {
                PARLANE_LOG_DEBUG(kRemoteParticipantLog,
                    "Failed to unpublish with error: " + errorText(std::current_exception()));
            }
        });
    }
}

QCoro::Task<void> RemoteParticipant::addSubscribedMediaTrack(
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> rtcTrack,
    std::shared_ptr<kovra::webrtc::RtpReceiver> rtpReceiver, TrackSid trackSid)
{
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    auto room = requireRoom();

    auto fail = [&](const ParlaneError& error) {
        delegates().notify([self, trackSid, error](ParticipantDelegate& delegate) {
            delegate.participantDidFailToSubscribeTrack(self, trackSid, error);
        });
        room->delegates().notify([room, self, trackSid, error](RoomDelegate& delegate) {
            delegate.roomParticipantDidFailToSubscribeTrack(*room, self, trackSid, error);
        });
        throw error;
    };

    const auto publications = trackPublications();
    auto found = publications.find(trackSid);
    auto publication = found == publications.end()
        ? nullptr
        : std::dynamic_pointer_cast<RemoteTrackPublication>(found->second);
    if (!publication) {
        std::string known;
        for (const auto& [sid, entry] : publications)
            known += (known.empty() ? "" : ", ") + sid.stringValue();
        PARLANE_LOG_ERROR(kRemoteParticipantLog,
            "Could not subscribe to mediaTrack " + trackSid.stringValue()
                + ", unable to locate track publication. existing sids: (" + known + ")");
        fail(ParlaneError(ParlaneErrorType::invalidState,
            "Could not find published track with sid: " + trackSid.stringValue()));
    }

    if (publication->encryptionType() != EncryptionType::none && room->e2eeManager())
        FrameCryptor::holdFrames(rtpReceiver); // nothing reaches the decoder before its cryptor

    const bool reportStatistics = room->state().copy().roomOptions.reportRemoteTrackStatistics;
    std::shared_ptr<Track> track;
    if (rtcTrack && rtcTrack->kind() == kovra::webrtc::MediaKind::audio)
        track = std::make_shared<RemoteAudioTrack>(
            publication->name(), publication->source(), rtcTrack, reportStatistics);
    else if (rtcTrack && rtcTrack->kind() == kovra::webrtc::MediaKind::video)
        track = std::make_shared<RemoteVideoTrack>(
            publication->name(), publication->source(), rtcTrack, reportStatistics);
    else
        fail(ParlaneError(ParlaneErrorType::invalidState, "Unsupported type: " + kindText(rtcTrack)));

    co_await publication->set(track);
    publication->setSubscriptionAllowed(true);

    const auto mode = room->state().copy().transport;
    std::shared_ptr<Transport> subscriber;
    if (mode) {
        const auto transports = mode->allTransports();
        if (!transports.empty())
            subscriber = transports.back();
    }
    if (subscriber) {
        co_await track->setTransport(subscriber, rtpReceiver);
        co_await track->_resumeOrSuspendStatisticsTimer();
    } else {
        PARLANE_LOG_ERROR(kRemoteParticipantLog, "No subscriber transport for the track");
    }

    add(publication);
    // A received voice is played on the speakers only after the delegates were told of it: they
    // decide where it goes (muted here, heard through another output) before any of it is heard.
    const bool playsOut = std::dynamic_pointer_cast<RemoteAudioTrack>(track) != nullptr;
    if (!playsOut)
        co_await track->start();

    delegates().notify([self, publication](ParticipantDelegate& delegate) {
        delegate.participantDidSubscribeTrack(self, publication);
    });
    room->delegates().notify([room, self, publication](RoomDelegate& delegate) {
        delegate.roomParticipantDidSubscribeTrack(*room, self, publication);
    });
    if (!playsOut)
        co_return;
    co_await withContinuation<void>([&](Continuation<void> told) {
        delegates().afterDelivered(
            [room, told] { room->delegates().afterDelivered([told] { told.resume(); }); });
    });
    // Unsubscribed or replaced meanwhile: that track is not played.
    if (publication->track() == track)
        co_await track->start();
}

QCoro::Task<void> RemoteParticipant::unpublish(std::shared_ptr<TrackPublication> publication, bool notify)
{
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    auto room = requireRoom();
    const TrackSid trackSid = publication->sid();
    mutateState([&](State& state) { state.trackPublications.erase(trackSid); });
    auto remotePublication = std::dynamic_pointer_cast<RemoteTrackPublication>(publication);

    auto notifyUnpublished = [&] {
        if (!notify || !remotePublication)
            return;
        delegates().notify([self, remotePublication](ParticipantDelegate& delegate) {
            delegate.remoteParticipantDidUnpublishTrack(self, remotePublication);
        });
        room->delegates().notify([room, self, remotePublication](RoomDelegate& delegate) {
            delegate.roomRemoteParticipantDidUnpublishTrack(*room, self, remotePublication);
        });
    };

    auto track = publication->track();
    if (!track) {
        notifyUnpublished();
        co_return;
    }
    co_await track->stop();
    if (notify && remotePublication) {
        delegates().notify([self, remotePublication](ParticipantDelegate& delegate) {
            delegate.participantDidUnsubscribeTrack(self, remotePublication);
        });
        room->delegates().notify([room, self, remotePublication](RoomDelegate& delegate) {
            delegate.roomParticipantDidUnsubscribeTrack(*room, self, remotePublication);
        });
    }
    notifyUnpublished();
}

QCoro::Task<void> RemoteParticipant::unpublishAll(bool notify)
{
    for (const auto& publication : remoteTrackPublications()) {
        try {
            co_await unpublish(publication, notify);
        } catch (...) {
            PARLANE_LOG_ERROR(kRemoteParticipantLog,
                "Failed to unpublish track " + publication->sid().stringValue() + " with error "
                    + errorText(std::current_exception()));
        }
    }
}

QCoro::Task<std::shared_ptr<RemoteParticipant>> RemoteParticipant::waitUntilActive(
    double timeout, CancelToken token)
{
    auto self = std::static_pointer_cast<RemoteParticipant>(shared_from_this());
    auto room = requireRoom();
    const auto identity = requireIdentity();
    auto completer = room->activeParticipantCompleters().completer(identity.stringValue());
    co_await completer->wait(timeout, token);
    co_return self;
}

QCoro::Task<void> waitUntilAllActive(
    const std::vector<std::shared_ptr<RemoteParticipant>>& participants, double timeout)
{
    std::vector<TaskHandle<std::shared_ptr<RemoteParticipant>>> children;
    for (const auto& participant : participants) {
        children.push_back(spawn([participant, timeout](CancelToken token) {
            return participant->waitUntilActive(timeout, token);
        }));
    }
    std::exception_ptr firstFailure;
    for (auto& child : children) {
        try {
            co_await child.value();
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

QCoro::Task<void> waitUntilAnyActive(
    const std::vector<std::shared_ptr<RemoteParticipant>>& participants, double timeout)
{
    if (participants.empty())
        co_return;
    // The first child to end decides; the others are cancelled.
    auto first = std::make_shared<AsyncCompleter<void>>("waitUntilAnyActive", timeout + 1.0);
    std::vector<TaskHandle<void>> children;
    for (const auto& participant : participants) {
        children.push_back(spawn([participant, timeout, first](CancelToken token) -> QCoro::Task<void> {
            try {
                co_await participant->waitUntilActive(timeout, token);
                first->resume();
            } catch (...) {
                first->resumeThrowing(std::current_exception());
            }
        }));
    }
    std::exception_ptr failure;
    try {
        co_await first->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& child : children)
        child.cancel();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace parlane
