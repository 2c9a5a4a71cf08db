// Reconnects (quick resume and full re-join, in a bounded retry loop) and the product's
// hooks: the publisher bandwidth estimate, the full-reconnect token and scenario simulation.
#include "parlane/core/region_manager.h"
#include "parlane/core/region_policy.h"
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/support/async_timer.h"
#include "parlane/support/time_interval.h"
#include "webrtc/peer_connection.h"

#include <cstdio>

namespace parlane {

using namespace room_detail;

namespace {

/// Ends an attempt whose loop no longer has anything to do.
class ReconnectEnded : public ParlaneError {
public:
    explicit ReconnectEnded(std::string message)
        : ParlaneError(ParlaneErrorType::invalidState, std::move(message))
    {
    }
};

} // namespace

QCoro::Task<void> Room::startReconnect(
    StartReconnectReason reason, std::optional<ReconnectMode> nextReconnectMode)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Starting, reason: " + parlane::description(reason));
    // The checks and the marking of the new loop are one critical section, so two
    // triggers can never both start a loop.
    enum class Refusal { none, notConnected, noUrl, noTransport, running };
    const auto refusal = m_state.mutate([&](State& state) {
        if (state.connectionState != ConnectionState::connected)
            return Refusal::notConnected;
        if (!(state.connectedUrl || state.providedUrl) || !state.token)
            return Refusal::noUrl;
        if (!state.transport)
            return Refusal::noTransport;
        if (state.isReconnectingWithMode)
            return Refusal::running;
        state.isReconnectingWithMode = ReconnectMode::quick;
        if (nextReconnectMode)
            state.nextReconnectMode = nextReconnectMode;
        return Refusal::none;
    });
    switch (refusal) {
    case Refusal::notConnected:
        PARLANE_LOG_ERROR(kLogType, "[Connect] Must be called with connected state");
        throw ParlaneError(ParlaneErrorType::invalidState);
    case Refusal::noUrl:
        PARLANE_LOG_ERROR(kLogType, "[Connect] No URL or token");
        throw ParlaneError(ParlaneErrorType::invalidState);
    case Refusal::noTransport:
        PARLANE_LOG_ERROR(kLogType, "[Connect] No transport");
        throw ParlaneError(ParlaneErrorType::invalidState);
    case Refusal::running:
        PARLANE_LOG_WARNING(kLogType, "[Connect] Reconnect already in progress...");
        throw ParlaneError(ParlaneErrorType::invalidState);
    case Refusal::none:
        break;
    }

    const auto state = m_state.copy();
    const QUrl url = state.connectedUrl ? *state.connectedUrl : *state.providedUrl;
    const std::string token = *state.token;
    const int total = state.connectOptions.reconnectAttempts();

