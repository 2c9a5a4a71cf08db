// The Room object: construction, the public surface, the state observer with its
// deferred blocks, and the engine's state handler that turns state changes into
// delegate notices.
#include "parlane/core/room.h"

#include "parlane/core/room_private.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/support/device_manager.h"
#include "parlane/support/parlane_sdk.h"
#include "parlane/support/utils.h"
#include "platform/thread_handover.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QThread>

#include <sstream>

namespace parlane {

using namespace room_detail;

namespace room_detail {

void startTask(std::function<QCoro::Task<void>(CancelToken)> body, std::string failureLogPrefix)
{
    auto run = [body = std::move(body), prefix = std::move(failureLogPrefix)](
                   CancelToken token) -> QCoro::Task<void> {
        try {
            co_await body(token);
        } catch (...) {
            PARLANE_LOG_ERROR(kLogType, prefix + errorText(std::current_exception()));
        }
    };
    spawn(std::move(run), CancelToken::create(), Executor::main());
}

std::string describe(const std::optional<std::exception_ptr>& error)
{
    return error && *error ? errorText(*error) : "none";
}

std::string describe(const std::optional<ParlaneError>& error)
{
    return error ? error->localizedDescription() : "none";
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

std::string describe(kovra::webrtc::PeerConnectionState state)
{
    using S = kovra::webrtc::PeerConnectionState;
    switch (state) {
    case S::new_:
        return "new";
    case S::connecting:
        return "connecting";
    case S::connected:
        return "connected";
    case S::disconnected:
        return "disconnected";
    case S::failed:
        return "failed";
    case S::closed:
        return "closed";
    }
    return "unknown";
}

std::string describe(zadivur::SignalTarget target)
{
    return target == zadivur::PUBLISHER ? "publisher" : "subscriber";
}

std::shared_ptr<Transport> publisherOf(const TransportMode& mode)
{
    auto all = mode.allTransports();
    return all.empty() ? nullptr : all.front();
}

std::shared_ptr<Transport> receiverOf(const TransportMode& mode)
{
    auto all = mode.allTransports();
    return all.empty() ? nullptr : all.back();
}

} // namespace room_detail

std::string description(StartReconnectReason reason)
{
    switch (reason) {
    case StartReconnectReason::websocket:
        return "websocket";
    case StartReconnectReason::transport:
        return "transport";
    case StartReconnectReason::networkSwitch:
        return "networkSwitch";
    case StartReconnectReason::debug:
        return "debug";
    }
    return "unknown";
}

// ---- Room::State ----

std::shared_ptr<RemoteParticipant> Room::State::remoteParticipant(const ParticipantSid& sid) const
{
    for (const auto& [identity, participant] : remoteParticipants) {
        if (!participant)
            continue;
        const auto own = sidOf(asParticipant(participant));
        if (own && *own == sid)
            return participant;
    }
    return nullptr;
}

void Room::State::apply(const zadivur::Room& roomInfo)
{
    if (!roomInfo.sid().empty())
        sid = Sid(roomInfo.sid());
    if (!roomInfo.name().empty())
        name = roomInfo.name();
    metadata = roomInfo.metadata();
    isRecording = roomInfo.active_recording();
    numParticipants = roomInfo.num_participants();
    numPublishers = roomInfo.num_publishers();
    if (roomInfo.max_participants() != 0)
        maxParticipants = roomInfo.max_participants();
    using namespace std::chrono;
    if (roomInfo.creation_time_ms() != 0) {
        creationTime = system_clock::time_point(
            duration_cast<system_clock::duration>(duration<double>(roomInfo.creation_time_ms() / 1000.0)));
    } else if (roomInfo.creation_time() != 0) {
        creationTime = system_clock::time_point(seconds(roomInfo.creation_time()));
    }
}

std::shared_ptr<RemoteParticipant> Room::State::updateRemoteParticipant(
    const zadivur::ParticipantInfo& info, const std::shared_ptr<Room>& room)
{
    const ParticipantIdentity identity(info.identity());
    if (auto found = remoteParticipants.find(identity); found != remoteParticipants.end())
        return found->second;
    auto participant = makeRemoteParticipant(room, info, connectionState);
    if (participant)
        remoteParticipants.emplace(identity, participant);
    return participant;
}

bool Room::State::operator==(const State& other) const
{
    const auto sameError = [](const std::optional<ParlaneError>& a, const std::optional<ParlaneError>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return !a || (a->type() == b->type() && a->message() == b->message());
    };
    const auto sameInfo
        = [](const std::optional<zadivur::ServerInfo>& a, const std::optional<zadivur::ServerInfo>& b) {
              if (a.has_value() != b.has_value())
                  return false;
              return !a || a->SerializeAsString() == b->SerializeAsString();
          };
    return connectOptions == other.connectOptions && roomOptions == other.roomOptions && sid == other.sid
        && name == other.name && metadata == other.metadata && remoteParticipants == other.remoteParticipants
        && activeSpeakers == other.activeSpeakers && creationTime == other.creationTime
        && isRecording == other.isRecording && maxParticipants == other.maxParticipants
        && numParticipants == other.numParticipants && numPublishers == other.numPublishers
        && sameInfo(serverInfo, other.serverInfo) && providedUrl == other.providedUrl
        && connectedUrl == other.connectedUrl && token == other.token
        && preparedRegion == other.preparedRegion && nextReconnectMode == other.nextReconnectMode
        && isReconnectingWithMode == other.isReconnectingWithMode && connectionState == other.connectionState
        && reconnectTask == other.reconnectTask && sameError(disconnectError, other.disconnectError)
        && hasPublished == other.hasPublished && transport == other.transport
        && connectSpan == other.connectSpan && transcriptionReceivedTimes == other.transcriptionReceivedTimes;
}

Room::State Room::State::initial(ConnectOptions connectOptions, RoomOptions roomOptions)
{
    State state;
    state.connectOptions = std::move(connectOptions);
    state.roomOptions = std::move(roomOptions);
    return state;
}

// ---- Construction ----

Room::Room(EngineOptions engineOptions, ConnectOptions connectOptions, RoomOptions roomOptions)
    : m_impl(std::make_unique<Impl>())
    , m_state(State::initial(std::move(connectOptions), std::move(roomOptions)))
{
    auto& urls = engineOptions.urls;
    if (!urls.buildUrl) {
        urls.buildUrl = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
            return Utils::buildUrl(url, options, mode, sid, adaptive);
        };
    }
    if (!urls.buildJoinRequestUrl) {
        urls.buildJoinRequestUrl
            = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
                  return Utils::buildJoinRequestUrl(url, options, mode, sid, adaptive);
              };
    }
    if (!urls.toValidateUrl)
        urls.toValidateUrl = [](const QUrl& url) { return Utils::toValidateUrl(url); };
    m_signalClient = SignalClient::create(urls, engineOptions.signalTiming);
    m_rpcClient = RpcClientManager::create();
    m_impl->factory = engineOptions.factory;
    m_impl->engine = std::move(engineOptions);
}

