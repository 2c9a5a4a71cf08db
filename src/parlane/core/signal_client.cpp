#include "parlane/core/signal_client.h"

#include "parlane/core/http.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/async_timer.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/session_description.h"

#include <cmath>
#include <deque>

namespace parlane {

namespace {
constexpr std::string_view kSignalClientLog = "SignalClient";

bool isCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const ParlaneError& error) {
        return error.type() == ParlaneErrorType::cancelled;
    } catch (...) {
        return false;
    }
}

std::string optionalErrorText(const std::optional<std::exception_ptr>& error)
{
    if (!error || !*error)
        return "none";
    return errorText(*error);
}
} // namespace

std::vector<IceServerRef> SignalConnectResponse::rtcIceServers() const
{
    const auto& servers = std::visit(
        [](const auto& r) -> const auto& { return r.ice_servers(); }, response);
    std::vector<IceServerRef> result;
    for (const auto& server : servers) {
        std::vector<std::string> urls(server.urls().begin(), server.urls().end());
        result.push_back(IceServer::make(std::move(urls), server.username(), server.credential()));
    }
    return result;
}

zadivur::ClientConfiguration SignalConnectResponse::clientConfiguration() const
{
    return std::visit([](const auto& r) { return r.client_configuration(); }, response);
}

struct SignalClient::Impl {
    explicit Impl(Timing t)
        : timing(t)
        , addTrackCompleters("Completers for add track", t.addTrackSeconds)
    {
        connectResponseCompleter.setDefaultTimeout(t.joinResponseSeconds);
    }

    SignalUrlBuilder urls;
    Timing timing;
    std::weak_ptr<SignalClient> self;
    std::weak_ptr<SignalClientDelegate> delegate;

    AsyncCompleter<ConnectResponse> connectResponseCompleter { "Join response", TimeInterval::defaultJoinResponse };
    CompleterMapActor<zadivur::TrackInfo> addTrackCompleters;

    bool requestQueueResumed = false;
    std::deque<zadivur::SignalRequest> heldRequests;
    bool responseQueueResumed = false;
    std::deque<zadivur::SignalResponse> heldResponses;

    std::shared_ptr<WebSocket> openSocket;
    TaskHandle<void> messageLoop;

    // Ping interval and time-out (seconds) of the session's last join. A reconnect response carries
    // none, so a resumed connection pings with these; every join replaces them.
    struct PingSettings {
        int interval = 0;
        int timeout = 0;
    };
    std::optional<PingSettings> sessionPing;

    std::shared_ptr<AsyncTimer> pingIntervalTimer = std::make_shared<AsyncTimer>(0.0);
    std::shared_ptr<AsyncTimer> pingTimeoutTimer = std::make_shared<AsyncTimer>(0.0);

    // Hands one delegate call to the main loop; calls run one at a time in order.
    void deliver(std::function<void(SignalClientDelegate&, SignalClient&)> call)
    {
        Executor::main().post([weakSelf = self, weakDelegate = delegate, call = std::move(call)] {
            auto client = weakSelf.lock();
            auto target = weakDelegate.lock();
            if (!client || !target)
                return;
            try {
                call(*target, *client);
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR(kSignalClientLog, std::string("Delegate failed: ") + error.what());
            } catch (...) {
                PARLANE_LOG_ERROR(kSignalClientLog, "Delegate failed");
            }
        });
    }

    static void clearQueue(bool& resumed, auto& held)
    {
        if (!held.empty())
            PARLANE_LOG_WARNING(kSignalClientLog, "Clearing queue which is not empty");
        held.clear();
        resumed = false;
    }
};

