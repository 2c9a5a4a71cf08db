// Connecting and leaving: the connect sequence with its transport set-up, the Room's
// connect and disconnect, and the clean-up that takes a session apart.
#include "parlane/codec/rtc.h"
#include "parlane/core/region_manager.h"
#include "parlane/core/region_policy.h"
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/support/parlane_sdk.h"
#include "parlane/support/value_helpers.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/types/connect_options.h"
#include "webrtc/peer_connection.h"

namespace parlane {

using namespace room_detail;

namespace {

/// A disconnect waits for reliable data still buffered while the data drains or the server is
/// heard from (up to the ceiling); this long without either ends the wait, so a quit facing a
/// frozen server still ends in time. A lost SCTP packet is sent again only after the
/// association's retransmission timeout (at least 1 s), and nothing is heard meanwhile: both
/// windows outlast one such resend, or a loaded machine's single loss cuts the transfer short.
constexpr std::chrono::milliseconds kLeaveFlushStall { 1'200 };
constexpr std::chrono::milliseconds kLeaveFlushCeiling { 10'000 };
/// A departed participant's stream ends once this long passes with no packet for it.
constexpr std::chrono::milliseconds kDepartedStreamsQuiet { 3'000 };

kovra::webrtc::Configuration configurationFor(
    const SignalConnectResponse& response, const ConnectOptions& options, bool loopbackOnly)
{
    const auto forceRelay = response.clientConfiguration().force_relay() == zadivur::ENABLED;
    auto configuration = response.isJoin()
        ? rtcConfiguration(
            options, std::get<zadivur::JoinResponse>(response.response).ice_servers(), forceRelay)
        : rtcConfiguration(
            options, std::get<zadivur::ReconnectResponse>(response.response).ice_servers(), forceRelay);
    configuration.loopbackOnly = loopbackOnly;
    if (loopbackOnly)
        configuration.tcpCandidates = false;
    return configuration;
}

QCoro::Task<void> sendPublisherOffer(
    std::weak_ptr<Room> weak, kovra::webrtc::SessionDescription offer, std::uint32_t offerId)
{
    auto room = weak.lock();
    if (!room)
        co_return;
    PARLANE_LOG_DEBUG(
        kLogType, "Publisher onOffer with offerId: " + std::to_string(offerId) + ", sdp: " + offer.sdp());
    co_await room->signalClient()->sendOffer(offer, offerId);
    if (auto span = room->state().get(&Room::State::connectSpan))
        span->split("offer_sent");
}

} // namespace

// ---- Connect sequence ----

QCoro::Task<void> Room::fullConnectSequence(QUrl url, std::string token)
{
    auto self = shared_from_this();
    auto state = m_state.copy();
    bool singlePeerConnection = state.roomOptions.singlePeerConnection;
    SignalConnectResponse response;
    try {
        auto connecting
            = m_signalClient->connect(url, token, state.connectOptions, state.isReconnectingWithMode,
                std::nullopt, state.roomOptions.adaptiveStream, singlePeerConnection, {}, state.connectSpan);
        response = co_await connecting;
    } catch (const ParlaneError& error) {
        if (error.type() != ParlaneErrorType::serviceNotFound || !singlePeerConnection)
            throw;
        PARLANE_LOG_WARNING(kLogType, "v1 RTC path not supported, retrying with legacy path");
        singlePeerConnection = false;
    }
    if (!singlePeerConnection && state.roomOptions.singlePeerConnection) {
        state = m_state.copy();
        auto connecting
            = m_signalClient->connect(url, token, state.connectOptions, state.isReconnectingWithMode,
                std::nullopt, state.roomOptions.adaptiveStream, false, {}, state.connectSpan);
        response = co_await connecting;
    }
    if (auto span = m_state.get(&State::connectSpan)) {
        span->split("signal");
        span->split("join_recv");
    }
    co_await configureTransports(response, singlePeerConnection);
    if (auto span = m_state.get(&State::connectSpan))
        span->split("pc_created");
    co_await m_signalClient->resumeQueues();
    if (response.isJoin()) {
        const auto& join = std::get<zadivur::JoinResponse>(response.response);
        if (singlePeerConnection || !join.subscriber_primary() || join.fast_publish())
            co_await publisherShouldNegotiate(true);
    }
    const double timeout = m_state.get(&State::connectOptions).primaryTransportConnectTimeout();
    co_await m_primaryTransportConnectedCompleter.wait(timeout);
    if (auto span = m_state.get(&State::connectSpan)) {
        span->split("engine");
        span->split("pc_connected");
    }
}

QCoro::Task<void> Room::configureTransports(SignalConnectResponse connectResponse, bool singlePeerConnection)
{
    auto self = shared_from_this();
    const auto options = m_state.get(&State::connectOptions);
    const auto configuration = configurationFor(connectResponse, options, m_impl->engine.loopbackOnly);

    if (!connectResponse.isJoin()) {
        PARLANE_LOG_DEBUG(kLogType, "[Connect] Configuring transports with RECONNECT response...");
        if (const auto mode = m_state.get(&State::transport))
            mode->setConfiguration(configuration);
        const auto& reconnect = std::get<zadivur::ReconnectResponse>(connectResponse.response);
        publisherDataChannel()->retryReliable(reconnect.last_message_seq());
        co_return;
    }

    PARLANE_LOG_DEBUG(kLogType, "Configuring transports with JOIN response...");
    if (m_state.get(&State::transport)) {
        PARLANE_LOG_DEBUG(kLogType, "Transports are already configured");
        co_return;
    }
    const auto& join = std::get<zadivur::JoinResponse>(connectResponse.response);
    const bool subscriberPrimary = !singlePeerConnection && join.subscriber_primary();
    PARLANE_LOG_DEBUG(kLogType,
        "subscriberPrimary: " + boolText(subscriberPrimary)
            + ", singlePeerConnection: " + boolText(singlePeerConnection));

    auto factory = m_impl->factory ? m_impl->factory : RTC::peerConnectionFactory();
    auto delegate = std::static_pointer_cast<TransportDelegate>(self);
    auto publisher = Transport::create(
        *factory, configuration, zadivur::PUBLISHER, !subscriberPrimary, singlePeerConnection, delegate);
    std::weak_ptr<Room> weak = self;
    publisher->setOnOffer([weak](kovra::webrtc::SessionDescription offer, std::uint32_t offerId) {
        return sendPublisherOffer(weak, std::move(offer), offerId);
    });

    kovra::webrtc::DataChannelInit reliableInit;
    reliableInit.ordered = true;
    reliableInit.maxRetransmits = -1;
    kovra::webrtc::DataChannelInit lossyInit;
    lossyInit.ordered = false;
    lossyInit.maxRetransmits = 0;
    auto reliable
        = publisher->peerConnection()->createDataChannel(DataChannelPair::reliableLabel, reliableInit);
    auto lossy = publisher->peerConnection()->createDataChannel(DataChannelPair::lossyLabel, lossyInit);
    auto pair = publisherDataChannel();
    pair->setReliable(reliable);
    pair->setLossy(lossy);
    for (const auto& channel : { reliable, lossy }) {
        if (channel)
            PARLANE_LOG_DEBUG(
                kLogType, "dataChannel." + channel->label() + " : " + std::to_string(channel->channelId()));
    }

    // Channels the server opens are attached the moment they appear (see Transport::setOnDataChannel).
    const auto attach = [weak](zadivur::SignalTarget target) {
        return [weak, target](std::shared_ptr<kovra::webrtc::DataChannel> channel) {
            if (auto room = weak.lock())
                room->attachServerDataChannel(target, std::move(channel));
        };
    };
    publisher->setOnDataChannel(attach(zadivur::PUBLISHER));
    std::optional<TransportMode> mode;
    if (singlePeerConnection) {
        mode = TransportMode::publisherOnly(publisher);
    } else {
        auto subscriber = Transport::create(
            *factory, configuration, zadivur::SUBSCRIBER, subscriberPrimary, false, delegate);
        subscriber->setOnDataChannel(attach(zadivur::SUBSCRIBER));
        mode = subscriberPrimary ? TransportMode::subscriberPrimary(publisher, subscriber)
                                 : TransportMode::publisherPrimary(publisher, subscriber);
    }
    m_state.mutate([&](State& state) { state.transport = mode; });
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Fast publish enabled: " + boolText(join.fast_publish()));
}

QCoro::Task<void> Room::cleanUpRTC(std::optional<std::exception_ptr> error)
{
    auto self = shared_from_this();
    std::shared_ptr<DataChannelPair> publisherPair;
    std::shared_ptr<DataChannelPair> subscriberPair;
    {
        std::lock_guard lock(m_lazyLock);
        publisherPair = m_publisherDataChannel;
        subscriberPair = m_subscriberDataChannel;
    }
    if (publisherPair)
        publisherPair->reset(error);
    if (subscriberPair)
        subscriberPair->reset(error);
    if (const auto mode = m_state.get(&State::transport)) {
        for (const auto& transport : mode->allTransports())
            co_await transport->close();
    }
    m_state.mutate([](State& state) {
        state.transport.reset();
        state.hasPublished = false;
    });
}

// ---- Connect and disconnect ----

QCoro::Task<QUrl> Room::connectToServer(QUrl providedUrl, QUrl url, std::string token, bool isFullReconnect,
    std::optional<RegionInfo> preparedRegion, CancelToken cancel)
{
    auto self = shared_from_this();
    // The manager belongs to the address given to connect: a full reconnect starts at the
    // region joined last and fails over within that deployment's list.
    auto regionManager = regionManagerFor(m_regionManager, providedUrl);
    if (!isHostedCloud(providedUrl)) {
        co_await fullConnectSequence(url, token);
        co_return url;
    }
    if (!regionManager)
        throw ParlaneError(ParlaneErrorType::onlyForCloud);
    regionManager->resetAttempts(true);
    // A region prepared ahead of connect is tried first; otherwise the given address, with
    // the region list fetched meanwhile when it is missing or stale.
    QUrl firstUrl = url;
    if (preparedRegion)
        firstUrl = preparedRegion->url();
    else if (!isFullReconnect && regionManager->shouldRequestSettings())
        regionManager->prepareSettingsFetch(token);
    std::weak_ptr<Room> weak = self;
    RegionConnectAttempt attempt = [weak](QUrl attemptUrl, std::string attemptToken) -> QCoro::Task<void> {
        const auto room = weak.lock();
        if (room)
            co_await room->fullConnectSequence(attemptUrl, attemptToken);
    };
    RegionAttemptCleanUp cleanUpAttempt = [weak]() -> QCoro::Task<void> {
        const auto room = weak.lock();
        if (room)
            co_await room->cleanUp(std::nullopt, true);
    };
    auto failover = connectWithCloudRegionFailover(regionManager, firstUrl, preparedRegion, token,
        std::move(attempt), std::move(cleanUpAttempt), cancel);
    co_return co_await failover;
}

QCoro::Task<void> Room::connect(std::string url, std::string token,
    std::optional<ConnectOptions> connectOptions, std::optional<RoomOptions> roomOptions)
{
    auto self = shared_from_this();
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || !isValidForConnect(parsed)) {
        PARLANE_LOG_ERROR(kLogType, "URL parse failed");
        throw ParlaneError(ParlaneErrorType::failedToParseUrl);
    }
    PARLANE_LOG_INFO(kLogType, "Connecting to room...");
    m_state.mutate([&](State& state) {
        if (roomOptions && !(*roomOptions == state.roomOptions))
            state.roomOptions = *roomOptions;
        if (connectOptions && !(*connectOptions == state.connectOptions))
            state.connectOptions = *connectOptions;
    });
    const auto preparedRegion = consumePreparedRegion(parsed);

    co_await cleanUp(std::nullopt, false);

    // End-to-end encryption: media frames with either option record, data packets too with
    // EncryptionOptions; E2EEOptions wins when both are given.
    const auto encryption = m_state.get(&State::roomOptions);
    const auto manager = encryption.e2eeOptions ? E2EEManager::create(*encryption.e2eeOptions)
        : encryption.encryptionOptions          ? E2EEManager::create(*encryption.encryptionOptions)
                                                : nullptr;
    setE2eeManager(manager);
    if (manager)
        manager->setup(self);
    const auto dataManager = encryption.e2eeOptions ? nullptr : manager;
    subscriberDataChannel()->setE2EEManager(dataManager);
    publisherDataChannel()->setE2EEManager(dataManager);
    setupRpc();

    m_state.mutate([&](State& state) {
        state.connectSpan = ParlaneSDK::tracing() ? ParlaneSDK::tracing()->beginSpan("connect") : nullptr;
        state.providedUrl = parsed;
        state.token = token;
        state.connectionState = ConnectionState::connecting;
    });
    const auto optionsNow = m_state.copy();
    const bool enableMicrophone = optionsNow.connectOptions.enableMicrophone();
    PARLANE_LOG_DEBUG(kLogType, "Concurrent enable microphone mode: " + boolText(enableMicrophone));
    // The microphone starts while the connect goes on; it is published once connected. A
    // pre-connect recording already running supplies the track instead (published even when the
    // microphone is not enabled, marked pre-connect).
    std::optional<TaskHandle<std::shared_ptr<Track>>> microphone;
    std::shared_ptr<Track> preConnectTrack = preConnectRecordingTrack();
    const bool preConnect = preConnectTrack != nullptr;
    if (preConnect) {
        microphone = spawn([preConnectTrack](CancelToken) { return readyTrack(preConnectTrack); },
            CancelToken::create(), Executor::main());
    } else if (enableMicrophone) {
        const auto captureOptions = optionsNow.roomOptions.defaultAudioCaptureOptions;
        const bool statistics = optionsNow.roomOptions.reportRemoteTrackStatistics;
        microphone = spawn([captureOptions, statistics](
                               CancelToken) { return startMicrophoneTrack(captureOptions, statistics); },
            CancelToken::create(), Executor::main());
    }

    std::exception_ptr failure;
    try {
        const QUrl connectedUrl = co_await connectToServer(parsed, parsed, token, false, preparedRegion);
        PARLANE_LOG_DEBUG(kLogType, "Connect sequence completed");
        if (auto span = m_state.get(&State::connectSpan))
            span->split("room_connected");
        m_state.mutate([&](State& state) {
            state.connectedUrl = connectedUrl;
            state.connectionState = ConnectionState::connected;
        });
        if (auto span = m_state.get(&State::connectSpan))
            span->end();
        if (microphone) {
            auto track = co_await microphone->value();
            auto local = localParticipant();
            co_await publishMicrophone(
                local, track, optionsNow.roomOptions.defaultAudioPublishOptions.withPreconnect(preConnect));
        }
        PARLANE_LOG_INFO(kLogType, "Connected to " + description());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        PARLANE_LOG_DEBUG(kLogType, "Failed to resolve a region or connect: " + errorText(failure));
        if (microphone && !preConnect) {
            // A microphone that started is stopped (a pre-connect recording stays with its buffer);
            // its own failure is of no further interest.
            std::shared_ptr<Track> track;
            try {
                track = co_await microphone->value();
            } catch (...) {
            }
            try {
                co_await stopTrack(track);
            } catch (...) {
            }
        }
        co_await cleanUp(failure, false);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> Room::disconnect()
{
    auto self = shared_from_this();
    const bool proceed = m_state.mutate([](State& state) {
        if (state.connectionState == ConnectionState::disconnected
            || state.connectionState == ConnectionState::disconnecting)
            return false;
        state.connectionState = ConnectionState::disconnecting;
        return true;
    });
    if (!proceed)
        co_return;
    m_state.mutate([](State& state) { state.reconnectTask.reset(); });
    // A renegotiation still due (a track just unpublished) is not made: the connection ends.
    if (const auto mode = m_state.get(&State::transport))
        if (const auto publisher = publisherOf(*mode))
            publisher->stopOffering();
    // Reliable data already reported as sent may still sit in the channel: the leave makes the
    // server close the connection, which would drop it. Wait (bounded) for it to go out.
    if (auto pair = publisherDataChannel(); pair && pair->isOpen()) {
        std::function<std::uint64_t()> heard;
        if (const auto mode = m_state.get(&State::transport))
            if (const auto publisher = publisherOf(*mode))
                heard = [publisher] {
                    const auto* pc = publisher->peerConnection();
                    return pc ? pc->packetsReceived() : 0;
                };
        auto flushing = pair->closeReliableWhenSent(kLeaveFlushStall, kLeaveFlushCeiling, heard);
        const bool flushed = co_await flushing;
        if (!flushed)
            PARLANE_LOG_WARNING(kLogType, "Leaving with reliable data still buffered in the data channel");
    }
    try {
        co_await m_signalClient->sendLeave();
    } catch (...) {
        PARLANE_LOG_DEBUG(
            kLogType, "Failed to send leave with error: " + errorText(std::current_exception()));
    }
    m_state.mutate([](State& state) { state.reconnectTask.reset(); });
    co_await cleanUp(std::nullopt, false);
    m_state.mutate([](State& state) { state.reconnectTask.reset(); });
}

// ---- Clean-up ----

QCoro::Task<void> Room::cleanUp(std::optional<std::exception_ptr> error, bool isFullReconnect)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(
        kLogType, "withError: " + describe(error) + ", isFullReconnect: " + boolText(isFullReconnect));
    const std::exception_ptr cause = error ? *error : nullptr;
    // The signal client's clean-up below reports a dropped connection; while the session is
    // being ended that must not be taken for an outage (it would start a reconnect that
    // races this clean-up and overwrites the recorded reason).
    struct CleanUpMark {
        std::atomic<int>& count;
        bool active;
        ~CleanUpMark()
        {
            if (active)
                --count;
        }
    } mark { m_impl->plainCleanUps, !isFullReconnect };
    if (mark.active)
        ++m_impl->plainCleanUps;
    m_sidCompleter.reset(cause);
    m_primaryTransportConnectedCompleter.reset(cause);
    m_publisherTransportConnectedCompleter.reset(cause);
    m_activeParticipantCompleters.reset(cause);
    // Streams in flight end and calls waiting for an answer fail on every clean-up.
    m_incomingStreams->reset();
    m_rpcClient->handleAllPendingDisconnected();
    {
        std::lock_guard guard(m_impl->earlyLock);
        if (m_impl->earlySubscriptions)
            m_impl->earlySubscriptions->clear();
    }
    m_impl->earlyData.clear(); // the ended session's
    co_await m_signalClient->cleanUp(error);
    for (const auto& [identity, participant] : allParticipants())
        cancelTrackTimers(participant);
    co_await cleanUpRTC(error);
    co_await cleanUpParticipants(isFullReconnect, true);
    if (const auto manager = e2eeManager()) {
        manager->cleanUp();
        // A full reconnect does not connect again: the manager must stay usable for it.
        if (isFullReconnect)
            manager->setup(self);
    }
    m_state.mutate([&](State& state) {
        State rebuilt = State::initial(state.connectOptions, state.roomOptions);
        rebuilt.reconnectTask = state.reconnectTask;
        if (isFullReconnect) {
            rebuilt.providedUrl = state.providedUrl;
            rebuilt.connectedUrl = state.connectedUrl;
            rebuilt.token = state.token;
            rebuilt.nextReconnectMode = state.nextReconnectMode;
            rebuilt.isReconnectingWithMode = state.isReconnectingWithMode;
            rebuilt.connectionState = state.connectionState;
        } else {
            rebuilt.disconnectError = ParlaneError::from(cause);
        }
        state = std::move(rebuilt);
    });
}

QCoro::Task<void> Room::cleanUpParticipants(bool isFullReconnect, bool notify)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kLogType, "notify: " + boolText(notify));
    std::vector<std::shared_ptr<Participant>> participants;
    for (const auto& [identity, participant] : m_state.get(&State::remoteParticipants))
        participants.push_back(asParticipant(participant));
    if (!isFullReconnect) {
        std::lock_guard lock(m_lazyLock);
        if (m_localParticipant)
            participants.push_back(asParticipant(m_localParticipant));
    }
    // Each participant's clean-up runs as its own task; all are awaited before the table is emptied.
    std::vector<TaskHandle<void>> tasks;
    for (const auto& participant : participants) {
        tasks.push_back(
            spawn([participant, notify](CancelToken) { return cleanUpParticipant(participant, notify); },
                CancelToken::create(), Executor::main()));
    }
    for (const auto& task : tasks) {
        try {
            co_await task.value();
        } catch (...) {
            PARLANE_LOG_DEBUG(
                kLogType, "participant clean-up failed: " + errorText(std::current_exception()));
        }
    }
    m_state.mutate([](State& state) { state.remoteParticipants.clear(); });
}

QCoro::Task<void> Room::_onParticipantDidDisconnect(ParticipantIdentity identity)
{
    auto self = shared_from_this();
    // First of all, also for a participant the room never knew: its calls fail, its streams end.
    m_rpcClient->handleParticipantDisconnected(identity);
    m_incomingStreams->closeStreams(identity, kDepartedStreamsQuiet);
    auto removed = m_state.mutate([&](State& state) {
        std::shared_ptr<RemoteParticipant> found;
        if (auto it = state.remoteParticipants.find(identity); it != state.remoteParticipants.end()) {
            found = it->second;
            state.remoteParticipants.erase(it);
        }
        return found;
    });
    if (!removed)
        throw ParlaneError(
            ParlaneErrorType::invalidState, "Participant not found for " + identity.stringValue());
    if (!claimDeparture(removed))
        co_return; // a room clean-up that copied the table first announces it
    co_await unpublishAllRemote(removed, true);
    std::function<void(RoomDelegate&)> announce
        = [self, removed](RoomDelegate& d) { d.roomParticipantDidDisconnect(*self, removed); };
    auto announced = notifyDelegatesAndWait(*this, std::move(announce));
    co_await announced;
    resetParticipantState(removed);
}

void Room::resetTrackSettings()
{
    PARLANE_LOG_DEBUG(kLogType, "resetting track settings...");
    for (const auto& [identity, participant] : m_state.get(&State::remoteParticipants))
        resetRemoteTrackSettings(participant);
}

// ---- Application lifecycle ----

void Room::appWillSleep()
{
    std::weak_ptr<Room> weak = weak_from_this();
    startTask(
        [weak](CancelToken) -> QCoro::Task<void> {
            const auto room = weak.lock();
            if (room)
                co_await room->disconnect();
        },
        "Task error: ");
}

void Room::appDidWake() { }

} // namespace parlane
