#include "parlane/core/transport.h"

#include "parlane/core/sdp_munging.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"

#include <cstdio>
#include <cstdlib>

namespace parlane {

using namespace kovra::webrtc;

namespace {
constexpr std::string_view kTransportLog = "Transport";

std::string targetName(zadivur::SignalTarget target)
{
    return target == zadivur::SignalTarget::SUBSCRIBER ? "subscriber" : "publisher";
}

std::string stateDescription(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::new_:
        return "new";
    case PeerConnectionState::connecting:
        return "connecting";
    case PeerConnectionState::connected:
        return "connected";
    case PeerConnectionState::disconnected:
        return "disconnected";
    case PeerConnectionState::failed:
        return "failed";
    case PeerConnectionState::closed:
        return "closed";
    }
    return "unknown";
}

// Waits for one completion of the peer connection; its error is thrown.
QCoro::Task<void> completion(std::function<void(PeerConnection::CompletionHandler)> start)
{
    auto wait = withContinuation<void>([&](Continuation<void> c) {
        start([c](std::optional<WebRtcError> error) {
            if (error)
                c.resumeThrowing(std::make_exception_ptr(*error));
            else
                c.resume();
        });
    });
    co_await wait;
}

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}
} // namespace

// Receives the peer connection's events on the main thread and hands them to the delegates.
struct Transport::Events : PeerConnectionDelegate {
    Transport* owner = nullptr;

    void didChangeConnectionState(PeerConnectionState state) override
    {
        PARLANE_LOG_DEBUG(kTransportLog,
            "[Connect] Transport(" + targetName(owner->m_target)
                + ") did update state: " + stateDescription(state));
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak, state](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportDidUpdateState(*transport, state);
        });
    }
    void shouldNegotiate() override
    {
        PARLANE_LOG_DEBUG(kTransportLog, "ShouldNegotiate for " + targetName(owner->m_target));
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportShouldNegotiate(*transport);
        });
    }
    void didGenerateIceCandidate(const kovra::webrtc::IceCandidate& candidate) override
    {
        const parlane::IceCandidate converted = toParlaneType(candidate);
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak, converted](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportDidGenerateIceCandidate(*transport, converted);
        });
    }
    void didAddReceiver(
        std::shared_ptr<RtpReceiver> receiver, const std::vector<std::string>& streamIds) override
    {
        auto track = receiver ? receiver->track() : nullptr;
        if (!track) {
            PARLANE_LOG_WARNING(kTransportLog, "Track is empty for " + targetName(owner->m_target));
            return;
        }
        std::string streams = "[";
        for (const auto& id : streamIds)
            streams += (streams.size() > 1 ? ", " : "") + std::string("Stream(id: ") + id + ")";
        streams += "]";
        PARLANE_LOG_DEBUG(kTransportLog,
            std::string("type: ") + (track->kind() == MediaKind::video ? "VideoTrack" : "AudioTrack")
                + ", track.id: " + track->trackId() + ", streams: " + streams);
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak, track, receiver, streamIds](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportDidAddTrack(*transport, track, receiver, streamIds);
        });
    }
    void didRemoveReceiver(std::shared_ptr<RtpReceiver> receiver) override
    {
        auto track = receiver ? receiver->track() : nullptr;
        if (!track) {
            PARLANE_LOG_WARNING(kTransportLog, "Track is empty for " + targetName(owner->m_target));
            return;
        }
        PARLANE_LOG_DEBUG(kTransportLog, "didRemove track: " + track->trackId());
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak, track](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportDidRemoveTrack(*transport, track);
        });
    }
    void didOpenDataChannel(std::shared_ptr<DataChannel> channel) override
    {
        PARLANE_LOG_DEBUG(kTransportLog,
            "Received data channel " + channel->label() + " for " + targetName(owner->m_target));
        if (owner->m_onDataChannel)
            owner->m_onDataChannel(channel);
        auto weak = owner->weak_from_this();
        owner->m_delegate.notify([weak, channel](TransportDelegate& delegate) {
            if (auto transport = weak.lock())
                delegate.transportDidOpenDataChannel(*transport, channel);
        });
    }
};