std::shared_ptr<SignalClient> SignalClient::create(SignalUrlBuilder urls, Timing timing)
{
    std::shared_ptr<SignalClient> client(new SignalClient(std::move(urls), timing));
    client->m_impl->self = client;
    Impl* impl = client->m_impl.get();
    client->m_state.setOnDidMutate([impl](const State& updated, const State& old) {
        if (updated.connectionState == old.connectionState)
            return;
        PARLANE_LOG_DEBUG(kSignalClientLog,
            description(old.connectionState) + " -> " + description(updated.connectionState));
        const ConnectionState newState = updated.connectionState;
        const ConnectionState oldState = old.connectionState;
        impl->deliver([newState, oldState](SignalClientDelegate& delegate, SignalClient& client) {
            delegate.didUpdateConnectionState(
                client, newState, oldState, client.m_state.get(&State::disconnectError));
        });
    });

    std::weak_ptr<SignalClient> weak = client;
    impl->pingIntervalTimer->setTimerBlock([weak]() -> QCoro::Task<void> {
        if (auto self = weak.lock()) {
            auto tick = self->onPingIntervalTimer();
            co_await tick;
        }
    });
    impl->pingTimeoutTimer->setTimerBlock([weak]() -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        PARLANE_LOG_ERROR(kSignalClientLog, "ping/pong timed out");
        auto cleaning
            = self->cleanUp(std::make_exception_ptr(ParlaneError(ParlaneErrorType::serverPingTimedOut)));
        co_await cleaning;
    });
    return client;
}

SignalClient::SignalClient(SignalUrlBuilder urls, Timing timing)
    : m_impl(std::make_unique<Impl>(timing))
    , m_state(State {})
{
    m_impl->urls = std::move(urls);
    PARLANE_LOG_DEBUG(kSignalClientLog, "");
}

SignalClient::~SignalClient()
{
    m_impl->pingIntervalTimer->cancel();
    m_impl->pingTimeoutTimer->cancel();
    m_impl->messageLoop.cancel();
    if (m_impl->openSocket)
        m_impl->openSocket->close();
    m_impl->connectResponseCompleter.reset();
    m_impl->addTrackCompleters.reset();
}

void SignalClient::setDelegate(std::weak_ptr<SignalClientDelegate> delegate)
{
    m_impl->delegate = std::move(delegate);
}

namespace {
QCoro::Task<void> receiveLoop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WebSocket> socket,
    CancelToken token, std::function<QCoro::Task<void>(SignalClient&, WebSocket::Message)> onMessage,
    std::function<QCoro::Task<void>(SignalClient&, std::exception_ptr)> onFailure)
{
    while (!token.isCancelled()) {
        std::optional<WebSocket::Message> frame;
        std::exception_ptr failure;
        try {
            frame = co_await socket->next(token);
        } catch (...) {
            failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!self)
            co_return;
        if (failure) {
            if (!token.isCancelled() && !isCancellation(failure))
                co_await onFailure(*self, failure);
            co_return;
        }
        if (!frame)
            co_return;
        co_await onMessage(*self, std::move(*frame));
    }
}
} // namespace