std::shared_ptr<Room> Room::create(std::shared_ptr<RoomDelegate> delegate,
    std::optional<ConnectOptions> connectOptions, std::optional<RoomOptions> roomOptions,
    EngineOptions engineOptions)
{
    DeviceManager::shared();
    // The room owns sockets, timers and peer connections of the main thread. Delegate
    // deliveries on worker threads hold it too, so whichever thread lets go of it last, it is
    // destroyed on the main thread (at once when that is the current one).
    std::shared_ptr<Room> room(new Room(std::move(engineOptions), connectOptions.value_or(ConnectOptions()),
                                   roomOptions.value_or(RoomOptions())),
        [](Room* doomed) {
            auto* app = QCoreApplication::instance();
            if (!app || app->thread() == QThread::currentThread())
                delete doomed;
            else
                QMetaObject::invokeMethod(
                    app, kovra::platform::handedOver([doomed] { delete doomed; }), Qt::QueuedConnection);
        });
    PARLANE_LOG_DEBUG(kLogType,
        "sdk: " + std::string(Utils::sdkVersion) + ", ffi: " + std::string(ParlaneSDK::version)
            + ", os version: " + Utils::osVersionString()
            + ", modelId: " + Utils::modelIdentifier().value_or("unknown"));
    room->m_signalClient->setDelegate(std::weak_ptr<SignalClientDelegate>(room));
    PARLANE_LOG_DEBUG(kLogType, "");
    if (delegate) {
        PARLANE_LOG_DEBUG(kLogType, "delegate: " + std::string(typeid(*delegate).name()));
        room->m_delegates.add(delegate);
    }
    // Sleep and wake reach the room through the process-wide listener.
    std::weak_ptr<Room> weak = room;
    Executor::main().post([weak] {
        if (auto self = weak.lock())
            AppStateListener::shared().delegates.add(std::static_pointer_cast<AppStateDelegate>(self));
    });
    room->registerMetricsManager();
    room->m_state.setOnDidMutate([weak](const State& newState, const State& oldState) {
        if (auto self = weak.lock())
            self->onStateDidMutate(newState, oldState);
    });
    return room;
}

