// The signal client: the one signalling WebSocket of a media session. It opens the
// socket, waits for the join or reconnect response, turns every server message into
// one delegate call, sends requests (held in a queue until the engine resumes it),
// keeps the connection alive with pings, and cleans up on failure or on request.
#pragma once

#include "parlane/core/signal_messages.h"
#include "parlane/core/web_socket.h"
#include "parlane/support/cancel_token.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/time_interval.h"
#include "parlane/support/tracing.h"
#include "parlane/types/connect_options.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/ice_types.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "webrtc/session_description.h"
#include "zadivur_rtc.pb.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace parlane {

class SignalClient;

/// What the session engine learns from the server. Every call is optional (the
/// defaults do nothing), delivered on the main loop one at a time in order; the
/// client never waits for the delegate.
class SignalClientDelegate {
public:
    virtual ~SignalClientDelegate() = default;
    virtual void didUpdateConnectionState(SignalClient&, ConnectionState /*newState*/,
        ConnectionState /*oldState*/, const std::optional<ParlaneError>& /*disconnectError*/)
    {
    }
    virtual void didReceiveConnectResponse(SignalClient&, const struct SignalConnectResponse&) { }
    virtual void didUpdateRoom(SignalClient&, const zadivur::Room&) { }
    virtual void didUpdateParticipants(SignalClient&, const std::vector<zadivur::ParticipantInfo>&) { }
    virtual void didUnpublishLocalTrack(SignalClient&, const zadivur::TrackUnpublishedResponse&) { }
    virtual void didReceiveIceCandidate(SignalClient&, const IceCandidate&, zadivur::SignalTarget) { }
    virtual void didReceiveAnswer(
        SignalClient&, const kovra::webrtc::SessionDescription&, std::uint32_t /*offerId*/)
    {
    }
    virtual void didReceiveOffer(
        SignalClient&, const kovra::webrtc::SessionDescription&, std::uint32_t /*offerId*/)
    {
    }
    virtual void didUpdateRemoteMute(SignalClient&, const TrackSid&, bool /*muted*/) { }
    virtual void didUpdateSpeakers(SignalClient&, const std::vector<zadivur::SpeakerInfo>&) { }
    virtual void didUpdateConnectionQuality(SignalClient&, const std::vector<zadivur::ConnectionQualityInfo>&)
    {
    }
    virtual void didUpdateTrackStreamStates(SignalClient&, const std::vector<zadivur::StreamStateInfo>&) { }
    virtual void didUpdateSubscribedCodecs(SignalClient&, const std::vector<zadivur::SubscribedCodec>&,
        const std::vector<zadivur::SubscribedQuality>&, const std::string& /*trackSid*/)
    {
    }
    virtual void didUpdateSubscriptionPermission(SignalClient&, const zadivur::SubscriptionPermissionUpdate&)
    {
    }
    virtual void didUpdateToken(SignalClient&, const std::string& /*token*/) { }
    virtual void didReceiveLeave(SignalClient&, zadivur::LeaveRequest::Action, zadivur::DisconnectReason,
        const std::optional<zadivur::RegionSettings>&)
    {
    }
    virtual void didSubscribeTrack(SignalClient&, const TrackSid&) { }
    virtual void didReceiveRoomMoved(SignalClient&, const zadivur::RoomMovedResponse&) { }
    virtual void didReceiveMediaSectionsRequirement(SignalClient&, const zadivur::MediaSectionsRequirement&)
    {
    }
};

/// The server's first answer on a connection: a join or a reconnect response.
struct SignalConnectResponse {
    std::variant<zadivur::JoinResponse, zadivur::ReconnectResponse> response;

    bool isJoin() const { return response.index() == 0; }
    /// The response's ICE servers, in order (empty list for none).
    std::vector<IceServerRef> rtcIceServers() const;
    /// The response's client configuration, or an empty one.
    zadivur::ClientConfiguration clientConfiguration() const;
};

/// The signal URLs the client connects to and validates with.
struct SignalUrlBuilder {
    using Build = std::function<QUrl(const QUrl& url, const std::optional<ConnectOptions>& options,
        std::optional<ReconnectMode> reconnectMode, const std::optional<ParticipantSid>& participantSid,
        bool adaptiveStream)>;
    /// The legacy URL ("/rtc" with query items); may throw.
    Build buildUrl;
    /// The join-request URL ("/rtc/v1?join_request=..."); may throw.
    Build buildJoinRequestUrl;
    /// The validation URL of a built signal URL; may throw.
    std::function<QUrl(const QUrl& signalUrl)> toValidateUrl;
};