QCoro::Task<SignalClient::ConnectResponse> SignalClient::connect(QUrl url, std::string token,
    std::optional<ConnectOptions> connectOptions, std::optional<ReconnectMode> reconnectMode,
    std::optional<ParticipantSid> participantSid, bool adaptiveStream, bool singlePeerConnection,
    CancelToken cancel, std::shared_ptr<Span> connectSpan)
{
    auto self = shared_from_this();
    if (reconnectMode != ReconnectMode::quick)
        m_impl->sessionPing.reset(); // joins anew
    co_await cleanUp();
    if (reconnectMode)
        PARLANE_LOG_DEBUG(kSignalClientLog, "[Connect] mode: " + description(*reconnectMode));

    const auto& build = singlePeerConnection ? m_impl->urls.buildJoinRequestUrl : m_impl->urls.buildUrl;
    const QUrl signalUrl = build(url, connectOptions, reconnectMode, participantSid, adaptiveStream);
    m_state.mutate([&](State& state) { state.useV0SignalPath = !singlePeerConnection; });
    PARLANE_LOG_DEBUG(kSignalClientLog,
        (reconnectMode ? "Reconnecting with url: " : "Connecting with url: ")
            + signalUrl.toString().toStdString());
    m_state.mutate([&](State& state) {
        state.connectionState = reconnectMode ? ConnectionState::reconnecting : ConnectionState::connecting;
    });

    std::exception_ptr failure;
    try {
        auto socket = co_await WebSocket::open(signalUrl, token, connectOptions, cancel);
        m_impl->openSocket = socket;
        if (connectSpan)
            connectSpan->split("ws_open");
        std::weak_ptr<SignalClient> weak = self;
        m_impl->messageLoop = spawn([weak, socket](CancelToken loopToken) {
            return receiveLoop(
                weak, socket, loopToken,
                [](SignalClient& client, WebSocket::Message frame) {
                    return client.onWebSocketMessage(std::move(frame));
                },
                [](SignalClient& client, std::exception_ptr error) { return client.cleanUp(error); });
        });
        auto waiting = m_impl->connectResponseCompleter.wait();
        ConnectResponse response = co_await waiting;
        cancel.checkCancellation();
        m_state.mutate([&](State& state) {
            state.socket = socket;
            state.connectionState = ConnectionState::connected;
        });
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }

    co_await cleanUp(failure);
    if (isCancellation(failure))
        std::rethrow_exception(failure);
    if (cancel.isCancelled())
        throw CancellationError();
    if (reconnectMode)
        throw ParlaneError(ParlaneErrorType::network, std::nullopt, failure);

    const QUrl validateUrl = m_impl->urls.toValidateUrl(signalUrl);
    PARLANE_LOG_DEBUG(
        kSignalClientLog, "Validating with url: " + validateUrl.toString().toStdString() + "...");
    std::exception_ptr validationFailure;
    try {
        co_await HTTP::requestValidation(validateUrl, token);
    } catch (...) {
        validationFailure = std::current_exception();
    }
    if (!validationFailure)
        throw ParlaneError(ParlaneErrorType::network, std::nullopt, failure);
    try {
        std::rethrow_exception(validationFailure);
    } catch (const ParlaneError& error) {
        if (error.type() == ParlaneErrorType::validation || error.type() == ParlaneErrorType::serviceNotFound)
            throw;
        throw ParlaneError(ParlaneErrorType::network,
            "Validation request failed: " + error.message().value_or(error.localizedDescription()), failure);
    } catch (const std::exception& error) {
        throw ParlaneError(
            ParlaneErrorType::network, std::string("Validation request failed: ") + error.what(), failure);
    }
}

QCoro::Task<void> SignalClient::cleanUp(std::optional<std::exception_ptr> error)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kSignalClientLog, "withError: " + optionalErrorText(error));
    m_impl->pingIntervalTimer->cancel();
    m_impl->pingTimeoutTimer->cancel();

    std::shared_ptr<WebSocket> socket;
    m_state.mutate([&](State& state) {
        socket = std::exchange(state.socket, nullptr);
        state.lastJoinResponse.reset();
    });
    m_impl->messageLoop.cancel();
    m_impl->messageLoop = {};
    if (socket)
        socket->close();
    if (auto open = std::exchange(m_impl->openSocket, nullptr))
        open->close();

    const std::exception_ptr failure = error ? *error : nullptr;
    m_impl->connectResponseCompleter.reset(failure);
    m_impl->addTrackCompleters.reset(failure);

    Impl::clearQueue(m_impl->requestQueueResumed, m_impl->heldRequests);
    Impl::clearQueue(m_impl->responseQueueResumed, m_impl->heldResponses);

    m_state.mutate([&](State& state) {
        state.disconnectError = failure ? ParlaneError::from(failure) : std::nullopt;
        state.connectionState = ConnectionState::disconnected;
    });
    co_return;
}