Room::~Room()
{
    m_state.setOnDidMutate({});
}

// ---- Public surface ----

std::optional<Room::Sid> Room::sid() const
{
    return m_state.get(&State::sid);
}

QCoro::Task<Room::Sid> Room::sidAsync()
{
    auto self = shared_from_this();
    co_return co_await m_sidCompleter.wait();
}

std::optional<std::string> Room::name() const
{
    return m_state.get(&State::name);
}

std::optional<std::string> Room::metadata() const
{
    return m_state.get(&State::metadata);
}

namespace {
std::optional<std::string> nonEmpty(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
} // namespace

std::optional<std::string> Room::serverVersion() const
{
    const auto info = m_state.get(&State::serverInfo);
    return info ? nonEmpty(info->version()) : std::nullopt;
}

std::optional<std::string> Room::serverRegion() const
{
    const auto info = m_state.get(&State::serverInfo);
    return info ? nonEmpty(info->region()) : std::nullopt;
}

std::optional<std::string> Room::serverNodeId() const
{
    const auto info = m_state.get(&State::serverInfo);
    return info ? nonEmpty(info->node_id()) : std::nullopt;
}

std::unordered_map<ParticipantIdentity, std::shared_ptr<RemoteParticipant>> Room::remoteParticipants() const
{
    return m_state.get(&State::remoteParticipants);
}

std::vector<std::shared_ptr<Participant>> Room::activeSpeakers() const
{
    return m_state.get(&State::activeSpeakers);
}

std::optional<std::chrono::system_clock::time_point> Room::creationTime() const
{
    return m_state.get(&State::creationTime);
}

bool Room::isRecording() const
{
    return m_state.get(&State::isRecording);
}

std::int64_t Room::maxParticipants() const
{
    return m_state.get(&State::maxParticipants);
}

std::int64_t Room::participantCount() const
{
    return m_state.get(&State::numParticipants);
}

std::int64_t Room::publishersCount() const
{
    return m_state.get(&State::numPublishers);
}

std::optional<std::string> Room::url() const
{
    const auto url = m_state.get(&State::providedUrl);
    return url ? std::optional<std::string>(url->toString().toStdString()) : std::nullopt;
}

std::optional<std::string> Room::connectedUrl() const
{
    const auto url = m_state.get(&State::connectedUrl);
    return url ? std::optional<std::string>(url->toString().toStdString()) : std::nullopt;
}

std::optional<std::string> Room::token() const
{
    return m_state.get(&State::token);
}

ConnectionState Room::connectionState() const
{
    return m_state.get(&State::connectionState);
}

std::optional<ParlaneError> Room::disconnectError() const
{
    return m_state.get(&State::disconnectError);
}

std::shared_ptr<Span> Room::connectSpan() const
{
    return m_state.get(&State::connectSpan);
}

std::string Room::description() const
{
    const auto state = m_state.copy();
    const auto optional = [](const std::optional<std::string>& text) { return text ? *text : "none"; };
    std::string sidText = state.sid ? state.sid->stringValue() : "none";
    return "Room(sid: " + sidText + ", name: " + optional(state.name) + ", serverVersion: "
        + optional(serverVersion()) + ", serverRegion: " + optional(serverRegion()) + ")";
}

std::unordered_map<ParticipantIdentity, std::shared_ptr<Participant>> Room::allParticipants() const
{
    std::unordered_map<ParticipantIdentity, std::shared_ptr<Participant>> all;
    for (const auto& [identity, participant] : m_state.get(&State::remoteParticipants))
        all.insert_or_assign(identity, asParticipant(participant));
    std::shared_ptr<LocalParticipant> local;
    {
        std::lock_guard lock(m_lazyLock);
        local = m_localParticipant;
    }
    if (local) {
        if (auto identity = identityOf(asParticipant(local)))
            all.insert_or_assign(*identity, asParticipant(local));
    }
    return all;
}

std::shared_ptr<E2EEManager> Room::e2eeManager() const
{
    return m_e2eeManager.copy();
}

void Room::setE2eeManager(std::shared_ptr<E2EEManager> manager)
{
    m_e2eeManager.mutate([&](auto& slot) { slot = std::move(manager); });
}

void Room::setE2EEEnabled(bool enabled)
{
    if (const auto manager = e2eeManager())
        manager->enableE2EE(enabled);
}

std::shared_ptr<LocalParticipant> Room::localParticipant()
{
    {
        std::lock_guard lock(m_lazyLock);
        if (m_localParticipant)
            return m_localParticipant;
    }
    auto made = makeLocalParticipant(shared_from_this());
    std::lock_guard lock(m_lazyLock);
    if (!m_localParticipant)
        m_localParticipant = std::move(made);
    return m_localParticipant;
}

void Room::setLocalParticipant(std::shared_ptr<LocalParticipant> participant)
{
    std::lock_guard lock(m_lazyLock);
    m_localParticipant = std::move(participant);
}

std::shared_ptr<DataChannelPair> Room::subscriberDataChannel()
{
    std::lock_guard lock(m_lazyLock);
    if (!m_subscriberDataChannel)
        m_subscriberDataChannel
            = DataChannelPair::create(std::weak_ptr<DataChannelDelegate>(shared_from_this()));
    return m_subscriberDataChannel;
}

void Room::setSubscriberDataChannel(std::shared_ptr<DataChannelPair> pair)
{
    std::lock_guard lock(m_lazyLock);
    m_subscriberDataChannel = std::move(pair);
}

std::shared_ptr<DataChannelPair> Room::publisherDataChannel()
{
    std::lock_guard lock(m_lazyLock);
    if (!m_publisherDataChannel)
        m_publisherDataChannel
            = DataChannelPair::create(std::weak_ptr<DataChannelDelegate>(shared_from_this()));
    return m_publisherDataChannel;
}

void Room::setPublisherDataChannel(std::shared_ptr<DataChannelPair> pair)
{
    std::lock_guard lock(m_lazyLock);
    m_publisherDataChannel = std::move(pair);
}

void Room::onMain(std::function<void()> work)
{
    if (Executor::main().isCurrent()) {
        work();
        return;
    }
    auto self = shared_from_this();
    Executor::main().post([self, work = std::move(work)] { work(); });
}

// ---- Delegates ----

void Room::add(const std::shared_ptr<RoomDelegate>& delegate)
{
    m_delegates.add(delegate);
}

void Room::remove(const std::shared_ptr<RoomDelegate>& delegate)
{
    m_delegates.remove(delegate);
}

void Room::removeAllDelegates()
{
    m_delegates.removeAllDelegates();
}

// ---- State observer ----

void Room::onStateDidMutate(const State& newState, const State& oldState)
{
    // 1. Room id waiter.
    if (newState.sid && (!oldState.sid || !(*oldState.sid == *newState.sid)))
        m_sidCompleter.resume(*newState.sid);

    // 2. Metadata and recording notices, only while connected.
    if (newState.connectionState == ConnectionState::connected) {
        auto self = shared_from_this();
        if (newState.metadata
            && ((!oldState.metadata && !newState.metadata->empty())
                || (oldState.metadata && *oldState.metadata != *newState.metadata))) {
            const std::string metadata = *newState.metadata;
            m_delegates.notify(
                [self, metadata](RoomDelegate& d) { d.roomDidUpdateMetadata(*self, metadata); });
        }
        if (newState.isRecording != oldState.isRecording) {
            const bool recording = newState.isRecording;
            m_delegates.notify(
                [self, recording](RoomDelegate& d) { d.roomDidUpdateIsRecording(*self, recording); });
        }
    }

    // 3-4. Logs.
    if (newState.connectionState == ConnectionState::reconnecting && !newState.isReconnectingWithMode)
        PARLANE_LOG_ERROR(kLogType, "The reconnect mode should not be none");
    if (newState.connectionState != oldState.connectionState
        || newState.isReconnectingWithMode != oldState.isReconnectingWithMode) {
        const std::string mode = newState.isReconnectingWithMode
            ? parlane::description(*newState.isReconnectingWithMode)
            : "none";
        PARLANE_LOG_DEBUG(kLogType,
            "connectionState: " + parlane::description(oldState.connectionState) + " -> "
                + parlane::description(newState.connectionState) + ", reconnectMode: " + mode);
    }

    // 5. The engine's consequences.
    engineDidMutateState(newState, oldState);

    // 6. Deferred blocks.
    std::weak_ptr<Room> weak = weak_from_this();
    m_blockProcessQueue.async([weak, newState, oldState] {
        if (auto self = weak.lock())
            self->processDeferredBlocks(newState, oldState);
    });

    // 7. Change signal.
    sendObjectWillChange();
}

void Room::processDeferredBlocks(const State& newState, const State& oldState)
{
    if (m_queuedBlocks.empty())
        return;
    PARLANE_LOG_DEBUG(kLogType,
        "[execution control] processing pending entries (" + std::to_string(m_queuedBlocks.size()) + ")...");
    std::vector<ConditionalExecutionEntry> kept;
    for (auto& entry : m_queuedBlocks) {
        if (entry.removeCondition && entry.removeCondition(newState, oldState))
            continue;
        if (entry.executeCondition(newState, oldState)) {
            PARLANE_LOG_DEBUG(kLogType, "[execution control] condition matching block...");
            entry.block();
            continue;
        }
        kept.push_back(std::move(entry));
    }
    m_queuedBlocks = std::move(kept);
}

void Room::execute(
    StatePredicate executeCondition, StatePredicate removeCondition, std::function<void()> block)
{
    // Checked and parked under the state's lock, under which every change queues the processing
    // of parked blocks: a change made meanwhile (the room connecting on the main thread as a
    // remote track arrives on another) is seen by the check, or processed once the block is parked.
    // Parked after that processing, the block would wait for a change that may never come.
    const bool now = m_state.read([&](const State& current) {
        if (executeCondition(current, std::nullopt))
            return true;
        std::weak_ptr<Room> weak = weak_from_this();
        m_blockProcessQueue.async([weak,
                                      entry = ConditionalExecutionEntry { std::move(executeCondition),
                                          std::move(removeCondition), std::move(block) }]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            PARLANE_LOG_DEBUG(kLogType, "[execution control] enqueuing entry...");
            self->m_queuedBlocks.push_back(std::move(entry));
        });
        return false;
    });
    if (now) {
        PARLANE_LOG_DEBUG(kLogType, "[execution control] executing immediately...");
        block();
    }
}