Transport::Transport(zadivur::SignalTarget target, bool primary, bool singlePCMode)
    : m_target(target)
    , m_isPrimary(primary)
    , m_singlePCMode(singlePCMode)
    , m_debounce(std::make_unique<Debounce>(negotiateDebounceSeconds))
    , m_events(std::make_unique<Events>())
{
    m_events->owner = this;
}

std::shared_ptr<Transport> Transport::create(PeerConnectionFactory& factory, const Configuration& config,
    zadivur::SignalTarget target, bool primary, bool singlePCMode,
    std::shared_ptr<TransportDelegate> delegate)
{
    std::shared_ptr<Transport> transport(new Transport(target, primary, singlePCMode));
    try {
        transport->m_pc
            = factory.createPeerConnection(config, MediaConstraints {}, transport->m_events.get());
    } catch (const std::exception& error) {
        PARLANE_LOG_ERROR(kTransportLog, std::string("createPeerConnection failed: ") + error.what());
    }
    if (!transport->m_pc)
        throw ParlaneError(ParlaneErrorType::webRTC, "Failed to create PeerConnection");
    transport->m_delegate.add(delegate);
    return transport;
}

Transport::~Transport()
{
    if (m_pc) {
        m_pc->setDelegate(nullptr);
        m_pc->close();
    }
}

PeerConnectionState Transport::connectionState() const
{
    return m_pc ? m_pc->connectionState() : PeerConnectionState::closed;
}
bool Transport::isConnected() const
{
    return connectionState() == PeerConnectionState::connected;
}

bool Transport::kovraSetBandwidthEstimate(std::optional<std::int64_t> minBps,
    std::optional<std::int64_t> currentBps, std::optional<std::int64_t> maxBps)
{
    return m_pc && m_pc->setBandwidthEstimate(minBps, currentBps, maxBps);
}
std::optional<SessionDescription> Transport::localDescription() const
{
    return m_pc ? m_pc->localDescription() : std::nullopt;
}
std::optional<SessionDescription> Transport::remoteDescription() const
{
    return m_pc ? m_pc->remoteDescription() : std::nullopt;
}
SignalingState Transport::signalingState() const
{
    return m_pc ? m_pc->signalingState() : SignalingState::closed;
}

QCoro::Task<void> Transport::negotiate(bool force)
{
    auto self = shared_from_this();
    if (force) {
        m_debounce = std::make_unique<Debounce>(negotiateDebounceSeconds); // drops the pending run
        auto offer = createAndSendOffer(false);
        co_await offer;
        co_return;
    }
    std::weak_ptr<Transport> weak = self;
    m_debounce->schedule([weak]() -> QCoro::Task<void> {
        auto transport = weak.lock();
        if (!transport)
            co_return;
        try {
            auto offer = transport->createAndSendOffer(false);
            co_await offer;
        } catch (...) {
            PARLANE_LOG_ERROR(
                kTransportLog, "Debounced offer failed: " + errorText(std::current_exception()));
        }
    });
}

void Transport::stopOffering()
{
    m_offersStopped = true;
    m_debounce = std::make_unique<Debounce>(negotiateDebounceSeconds); // drops the pending run
}