QCoro::Task<void> SignalClient::resumeQueues()
{
    auto self = shared_from_this();
    m_impl->responseQueueResumed = true;
    while (m_impl->responseQueueResumed && !m_impl->heldResponses.empty()) {
        auto response = std::move(m_impl->heldResponses.front());
        m_impl->heldResponses.pop_front();
        co_await processResponse(std::move(response));
    }
    m_impl->requestQueueResumed = true;
    while (m_impl->requestQueueResumed && !m_impl->heldRequests.empty()) {
        auto request = std::move(m_impl->heldRequests.front());
        m_impl->heldRequests.pop_front();
        co_await writeRequest(std::move(request));
    }
}

QCoro::Task<void> SignalClient::onWebSocketMessage(WebSocket::Message frame)
{
    auto response = decodeSignalResponse(frame);
    if (!response) {
        PARLANE_LOG_WARNING(kSignalClientLog, "Failed to decode SignalResponse");
        co_return;
    }
    std::weak_ptr<SignalClient> weak = shared_from_this();
    spawn([weak, response = std::move(*response)](CancelToken) mutable -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        if (self->m_impl->responseQueueResumed || isImmediateResponse(response))
            co_await self->processResponse(std::move(response));
        else
            self->m_impl->heldResponses.push_back(std::move(response));
    });
}

