// A WebRTC peer connection over the media stack, with its senders, receivers, transceivers and
// data channels. Main-thread object: every call is made on the Qt main thread and every delegate
// call and completion arrives there, never re-entrantly from inside a call. Nothing is delivered
// after close() or destruction.
//
// Forwarding received media without decoding (a media server):
//     auto sender = subscriberPc->addForwardedTrack(publisherReceiver, { .direction = sendOnly });
//     ... then create the subscriber's offer as usual. The RTP packets of `publisherReceiver`
//     (received on another PeerConnection of this process) are sent unchanged, ssrc included;
//     key-frame requests of the subscriber travel back to the publisher, at most one per
//     ForwardingOptions::keyFrameRequestInterval. removeTrack(sender) stops the forwarding.
//     When this side's description gives the codec another payload type than the publisher's,
//     packets and caps are rewritten to it on this subscriber's branch only.
#pragma once

#include "webrtc/configuration.h"
#include "webrtc/data_channel.h"
#include "webrtc/frame_transformer.h"
#include "webrtc/ice_candidate.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/rtp_parameters.h"
#include "webrtc/session_description.h"
#include "webrtc/statistics_report.h"
#include "webrtc/video_codec.h"
#include "webrtc/webrtc_error.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {

enum class SignalingState {
    stable,
    haveLocalOffer,
    haveLocalPrAnswer,
    haveRemoteOffer,
    haveRemotePrAnswer,
    closed
};
enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed };
enum class IceGatheringState { new_, gathering, complete };
/// Numbered as the signalling layer numbers them (new 0 … closed 5).
enum class PeerConnectionState {
    new_ = 0,
    connecting = 1,
    connected = 2,
    disconnected = 3,
    failed = 4,
    closed = 5
};

const char* signalingStateName(SignalingState state);
const char* peerConnectionStateName(PeerConnectionState state);

/// Offer/answer constraints; the mandatory key "IceRestart" with "true" asks for an ICE restart.
struct MediaConstraints {
    std::map<std::string, std::string> mandatory;
    std::map<std::string, std::string> optional;
};
inline constexpr const char* kMediaConstraintsIceRestart = "IceRestart";
inline constexpr const char* kMediaConstraintsValueTrue = "true";

class PeerConnection;
struct PeerConnectionImpl;
/// The audio device a factory's audio tracks play to and record from (defined with the audio
/// side of the layer; a factory without one leaves audio to the application's own sources/sinks).
class AudioDeviceModule;

/// Sends one track on one transceiver.
class RtpSender {
public:
    std::string senderId() const;
    std::shared_ptr<MediaStreamTrack> track() const;
    /// Replaces the sent track (same kind); nullptr stops sending frames.
    bool setTrack(std::shared_ptr<MediaStreamTrack> track);
    RtpParameters parameters() const;
    /// Applies encodings (active, scale, bitrate and frame-rate caps) and the degradation
    /// preference to the running encoder; throws WebRtcError(invalidArgument) for a different
    /// number of encodings or a scale below 1.
    void setParameters(const RtpParameters& parameters);
    std::vector<std::string> streamIds() const;
    /// Every encoded frame this sender sends passes `transformer` first (nullptr: none).
    /// Any thread; takes effect with the next frame. False once the connection is gone.
    bool setFrameTransformer(std::shared_ptr<FrameTransformer> transformer);
    std::shared_ptr<FrameTransformer> frameTransformer() const;

    RtpSender(std::weak_ptr<PeerConnectionImpl> pc, int index);

private:
    std::weak_ptr<PeerConnectionImpl> pc_;
    int index_;
};

/// Receives one remote track.
class RtpReceiver {
public:
    std::string receiverId() const;
    std::shared_ptr<MediaStreamTrack> track() const;
    /// The ids of the remote media streams the track belongs to, as the remote description
    /// announces them ("a=msid:<stream id> <track id>"); the track's id is the announced one.
    std::vector<std::string> streamIds() const;
    /// Asks the remote sender for a key frame (FIR when `fullIntraRequest`, else PLI).
    void requestKeyFrame(bool fullIntraRequest = false);
    /// Every received encoded frame passes `transformer` before it is decoded (nullptr: none).
    /// Any thread; takes effect with the next frame. False once the connection is gone.
    bool setFrameTransformer(std::shared_ptr<FrameTransformer> transformer);
    std::shared_ptr<FrameTransformer> frameTransformer() const;

    RtpReceiver(std::weak_ptr<PeerConnectionImpl> pc, int index);
    int index() const { return index_; }
    std::weak_ptr<PeerConnectionImpl> owner() const { return pc_; }

private:
    std::weak_ptr<PeerConnectionImpl> pc_;
    int index_;
};