QCoro::Task<void> Transport::createAndSendOffer(bool iceRestart)
{
    auto self = shared_from_this();
    if (!m_onOffer) {
        PARLANE_LOG_ERROR(kTransportLog, "No offer handler: the offer is not made");
        co_return;
    }
    if (m_offersStopped) {
        PARLANE_LOG_DEBUG(kTransportLog, "Leaving the room: no offer is made");
        co_return;
    }
    std::map<std::string, std::string> constraints;
    if (iceRestart) {
        PARLANE_LOG_DEBUG(kTransportLog, "Restarting ICE...");
        constraints["IceRestart"] = "true";
        m_isRestartingIce = true;
    }
    // One offer at a time: one asked while another is still being made (a debounced run and a
    // forced one) follows the answer, as one asked while an offer waits for its answer does.
    if (m_offering && !iceRestart) {
        m_reNegotiate = true;
        co_return;
    }
    if (signalingState() == SignalingState::haveLocalOffer) {
        const auto remote = remoteDescription();
        if (!(iceRestart && remote)) {
            m_reNegotiate = true;
            co_return;
        }
        m_reNegotiate = false;
        auto reapply = setRemoteDescription(*remote);
        co_await reapply;
    }
    auto sequence = negotiationSequence(std::move(constraints));
    co_await sequence;
}

QCoro::Task<void> Transport::negotiationSequence(std::map<std::string, std::string> constraints)
{
    auto self = shared_from_this();
    struct Offering {
        bool& flag;
        ~Offering() { flag = false; }
    } offering { m_offering = true };
    const std::uint32_t offerId = ++m_latestOfferId;
    auto creating = createOffer(std::move(constraints));
    const SessionDescription offer = co_await creating;

    std::string sdp = offer.sdp();
    if (m_singlePCMode)
        sdp = mungeInactiveToRecvOnlyForMedia(sdp);
    const auto kbps = parseStartBitrateKbps(environmentValue(kStartBitrateEnvironmentVariable));
    if (kbps)
        sdp = kovraMungeStartBitrate(sdp, *kbps);

    std::optional<SessionDescription> applied;
    if (sdp == offer.sdp()) {
        auto setting = setLocalDescription(offer);
        co_await setting;
        applied = offer;
    } else {
        auto setting = setMungedLocalDescription(SessionDescription(offer.type(), sdp), offer);
        applied = co_await setting;
    }
    if (kbps)
        kovraReportStartBitrate(applied->sdp(), *kbps);
    if (!m_onOffer) // replaced by nothing meanwhile
        co_return;
    auto handler = m_onOffer;
    auto handing = handler(*applied, offerId);
    co_await handing;
}

namespace {
// Runs one create-offer/create-answer call of the peer connection and waits for its description.
template <typename Call> QCoro::Task<SessionDescription> awaitDescription(Call call)
{
    auto wait = withContinuation<SessionDescription>([&](Continuation<SessionDescription> c) {
        call([c](std::optional<SessionDescription> description, std::optional<WebRtcError> error) {
            if (error)
                c.resumeThrowing(std::make_exception_ptr(*error));
            else if (description)
                c.resume(*description);
            else
                c.resumeThrowing(std::make_exception_ptr(ParlaneError(
                    ParlaneErrorType::invalidState, "No session description and no error were provided.")));
        });
    });
    co_return co_await wait;
}
} // namespace

QCoro::Task<SessionDescription> Transport::createOffer(std::map<std::string, std::string> constraints)
{
    auto self = shared_from_this();
    if (!m_pc)
        throw ParlaneError(ParlaneErrorType::invalidState, "Transport is closed");
    MediaConstraints media;
    media.mandatory = std::move(constraints);
    PeerConnection* pc = m_pc.get();
    auto wait = awaitDescription([&](auto done) { pc->createOffer(media, std::move(done)); });
    co_return co_await wait;
}

QCoro::Task<SessionDescription> Transport::createAnswer(std::map<std::string, std::string> constraints)
{
    auto self = shared_from_this();
    if (!m_pc)
        throw ParlaneError(ParlaneErrorType::invalidState, "Transport is closed");
    MediaConstraints media;
    media.mandatory = std::move(constraints);
    PeerConnection* pc = m_pc.get();
    auto wait = awaitDescription([&](auto done) { pc->createAnswer(media, std::move(done)); });
    co_return co_await wait;
}