QCoro::Task<void> SignalClient::processResponse(zadivur::SignalResponse response)
{
    auto self = shared_from_this();
    if (connectionState() == ConnectionState::disconnected) {
        PARLANE_LOG_ERROR(kSignalClientLog, "connectionState is disconnected");
        co_return;
    }
    using R = zadivur::SignalResponse;
    Impl& impl = *m_impl;
    switch (response.message_case()) {
    case R::MESSAGE_NOT_SET:
        PARLANE_LOG_WARNING(kSignalClientLog, "Failed to decode SignalResponse");
        break;
    case R::kJoin: {
        m_state.mutate([&](State& state) { state.lastJoinResponse = response.join(); });
        impl.sessionPing
            = Impl::PingSettings { response.join().ping_interval(), response.join().ping_timeout() };
        ConnectResponse connectResponse { response.join() };
        impl.deliver([connectResponse](SignalClientDelegate& d, SignalClient& c) {
            d.didReceiveConnectResponse(c, connectResponse);
        });
        impl.connectResponseCompleter.resume(connectResponse);
        restartPingTimer();
        break;
    }
    case R::kReconnect: {
        ConnectResponse connectResponse { response.reconnect() };
        impl.deliver([connectResponse](SignalClientDelegate& d, SignalClient& c) {
            d.didReceiveConnectResponse(c, connectResponse);
        });
        impl.connectResponseCompleter.resume(connectResponse);
        restartPingTimer();
        break;
    }
    case R::kAnswer:
    case R::kOffer: {
        const bool isOffer = response.message_case() == R::kOffer;
        std::optional<std::pair<kovra::webrtc::SessionDescription, std::uint32_t>> converted;
        try {
            converted = toRTCType(isOffer ? response.offer() : response.answer());
        } catch (const std::exception& error) {
            PARLANE_LOG_ERROR(kSignalClientLog,
                std::string(isOffer ? "Dropping offer: " : "Dropping answer: ") + error.what());
            break;
        }
        auto [description, offerId] = std::move(*converted);
        impl.deliver([isOffer, description, offerId](SignalClientDelegate& d, SignalClient& c) {
            if (isOffer)
                d.didReceiveOffer(c, description, offerId);
            else
                d.didReceiveAnswer(c, description, offerId);
        });
        break;
    }
    case R::kTrickle: {
        IceCandidate candidate;
        try {
            candidate = IceCandidate::fromJsonString(response.trickle().candidateinit());
        } catch (...) {
            break; // an unusable candidate is dropped without a word
        }
        const auto target = response.trickle().target();
        impl.deliver([candidate, target](SignalClientDelegate& d, SignalClient& c) {
            d.didReceiveIceCandidate(c, candidate, target);
        });
        break;
    }
    case R::kUpdate: {
        std::vector<zadivur::ParticipantInfo> participants(
            response.update().participants().begin(), response.update().participants().end());
        impl.deliver([participants](SignalClientDelegate& d, SignalClient& c) {
            d.didUpdateParticipants(c, participants);
        });
        break;
    }
    case R::kTrackPublished: {
        const auto& published = response.track_published();
        PARLANE_LOG_DEBUG(kSignalClientLog, "[publish] resolving completer for cid: " + published.cid());
        impl.addTrackCompleters.resume(
            published.has_track() ? published.track() : zadivur::TrackInfo(), published.cid());
        break;
    }
    case R::kLeave: {
        const auto& leave = response.leave();
        std::optional<zadivur::RegionSettings> regions;
        if (leave.has_regions())
            regions = leave.regions();
        const auto action = leave.action();
        const auto reason = leave.reason();
        impl.deliver([action, reason, regions](SignalClientDelegate& d, SignalClient& c) {
            d.didReceiveLeave(c, action, reason, regions);
        });
        break;
    }
    case R::kMute: {
        TrackSid sid(response.mute().sid());
        const bool muted = response.mute().muted();
        impl.deliver(
            [sid, muted](SignalClientDelegate& d, SignalClient& c) { d.didUpdateRemoteMute(c, sid, muted); });
        break;
    }
    case R::kSpeakersChanged: {
        std::vector<zadivur::SpeakerInfo> speakers(
            response.speakers_changed().speakers().begin(), response.speakers_changed().speakers().end());
        impl.deliver(
            [speakers](SignalClientDelegate& d, SignalClient& c) { d.didUpdateSpeakers(c, speakers); });
        break;
    }
    case R::kRoomUpdate: {
        const zadivur::Room room
            = response.room_update().has_room() ? response.room_update().room() : zadivur::Room();
        impl.deliver([room](SignalClientDelegate& d, SignalClient& c) { d.didUpdateRoom(c, room); });
        break;
    }
    case R::kConnectionQuality: {
        std::vector<zadivur::ConnectionQualityInfo> updates(
            response.connection_quality().updates().begin(), response.connection_quality().updates().end());
        impl.deliver([updates](SignalClientDelegate& d, SignalClient& c) {
            d.didUpdateConnectionQuality(c, updates);
        });
        break;
    }
    case R::kStreamStateUpdate: {
        std::vector<zadivur::StreamStateInfo> states(response.stream_state_update().stream_states().begin(),
            response.stream_state_update().stream_states().end());
        impl.deliver(
            [states](SignalClientDelegate& d, SignalClient& c) { d.didUpdateTrackStreamStates(c, states); });
        break;
    }
    case R::kSubscribedQualityUpdate: {
        const auto& update = response.subscribed_quality_update();
        std::vector<zadivur::SubscribedCodec> codecs(
            update.subscribed_codecs().begin(), update.subscribed_codecs().end());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        std::vector<zadivur::SubscribedQuality> qualities(
            update.subscribed_qualities().begin(), update.subscribed_qualities().end());
#pragma GCC diagnostic pop
        const std::string trackSid = update.track_sid();
        impl.deliver([codecs, qualities, trackSid](SignalClientDelegate& d, SignalClient& c) {
            d.didUpdateSubscribedCodecs(c, codecs, qualities, trackSid);
        });
        break;
    }
    case R::kSubscriptionPermissionUpdate: {
        const auto update = response.subscription_permission_update();
        impl.deliver([update](SignalClientDelegate& d, SignalClient& c) {
            d.didUpdateSubscriptionPermission(c, update);
        });
        break;
    }
    case R::kRefreshToken: {
        const std::string token = response.refresh_token();
        impl.deliver([token](SignalClientDelegate& d, SignalClient& c) { d.didUpdateToken(c, token); });
        break;
    }
    case R::kTrackUnpublished: {
        const auto unpublished = response.track_unpublished();
        impl.deliver([unpublished](SignalClientDelegate& d, SignalClient& c) {
            d.didUnpublishLocalTrack(c, unpublished);
        });
        break;
    }
    case R::kPong:
        impl.pingTimeoutTimer->cancel();
        break;
    case R::kPongResp: {
        const std::int64_t rtt = currentTimestampMs() - response.pong_resp().last_ping_timestamp();
        m_state.mutate([&](State& state) { state.rtt = rtt; });
        impl.pingTimeoutTimer->cancel();
        break;
    }
    case R::kTrackSubscribed: {
        TrackSid sid(response.track_subscribed().track_sid());
        impl.deliver([sid](SignalClientDelegate& d, SignalClient& c) { d.didSubscribeTrack(c, sid); });
        break;
    }
    case R::kRoomMoved: {
        const auto moved = response.room_moved();
        impl.deliver([moved](SignalClientDelegate& d, SignalClient& c) { d.didReceiveRoomMoved(c, moved); });
        break;
    }
    case R::kMediaSectionsRequirement: {
        const auto requirement = response.media_sections_requirement();
        impl.deliver([requirement](SignalClientDelegate& d, SignalClient& c) {
            d.didReceiveMediaSectionsRequirement(c, requirement);
        });
        break;
    }
    default:
        PARLANE_LOG_WARNING(kSignalClientLog, "Unhandled signal message: " + response.ShortDebugString());
        break;
    }
    co_return;
}

