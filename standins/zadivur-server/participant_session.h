// One participant of a room: its record, its signal socket and its peer connections.
#pragma once

#include "access_token.h"
#include "data_routing.h"
#include "join_params.h"
#include "media_backend.h"
#include "sdp_sections.h"
#include "zadivur_rtc.pb.h"

#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

/// A track announced by add_track; published (listed to others) once an offer sends it.
struct SessionTrack {
    zadivur::TrackInfo info;
    std::string cid; // the client's WebRTC track id
    bool published = false;
};

/// The participant kind a token's "kind" claim names (standard for anything else).
zadivur::ParticipantInfo::Kind participantKind(const std::string& kind);

class ParticipantSession {
public:
    ParticipantSession(const AccessClaims& claims, const JoinParams& params, std::string sid);

    /// The record others see: complete published track list.
    zadivur::ParticipantInfo info() const;
    /// Sends one response frame (binary, or JSON text when `json`); dropped when no socket is open.
    void send(const zadivur::SignalResponse& response, bool json = false);
    void sendLeave(zadivur::LeaveRequest::Action action, zadivur::DisconnectReason reason, bool json = false);
    /// Detaches and closes the socket without a close frame delay (silently for the session).
    void closeSocket(bool abort);
    void closePeers();

    SessionTrack* trackBySid(const std::string& sid);
    SessionTrack* trackByCid(const std::string& cid);

    /// Where data and forwarded media to this participant go: the single PC (v1) or subscriber PC.
    MediaPeer* receivingPeer() const { return v1 ? answerer.get() : offerer.get(); }
    /// The PC whose connection makes the participant ACTIVE.
    MediaPeer* primaryPeer(bool subscriberPrimary) const
    {
        return v1 || !subscriberPrimary ? answerer.get() : offerer.get();
    }

    std::string sid;
    std::string identity;
    std::string name;
    std::string metadata;
    std::map<std::string, std::string> attributes;
    zadivur::ParticipantPermission permission;
    zadivur::ParticipantInfo::State state = zadivur::ParticipantInfo::JOINED;
    int64_t joinedAtMs = 0;
    int32_t clientProtocol = 0;
    uint32_t version = 0;
    bool v1 = false;
    bool autoSubscribe = true;
    bool adaptiveStream = false;
    bool jsonFrames = false; ///< the client asked for JSON text frames

    std::vector<SessionTrack> tracks;
    std::vector<SdpSection> lastOfferSections; // the client's last offer
    std::set<std::string> subscribedTrackSids;
    std::set<std::string> disabledTrackSids;
    std::set<std::string> deniedTrackSids; // wanted, but the publisher does not allow it
    std::set<std::string> unsupportedTrackSids; // subscribed, but the subscriber rejected the section
    std::vector<SdpSection> lastServerOfferSections; // the server's last offer (legacy subscriber PC)
    /// As a publisher: who may subscribe to its tracks (nullopt: everyone).
    std::optional<zadivur::SubscriptionPermission> subscriptionPermission;

    AccessClaims claims; // of the token last given to the client
    std::unique_ptr<QTimer> refreshTimer;
    /// A simulated fault for the next resume: drop the socket after the reconnect answer, or at once.
    enum class ResumeDrop { None, AfterAnswer, Silently } dropOnResume = ResumeDrop::None;

    QPointer<QWebSocket> socket;
    /// Bytes sent to `socket` and not yet written out; past `queueLimit` (when set) the socket is
    /// dropped and nothing more is queued to it.
    qint64 queuedBytes = 0;
    qint64 queueLimit = 0;
    bool slowReader = false;
    bool updatePending = false; // a participant update is scheduled
    std::optional<std::chrono::steady_clock::time_point> lastScheduledUpdate; // when one last went out
    std::optional<std::chrono::steady_clock::time_point> disconnectedAt;
    std::unique_ptr<QTimer> resumeTimer;
    bool forgotten = false; // refused for resume (simulated node failure)
    bool awaitingSyncState = false;
    bool mediaBlocked = false; // test control: neither media nor data reaches it
    bool mediaPaused = false; // test control: no media reaches it, data still does
    bool dataDropped = false; // test control: no data reaches it, media still does
    std::optional<LinkConditions> linkConditions; // a test's, else the room's

    std::unique_ptr<MediaPeer> answerer; // answers the client's offers
    std::unique_ptr<MediaPeer> offerer; // legacy subscriber PC
    uint32_t lastServerOfferId = 0;
    std::optional<uint32_t> outstandingOfferId;
    bool renegotiateAfterAnswer = false;
    bool restartIceOnNextOffer = false;
    bool keyFramesOnAnswer = false; // the outstanding server offer restarts ICE
    bool iceRestartExpected = false; // the client's next offer after a resume restarts ICE
    std::string lastOfferUfrag;

    ReliableResendBuffer sentReliable; // what went to this participant, for resends after a resume
    /// From a signal drop until the resumed client's sync state says what arrived, reliable packets
    /// for this participant are held back: sent first, in order, they cannot be overtaken by newer ones.
    bool holdingReliable = false;
    std::unique_ptr<QTimer> holdTimer; // releases the held packets if no sync state follows a resume
};

} // namespace kovra::zadivur_server