QCoro::Task<void> Transport::setLocalDescription(SessionDescription description)
{
    auto self = shared_from_this();
    if (!m_pc)
        throw ParlaneError(ParlaneErrorType::invalidState, "Transport is closed");
    PeerConnection* pc = m_pc.get();
    auto wait = completion([pc, &description](PeerConnection::CompletionHandler done) {
        pc->setLocalDescription(description, std::move(done));
    });
    co_await wait;
}

QCoro::Task<SessionDescription> Transport::setMungedLocalDescription(
    SessionDescription munged, SessionDescription fallback)
{
    auto self = shared_from_this();
    std::exception_ptr refusal;
    try {
        auto setting = setLocalDescription(munged);
        co_await setting;
        co_return munged;
    } catch (...) {
        refusal = std::current_exception();
    }
    PARLANE_LOG_WARNING(kTransportLog,
        "Munged local description was rejected, falling back to the original: " + errorText(refusal));
    auto setting = setLocalDescription(fallback);
    co_await setting;
    co_return fallback;
}

QCoro::Task<void> Transport::setRemoteDescription(SessionDescription description, std::uint32_t offerId)
{
    auto self = shared_from_this();
    if (signalingState() != SignalingState::haveLocalOffer)
        PARLANE_LOG_WARNING(kTransportLog,
            std::string("Received answer with unexpected signaling state: ")
                + signalingStateName(signalingState()) + ", expected have-local-offer");
    if (offerId == 0)
        PARLANE_LOG_WARNING(kTransportLog,
            "Skipping validation for legacy server (missing offerId), latestOfferId: "
                + std::to_string(m_latestOfferId));
    else if (offerId != m_latestOfferId)
        throw ParlaneError(ParlaneErrorType::invalidState,
            "OfferId mismatch, expected " + std::to_string(m_latestOfferId) + " but got "
                + std::to_string(offerId));
    auto applying = setRemoteDescription(std::move(description));
    co_await applying;
}

QCoro::Task<void> Transport::setRemoteDescription(SessionDescription description)
{
    auto self = shared_from_this();
    if (!m_pc)
        throw ParlaneError(ParlaneErrorType::invalidState, "Transport is closed");
    PeerConnection* pc = m_pc.get();
    auto wait = completion([pc, &description](PeerConnection::CompletionHandler done) {
        pc->setRemoteDescription(description, std::move(done));
    });
    co_await wait;
    auto draining = drainCandidates();
    co_await draining;
    m_isRestartingIce = false;
    if (m_reNegotiate) {
        m_reNegotiate = false;
        auto offer = createAndSendOffer(false);
        co_await offer;
    }
}

QCoro::Task<void> Transport::drainCandidates()
{
    // Candidates that arrive while draining go behind the ones already held.
    while (!m_iceCandidatesQueue.empty()) {
        IceCandidate candidate = std::move(m_iceCandidatesQueue.front());
        m_iceCandidatesQueue.erase(m_iceCandidatesQueue.begin());
        auto processing = processCandidate(std::move(candidate));
        co_await processing;
    }
}

QCoro::Task<void> Transport::add(IceCandidate candidate)
{
    auto self = shared_from_this();
    if (remoteDescription() && !m_isRestartingIce && m_iceCandidatesQueue.empty()) {
        auto processing = processCandidate(std::move(candidate));
        co_await processing;
        co_return;
    }
    m_iceCandidatesQueue.push_back(std::move(candidate));
}

QCoro::Task<void> Transport::processCandidate(IceCandidate candidate)
{
    std::weak_ptr<Transport> weak = weak_from_this();
    auto transport = weak.lock();
    if (!transport || !transport->m_pc)
        co_return;
    PeerConnection* pc = transport->m_pc.get();
    const kovra::webrtc::IceCandidate rtc = candidate.toRTCType();
    try {
        auto wait = completion([pc, &rtc](PeerConnection::CompletionHandler done) {
            pc->addIceCandidate(rtc, std::move(done));
        });
        co_await wait;
    } catch (...) {
        PARLANE_LOG_ERROR(
            kTransportLog, "Failed to add(iceCandidate:) with error: " + errorText(std::current_exception()));
    }
}

