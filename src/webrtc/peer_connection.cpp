#include "webrtc/peer_connection.h"

#include "webrtc/internal/peer_connection_impl.h"

#include <QCoreApplication>
#include <QTimer>

#include <set>

namespace kovra::webrtc {

const char* signalingStateName(SignalingState state)
{
    static const char* names[] = { "stable", "have-local-offer", "have-local-pranswer", "have-remote-offer",
        "have-remote-pranswer", "closed" };
    return names[int(state)];
}

const char* peerConnectionStateName(PeerConnectionState state)
{
    static const char* names[] = { "new", "connecting", "connected", "disconnected", "failed", "closed" };
    return names[int(state)];
}

// ---- PeerConnection ------------------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionImpl> impl)
    : impl_(std::move(impl))
{
}

PeerConnection::~PeerConnection()
{
    close();
}

void PeerConnection::setDelegate(PeerConnectionDelegate* delegate)
{
    impl_->delegate = delegate;
}

void PeerConnection::createOffer(const MediaConstraints& constraints, DescriptionHandler handler)
{
    impl_->create(true, constraints, std::move(handler));
}

void PeerConnection::createAnswer(const MediaConstraints& constraints, DescriptionHandler handler)
{
    impl_->create(false, constraints, std::move(handler));
}

void PeerConnection::setLocalDescription(const SessionDescription& description, CompletionHandler handler)
{
    impl_->setDescription(description, true, std::move(handler));
}

void PeerConnection::setRemoteDescription(const SessionDescription& description, CompletionHandler handler)
{
    impl_->setDescription(description, false, std::move(handler));
}

void PeerConnection::addIceCandidate(const IceCandidate& candidate, CompletionHandler handler)
{
    auto done = [handler](std::optional<WebRtcError> e) { postToMain([handler, e] { handler(e); }); };
    if (impl_->closed)
        return done(WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
    if (auto why = candidate.validationError(); !why.empty())
        return done(WebRtcError(WebRtcError::Kind::invalidArgument, "invalid ICE candidate: " + why));
    if (!impl_->remote)
        return done(
            WebRtcError(WebRtcError::Kind::invalidState, "ICE candidate before the remote description"));
    if (candidate.sdpMLineIndex() >= PeerConnectionImpl::mediaLines(*impl_->remote))
        return done(WebRtcError(WebRtcError::Kind::invalidArgument,
            "invalid ICE candidate: media line " + std::to_string(candidate.sdpMLineIndex())
                + " does not exist"));
    if (candidate.sdp().empty())
        return done(std::nullopt);
    std::string line = candidate.sdp();
    if (line.rfind("a=", 0) == 0)
        line = line.substr(2);
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex()), line.c_str());
    done(std::nullopt);
}

void PeerConnection::restartIce()
{
    if (impl_->closed)
        return;
    impl_->iceRestartPending = true;
    const WeakPc weak = impl_;
    postToMain([weak] {
        if (auto pc = weak.lock(); pc && !pc->closed && pc->delegate)
            pc->delegate->shouldNegotiate();
    });
}

bool PeerConnection::setBandwidthEstimate(
    std::optional<int64_t> minBps, std::optional<int64_t> currentBps, std::optional<int64_t> maxBps)
{
    const BandwidthSettings settings { minBps, currentBps, maxBps };
    if (impl_->closed || !isValid(settings))
        return false;
    impl_->bandwidth = settings;
    impl_->applyBandwidth(true);
    return true;
}

bool PeerConnection::setConfiguration(const Configuration& configuration)
{
    if (impl_->closed)
        return false;
    impl_->config = configuration;
    impl_->applyIceConfig();
    return true;
}

const Configuration& PeerConnection::configuration() const
{
    return impl_->config;
}

uint64_t PeerConnection::linkImpairmentDrops() const
{
    return impl_->impairer->droppedRtpPackets();
}

void PeerConnection::setLinkImpairment(const LinkImpairment& conditions)
{
    if (impl_->closed || !impl_->webrtc)
        return;
    impl_->impairer->attach(impl_->webrtc);
    impl_->impairer->set(conditions);
}

void PeerConnection::close()
{
    if (impl_->closed)
        return;
    // With an event loop the channel closes get their moment while it runs; without one (the
    // application is gone) close() waits for them itself.
    impl_->beginClose(true);
}