/// Waiting times of the signal client; the defaults are the protocol's (tests shorten them).
struct SignalClientTiming {
    double joinResponseSeconds = TimeInterval::defaultJoinResponse;
    double addTrackSeconds = TimeInterval::defaultPublish;
};

/// Main-thread object, held by std::shared_ptr (its tasks hold it weakly).
class SignalClient : public std::enable_shared_from_this<SignalClient> {
public:
    using ConnectResponse = SignalConnectResponse;

    struct State {
        ConnectionState connectionState = ConnectionState::disconnected;
        std::optional<ParlaneError> disconnectError;
        std::shared_ptr<WebSocket> socket;
        std::optional<zadivur::JoinResponse> lastJoinResponse;
        std::int64_t rtt = 0;
        bool useV0SignalPath = false;
    };

    using Timing = SignalClientTiming;

    static std::shared_ptr<SignalClient> create(SignalUrlBuilder urls, Timing timing = {});
    ~SignalClient();

    void setDelegate(std::weak_ptr<SignalClientDelegate> delegate);

    /// Opens the connection and returns the server's first answer (see ConnectResponse). A given
    /// `connectSpan` records "ws_open" once the socket is open.
    QCoro::Task<ConnectResponse> connect(QUrl url, std::string token,
        std::optional<ConnectOptions> connectOptions = {}, std::optional<ReconnectMode> reconnectMode = {},
        std::optional<ParticipantSid> participantSid = {}, bool adaptiveStream = false,
        bool singlePeerConnection = false, CancelToken cancel = {}, std::shared_ptr<Span> connectSpan = {});
    /// Closes the connection and resets the client; safe in any state, any number of times.
    QCoro::Task<void> cleanUp(std::optional<std::exception_ptr> error = std::nullopt);
    /// Lets held responses, then held requests, flow.
    QCoro::Task<void> resumeQueues();

    // Requests. Each fails with ParlaneError(invalidState) while disconnected; otherwise
    // it is written now (queue resumed), held (queue suspended) or dropped (suspended
    // and not queueable). Write failures are logged, not thrown.
    QCoro::Task<void> sendCandidate(IceCandidate candidate, zadivur::SignalTarget target);
    QCoro::Task<void> sendLeave();
    QCoro::Task<void> sendMuteTrack(TrackSid trackSid, bool muted);
    QCoro::Task<void> sendUpdateTrackSettings(TrackSid trackSid, TrackSettings settings);
    QCoro::Task<void> sendUpdateVideoLayers(TrackSid trackSid, std::vector<zadivur::VideoLayer> layers);
    QCoro::Task<void> sendUpdateSubscription(
        ParticipantSid participantSid, TrackSid trackSid, bool isSubscribed);
    QCoro::Task<void> sendUpdateSubscriptionPermission(
        bool allParticipants, std::vector<ParticipantTrackPermission> trackPermissions);
    QCoro::Task<void> sendUpdateParticipant(std::optional<std::string> name = {},
        std::optional<std::string> metadata = {},
        std::optional<std::map<std::string, std::string>> attributes = {});
    QCoro::Task<void> sendUpdateLocalAudioTrack(
        TrackSid trackSid, std::set<zadivur::AudioTrackFeature> features);
    QCoro::Task<void> sendSimulate(SimulateScenario scenario);
    QCoro::Task<void> sendOffer(kovra::webrtc::SessionDescription offer, std::uint32_t offerId);
    QCoro::Task<void> sendAnswer(kovra::webrtc::SessionDescription answer, std::uint32_t offerId);
    QCoro::Task<void> sendSyncState(zadivur::SyncState syncState);
    /// Sends add_track and waits (at most 10 s, or until `token` is cancelled) for the server's
    /// track_published for `cid`.
    QCoro::Task<zadivur::TrackInfo> sendAddTrack(
        std::string cid, zadivur::AddTrackRequest request, CancelToken token = {});

    State state() const { return m_state.copy(); }
    ConnectionState connectionState() const { return m_state.get(&State::connectionState); }

    struct Impl;

private:
    SignalClient(SignalUrlBuilder urls, Timing timing);
    QCoro::Task<void> onWebSocketMessage(WebSocket::Message frame);
    QCoro::Task<void> processResponse(zadivur::SignalResponse response);
    QCoro::Task<void> sendRequest(zadivur::SignalRequest request);
    QCoro::Task<void> writeRequest(zadivur::SignalRequest request);
    void restartPingTimer();
    QCoro::Task<void> onPingIntervalTimer();
    QCoro::Task<void> sendPing();

    std::unique_ptr<Impl> m_impl;
    StateSync<State> m_state;
};

} // namespace parlane