void Transport::setConfiguration(const Configuration& configuration)
{
    if (!m_pc || !m_pc->setConfiguration(configuration))
        throw ParlaneError(ParlaneErrorType::webRTC, "Failed to set configuration");
}

QCoro::Task<StatisticsReport> Transport::statistics(
    std::variant<std::shared_ptr<RtpSender>, std::shared_ptr<RtpReceiver>> of)
{
    auto self = shared_from_this();
    if (!m_pc)
        co_return StatisticsReport {};
    PeerConnection* pc = m_pc.get();
    auto wait = withContinuation<StatisticsReport>([&](Continuation<StatisticsReport> c) {
        auto handler = [c](StatisticsReport report) { c.resume(std::move(report)); };
        std::visit([&](const auto& endpoint) { pc->statistics(endpoint, handler); }, of);
    });
    try {
        co_return co_await wait;
    } catch (...) {
        co_return StatisticsReport {};
    }
}

void Transport::releaseTransceiver(const std::shared_ptr<RtpSender>& sender)
{
    if (!m_pc || !sender)
        return;
    for (const auto& transceiver : m_pc->transceivers()) {
        auto own = transceiver->sender();
        if (!own || own->senderId() != sender->senderId())
            continue;
        if (transceiver->mediaType() == MediaKind::video
            && transceiver->direction() != RtpTransceiverDirection::stopped) {
            PARLANE_LOG_DEBUG(kTransportLog, "Stopping video transceiver");
            transceiver->stop();
        }
        return;
    }
}

QCoro::Task<void> Transport::close()
{
    auto self = shared_from_this();
    m_debounce = std::make_unique<Debounce>(negotiateDebounceSeconds);
    if (m_pc) {
        m_pc->setDelegate(nullptr);
        m_pc->close();
    }
    co_return;
}

std::string Transport::mungeInactiveToRecvOnlyForMedia(const std::string& sdp)
{
    return parlane::mungeInactiveToRecvOnlyForMedia(sdp);
}

std::string Transport::kovraMungeStartBitrate(const std::string& sdp, std::int64_t kbps)
{
    return parlane::kovraMungeStartBitrate(sdp, kbps);
}

void Transport::kovraReportStartBitrate(const std::string& applied, std::int64_t kbps)
{
    const std::string line = startBitrateReportLine(applied, kbps);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// TransportMode -----------------------------------------------------------------

TransportMode TransportMode::publisherOnly(std::shared_ptr<Transport> publisher)
{
    return TransportMode(Kind::publisherOnly, std::move(publisher), nullptr);
}
TransportMode TransportMode::subscriberPrimary(
    std::shared_ptr<Transport> publisher, std::shared_ptr<Transport> subscriber)
{
    return TransportMode(Kind::subscriberPrimary, std::move(publisher), std::move(subscriber));
}
TransportMode TransportMode::publisherPrimary(
    std::shared_ptr<Transport> publisher, std::shared_ptr<Transport> subscriber)
{
    return TransportMode(Kind::publisherPrimary, std::move(publisher), std::move(subscriber));
}

std::vector<std::shared_ptr<Transport>> TransportMode::allTransports() const
{
    if (m_kind == Kind::publisherOnly)
        return { m_publisher };
    return { m_publisher, m_subscriber };
}

void TransportMode::setConfiguration(const Configuration& configuration) const
{
    for (const auto& transport : allTransports())
        transport->setConfiguration(configuration);
}

TransportMode::SyncDescriptions TransportMode::syncStateDescriptions() const
{
    if (m_kind == Kind::publisherOnly)
        return { m_publisher->remoteDescription(), m_publisher->localDescription() };
    return { m_subscriber->localDescription(), m_subscriber->remoteDescription() };
}

} // namespace parlane