SignalingState PeerConnection::signalingState() const
{
    return impl_->signaling;
}
IceConnectionState PeerConnection::iceConnectionState() const
{
    return impl_->ice;
}
IceGatheringState PeerConnection::iceGatheringState() const
{
    return impl_->gathering;
}
PeerConnectionState PeerConnection::connectionState() const
{
    return impl_->connection;
}
std::optional<SessionDescription> PeerConnection::localDescription() const
{
    return impl_->local;
}
std::optional<SessionDescription> PeerConnection::remoteDescription() const
{
    return impl_->remote;
}
uint64_t PeerConnection::packetsReceived() const
{
    return impl_->iceCounters->packetsReceived.load();
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(
    const std::string& label, const DataChannelInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (init.maxRetransmits >= 0 && init.maxPacketLifeTime >= 0)
        throw WebRtcError(
            WebRtcError::Kind::invalidArgument, "maxRetransmits and maxPacketLifeTime exclude each other");
    if (init.negotiated && (init.channelId < 0 || init.channelId > 65534))
        throw WebRtcError(
            WebRtcError::Kind::invalidArgument, "a negotiated channel needs an id from 0 to 65534");
    // Refused before anything is made: taken after the caller's channel, it would fail the call
    // with that channel already open.
    if (init.negotiated && init.channelId == detail::kDataSectionKeeperId)
        throw WebRtcError(WebRtcError::Kind::invalidArgument,
            "negotiated id " + std::to_string(detail::kDataSectionKeeperId) + " is the connection's own");
    auto dc = detail::openDataChannel(impl_->webrtc, label, init);
    impl_->channels.push_back(dc);
    if (!impl_->dataSectionKeeper) {
        // webrtcbin builds each new offer from the last one but leaves the data section out once
        // its last channel has closed, and then aborts on the media section after it; the far end
        // may close every channel it knows while an offer is being made. A channel it does not
        // know (negotiated, nothing is ever sent on it) keeps the section until this side closes.
        DataChannelInit keeper;
        keeper.negotiated = true;
        keeper.channelId = detail::kDataSectionKeeperId;
        impl_->dataSectionKeeper = detail::openDataChannel(impl_->webrtc, "_keep", keeper);
        impl_->channels.push_back(impl_->dataSectionKeeper);
    }
    return dc;
}

namespace detail {

std::shared_ptr<DataChannel> openDataChannel(
    GstElement* webrtc, const std::string& label, const DataChannelInit& init)
{
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
        "max-retransmits", G_TYPE_INT, init.maxRetransmits, "max-packet-lifetime", G_TYPE_INT,
        init.maxPacketLifeTime, "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated",
        G_TYPE_BOOLEAN, gboolean(init.negotiated), nullptr);
    if (init.channelId >= 0)
        gst_structure_set(opts, "id", G_TYPE_INT, init.channelId, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel)
        throw WebRtcError(
            WebRtcError::Kind::operationFailed, "the data channel \"" + label + "\" was refused");
    auto dc = wrapDataChannel(channel, webrtc);
    g_object_unref(channel);
    return dc;
}

} // namespace detail

std::shared_ptr<RtpTransceiver> PeerConnection::addTransceiver(MediaKind kind, const RtpTransceiverInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = kind;
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->parameters.encodings = init.sendEncodings;
    e->encoderFactory = impl_->encoderFactory;
    e->codecs = detail::defaultCodecs(kind, impl_->encoderFactory.get(), impl_->decoderFactory.get());
    GstCaps* caps = detail::codecCaps(e->codecs, kind);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "add-transceiver", toGst(init.direction), caps, &t);
    gst_caps_unref(caps);
    if (!t)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the transceiver was refused");
    e->transceiver = t;
    const int index = impl_->addEntry(std::move(e));
    return std::make_shared<RtpTransceiver>(impl_, index);
}

std::shared_ptr<RtpTransceiver> PeerConnection::addTransceiver(
    std::shared_ptr<MediaStreamTrack> track, const RtpTransceiverInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (!track)
        throw WebRtcError(WebRtcError::Kind::invalidArgument, "no track");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = track->kind();
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->parameters.encodings = init.sendEncodings;
    if (e->parameters.encodings.empty())
        e->parameters.encodings.push_back({});
    e->encoderFactory = impl_->encoderFactory;
    e->codecs = detail::defaultCodecs(e->kind, impl_->encoderFactory.get(), nullptr);
    if (e->codecs.empty())
        throw WebRtcError(WebRtcError::Kind::unsupported, "no encoder for this kind of track");
    e->senderId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    e->bandwidth = impl_->bandwidth;
    // Attached before it is listed: pad-added reads the listed entries' transceivers on a
    // streaming thread.
    attachOrUndo(*e, [&] { e->attachSender(impl_->webrtc, track); });
    g_object_set(e->transceiver, "direction", toGst(init.direction), nullptr);
    TransceiverEntry* raw = e.get();
    const int index = impl_->addEntry(std::move(e));
    impl_->applyBandwidth(false); // one more sender shares the bounds
    if (impl_->connection == PeerConnectionState::connected)
        raw->setConnected(true);
    if (raw->kind == MediaKind::video)
        impl_->startRateTimer();
    return std::make_shared<RtpTransceiver>(impl_, index);
}