class RtpTransceiver {
public:
    MediaKind mediaType() const;
    std::optional<std::string> mid() const;
    RtpTransceiverDirection direction() const;
    std::optional<RtpTransceiverDirection> currentDirection() const;
    void setDirection(RtpTransceiverDirection direction);
    std::shared_ptr<RtpSender> sender() const;
    std::shared_ptr<RtpReceiver> receiver() const;
    /// Codecs offered, in order of preference; an empty list restores the defaults. Throws
    /// WebRtcError(invalidArgument) for a codec of another kind or one the factories lack.
    void setCodecPreferences(const std::vector<RtpCodecCapability>& codecs);
    std::vector<RtpCodecCapability> codecPreferences() const;
    void stop();

    RtpTransceiver(std::weak_ptr<PeerConnectionImpl> pc, int index);

private:
    std::weak_ptr<PeerConnectionImpl> pc_;
    int index_;
};

class PeerConnectionDelegate {
public:
    virtual ~PeerConnectionDelegate() = default;
    virtual void didChangeSignalingState(SignalingState) { }
    virtual void didChangeIceConnectionState(IceConnectionState) { }
    virtual void didChangeIceGatheringState(IceGatheringState) { }
    virtual void didChangeConnectionState(PeerConnectionState) { }
    virtual void didGenerateIceCandidate(const IceCandidate&) { }
    /// A data channel created by the remote side (it may already be open: check readyState()).
    virtual void didOpenDataChannel(std::shared_ptr<DataChannel>) { }
    /// A remote track started arriving (or its section sends again); the stream ids are those the
    /// remote description announces for it.
    virtual void didAddReceiver(std::shared_ptr<RtpReceiver>, const std::vector<std::string>& /*streamIds*/)
    {
    }
    /// A remote description no longer sends the receiver's track.
    virtual void didRemoveReceiver(std::shared_ptr<RtpReceiver>) { }
    virtual void shouldNegotiate() { }
};

struct ForwardingOptions {
    /// Minimum spacing of key-frame requests passed back to the publisher.
    std::chrono::milliseconds keyFrameRequestInterval { 500 };
    /// Packets queued per forwarded track before the oldest are dropped. A whole key frame must
    /// fit (hundreds of packets at once, more for a large screen): under load the subscriber's
    /// send thread can lag a burst, and a key frame cut short leaves a broken picture.
    int maxQueuedPackets = 2000;
    /// The track id the subscriber sees in this side's description; empty: the id the
    /// publisher announced for the track.
    std::string trackId;
    /// Called on the main thread whenever this subscriber needs a key frame from the publisher
    /// (its own requests, a resumed encoding, the start of forwarding), so that a server spaces
    /// them together with its other requests for the track. Unset: the layer asks the publisher
    /// itself, at most once per keyFrameRequestInterval, deferring a request inside it to the
    /// interval's end.
    std::function<void()> requestKeyFrame;
};

/// Conditions a connection imposes on what it sends and receives at the ICE level (RTP, RTCP,
/// DTLS with the data channels inside), each direction on its own, so that congestion can be
/// tested without network privileges. Zero values impose nothing.
struct LinkImpairment {
    std::chrono::milliseconds delay { 0 }; ///< one way, added in each direction
    double lossFraction = 0; ///< 0..1 of packets dropped at random (DTLS handshakes spared)
    int64_t rateBps = 0; ///< per direction; packets wait for the link, at most 250 ms, else drop
    int dropRtpPacket = 0; ///< counted from this setting, the n-th RTP packet each way is dropped
    /// Counted from this setting, of the RTP packets with the marker bit (a picture's last), every
    /// n-th each way is dropped.
    int dropEveryMarkedRtpPacket = 0;
    bool operator==(const LinkImpairment&) const = default;
};

class PeerConnection {
public:
    using DescriptionHandler
        = std::function<void(std::optional<SessionDescription>, std::optional<WebRtcError>)>;
    using CompletionHandler = std::function<void(std::optional<WebRtcError>)>;

    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    /// The delegate must outlive the connection or be cleared first.
    void setDelegate(PeerConnectionDelegate* delegate);

    void createOffer(const MediaConstraints& constraints, DescriptionHandler handler);
    void createAnswer(const MediaConstraints& constraints, DescriptionHandler handler);
    void setLocalDescription(const SessionDescription& description, CompletionHandler handler);
    void setRemoteDescription(const SessionDescription& description, CompletionHandler handler);
    /// An ill-formed candidate or one for an unknown media section fails with invalidArgument.
    void addIceCandidate(const IceCandidate& candidate, CompletionHandler handler);
    /// Marks the next offer as an ICE restart and asks for negotiation. The media stack cannot
    /// change its ICE credentials: the offer renegotiates over the running ICE session, which
    /// recovers nothing once that session has failed (a failed path needs a new connection).
    void restartIce();
    /// Hands the sending side's bandwidth estimate a floor, a new current value and a ceiling
    /// (bits per second; absent values are left to the estimator). The video senders share
    /// them evenly; each encoder's target follows the estimate, also capped by its encoding's
    /// maxBitrateBps. False (nothing changes) for a negative value, a zero ceiling, values out of
    /// order (min <= current <= max) or a closed connection.
    bool setBandwidthEstimate(
        std::optional<int64_t> minBps, std::optional<int64_t> currentBps, std::optional<int64_t> maxBps);
    /// Applies ICE servers and policies; false when the connection is closed.
    bool setConfiguration(const Configuration& configuration);
    const Configuration& configuration() const;
    void close();
    /// Imposes `conditions` on this connection's link from now on (see LinkImpairment).
    void setLinkImpairment(const LinkImpairment& conditions);
    /// The RTP packets the link impairment has dropped on this connection, both ways.
    uint64_t linkImpairmentDrops() const;

