// A room: its participants, their signalling, track publication and subscription, and data relay.
// Lives on the main thread.
#pragma once

#include "access_token.h"
#include "data_routing.h"
#include "join_params.h"
#include "media_backend.h"
#include "participant_session.h"
#include "server_settings.h"

#include <QObject>
#include <QWebSocket>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

class Room : public QObject {
    Q_OBJECT
public:
    Room(std::string name, const ServerSettings& settings, MediaBackend& backend, QObject* parent = nullptr);
    ~Room() override;

    const std::string& name() const { return name_; }
    const std::string& sid() const { return sid_; }
    zadivur::Room roomInfo() const;

    /// A fresh join on an upgraded socket (admission already passed).
    void join(QWebSocket* socket, const AccessClaims& claims, const JoinParams& params);
    /// A quick reconnect: resumes the held session or answers leave RECONNECT (always when `refuse`).
    void resume(
        QWebSocket* socket, const AccessClaims& claims, const JoinParams& params, bool refuse = false);

    /// What the room service's UpdateParticipant changes; absent members and empty texts stay as
    /// they are. Attributes are merged (an empty value removes its key).
    struct ParticipantChange {
        std::string metadata;
        std::string name;
        std::map<std::string, std::string> attributes;
        std::optional<bool> canPublish, canSubscribe, canPublishData, canUpdateMetadata;
    };

    /// Room service: remove (leave DISCONNECT with `reason`), update. False when absent.
    bool removeParticipant(const std::string& identity, zadivur::DisconnectReason reason);
    bool updateParticipant(const std::string& identity, const ParticipantChange& change);
    std::vector<zadivur::ParticipantInfo> participantInfos() const;
    /// Every participant gets leave DISCONNECT with `reason`; the room empties.
    void closeAll(zadivur::DisconnectReason reason);
    bool empty() const { return sessions_.empty(); }
    /// Bytes queued to the participants' signal sockets and not yet written out.
    qint64 queuedSignalBytes() const;

    ParticipantSession* findBySid(const std::string& sid) const;
    ParticipantSession* findByIdentity(const std::string& identity) const;

    /// Signs a token with the key that signed `claims` ("" when that key is unknown); used to send
    /// fresh tokens before the old ones expire.
    void setTokenMinter(std::function<std::string(const AccessClaims&)> minter)
    {
        mintToken_ = std::move(minter);
    }

    /// Test control: drops the participant's signal socket (abort: no close frame; else a normal close)
    /// and holds the session for a resume, as when the client's connection breaks. False when absent
    /// or not connected.
    bool dropSignalConnection(const std::string& identity, bool abort = true);

    /// Test control: network conditions on one participant's link (`identity`), or on every
    /// participant's link without its own (`identity` empty), now and for later joiners.
    /// False when the identity is absent.
    bool setLinkConditions(const std::string& identity, const LinkConditions& conditions);

