// Room: the client's object for one connection to a media-server room. It holds the
// session's one state record (Room::State) behind a lock, reports every change through
// its state observer to its RoomDelegates, and runs the session engine: connect and
// transport set-up, reconnects, data sending, and the handling of signal responses,
// transport events and incoming data packets.
#pragma once

#include "parlane/core/data_channel_pair.h"
#include "parlane/core/room_delegate.h"
#include "parlane/core/room_options.h"
#include "parlane/core/signal_client.h"
#include "parlane/core/transport.h"
#include "parlane/datastream/incoming_stream_manager.h"
#include "parlane/participant/object_will_change.h"
#include "parlane/rpc/rpc_server.h"
#include "parlane/support/app_state_listener.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/cancel_token.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/serial_queue.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/task_helpers.h"
#include "parlane/support/time_interval.h"
#include "parlane/support/tracing.h"
#include "parlane/types/connect_options.h"
#include "parlane/types/connection_state.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/region_info.h"
#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlane {

class Participant;
class LocalParticipant;
class RemoteParticipant;
class E2EEManager;
class MetricsManager;
class RegionManager;
class PreConnectAudioBuffer;
class LocalAudioTrack;
class OutgoingStreamManager;
class RpcClientManager;

/// Why a reconnect started (only logged).
enum class StartReconnectReason { websocket, transport, networkSwitch, debug };
/// "websocket", "transport", "networkSwitch", "debug".
std::string description(StartReconnectReason reason);

/// How a Room's engine reaches the network: signal URL builders (empty ones take the
/// protocol's), signal waiting times, the peer-connection factory (null: the client's
/// shared one, RTC) and loopback-only ICE gathering (tests and same-machine servers).
struct RoomEngineOptions {
    SignalUrlBuilder urls;
    SignalClient::Timing signalTiming;
    std::shared_ptr<kovra::webrtc::PeerConnectionFactory> factory;
    bool loopbackOnly = false;
};