    SignalingState signalingState() const;
    IceConnectionState iceConnectionState() const;
    IceGatheringState iceGatheringState() const;
    PeerConnectionState connectionState() const;
    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;
    /// Packets received from the peer so far, of every kind (media, DTLS with the data channels'
    /// acknowledgements inside): while it grows, the peer is alive.
    uint64_t packetsReceived() const;

    /// Throws WebRtcError for a closed connection or a reused negotiated id (1023 is the
    /// connection's own, taken with its first channel).
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init);

    std::shared_ptr<RtpTransceiver> addTransceiver(MediaKind kind, const RtpTransceiverInit& init);
    std::shared_ptr<RtpTransceiver> addTransceiver(
        std::shared_ptr<MediaStreamTrack> track, const RtpTransceiverInit& init);
    std::shared_ptr<RtpSender> addTrack(
        std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& streamIds);
    /// Stops sending on the sender's transceiver (direction becomes receive-only or inactive).
    bool removeTrack(const std::shared_ptr<RtpSender>& sender);
    /// Sends the RTP of a receiver of another PeerConnection of this process unchanged.
    std::shared_ptr<RtpSender> addForwardedTrack(const std::shared_ptr<RtpReceiver>& source,
        const RtpTransceiverInit& init, const ForwardingOptions& options = {});

    std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const;
    std::vector<std::shared_ptr<RtpSender>> senders() const;
    std::vector<std::shared_ptr<RtpReceiver>> receivers() const;

    /// The whole report; the handler is called once, also after close (with an empty report).
    void statistics(std::function<void(StatisticsReport)> handler);
    /// The entries that concern one sender or receiver (its RTP streams, codec, transport, pair).
    void statistics(const std::shared_ptr<RtpSender>& sender, std::function<void(StatisticsReport)> handler);
    void statistics(
        const std::shared_ptr<RtpReceiver>& receiver, std::function<void(StatisticsReport)> handler);

    explicit PeerConnection(std::shared_ptr<PeerConnectionImpl> impl);

private:
    std::shared_ptr<PeerConnectionImpl> impl_;
};

/// Makes peer connections, tracks and sources; holds the encoder and decoder factories.
class PeerConnectionFactory {
public:
    /// Initialises the media stack (see initialize()). Null factories mean the stock ones; a null
    /// audio device module means none.
    PeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory = nullptr,
        std::shared_ptr<VideoDecoderFactory> decoderFactory = nullptr,
        std::shared_ptr<AudioDeviceModule> audioDeviceModule = nullptr);

    /// Throws WebRtcError when the media stack refuses.
    std::unique_ptr<PeerConnection> createPeerConnection(const Configuration& configuration,
        const MediaConstraints& constraints, PeerConnectionDelegate* delegate);

    std::shared_ptr<VideoSource> createVideoSource(bool isScreencast) const;
    std::shared_ptr<VideoTrack> createVideoTrack(
        std::shared_ptr<VideoSource> source, std::string trackId = {}) const;
    std::shared_ptr<AudioSource> createAudioSource() const;
    std::shared_ptr<AudioTrack> createAudioTrack(
        std::shared_ptr<AudioSource> source, std::string trackId = {}) const;

    /// Codecs the senders can offer (video from the encoder factory; audio is Opus).
    RtpCapabilities rtpSenderCapabilities(MediaKind kind) const;
    RtpCapabilities rtpReceiverCapabilities(MediaKind kind) const;

    const std::shared_ptr<VideoEncoderFactory>& encoderFactory() const { return encoderFactory_; }
    const std::shared_ptr<VideoDecoderFactory>& decoderFactory() const { return decoderFactory_; }
    const std::shared_ptr<AudioDeviceModule>& audioDeviceModule() const { return audioDeviceModule_; }

    /// The connections made here whose media elements are still up: the open ones, and closed
    /// ones until their teardown has run (a closed connection's channels get a moment first).
    int connectionsUp() const { return *connectionsUp_; }

private:
    std::shared_ptr<VideoEncoderFactory> encoderFactory_;
    std::shared_ptr<VideoDecoderFactory> decoderFactory_;
    std::shared_ptr<AudioDeviceModule> audioDeviceModule_;
    std::shared_ptr<std::atomic<int>> connectionsUp_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace kovra::webrtc