    /// Test controls on one participant ("action" in the request); error text on failure.
    bool control(const nlohmann::json& request, std::string& error);

signals:
    void becameEmpty();

private:
    void attachSocket(ParticipantSession& s, QWebSocket* socket);
    void onMessage(const std::string& sid, QWebSocket* socket, const QByteArray& bytes, bool text);
    void onSocketGone(const std::string& sid, QWebSocket* socket);
    /// Keeps a session whose socket is gone for the resume window; the others see nothing meanwhile.
    void holdForResume(ParticipantSession& s);
    /// Sends refresh_token when the current token has used half of its remaining validity.
    void armTokenRefresh(ParticipantSession& s);
    void handleRequest(ParticipantSession& s, const zadivur::SignalRequest& req);
    void handleOffer(ParticipantSession& s, const zadivur::SessionDescription& offer);
    const SdpSection* sendingSectionFor(const ParticipantSession& s, const SessionTrack& track) const;
    void handleAnswer(ParticipantSession& s, const zadivur::SessionDescription& answer);
    void handleAddTrack(ParticipantSession& s, const zadivur::AddTrackRequest& req);
    void handleTrackSetting(ParticipantSession& s, const zadivur::UpdateTrackSettings& req);
    void handleSubscriptionPermission(
        ParticipantSession& publisher, const zadivur::SubscriptionPermission& req);
    void sendPermissionUpdate(ParticipantSession& subscriber, const std::string& publisherSid,
        const std::string& trackSid, bool allowed);
    /// Pauses or resumes one subscribed track and tells the subscriber its stream state.
    void setTrackEnabled(ParticipantSession& s, const std::string& trackSid, bool enabled);
    ParticipantSession* publisherOf(const std::string& trackSid) const;
    void handleSimulate(ParticipantSession& s, const zadivur::SimulateScenario& sim);
    void handleSyncState(ParticipantSession& s, const zadivur::SyncState& sync);
    /// Sends reliable packets the participant missed or that were held for it, and ends the hold.
    void sendReliableBacklog(ParticipantSession& s, const std::vector<std::string>& packets);
    void handleMetadata(ParticipantSession& s, const zadivur::UpdateParticipantMetadata& req);
    /// Applies new grants: revoked publishing unpublishes the tracks (the publisher gets
    /// track_unpublished), revoked subscribing ends the subscriptions, a granted one starts them.
    void applyPermission(ParticipantSession& s, const zadivur::ParticipantPermission& permission);
    /// Test control: a data packet from an identity (and sid) that is not in the room, to `to`.
    bool injectData(ParticipantSession& to, const nlohmann::json& request, std::string& error);

    void createPeers(ParticipantSession& s);
    void applyLinkConditions(ParticipantSession& s);
    void onPeerConnected(const std::string& sid);
    void onData(const std::string& sid, bool reliable, const QByteArray& bytes);
    void sendCandidate(const std::string& sid, const std::string& candidate, zadivur::SignalTarget target);

    /// ParticipantUpdate with one record to everyone (hidden participants only to themselves).
    void broadcastUpdate(const ParticipantSession& subject);
    /// One update at the end of this turn, however many changes a burst of requests makes.
    void scheduleUpdate(ParticipantSession& subject);
    void broadcastInfo(const zadivur::ParticipantInfo& info, bool hidden, const std::string& exceptSid = {});
    void broadcastRoomUpdate();
    void send(ParticipantSession& s, const zadivur::SignalResponse& r);
    /// Takes the session out of the room, tells the others, closes its peers; `leave` tells it too.
    void depart(
        const std::string& sid, std::optional<zadivur::DisconnectReason> leaveReason, bool abortSocket);

    void publishTrack(ParticipantSession& publisher, SessionTrack& track);
    void unpublishTrack(ParticipantSession& publisher, const std::string& trackSid);
    void subscribe(ParticipantSession& subscriber, ParticipantSession& publisher, const SessionTrack& track);
    void unsubscribe(ParticipantSession& subscriber, const std::string& trackSid);
    /// Legacy subscriber PC: a new server offer, or one queued behind the outstanding one.
    void negotiateSubscriber(ParticipantSession& s);
    /// Tells a legacy subscriber which forwarded tracks its answer rejected.
    void reportRejectedTracks(ParticipantSession& s, const std::string& answerSdp);
    void requestMediaSections(ParticipantSession& s, uint32_t audios, uint32_t videos);
    void sendStreamState(
        ParticipantSession& s, const std::string& publisherSid, const std::string& trackSid, bool active);

    std::string name_;
    std::string sid_;
    int64_t createdAtMs_ = 0;
    std::string metadata_;
    const ServerSettings& settings_;
    MediaBackend& backend_;
    std::vector<std::unique_ptr<ParticipantSession>> sessions_;
    ReliableSequenceTracker sequences_;
    std::function<std::string(const AccessClaims&)> mintToken_;
    std::optional<LinkConditions> linkConditions_; // for participants without their own
    uint32_t injectedSequence_ = 0; // reliable sequence of packets injected by the test control
};

} // namespace kovra::zadivur_server