/// Held by std::shared_ptr (Room::create); what it owns points back to it weakly.
/// Public operations may be called from any thread; the engine's own work (signal
/// client, transports, data channels) runs on the main loop.
class Room final : public std::enable_shared_from_this<Room>,
                   public SignalClientDelegate,
                   public TransportDelegate,
                   public DataChannelDelegate,
                   public AppStateDelegate,
                   public MulticastDelegateProtocol<RoomDelegate> {
public:
    using Sid = RoomSid;
    /// User packets that arrive before the room reads connected are kept, up to this many, and
    /// told once it does (later ones are dropped).
    static constexpr std::size_t earlyDataKept = 256;

    /// The session's one state record; read as a copy, changed only by mutate().
    struct State {
        ConnectOptions connectOptions;
        RoomOptions roomOptions;
        std::optional<Sid> sid;
        std::optional<std::string> name;
        std::optional<std::string> metadata;
        std::unordered_map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> remoteParticipants;
        std::vector<std::shared_ptr<Participant>> activeSpeakers;
        std::optional<std::chrono::system_clock::time_point> creationTime;
        bool isRecording = false;
        std::int64_t maxParticipants = 0;
        std::int64_t numParticipants = 0;
        std::int64_t numPublishers = 0;
        std::optional<zadivur::ServerInfo> serverInfo;
        std::optional<QUrl> providedUrl;
        std::optional<QUrl> connectedUrl;
        std::optional<std::string> token;
        std::optional<RegionInfo> preparedRegion;
        std::optional<ReconnectMode> nextReconnectMode;
        std::optional<ReconnectMode> isReconnectingWithMode;
        ConnectionState connectionState = ConnectionState::disconnected;
        std::optional<AnyTaskCancellable> reconnectTask;
        std::optional<ParlaneError> disconnectError;
        bool hasPublished = false;
        std::optional<TransportMode> transport;
        std::shared_ptr<Span> connectSpan;
        std::unordered_map<std::string, std::chrono::system_clock::time_point> transcriptionReceivedTimes;

        /// The first remote participant whose own sid is `sid`.
        std::shared_ptr<RemoteParticipant> remoteParticipant(const ParticipantSid& sid) const;
        /// Copies the facts of a room message (empty sid/name/max and zero times keep the old values).
        void apply(const zadivur::Room& roomInfo);
        /// The participant for the info's identity, created (and given the info) when absent.
        std::shared_ptr<RemoteParticipant> updateRemoteParticipant(
            const zadivur::ParticipantInfo& info, const std::shared_ptr<Room>& room);

        bool operator==(const State& other) const;
        /// A record with the given options and every other field at its initial value.
        static State initial(ConnectOptions connectOptions, RoomOptions roomOptions);
    };

    using StatePredicate = std::function<bool(const State& newState, const std::optional<State>& oldState)>;

    /// A block deferred until the state satisfies a condition.
    struct ConditionalExecutionEntry {
        StatePredicate executeCondition;
        StatePredicate removeCondition;
        std::function<void()> block;
    };

    /// The hook that may replace the token before a full reconnect re-joins.
    using FullReconnectTokenHook
        = std::function<QCoro::Task<std::optional<std::string>>(QUrl serverUrl, std::string currentToken)>;

    using EngineOptions = RoomEngineOptions;

    /// Makes a disconnected Room; missing option records become defaults. Starts no
    /// network activity.
    static std::shared_ptr<Room> create(std::shared_ptr<RoomDelegate> delegate = nullptr,
        std::optional<ConnectOptions> connectOptions = std::nullopt,
        std::optional<RoomOptions> roomOptions = std::nullopt, EngineOptions engineOptions = {});
    ~Room() override;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // ---- Public surface (each read is one consistent snapshot) ----
    std::optional<Sid> sid() const;
    /// Waits (at most 12 s) for the room id; fails with the waiter's time-out or reset error.
    QCoro::Task<Sid> sidAsync();
    std::optional<std::string> name() const;
    std::optional<std::string> metadata() const;
    std::optional<std::string> serverVersion() const;
    std::optional<std::string> serverRegion() const;
    std::optional<std::string> serverNodeId() const;
    std::unordered_map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> remoteParticipants() const;
    std::vector<std::shared_ptr<Participant>> activeSpeakers() const;
    std::optional<std::chrono::system_clock::time_point> creationTime() const;
    bool isRecording() const;
    std::int64_t maxParticipants() const;
    std::int64_t participantCount() const;
    std::int64_t publishersCount() const;
    std::optional<std::string> url() const;
    std::optional<std::string> connectedUrl() const;
    std::optional<std::string> token() const;
    ConnectionState connectionState() const;
    std::optional<ParlaneError> disconnectError() const;
    std::shared_ptr<Span> connectSpan() const;
    /// "Room(sid: ..., name: ..., serverVersion: ..., serverRegion: ...)".
    std::string description() const;
    /// Every participant keyed by identity; the local one shadows a remote one of the same identity.
    std::unordered_map<ParticipantIdentity, std::shared_ptr<Participant>> allParticipants() const;
    /// The agents among allParticipants(): kind agent and publishing on nobody's behalf.
    std::unordered_map<ParticipantIdentity, std::shared_ptr<Participant>> agentParticipants() const;
    /// The first of agentParticipants() in its iteration order; none without agents.
    std::shared_ptr<Participant> agentParticipant() const;

    std::shared_ptr<E2EEManager> e2eeManager() const;
    void setE2eeManager(std::shared_ptr<E2EEManager> manager);
    void setE2EEEnabled(bool enabled);

    // Lazy members: created once at first use, replaceable.
    std::shared_ptr<LocalParticipant> localParticipant();
    void setLocalParticipant(std::shared_ptr<LocalParticipant> participant);
    std::shared_ptr<DataChannelPair> subscriberDataChannel();
    void setSubscriberDataChannel(std::shared_ptr<DataChannelPair> pair);
    std::shared_ptr<DataChannelPair> publisherDataChannel();
    void setPublisherDataChannel(std::shared_ptr<DataChannelPair> pair);
    std::shared_ptr<MetricsManager> metricsManager();
    void setMetricsManager(std::shared_ptr<MetricsManager> manager);

    // Fixed members.
    const std::shared_ptr<SignalClient>& signalClient() const { return m_signalClient; }
    MulticastDelegate<RoomDelegate>& delegates() { return m_delegates; }
    AsyncCompleter<void>& primaryTransportConnectedCompleter()
    {
        return m_primaryTransportConnectedCompleter;
    }
    AsyncCompleter<void>& publisherTransportConnectedCompleter()
    {
        return m_publisherTransportConnectedCompleter;
    }
    CompleterMapActor<void>& activeParticipantCompleters() { return m_activeParticipantCompleters; }
    /// Observers run on the main thread after each change of the Room or its participants.
    ObjectWillChange& objectWillChange() { return m_objectWillChange; }
    /// Queues one objectWillChange delivery on the main thread.
    void sendObjectWillChange() { m_objectWillChange.send(); }

    /// The state record (read: copy(), read(); change: mutate()).
    StateSync<State>& state() { return m_state; }
    const StateSync<State>& state() const { return m_state; }

    // ---- Delegates ----
    void add(const std::shared_ptr<RoomDelegate>& delegate) override;
    void remove(const std::shared_ptr<RoomDelegate>& delegate) override;
    void removeAllDelegates() override;

    // ---- Connect and disconnect ----
    /// Connects (a URL that does not parse fails with failedToParseUrl). Options given
    /// replace the stored ones.
    QCoro::Task<void> connect(std::string url, std::string token,
        std::optional<ConnectOptions> connectOptions = std::nullopt,
        std::optional<RoomOptions> roomOptions = std::nullopt);
    /// Leaves the room: sends leave, cleans up, ends disconnected. Never fails.
    QCoro::Task<void> disconnect();

    // ---- Regions (hosted-cloud addresses) ----
    /// Ahead of connect, while disconnected: for a hosted-cloud `url` with a token resolves
    /// the best region (kept for the next connect to the same address); warms the HTTP
    /// connection to the server in the background. Throws ParlaneError stateMismatch when not
    /// disconnected, failedToParseUrl for an unusable address, or the region lookup's error.
    QCoro::Task<void> prepareConnection(std::string url, std::optional<std::string> token = std::nullopt);
    /// The prepared region when `url` has the prepared address's region-manager key; the
    /// prepared region is cleared either way.
    std::optional<RegionInfo> consumePreparedRegion(const QUrl& url);
    /// The room's region manager for `url` (none for an address that is not hosted-cloud).
    std::shared_ptr<RegionManager> regionManager(const QUrl& url);

    // ---- Engine ----
    /// Joins over the signal client, configures the transports, waits for the primary one.
    QCoro::Task<void> fullConnectSequence(QUrl url, std::string token);
    QCoro::Task<void> configureTransports(SignalConnectResponse connectResponse, bool singlePeerConnection);
    /// Resets both data-channel pairs with `error` and closes every transport.
    QCoro::Task<void> cleanUpRTC(std::optional<std::exception_ptr> error = std::nullopt);
    /// The publisher transport; throws ParlaneError(invalidState, "No publisher transport") when none.
    std::shared_ptr<Transport> requirePublisher() const;
    /// Schedules (force false) or makes at once (force true) the publisher's offer.
    QCoro::Task<void> publisherShouldNegotiate(bool force = false);
    /// Sends a data packet on the publisher's data channels (waiting for them when needed).
    QCoro::Task<void> send(zadivur::DataPacket dataPacket);
    QCoro::Task<void> send(zadivur::UserPacket userPacket, zadivur::DataPacket::Kind kind);
    QCoro::Task<void> sendSyncState();
    /// Runs `block` now when `executeCondition` holds for the current state, else when a
    /// later change satisfies it (dropped unrun when `removeCondition` holds first). The first
    /// check runs under the state's lock, so no change slips between it and the parking: the
    /// conditions read only the state they are given.
    void execute(
        StatePredicate executeCondition, StatePredicate removeCondition, std::function<void()> block);
    /// The reconnect loop; returns when it has ended either way.
    QCoro::Task<void> startReconnect(
        StartReconnectReason reason, std::optional<ReconnectMode> nextReconnectMode = std::nullopt);
    /// Tears the session down (for a full reconnect: keeps URLs, token, publications, state).
    QCoro::Task<void> cleanUp(
        std::optional<std::exception_ptr> error = std::nullopt, bool isFullReconnect = false);
    QCoro::Task<void> cleanUpParticipants(bool isFullReconnect = false, bool notify = true);
    /// Removes the remote participant of `identity` and cleans it up.
    QCoro::Task<void> _onParticipantDidDisconnect(ParticipantIdentity identity);
    /// Resets the track settings of every remote publication.
    void resetTrackSettings();

    // ---- Pre-connect audio (room_preconnect.cpp) ----
    /// The room's buffer of microphone audio recorded before an agent is present (made on first use).
    std::shared_ptr<PreConnectAudioBuffer> preConnectBuffer();
    void setPreConnectBuffer(std::shared_ptr<PreConnectAudioBuffer> buffer);
    /// Starts recording into the buffer, runs `operation`; on its failure stops with flush and rethrows.
    QCoro::Task<void> withPreConnectAudio(double timeout, std::function<QCoro::Task<void>()> operation,
        std::function<void(std::exception_ptr)> onError = {});
    QCoro::Task<void> startCapturingBeforeConnecting(double timeout = 10.0);
    /// The buffer's track while its recorder records (connect publishes it as the microphone).
    std::shared_ptr<LocalAudioTrack> preConnectRecordingTrack();
    /// Process-wide: forwards to the audio manager's isVoiceProcessingBypassed.
    static bool bypassVoiceProcessing();
    static void setBypassVoiceProcessing(bool bypass);

    // ---- Data streams and participant calls (room_streams.cpp) ----
    /// Topics with this prefix belong to the room's own calls.
    static constexpr const char* reservedTopicPrefix = "pl.rpc";
    /// Made with the room and kept for its life (handlers stay across reconnects).
    std::shared_ptr<IncomingStreamManager> incomingStreamManager() const { return m_incomingStreams; }
    /// Made on first use and kept for the room's life.
    std::shared_ptr<OutgoingStreamManager> outgoingStreamManager();
    std::shared_ptr<RpcClientManager> rpcClient() const { return m_rpcClient; }
    std::shared_ptr<RpcServerManager> rpcServer() const { return m_rpcServer; }
    /// ParlaneError invalidParameter on a reserved topic; StreamError handlerAlreadyRegistered.
    void registerByteStreamHandler(
        const std::string& topic, IncomingStreamManager::ByteStreamHandler handler);
    void registerTextStreamHandler(
        const std::string& topic, IncomingStreamManager::TextStreamHandler handler);
    /// Reserved topics are left alone.
    void unregisterByteStreamHandler(const std::string& topic);
    void unregisterTextStreamHandler(const std::string& topic);
    /// ParlaneError invalidState when the method has a handler already.
    void registerRpcMethod(const std::string& method, RpcServerManager::Handler handler);
    void unregisterRpcMethod(const std::string& method);
    bool isRpcMethodRegistered(const std::string& method) const;
    // Callback forms: each runs on a task of its own and returns at once; a refused registration
    // reaches `onError` (when given) and nothing else.
    using ByteStreamCallback = std::function<void(std::shared_ptr<ByteStreamReader>, ParticipantIdentity)>;
    using TextStreamCallback = std::function<void(std::shared_ptr<TextStreamReader>, ParticipantIdentity)>;
    /// A method answered at once from the caller's identity and the request payload.
    using RpcCallbackHandler = std::function<std::string(ParticipantIdentity caller, std::string payload)>;
    void registerByteStreamHandler(const std::string& topic, ByteStreamCallback onNewStream,
        std::function<void(std::exception_ptr)> onError);
    void registerTextStreamHandler(const std::string& topic, TextStreamCallback onNewStream,
        std::function<void(std::exception_ptr)> onError);
    void unregisterByteStreamHandler(const std::string& topic, std::function<void()> completion);
    void unregisterTextStreamHandler(const std::string& topic, std::function<void()> completion);
    void registerRpcMethod(const std::string& method, RpcCallbackHandler handler,
        std::function<void(std::exception_ptr)> onError);
    void unregisterRpcMethod(const std::string& method, std::function<void()> completion);
    void isRpcMethodRegistered(const std::string& method, std::function<void(bool)> completion);

    // ---- Product hooks ----
    /// Hands the publisher's bandwidth estimator its bounds; false without a publisher.
    QCoro::Task<bool> kovraSetPublisherBandwidthEstimate(std::optional<std::int64_t> minBps,
        std::optional<std::int64_t> currentBps, std::optional<std::int64_t> maxBps);
    bool kovraHasPublisherTransport() const;
    FullReconnectTokenHook kovraFullReconnectToken() const;
    void setKovraFullReconnectToken(FullReconnectTokenHook hook);
    /// quickReconnect/fullReconnect reconnect locally; every other scenario goes to the server.
    QCoro::Task<void> debug_simulate(SimulateScenario scenario);

    // ---- Delegate interfaces implemented by the Room (called by its signal client,
    // transports, data channels and the app-state listener) ----
    void didUpdateConnectionState(SignalClient&, ConnectionState newState, ConnectionState oldState,
        const std::optional<ParlaneError>& disconnectError) override;
    void didReceiveConnectResponse(SignalClient&, const SignalConnectResponse&) override;
    void didUpdateRoom(SignalClient&, const zadivur::Room&) override;
    void didUpdateParticipants(SignalClient&, const std::vector<zadivur::ParticipantInfo>&) override;
    void didUnpublishLocalTrack(SignalClient&, const zadivur::TrackUnpublishedResponse&) override;
    void didReceiveIceCandidate(SignalClient&, const IceCandidate&, zadivur::SignalTarget) override;
    void didReceiveAnswer(
        SignalClient&, const kovra::webrtc::SessionDescription&, std::uint32_t offerId) override;
    void didReceiveOffer(
        SignalClient&, const kovra::webrtc::SessionDescription&, std::uint32_t offerId) override;
    void didUpdateRemoteMute(SignalClient&, const TrackSid&, bool muted) override;
    void didUpdateSpeakers(SignalClient&, const std::vector<zadivur::SpeakerInfo>&) override;
    void didUpdateConnectionQuality(
        SignalClient&, const std::vector<zadivur::ConnectionQualityInfo>&) override;
    void didUpdateTrackStreamStates(SignalClient&, const std::vector<zadivur::StreamStateInfo>&) override;
    void didUpdateSubscribedCodecs(SignalClient&, const std::vector<zadivur::SubscribedCodec>&,
        const std::vector<zadivur::SubscribedQuality>&, const std::string& trackSid) override;
    void didUpdateSubscriptionPermission(
        SignalClient&, const zadivur::SubscriptionPermissionUpdate&) override;
    void didUpdateToken(SignalClient&, const std::string& token) override;
    void didReceiveLeave(SignalClient&, zadivur::LeaveRequest::Action, zadivur::DisconnectReason,
        const std::optional<zadivur::RegionSettings>&) override;
    void didSubscribeTrack(SignalClient&, const TrackSid&) override;
    void didReceiveRoomMoved(SignalClient&, const zadivur::RoomMovedResponse&) override;
    void didReceiveMediaSectionsRequirement(SignalClient&, const zadivur::MediaSectionsRequirement&) override;

    void transportDidUpdateState(Transport&, kovra::webrtc::PeerConnectionState) override;
    void transportDidGenerateIceCandidate(Transport&, const IceCandidate&) override;
    void transportDidAddTrack(Transport&, std::shared_ptr<kovra::webrtc::MediaStreamTrack>,
        std::shared_ptr<kovra::webrtc::RtpReceiver>, const std::vector<std::string>& streamIds) override;
    void transportDidRemoveTrack(Transport&, std::shared_ptr<kovra::webrtc::MediaStreamTrack>) override;
    void transportDidOpenDataChannel(Transport&, std::shared_ptr<kovra::webrtc::DataChannel>) override;
    void transportShouldNegotiate(Transport&) override;

    void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket&) override;
    void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket&, EncryptionType) override;
    void didFailToDecryptDataPacket(
        DataChannelPair&, const zadivur::DataPacket&, const ParlaneError&) override;

    void appWillSleep() override;
    void appDidWake() override;

    struct Impl;