std::shared_ptr<RtpSender> PeerConnection::addTrack(
    std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& streamIds)
{
    RtpTransceiverInit init;
    init.streamIds = streamIds;
    init.direction = RtpTransceiverDirection::sendRecv;
    return addTransceiver(std::move(track), init)->sender();
}

bool PeerConnection::removeTrack(const std::shared_ptr<RtpSender>& sender)
{
    if (!sender || impl_->closed)
        return false;
    auto transceivers = this->transceivers();
    for (auto& t : transceivers) {
        auto s = t->sender();
        if (s && s->senderId() == sender->senderId() && !sender->senderId().empty()) {
            s->setTrack(nullptr);
            t->setDirection(t->direction() == RtpTransceiverDirection::sendRecv
                    ? RtpTransceiverDirection::recvOnly
                    : RtpTransceiverDirection::inactive);
            const WeakPc weak = impl_;
            postToMain([weak] {
                if (auto pc = weak.lock(); pc && !pc->closed && pc->delegate)
                    pc->delegate->shouldNegotiate();
            });
            return true;
        }
    }
    return false;
}

std::shared_ptr<RtpSender> PeerConnection::addForwardedTrack(const std::shared_ptr<RtpReceiver>& source,
    const RtpTransceiverInit& init, const ForwardingOptions& options)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    auto owner = source ? source->owner().lock() : nullptr;
    TransceiverEntry* from = owner ? owner->entry(source->index()) : nullptr;
    if (!from || !from->receiveTee)
        throw WebRtcError(WebRtcError::Kind::invalidArgument, "the receiver has no media yet");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = from->kind;
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->senderId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    attachOrUndo(*e, [&] { e->attachForward(impl_->webrtc, *from, options, impl_->payloadTypes); });
    g_object_set(e->transceiver, "direction", toGst(init.direction), nullptr);
    const int index = impl_->addEntry(std::move(e));
    return std::make_shared<RtpSender>(impl_, index);
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const
{
    std::vector<std::shared_ptr<RtpTransceiver>> out;
    size_t n;
    {
        std::lock_guard lock(impl_->mutex);
        n = impl_->entries.size();
    }
    for (size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<RtpTransceiver>(impl_, int(i)));
    return out;
}

std::vector<std::shared_ptr<RtpSender>> PeerConnection::senders() const
{
    std::vector<std::shared_ptr<RtpSender>> out;
    for (auto& t : transceivers())
        if (auto s = t->sender())
            out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<RtpReceiver>> PeerConnection::receivers() const
{
    std::vector<std::shared_ptr<RtpReceiver>> out;
    for (auto& t : transceivers())
        if (auto r = t->receiver())
            out.push_back(r);
    return out;
}

// ---- factory -------------------------------------------------------------------------------

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory,
    std::shared_ptr<VideoDecoderFactory> decoderFactory, std::shared_ptr<AudioDeviceModule> audioDeviceModule)
    : encoderFactory_(
        encoderFactory ? std::move(encoderFactory) : std::make_shared<DefaultVideoEncoderFactory>())
    , decoderFactory_(
          decoderFactory ? std::move(decoderFactory) : std::make_shared<DefaultVideoDecoderFactory>())
    , audioDeviceModule_(std::move(audioDeviceModule))
{
    initialize();
}

namespace {

// Every connection that may still hold media-stack objects, for the runtime's shutdown.
std::mutex liveMutex;
std::vector<std::weak_ptr<PeerConnectionImpl>> liveConnections;

void registerLive(const std::shared_ptr<PeerConnectionImpl>& impl)
{
    std::lock_guard lock(liveMutex);
    std::erase_if(liveConnections, [](const auto& w) { return w.expired(); });
    liveConnections.push_back(impl);
}

} // namespace

