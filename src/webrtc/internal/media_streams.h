// Internal: the media side of one transceiver (send chain appsrc → parser → payloader →
// webrtcbin, receive chain webrtcbin → tee → depayloader → decoder) and its statistics.
#pragma once

#include "webrtc/bandwidth_estimator.h"
#include "webrtc/configuration.h"
#include "webrtc/frame_transformer.h"
#include "webrtc/internal/report_blocks.h"
#include "webrtc/internal/sdp_sections.h"
#include "webrtc/peer_connection.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace kovra::webrtc::detail {

class VideoSendStream;
class AudioSendStream;
struct ReceiveState;
struct PayloadRewrite;
class PayloadTypeMeanings;
class ForwardGate;

/// `s` in capitals (codec names are compared so).
std::string upper(std::string s);
/// Steady-clock time in nanoseconds.
int64_t monotonicNs();

/// Codecs a transceiver offers by default: encoders (when sending) or decoders, H264 first.
std::vector<RtpCodecCapability> defaultCodecs(
    MediaKind kind, VideoEncoderFactory* encoders, VideoDecoderFactory* decoders);

/// Caps for webrtcbin codec preferences; payload types from 96 (video) and 111 (Opus).
GstCaps* codecCaps(const std::vector<RtpCodecCapability>& codecs, MediaKind kind);

struct TransceiverEntry {
    TransceiverEntry();
    ~TransceiverEntry();

    GstWebRTCRTPTransceiver* transceiver = nullptr;
    MediaKind kind = MediaKind::video;
    RtpTransceiverDirection direction = RtpTransceiverDirection::sendRecv;
    std::vector<std::string> streamIds;
    std::vector<RtpCodecCapability> codecs;
    std::shared_ptr<VideoEncoderFactory> encoderFactory;
    std::string senderId; // empty for receive-only transceivers
    std::string sendTrackId; // of a forwarded track (a sent track names itself)

    // Sending (main thread).
    RtpParameters parameters;
    std::unique_ptr<VideoSendStream> videoSend;
    std::unique_ptr<AudioSendStream> audioSend;
    std::shared_ptr<MediaStreamTrack> track;
    std::optional<BandwidthEstimator> estimator;
    std::optional<ReportBlock> lastFeedback; // the block the estimator last stepped on
    BandwidthSettings bandwidth; // the connection's outside bounds, shared by `bandwidthShare` senders
    int bandwidthShare = 1;
    uint32_t sendSsrc = 0;
    uint32_t rtxSsrc = 0; // the retransmissions of a video stream (announced with it)

    // Receiving (set once in pad-added).
    GstElement* receiveTee = nullptr;
    GstCaps* receiveCaps = nullptr; // the received stream's caps as pad-added saw them (owned)
    std::optional<uint32_t> receiveSsrc;
    std::shared_ptr<ReceiveState> receive;
    // What the remote description announces for this section (streaming and main thread).
    mutable std::mutex announcedMutex;
    SectionStreams announced;
    bool receiverAnnounced = false, receiverRemoved = false; // main thread

    // Forwarding into this transceiver: the publisher's tee feeds a queue that feeds webrtcbin,
    // linked once the transceiver is negotiated.
    GstPad* forwardTeePad = nullptr; // set once linked
    GstElement* forwardTee = nullptr;
    GstElement* forwardQueue = nullptr; // in `elements`
    GstPad* forwardSinkPad = nullptr; // webrtcbin's request pad (owned)
    std::shared_ptr<PayloadRewrite> payloadRewrite; // this subscriber's payload type, once negotiated
    std::shared_ptr<ForwardGate> forwardGate; // paused while the encoding is inactive
    std::shared_ptr<ReceiveState> forwardSource; // the publisher's stream
    std::function<void()> forwardKeyFrameRequest; // asks the publisher for a key frame (any thread)

    // Added to the shared pipeline, removed on close; pad-added adds receive elements on a
    // streaming thread.
    std::mutex elementsMutex;
    std::vector<GstElement*> elements; // guarded by elementsMutex
    std::vector<GstElement*> sendElements; // the send chain (rebuilt when the codec changes)
    GstPad* sendSinkPad = nullptr; // webrtcbin's request pad the send chain feeds