private:
    Room(EngineOptions engineOptions, ConnectOptions connectOptions, RoomOptions roomOptions);
    void onStateDidMutate(const State& newState, const State& oldState);
    void processDeferredBlocks(const State& newState, const State& oldState);
    /// The engine's consequences of a state change (delegate notices); runs under the state lock.
    void engineDidMutateState(const State& newState, const State& oldState);
    /// Runs `work` on the main loop (at once when already there), keeping the Room alive.
    void onMain(std::function<void()> work);
    /// Creates the metrics manager and registers it as a delegate (when metrics are built in).
    void registerMetricsManager();
    /// Reports a transcription packet to the room's and the transcribed participant's delegates.
    void handleTranscription(const zadivur::Transcription& transcription);
    /// Attaches the call managers and installs their stream handlers (at connect; never fails).
    void setupRpc();
    /// Tells the room's and the sender's delegates of a user packet; `state` is the record
    /// under the state lock (the sender is looked up there).
    void tellUserData(const State& state, const ParticipantIdentity& sender, const std::string& payload,
        const std::string& topic, EncryptionType encryption);
    /// Hands a stream or call packet to its manager.
    void dispatchStreamOrCallPacket(const zadivur::DataPacket& packet, EncryptionType encryption);
    QCoro::Task<void> handleRemoteTrackAdded(std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        std::shared_ptr<kovra::webrtc::RtpReceiver> receiver, std::string streamId);
    QCoro::Task<void> handleRemoteTrackRemoved(std::shared_ptr<kovra::webrtc::MediaStreamTrack> track);
    /// One attempt of the reconnect loop; false when the loop has nothing left to do.
    QCoro::Task<bool> reconnectAttempt(
        int attempt, int total, QUrl url, std::string token, CancelToken cancel);
    QCoro::Task<void> quickReconnectSequence(QUrl url, std::string token, CancelToken cancel);
    QCoro::Task<void> fullReconnectSequence(CancelToken cancel);
    /// Joins at `url` (or the prepared region's): when `providedUrl` is hosted-cloud through
    /// region failover with its region manager, which `cancel` stops between regions, otherwise
    /// straight through the connect sequence; returns the URL joined.
    QCoro::Task<QUrl> connectToServer(QUrl providedUrl, QUrl url, std::string token, bool isFullReconnect,
        std::optional<RegionInfo> preparedRegion = std::nullopt, CancelToken cancel = {});
    /// A data channel the server opened: the receiving transport's "_reliable"/"_lossy"
    /// become the subscriber pair's channels (main thread, at once).
    void attachServerDataChannel(
        zadivur::SignalTarget target, std::shared_ptr<kovra::webrtc::DataChannel> channel);

    std::unique_ptr<Impl> m_impl;
    MulticastDelegate<RoomDelegate> m_delegates { "RoomDelegate" };
    std::mutex m_preConnectMutex;
    std::shared_ptr<PreConnectAudioBuffer> m_preConnectBuffer;
    StateSync<FullReconnectTokenHook> m_kovraFullReconnectToken { FullReconnectTokenHook {} };
    StateSync<std::shared_ptr<E2EEManager>> m_e2eeManager { nullptr };
    AsyncCompleter<void> m_primaryTransportConnectedCompleter { "Primary transport connect", 10.0 };
    AsyncCompleter<void> m_publisherTransportConnectedCompleter { "Publisher transport connect", 10.0 };
    CompleterMapActor<void> m_activeParticipantCompleters { "Participant active", 10.0 };
    std::shared_ptr<SignalClient> m_signalClient;
    SerialQueue m_blockProcessQueue { "ParlaneSDK.engine.pendingBlocks" };
    std::vector<ConditionalExecutionEntry> m_queuedBlocks; // only on m_blockProcessQueue
    StateSync<State> m_state;
    AsyncCompleter<Sid> m_sidCompleter { "sid", TimeInterval::resolveSid };
    StateSync<std::shared_ptr<RegionManager>> m_regionManager { nullptr };
    ObjectWillChange m_objectWillChange;

    mutable std::mutex m_lazyLock;
    std::shared_ptr<LocalParticipant> m_localParticipant;
    std::shared_ptr<DataChannelPair> m_subscriberDataChannel;
    std::shared_ptr<DataChannelPair> m_publisherDataChannel;
    std::shared_ptr<MetricsManager> m_metricsManager;
    std::shared_ptr<OutgoingStreamManager> m_outgoingStreams; // under m_lazyLock
    std::shared_ptr<IncomingStreamManager> m_incomingStreams = IncomingStreamManager::create();
    std::shared_ptr<RpcClientManager> m_rpcClient;
    std::shared_ptr<RpcServerManager> m_rpcServer = RpcServerManager::create();
};

} // namespace parlane
