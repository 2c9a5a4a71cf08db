// The peer-connection transport: one WebRTC peer connection of a media session.
// It makes and numbers offers (never two outstanding), rewrites them before they
// are applied, checks answers against the last offer id, holds remote candidates
// until a remote description is in place, and reports the connection's events.
#pragma once

#include "parlane/support/async_timer.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/types/ice_types.h"
#include "webrtc/peer_connection.h"
#include "zadivur_rtc.pb.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

class Transport;

/// What a transport reports; calls arrive on the delegate set's serial queue.
class TransportDelegate {
public:
    virtual ~TransportDelegate() = default;
    virtual void transportDidUpdateState(Transport&, kovra::webrtc::PeerConnectionState) { }
    virtual void transportDidGenerateIceCandidate(Transport&, const IceCandidate&) { }
    virtual void transportDidAddTrack(Transport&, std::shared_ptr<kovra::webrtc::MediaStreamTrack>,
        std::shared_ptr<kovra::webrtc::RtpReceiver>, const std::vector<std::string>& /*streamIds*/)
    {
    }
    virtual void transportDidRemoveTrack(Transport&, std::shared_ptr<kovra::webrtc::MediaStreamTrack>) { }
    virtual void transportDidOpenDataChannel(Transport&, std::shared_ptr<kovra::webrtc::DataChannel>) { }
    virtual void transportShouldNegotiate(Transport&) { }
};

/// Main-thread object held by std::shared_ptr; its operations interleave only where
/// they wait for the peer connection.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    using OnOffer
        = std::function<QCoro::Task<void>(kovra::webrtc::SessionDescription, std::uint32_t offerId)>;
    /// Seconds between the last negotiate(false) of a burst and its offer.
    static constexpr double negotiateDebounceSeconds = 0.02;

    /// Creates the peer connection through `factory`; throws ParlaneError(webRTC,
    /// "Failed to create PeerConnection") when the factory refuses.
    static std::shared_ptr<Transport> create(kovra::webrtc::PeerConnectionFactory& factory,
        const kovra::webrtc::Configuration& config, zadivur::SignalTarget target, bool primary,
        bool singlePCMode, std::shared_ptr<TransportDelegate> delegate);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    zadivur::SignalTarget target() const { return m_target; }
    bool isPrimary() const { return m_isPrimary; }
    bool singlePCMode() const { return m_singlePCMode; }
    MulticastDelegate<TransportDelegate>& delegates() { return m_delegate; }

    kovra::webrtc::PeerConnectionState connectionState() const;
    bool isConnected() const;
    std::optional<kovra::webrtc::SessionDescription> localDescription() const;
    std::optional<kovra::webrtc::SessionDescription> remoteDescription() const;
    kovra::webrtc::SignalingState signalingState() const;
    std::uint32_t latestOfferId() const { return m_latestOfferId; }
    bool isRestartingIce() const { return m_isRestartingIce; }
    /// Remote candidates waiting for the next remote description.
    std::size_t heldCandidateCount() const { return m_iceCandidatesQueue.size(); }
    /// Hands the bandwidth estimator of the peer connection its bounds (absent: left as
    /// they are); true when the peer connection took them. Never waits or fails.
    bool kovraSetBandwidthEstimate(std::optional<std::int64_t> minBps, std::optional<std::int64_t> currentBps,
        std::optional<std::int64_t> maxBps);
    /// The peer connection, for data channels and transceivers (null after close()).
    kovra::webrtc::PeerConnection* peerConnection() const { return m_pc.get(); }

    /// force: make an offer now (its error is thrown); otherwise debounce it (errors are dropped).
    QCoro::Task<void> negotiate(bool force);
    void setOnOffer(OnOffer onOffer) { m_onOffer = std::move(onOffer); }
    /// Called on the main thread the moment the remote side opens a data channel, before
    /// the delegates hear of it: a channel must get its observer at once or it drops messages.
    using OnDataChannel = std::function<void(std::shared_ptr<kovra::webrtc::DataChannel>)>;
    void setOnDataChannel(OnDataChannel onDataChannel) { m_onDataChannel = std::move(onDataChannel); }
    void setIsRestartingIce() { m_isRestartingIce = true; }
    /// Adds a remote candidate now, or holds it until the next remote description.
    QCoro::Task<void> add(IceCandidate candidate);
    /// Applies an answer after checking `offerId` (0 skips the check).
    QCoro::Task<void> setRemoteDescription(
        kovra::webrtc::SessionDescription description, std::uint32_t offerId);
    QCoro::Task<void> setRemoteDescription(kovra::webrtc::SessionDescription description);
    /// Throws ParlaneError(webRTC, "Failed to set configuration") when refused.
    void setConfiguration(const kovra::webrtc::Configuration& configuration);
    QCoro::Task<void> createAndSendOffer(bool iceRestart = false);
    QCoro::Task<kovra::webrtc::SessionDescription> createOffer(
        std::map<std::string, std::string> constraints = {});
    QCoro::Task<kovra::webrtc::SessionDescription> createAnswer(
        std::map<std::string, std::string> constraints = {});
    QCoro::Task<void> setLocalDescription(kovra::webrtc::SessionDescription description);
    /// Applies `munged`; when refused, logs a warning and applies `fallback`. Returns the one applied.
    QCoro::Task<kovra::webrtc::SessionDescription> setMungedLocalDescription(
        kovra::webrtc::SessionDescription munged, kovra::webrtc::SessionDescription fallback);
    /// The statistics of one sender or receiver; never fails.
    QCoro::Task<kovra::webrtc::StatisticsReport> statistics(
        std::variant<std::shared_ptr<kovra::webrtc::RtpSender>, std::shared_ptr<kovra::webrtc::RtpReceiver>>
            of);
    /// Stops the video transceiver of `sender`; audio and stopped transceivers are left alone.
    void releaseTransceiver(const std::shared_ptr<kovra::webrtc::RtpSender>& sender);
    /// Drops a pending debounced offer, stops the events and closes the peer connection.
    QCoro::Task<void> close();
    /// The room is being left: offers asked from now on are dropped (the far end closes the
    /// connection and its data channels, and the media stack cannot offer without them).
    void stopOffering();

    /// The offer rewrites: inactive RTP sections to recvonly; the start-bitrate hint on video payloads.
    static std::string mungeInactiveToRecvOnlyForMedia(const std::string& sdp);
    static std::string kovraMungeStartBitrate(const std::string& sdp, std::int64_t kbps);
    /// Writes the "KOVRA-START-BITRATE: ..." line to standard error.
    static void kovraReportStartBitrate(const std::string& applied, std::int64_t kbps);

    struct Events;