    // Encoded-frame hooks: before the payloader (sending), after the depayloader (receiving).
    const std::shared_ptr<FrameTransformSlot> sendTransform = std::make_shared<FrameTransformSlot>();
    const std::shared_ptr<FrameTransformSlot> receiveTransform = std::make_shared<FrameTransformSlot>();

    void attachSender(GstElement* webrtc, std::shared_ptr<MediaStreamTrack> track);
    /// `numbers`: the connection's payload types, which give the forwarded codec its number.
    void attachForward(GstElement* webrtc, TransceiverEntry& from, const ForwardingOptions& options,
        PayloadTypeMeanings& numbers);
    /// Links a forwarded stream into webrtcbin once its section is negotiated (true: linked now).
    bool linkForwardOnceNegotiated();
    /// Links a new src pad of webrtcbin; `announced` gives the remote track's id and streams. Runs
    /// on a streaming thread: the receive state is published under `entriesLock`, the lock the
    /// peer connection reads its entries under.
    void attachReceivePad(GstPad* pad, const Configuration& config,
        const std::shared_ptr<VideoDecoderFactory>& decoders, const SectionStreams& announced,
        std::mutex& entriesLock);
    SectionStreams announcedStreams() const;
    void setAnnouncedStreams(const SectionStreams& streams);
    /// The streams and track id this side sends in its section (nullopt: it sends nothing).
    std::optional<SectionStreams> sentStreams(const std::string& cname) const;
    std::optional<std::string> mid() const;

    std::shared_ptr<MediaStreamTrack> sentTrack() const { return track; }
    bool replaceTrack(std::shared_ptr<MediaStreamTrack> track);
    RtpParameters currentParameters() const;
    void setParameters(const RtpParameters& parameters);
    void setCodecPreferences(const std::vector<RtpCodecCapability>& codecs, VideoEncoderFactory* encoders,
        VideoDecoderFactory* decoders);
    void setConnected(bool connected);
    /// After a description is applied: a forwarded stream takes the payload type `local` has
    /// for its codec in this transceiver's media section.
    void updateForwardedPayloadType(const GstSDPMessage* local);
    /// Before answering a remote offer: a forwarding transceiver no section names yet takes
    /// `offered` when it is of its kind, the offerer may receive in it and it offers the
    /// forwarded codec; the answer then names that codec with the offered payload type.
    bool adoptOfferedSection(const GstSDPMedia* offered);
    void requestKeyFrame(bool fullIntraRequest);
    std::string receiverId() const;
    std::shared_ptr<MediaStreamTrack> remoteTrack() const;

    /// Takes the connection's outside bounds (and, with `restart`, its starting value) for this
    /// sender's estimate and hands the result to the encoder.
    void applyBandwidth(const BandwidthSettings& settings, int share, bool restart);

    /// `rtxBySsrc`: the remote description's retransmission streams (media ssrc → RTX ssrc);
    /// `fromSession` adds the RTP session's own counts of a received stream to an entry made here
    /// when the media stack's report left the stream out.
    void addStatistics(StatisticsReport& report, int64_t& availableBitrate,
        const std::map<uint32_t, uint32_t>& rtxBySsrc,
        const std::function<void(uint32_t ssrc, Statistics&)>& fromSession = {}) const;
    /// Our own receive counters on an inbound-rtp entry of this transceiver's stream.
    void addReceiveStatistics(Statistics& st) const;
    /// The resends of the received stream, as the media stack counted them on the inbound entry
    /// of its RTX stream `rtxSsrc` (or `fromSession` when the report left it out), on `st`.
    void addRetransmissionsReceived(const StatisticsReport& report, uint32_t rtxSsrc, Statistics& st,
        const std::function<void(uint32_t, Statistics&)>& fromSession) const;
    /// Steps the estimator on the loss since its last step (from the stream's receiver-report
    /// block in `blocks`) and the round-trip time of `report`.
    void applyFeedback(const StatisticsReport& report, const ReportBlockBook& blocks);

    void stopStreams();
    void removeElements();

private:
    void addElement(GstElement* e);
    void buildSendChain(const RtpCodecCapability& codec);
    void teardownSendChain();
    std::atomic<bool> connected_ { false };
};

} // namespace kovra::webrtc::detail