namespace detail {

void shutdownPeerConnections()
{
    std::vector<std::weak_ptr<PeerConnectionImpl>> all;
    {
        std::lock_guard lock(liveMutex);
        all.swap(liveConnections);
    }
    std::vector<std::shared_ptr<PeerConnectionImpl>> live;
    for (const auto& weak : all)
        if (auto impl = weak.lock())
            live.push_back(std::move(impl));
    // Every channel close goes out first, so that the connections share one grace period.
    for (const auto& impl : live)
        impl->markClosed();
    for (const auto& impl : live)
        impl->beginClose(false);
}

} // namespace detail

std::unique_ptr<PeerConnection> PeerConnectionFactory::createPeerConnection(
    const Configuration& configuration, const MediaConstraints&, PeerConnectionDelegate* delegate)
{
    initialize();
    auto impl = std::make_shared<PeerConnectionImpl>();
    impl->encoderFactory = encoderFactory_;
    impl->decoderFactory = decoderFactory_;
    impl->config = configuration;
    impl->delegate = delegate;
    impl->webrtc = GST_ELEMENT(gst_object_ref_sink(detail::makeElement("webrtcbin")));
    impl->connectionsUp = connectionsUp_;
    ++*connectionsUp_;
    // The CNAME our descriptions announce is the one the RTP sessions send in their reports.
    detail::forEachElementWithin(impl->webrtc, [&](GstElement* element) {
        if (!detail::isMadeBy(element, "rtpbin"))
            return;
        GstStructure* sdes = nullptr;
        g_object_get(element, "sdes", &sdes, nullptr);
        if (!sdes)
            sdes = gst_structure_new_empty("application/x-rtp-source-sdes");
        gst_structure_set(sdes, "cname", G_TYPE_STRING, impl->cname.c_str(), nullptr);
        g_object_set(element, "sdes", sdes, nullptr);
        gst_structure_free(sdes);
    });
    impl->applyIceConfig();
    impl->connectSignals();
    detail::countIcePackets(impl->webrtc, impl->iceCounters);
    detail::watchReportBlocks(impl->webrtc, impl->reportBlocks);
    detail::watchReceivedTotals(impl->webrtc, impl->receivedTotals);
    // Before the receive queues' own probe, which hands every packet on itself.
    detail::SignalledStreams::install(impl->webrtc, impl->signalled);
    detail::keepReceivingWhateverStreamsAnswer(impl->webrtc);
    detail::keepSctpAssociationUnique(impl->webrtc);
    if (configuration.rtcpIntervalMs)
        detail::setRtcpInterval(impl->webrtc, std::chrono::milliseconds(*configuration.rtcpIntervalMs));
    // After the report spacing: loss repair paces the reports itself.
    if (detail::lossRepairWanted(configuration))
        detail::installLossRepair(impl->webrtc, impl->repairStreams,
            std::chrono::milliseconds(std::max(1, configuration.lossRepairWindowMs)));
    // A rebuilding step in front of every video jitter buffer (it does not change their settings).
    if (detail::forwardErrorCorrectionWanted(configuration))
        detail::installParityRecovery(impl->webrtc, impl->parityStreams, configuration.parityPercent);
    if (!gst_bin_add(GST_BIN(detail::sharedPipeline()), impl->webrtc))
        throw WebRtcError(
            WebRtcError::Kind::operationFailed, "the peer connection could not join the pipeline");
    if (!gst_element_sync_state_with_parent(impl->webrtc))
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the peer connection did not start");
    registerLive(impl);
    return std::make_unique<PeerConnection>(impl);
}

std::shared_ptr<VideoSource> PeerConnectionFactory::createVideoSource(bool isScreencast) const
{
    return std::make_shared<VideoSource>(isScreencast);
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::createVideoTrack(
    std::shared_ptr<VideoSource> source, std::string trackId) const
{
    if (trackId.empty())
        trackId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return std::make_shared<VideoTrack>(std::move(trackId), std::move(source));
}

std::shared_ptr<AudioSource> PeerConnectionFactory::createAudioSource() const
{
    return std::make_shared<AudioSource>();
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::createAudioTrack(
    std::shared_ptr<AudioSource> source, std::string trackId) const
{
    if (trackId.empty())
        trackId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return std::make_shared<AudioTrack>(std::move(trackId), std::move(source));
}

RtpCapabilities PeerConnectionFactory::rtpSenderCapabilities(MediaKind kind) const
{
    return { detail::defaultCodecs(kind, encoderFactory_.get(), nullptr) };
}

RtpCapabilities PeerConnectionFactory::rtpReceiverCapabilities(MediaKind kind) const
{
    return { detail::defaultCodecs(kind, nullptr, decoderFactory_.get()) };
}

} // namespace kovra::webrtc