// Keep-alive ------------------------------------------------------------------

void SignalClient::restartPingTimer()
{
    m_impl->pingIntervalTimer->cancel();
    m_impl->pingTimeoutTimer->cancel();
    const auto ping = m_impl->sessionPing;
    if (!ping || ping->timeout < 1 || ping->interval < 1)
        return;
    PARLANE_LOG_DEBUG(kSignalClientLog,
        "ping/pong starting with interval: " + std::to_string(ping->interval)
            + ", timeout: " + std::to_string(ping->timeout));
    m_impl->pingIntervalTimer->setTimerInterval(ping->interval);
    m_impl->pingIntervalTimer->restart();
}

QCoro::Task<void> SignalClient::onPingIntervalTimer()
{
    auto self = shared_from_this();
    const auto ping = m_impl->sessionPing;
    if (!ping)
        co_return;
    try {
        co_await sendPing();
    } catch (...) {
        PARLANE_LOG_ERROR(kSignalClientLog, "Timer block failed: " + errorText(std::current_exception()));
        co_return;
    }
    m_impl->pingTimeoutTimer->setTimerInterval(ping->timeout);
    m_impl->pingTimeoutTimer->startIfStopped();
}

QCoro::Task<void> SignalClient::sendPing()
{
    const std::int64_t timestamp = currentTimestampMs();
    const std::int64_t rtt = m_state.get(&State::rtt);
    co_await sendRequest(signal_requests::ping(timestamp));
    co_await sendRequest(signal_requests::pingReq(timestamp, rtt));
}

// Requests --------------------------------------------------------------------

QCoro::Task<void> SignalClient::sendRequest(zadivur::SignalRequest request)
{
    auto self = shared_from_this();
    if (connectionState() == ConnectionState::disconnected) {
        PARLANE_LOG_ERROR(kSignalClientLog, "connectionState is disconnected");
        throw ParlaneError(ParlaneErrorType::invalidState, "connectionState is disconnected");
    }
    if (m_impl->requestQueueResumed)
        co_await writeRequest(std::move(request));
    else if (isQueueable(request))
        m_impl->heldRequests.push_back(std::move(request));
}