private:
    Transport(zadivur::SignalTarget target, bool primary, bool singlePCMode);
    QCoro::Task<void> negotiationSequence(std::map<std::string, std::string> constraints);
    QCoro::Task<void> processCandidate(IceCandidate candidate);
    QCoro::Task<void> drainCandidates();

    const zadivur::SignalTarget m_target;
    const bool m_isPrimary;
    const bool m_singlePCMode;
    MulticastDelegate<TransportDelegate> m_delegate { "TransportDelegate" };
    std::unique_ptr<Debounce> m_debounce;
    bool m_reNegotiate = false;
    // An offer is being made (from its start until it is set and handed on).
    bool m_offering = false;
    OnOffer m_onOffer;
    OnDataChannel m_onDataChannel;
    bool m_isRestartingIce = false;
    bool m_offersStopped = false;
    std::uint32_t m_latestOfferId = 0;
    std::unique_ptr<Events> m_events;
    std::unique_ptr<kovra::webrtc::PeerConnection> m_pc;
    std::vector<IceCandidate> m_iceCandidatesQueue;
};

/// The peer-connection layout of a session.
class TransportMode {
public:
    enum class Kind { publisherOnly, subscriberPrimary, publisherPrimary };

    static TransportMode publisherOnly(std::shared_ptr<Transport> publisher);
    static TransportMode subscriberPrimary(
        std::shared_ptr<Transport> publisher, std::shared_ptr<Transport> subscriber);
    static TransportMode publisherPrimary(
        std::shared_ptr<Transport> publisher, std::shared_ptr<Transport> subscriber);

    Kind kind() const { return m_kind; }
    /// publisherOnly: [publisher]; otherwise [publisher, subscriber].
    std::vector<std::shared_ptr<Transport>> allTransports() const;
    /// Applies `configuration` to each transport in order; the first refusal is thrown.
    void setConfiguration(const kovra::webrtc::Configuration& configuration) const;
    struct SyncDescriptions {
        std::optional<kovra::webrtc::SessionDescription> answer;
        std::optional<kovra::webrtc::SessionDescription> offer;
    };
    SyncDescriptions syncStateDescriptions() const;

    /// Same case holding the very same transports.
    bool operator==(const TransportMode& other) const = default;

private:
    TransportMode(Kind kind, std::shared_ptr<Transport> publisher, std::shared_ptr<Transport> subscriber)
        : m_kind(kind)
        , m_publisher(std::move(publisher))
        , m_subscriber(std::move(subscriber))
    {
    }
    Kind m_kind;
    std::shared_ptr<Transport> m_publisher;
    std::shared_ptr<Transport> m_subscriber;
};

} // namespace parlane