    // The loop runs on the main loop as a task of its own (its handle is `reconnectTask`),
    // through the shared retry operation, which prints its "[Retry]" progress lines.
    auto loop = [self, url, token, total](CancelToken cancel) -> QCoro::Task<bool> {
        std::weak_ptr<Room> weak = self;
        std::function<double(int)> delay = [weak](int index) {
            const auto room = weak.lock();
            const auto options = room ? room->m_state.get(&State::connectOptions) : ConnectOptions();
            const double seconds = TimeInterval::computeReconnectDelay(
                index, options.reconnectAttemptDelay(), options.reconnectMaxDelay(), options.reconnectAttempts());
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", seconds);
            PARLANE_LOG_DEBUG(kLogType,
                std::string("[Connect] Retry cycle waiting for ") + text + " seconds before attempt "
                    + std::to_string(index + 1));
            return seconds;
        };
        std::function<QCoro::Task<bool>(int, int)> attempt
            = [weak, url, token, cancel](int current, int attempts) -> QCoro::Task<bool> {
            const auto room = weak.lock();
            if (!room)
                throw CancellationError();
            auto run = room->reconnectAttempt(current, attempts, url, token, cancel);
            co_return co_await run;
        };
        auto retry = retrying<bool>(total, RetryDelay(delay), attempt);
        auto outcome = retry.value(cancel);
        co_return co_await outcome;
    };
    auto task = spawn(std::move(loop), CancelToken::create(), Executor::main());
    m_state.mutate([&](State& s) { s.reconnectTask = AnyTaskCancellable(task); });
    std::exception_ptr failure;
    bool ended = false;
    try {
        auto result = task.value();
        ended = !(co_await result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (ended)
        failure = std::make_exception_ptr(ReconnectEnded("Reconnect loop ended without a sequence"));
    if (failure) {
        PARLANE_LOG_DEBUG(kLogType, "[Connect] Sequence failed with error: " + errorText(failure));
        // A loop that ended because the room was already cleaned up meanwhile leaves the
        // error that clean-up recorded in place.
        if (!(ended && m_state.get(&State::connectionState) == ConnectionState::disconnected))
            co_await cleanUp(failure, false);
        co_return;
    }
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Sequence completed");
    m_state.mutate([](State& s) {
        s.connectionState = ConnectionState::connected;
        s.reconnectTask.reset();
        s.isReconnectingWithMode.reset();
        s.nextReconnectMode.reset();
    });
    if (const auto provided = m_state.get(&State::providedUrl); provided && isHostedCloud(*provided)) {
        if (auto manager = regionManagerFor(m_regionManager, *provided))
            manager->resetAttempts(false);
    }
}

QCoro::Task<bool> Room::reconnectAttempt(
    int attempt, int total, QUrl url, std::string token, CancelToken cancel)
{
    auto self = shared_from_this();
    const auto current = m_state.get(&State::isReconnectingWithMode);
    if (!current) {
        PARLANE_LOG_DEBUG(kLogType, "[Connect] Not in reconnect state anymore, exiting retry cycle.");
        co_return false;
    }
    // A full attempt of this loop has already run and failed: nothing is left to try.
    if (*current == ReconnectMode::full)
        co_return false;
    PARLANE_LOG_DEBUG(kLogType,
        "[Connect] Starting retry attempt " + std::to_string(attempt) + "/" + std::to_string(total)
            + " with mode: quick");
    const auto mode = m_state.mutate([&](State& state) {
        if (attempt == total && !state.nextReconnectMode)
            state.nextReconnectMode = ReconnectMode::full;
        const auto chosen = state.nextReconnectMode == ReconnectMode::full
                || state.isReconnectingWithMode == ReconnectMode::full
            ? ReconnectMode::full
            : ReconnectMode::quick;
        state.isReconnectingWithMode = chosen;
        state.nextReconnectMode.reset();
        return chosen;
    });
    try {
        if (mode == ReconnectMode::quick) {
            co_await quickReconnectSequence(url, token, cancel);
            PARLANE_LOG_DEBUG(
                kLogType, "[Connect] Quick reconnect succeeded for attempt " + std::to_string(attempt));
        } else {
            co_await fullReconnectSequence(cancel);
            PARLANE_LOG_DEBUG(
                kLogType, "[Connect] Full reconnect succeeded for attempt " + std::to_string(attempt));
        }
    } catch (...) {
        PARLANE_LOG_ERROR(kLogType,
            "[Connect] Reconnect mode: " + parlane::description(mode)
                + " failed with error: " + errorText(std::current_exception()));
        throw;
    }
    co_return true;
}

QCoro::Task<void> Room::quickReconnectSequence(QUrl url, std::string token, CancelToken cancel)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Starting quick reconnect sequence...");
    const auto state = m_state.copy();
    const bool singlePeerConnection = !m_signalClient->state().useV0SignalPath;
    std::optional<ParticipantSid> localSid;
    {
        std::lock_guard lock(m_lazyLock);
        if (m_localParticipant)
            localSid = sidOf(asParticipant(m_localParticipant));
    }
    auto response
        = co_await m_signalClient->connect(url, token, state.connectOptions, state.isReconnectingWithMode,
            localSid, state.roomOptions.adaptiveStream, singlePeerConnection, cancel);
    cancel.checkCancellation();
    co_await configureTransports(response, singlePeerConnection);
    cancel.checkCancellation();
    co_await m_signalClient->resumeQueues();
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Waiting for subscriber to connect...");
    try {
        co_await m_primaryTransportConnectedCompleter.wait(
            m_state.get(&State::connectOptions).primaryTransportConnectTimeout(), cancel);
    } catch (...) {
        PARLANE_LOG_ERROR(kLogType,
            "[Connect] Subscriber transport failed to connect, error: "
                + errorText(std::current_exception()));
        throw;
    }
    PARLANE_LOG_DEBUG(kLogType, "[Connect] Subscriber transport connected");
    cancel.checkCancellation();
    co_await sendSyncState();
    const auto after = m_state.copy();
    if (after.transport && after.transport->kind() != TransportMode::Kind::publisherOnly)
        receiverOf(*after.transport)->setIsRestartingIce();
    if (after.transport && after.hasPublished) {
        PARLANE_LOG_DEBUG(kLogType, "[Connect] Waiting for publisher to connect...");
        co_await publisherOf(*after.transport)->createAndSendOffer(true);
        try {
            co_await m_publisherTransportConnectedCompleter.wait(
                after.connectOptions.publisherTransportConnectTimeout(), cancel);
        } catch (...) {
            PARLANE_LOG_ERROR(kLogType,
                "[Connect] Publisher transport failed to connect, error: "
                    + errorText(std::current_exception()));
            throw;
        }
        PARLANE_LOG_DEBUG(kLogType, "[Connect] Publisher transport connected");
    }
}

QCoro::Task<void> Room::fullReconnectSequence(CancelToken cancel)
{
    auto self = shared_from_this();
    PARLANE_LOG_DEBUG(kLogType, "[Connect] starting full reconnect sequence...");
    m_state.mutate([](State& state) { state.connectionState = ConnectionState::reconnecting; });
    // Only the three fields: a whole copy of the state would hold the reconnect loop's handle
    // too, and a disconnect that releases the room's copy would then cancel nothing.
    const auto provided = m_state.get(&State::providedUrl);
    const auto connected = m_state.get(&State::connectedUrl);
    const auto presented = m_state.get(&State::token);
    if (!provided || !connected || !presented) {
        PARLANE_LOG_DEBUG(kLogType, "[Connect] No URL or token");
        throw ParlaneError(ParlaneErrorType::invalidState);
    }
    std::string token = *presented;
    const QUrl providedUrl = *provided;
    const QUrl connectedUrl = *connected;
    const auto hook = kovraFullReconnectToken();
    if (hook) {
        auto replacement = co_await hook(connectedUrl, token);
        if (replacement && !replacement->empty()) {
            PARLANE_LOG_DEBUG(kLogType, "[Connect] A full reconnect presents the app's replacement token");
            token = *replacement;
            m_state.mutate([&](State& s) { s.token = token; });
        }
    }
    co_await cleanUp(std::nullopt, true);
    cancel.checkCancellation();
    const QUrl joined
        = co_await connectToServer(providedUrl, connectedUrl, token, true, std::nullopt, cancel);
    m_state.mutate([&](State& s) { s.connectedUrl = joined; });
}

// ---- Product hooks ----

QCoro::Task<bool> Room::kovraSetPublisherBandwidthEstimate(std::optional<std::int64_t> minBps,
    std::optional<std::int64_t> currentBps, std::optional<std::int64_t> maxBps)
{
    auto self = shared_from_this();
    const auto mode = m_state.get(&State::transport);
    if (!mode)
        co_return false;
    co_return publisherOf(*mode)->kovraSetBandwidthEstimate(minBps, currentBps, maxBps);
}

bool Room::kovraHasPublisherTransport() const
{
    return m_state.get(&State::transport).has_value();
}

Room::FullReconnectTokenHook Room::kovraFullReconnectToken() const
{
    return m_kovraFullReconnectToken.copy();
}

void Room::setKovraFullReconnectToken(FullReconnectTokenHook hook)
{
    m_kovraFullReconnectToken.mutate([&](FullReconnectTokenHook& slot) { slot = std::move(hook); });
}

QCoro::Task<void> Room::debug_simulate(SimulateScenario scenario)
{
    auto self = shared_from_this();
    switch (scenario.kind) {
    case SimulateScenario::Kind::quickReconnect:
        co_await startReconnect(StartReconnectReason::debug, std::nullopt);
        break;
    case SimulateScenario::Kind::fullReconnect:
        co_await startReconnect(StartReconnectReason::debug, ReconnectMode::full);
        break;
    default:
        co_await m_signalClient->sendSimulate(scenario);
        break;
    }
}

} // namespace parlane
