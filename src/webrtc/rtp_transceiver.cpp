// Senders, receivers and transceivers: views onto one entry of a PeerConnection.
#include "webrtc/internal/media_send_streams.h"
#include "webrtc/internal/peer_connection_impl.h"

namespace kovra::webrtc {

namespace {

std::shared_ptr<FrameTransformSlot> frameTransformSlot(
    const std::weak_ptr<PeerConnectionImpl>& owner, int index, bool sending)
{
    auto pc = owner.lock();
    TransceiverEntry* e = pc ? pc->entry(index) : nullptr;
    if (!e)
        return nullptr;
    return sending ? e->sendTransform : e->receiveTransform;
}

} // namespace

RtpSender::RtpSender(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

std::string RtpSender::senderId() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->senderId : std::string();
}

std::shared_ptr<MediaStreamTrack> RtpSender::track() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->sentTrack() : nullptr;
}

bool RtpSender::setTrack(std::shared_ptr<MediaStreamTrack> track)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || pc->closed)
        return false;
    const bool none = !track;
    if (!e->replaceTrack(std::move(track)))
        return false;
    // A sender left without a track (its track unpublished, the transceiver kept) lets its encoder
    // and the encoder's pictures go until a track comes again.
    if (none && e->videoSend)
        e->videoSend->releaseEncoderForNoTrack();
    return true;
}

RtpParameters RtpSender::parameters() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->currentParameters() : RtpParameters {};
}

void RtpSender::setParameters(const RtpParameters& parameters)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || pc->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the sender is gone");
    e->setParameters(parameters);
}

std::vector<std::string> RtpSender::streamIds() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->streamIds : std::vector<std::string> {};
}

bool RtpSender::setFrameTransformer(std::shared_ptr<FrameTransformer> transformer)
{
    auto slot = frameTransformSlot(pc_, index_, true);
    if (slot)
        slot->set(std::move(transformer));
    return bool(slot);
}

std::shared_ptr<FrameTransformer> RtpSender::frameTransformer() const
{
    auto slot = frameTransformSlot(pc_, index_, true);
    return slot ? slot->get() : nullptr;
}

RtpReceiver::RtpReceiver(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

std::string RtpReceiver::receiverId() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->receiverId() : std::string();
}

std::vector<std::string> RtpReceiver::streamIds() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->announcedStreams().streamIds : std::vector<std::string> {};
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->remoteTrack() : nullptr;
}

void RtpReceiver::requestKeyFrame(bool fullIntraRequest)
{
    auto pc = pc_.lock();
    if (TransceiverEntry* e = pc ? pc->entry(index_) : nullptr)
        e->requestKeyFrame(fullIntraRequest);
}

bool RtpReceiver::setFrameTransformer(std::shared_ptr<FrameTransformer> transformer)
{
    auto slot = frameTransformSlot(pc_, index_, false);
    if (slot)
        slot->set(std::move(transformer));
    return bool(slot);
}

std::shared_ptr<FrameTransformer> RtpReceiver::frameTransformer() const
{
    auto slot = frameTransformSlot(pc_, index_, false);
    return slot ? slot->get() : nullptr;
}

RtpTransceiver::RtpTransceiver(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

MediaKind RtpTransceiver::mediaType() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->kind : MediaKind::video;
}

std::optional<std::string> RtpTransceiver::mid() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return std::nullopt;
    gchar* mid = nullptr;
    g_object_get(e->transceiver, "mid", &mid, nullptr);
    std::optional<std::string> r;
    if (mid)
        r = mid;
    g_free(mid);
    return r;
}

RtpTransceiverDirection RtpTransceiver::direction() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->direction : RtpTransceiverDirection::stopped;
}

std::optional<RtpTransceiverDirection> RtpTransceiver::currentDirection() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return std::nullopt;
    GstWebRTCRTPTransceiverDirection d;
    g_object_get(e->transceiver, "current-direction", &d, nullptr);
    return fromGst(d);
}

void RtpTransceiver::setDirection(RtpTransceiverDirection direction)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return;
    e->direction = direction;
    g_object_set(e->transceiver, "direction", toGst(direction), nullptr);
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || e->senderId.empty())
        return nullptr;
    return std::make_shared<RtpSender>(pc_, index_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const
{
    auto pc = pc_.lock();
    if (!pc || !pc->entry(index_))
        return nullptr;
    return std::make_shared<RtpReceiver>(pc_, index_);
}

void RtpTransceiver::setCodecPreferences(const std::vector<RtpCodecCapability>& codecs)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the transceiver is gone");
    e->setCodecPreferences(codecs, pc->encoderFactory.get(), pc->decoderFactory.get());
}

std::vector<RtpCodecCapability> RtpTransceiver::codecPreferences() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->codecs : std::vector<RtpCodecCapability> {};
}

void RtpTransceiver::stop()
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e)
        return;
    e->replaceTrack(nullptr);
    e->direction = RtpTransceiverDirection::stopped;
    if (e->transceiver)
        g_object_set(e->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
}

} // namespace kovra::webrtc