// ---- Engine state handler ----

void Room::engineDidMutateState(const State& newState, const State& oldState)
{
    auto self = shared_from_this();
    const auto newCs = newState.connectionState;
    const auto oldCs = oldState.connectionState;
    if (newCs != oldCs) {
        if (newCs == ConnectionState::connected) {
            std::weak_ptr<Room> weak = self;
            startTask(
                [self](CancelToken) -> QCoro::Task<void> {
                    auto local = self->localParticipant();
                    co_await sendTrackSubscriptionPermissions(local);
                },
                "Failed to send track subscription permissions, error: ");
        }
        m_delegates.notify(
            [self, newCs, oldCs](RoomDelegate& d) { d.roomDidUpdateConnectionState(*self, newCs, oldCs); });
        switch (newCs) {
        case ConnectionState::disconnected: {
            m_e2eeManager.mutate([](auto& slot) { slot.reset(); });
            const auto error = newState.disconnectError;
            if (oldCs == ConnectionState::connecting)
                m_delegates.notify([self, error](RoomDelegate& d) { d.roomDidFailToConnect(*self, error); });
            else
                m_delegates.notify([self, error](RoomDelegate& d) { d.roomDidDisconnect(*self, error); });
            break;
        }
        case ConnectionState::reconnecting:
            m_delegates.notify([self](RoomDelegate& d) { d.roomIsReconnecting(*self); });
            break;
        case ConnectionState::connected:
            if (oldCs == ConnectionState::reconnecting)
                m_delegates.notify([self](RoomDelegate& d) { d.roomDidReconnect(*self); });
            else
                m_delegates.notify([self](RoomDelegate& d) { d.roomDidConnect(*self); });
            break;
        default:
            break;
        }
        // What arrived before the room read connected, after the notice that it is.
        if (newCs == ConnectionState::connected) {
            for (const auto& early : m_impl->earlyData.take())
                tellUserData(newState, early.sender, early.payload, early.topic, early.encryption);
        } else if (newCs == ConnectionState::disconnected) {
            m_impl->earlyData.clear();
        }
    }

    if (newCs == ConnectionState::connected && oldCs == ConnectionState::reconnecting
        && oldState.isReconnectingWithMode == ReconnectMode::full) {
        PARLANE_LOG_DEBUG(kLogType, "Re-publishing local tracks...");
        std::weak_ptr<Room> weak = self;
        startTask(
            [weak](CancelToken) -> QCoro::Task<void> {
                auto room = weak.lock();
                if (!room)
                    co_return;
                auto local = room->localParticipant();
                co_await republishAllTracks(local);
            },
            "Failed to re-publish local tracks, error: ");
    }

    const auto o = oldState.isReconnectingWithMode;
    const auto n = newState.isReconnectingWithMode;
    if (!o && n) {
        const auto mode = *n;
        m_delegates.notify([self, mode](RoomDelegate& d) { d.roomDidStartReconnect(*self, mode); });
        m_delegates.notify([self, mode](RoomDelegate& d) { d.roomDidUpdateReconnectMode(*self, mode); });
    } else if (o && !n) {
        const auto mode = *o;
        m_delegates.notify([self, mode](RoomDelegate& d) { d.roomDidCompleteReconnect(*self, mode); });
    } else if (o && n && *o != *n) {
        const auto mode = *n;
        m_delegates.notify([self, mode](RoomDelegate& d) { d.roomDidUpdateReconnectMode(*self, mode); });
    }
}

} // namespace parlane