QCoro::Task<void> SignalClient::writeRequest(zadivur::SignalRequest request)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        std::string bytes;
        if (!request.SerializeToString(&bytes)) {
            PARLANE_LOG_ERROR(kSignalClientLog, "Could not serialize request data");
            throw ParlaneError(ParlaneErrorType::failedToConvertData, "Failed to convert data");
        }
        auto socket = m_state.get(&State::socket);
        if (!socket) {
            PARLANE_LOG_ERROR(kSignalClientLog, "The signal connection is not open");
            throw ParlaneError(ParlaneErrorType::invalidState, "The signal connection is not open");
        }
        co_await socket->send(QByteArray::fromStdString(bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        PARLANE_LOG_WARNING(kSignalClientLog,
            "Failed to send queued request " + request.ShortDebugString()
                + " with error: " + errorText(failure));
}

QCoro::Task<void> SignalClient::sendCandidate(IceCandidate candidate, zadivur::SignalTarget target)
{
    co_await sendRequest(signal_requests::trickle(candidate, target));
}

QCoro::Task<void> SignalClient::sendLeave()
{
    co_await sendRequest(signal_requests::leave());
}

QCoro::Task<void> SignalClient::sendMuteTrack(TrackSid trackSid, bool muted)
{
    co_await sendRequest(signal_requests::mute(trackSid, muted));
}

QCoro::Task<void> SignalClient::sendUpdateTrackSettings(TrackSid trackSid, TrackSettings settings)
{
    co_await sendRequest(signal_requests::trackSettings(trackSid, settings));
}

QCoro::Task<void> SignalClient::sendUpdateVideoLayers(
    TrackSid trackSid, std::vector<zadivur::VideoLayer> layers)
{
    co_await sendRequest(signal_requests::updateVideoLayers(trackSid, layers));
}

QCoro::Task<void> SignalClient::sendUpdateSubscription(
    ParticipantSid participantSid, TrackSid trackSid, bool isSubscribed)
{
    co_await sendRequest(signal_requests::subscription(participantSid, trackSid, isSubscribed));
}

QCoro::Task<void> SignalClient::sendUpdateSubscriptionPermission(
    bool allParticipants, std::vector<ParticipantTrackPermission> trackPermissions)
{
    co_await sendRequest(signal_requests::subscriptionPermission(allParticipants, trackPermissions));
}

QCoro::Task<void> SignalClient::sendUpdateParticipant(std::optional<std::string> name,
    std::optional<std::string> metadata, std::optional<std::map<std::string, std::string>> attributes)
{
    co_await sendRequest(signal_requests::updateParticipant(name, metadata, attributes));
}

QCoro::Task<void> SignalClient::sendUpdateLocalAudioTrack(
    TrackSid trackSid, std::set<zadivur::AudioTrackFeature> features)
{
    co_await sendRequest(signal_requests::updateLocalAudioTrack(trackSid, features));
}

QCoro::Task<void> SignalClient::sendSimulate(SimulateScenario scenario)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await sendRequest(signal_requests::simulate(scenario));
    } catch (...) {
        failure = std::current_exception();
    }
    if (scenario.kind == SimulateScenario::Kind::forceTCP
        || scenario.kind == SimulateScenario::Kind::forceTLS) {
        std::weak_ptr<SignalClient> weak = self;
        spawn([weak](CancelToken) -> QCoro::Task<void> {
            const auto client = weak.lock();
            if (client)
                co_await client->cleanUp();
        });
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SignalClient::sendOffer(kovra::webrtc::SessionDescription offer, std::uint32_t offerId)
{
    co_await sendRequest(signal_requests::sessionDescription(true, toPBType(offer, offerId)));
}

QCoro::Task<void> SignalClient::sendAnswer(kovra::webrtc::SessionDescription answer, std::uint32_t offerId)
{
    co_await sendRequest(signal_requests::sessionDescription(false, toPBType(answer, offerId)));
}

QCoro::Task<void> SignalClient::sendSyncState(zadivur::SyncState syncState)
{
    co_await sendRequest(signal_requests::syncState(syncState));
}

QCoro::Task<zadivur::TrackInfo> SignalClient::sendAddTrack(
    std::string cid, zadivur::AddTrackRequest request, CancelToken token)
{
    auto self = shared_from_this();
    auto completer = m_impl->addTrackCompleters.completer(cid);
    auto sending = sendRequest(signal_requests::addTrack(cid, std::move(request)));
    co_await sending;
    auto waiting = completer->wait(std::nullopt, token);
    co_return co_await waiting;
}

} // namespace parlane
