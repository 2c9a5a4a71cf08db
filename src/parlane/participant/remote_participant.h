#pragma once

// Every room member other than this client: keeps its publications in line with the
// server's track list and attaches the media tracks the subscriber transport receives.

#include "parlane/participant/participant.h"
#include "parlane/support/cancel_token.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <vector>

namespace kovra::webrtc {
class MediaStreamTrack;
class RtpReceiver;
} // namespace kovra::webrtc

namespace parlane {

class RemoteTrackPublication;

class RemoteParticipant : public Participant {
public:
    /// Creates the member and applies its first description.
    static std::shared_ptr<RemoteParticipant> create(
        const zadivur::ParticipantInfo& info, std::weak_ptr<Room> room, ConnectionState connectionState);

    using Participant::set;
    /// Applies the description and creates, updates and (in the background) removes publications.
    void set(const zadivur::ParticipantInfo& info, ConnectionState connectionState) override;

    /// Wraps a received track as this member's remote track and attaches it to its publication.
    QCoro::Task<void> addSubscribedMediaTrack(std::shared_ptr<kovra::webrtc::MediaStreamTrack> rtcTrack,
        std::shared_ptr<kovra::webrtc::RtpReceiver> rtpReceiver, TrackSid trackSid);
    /// Removes one publication (stopping its track) and tells the delegates when `notify`.
    QCoro::Task<void> unpublish(std::shared_ptr<TrackPublication> publication, bool notify);
    QCoro::Task<void> unpublishAll(bool notify) override;

    /// Waits until the server reports this member active.
    QCoro::Task<std::shared_ptr<RemoteParticipant>> waitUntilActive(double timeout, CancelToken token = {});

    std::vector<std::shared_ptr<RemoteTrackPublication>> remoteTrackPublications() const;

    /// True for the first caller only: the one road (a departure notice, a room clean-up) that
    /// cleans this member up and announces its departure, so it is announced once, with its name.
    bool claimDeparture() { return !m_departureClaimed.exchange(true); }

protected:
    const char* className() const override { return "RemoteParticipant"; }

private:
    RemoteParticipant(std::weak_ptr<Room> room, Sid sid, Identity identity);

    std::atomic<bool> m_departureClaimed { false };
};

/// Waits until every member is active; the first failure is thrown after all have ended.
QCoro::Task<void> waitUntilAllActive(
    const std::vector<std::shared_ptr<RemoteParticipant>>& participants, double timeout);
/// Waits until the first member ends its wait: returns when it became active, else throws its error.
QCoro::Task<void> waitUntilAnyActive(
    const std::vector<std::shared_ptr<RemoteParticipant>>& participants, double timeout);

} // namespace parlane
