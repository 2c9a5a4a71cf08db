#include "server_test_peer.h"

#include "support/event_pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra::test {

using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

bool pumpEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    return pumpUntilUnscaled(done, std::chrono::milliseconds(timeoutMs));
}

namespace {
// The bound for one step of a negotiation: an offer made and set, an answer applied, or the
// server's reply to one. Idle each takes milliseconds; webrtcbin runs them on threads of its own,
// and on a loaded two-core machine, beside the server's own connections in this process, one has
// taken past 5 s. The bound only ends a step that never comes (the WebRTC suites' waitUntil bound).
constexpr int kStepMs = 30000;
} // namespace

ServerTestPeer::ServerTestPeer(
    PeerConnectionFactory& factory, uint16_t port, const std::string& identity, const Options& options)
{
    Configuration c;
    c.loopbackOnly = true;
    c.retransmission = options.lossRepair;
    pc = factory.createPeerConnection(c, {}, this);
    browserOffers_ = options.browserOffers;
    if (options.legacy) {
        subscriberSide_.owner = this;
        subscriberPc = factory.createPeerConnection(c, {}, &subscriberSide_);
    }
    const QUrl url = options.legacy ? legacyUrl(port) : v1Url(port);
    if (signal.open(url, roomJoinToken(identity, options.room, options.key, options.secret))) {
        auto j = signal.nextOfKind(R::kJoin, kStepMs);
        joined = j.has_value();
        if (j)
            join = j->join();
    }
}

ServerTestPeer::~ServerTestPeer()
{
    for (auto* connection : { pc.get(), subscriberPc.get() })
        if (connection) {
            connection->setDelegate(nullptr);
            connection->close();
        }
}

std::optional<zadivur::SignalResponse> ServerTestPeer::announceVideoTrack(
    const std::string& cid, const std::string& codec, int width, int height, int timeoutMs)
{
    zadivur::SignalRequest req;
    auto* add = req.mutable_add_track();
    add->set_cid(cid);
    add->set_type(zadivur::VIDEO);
    add->set_source(zadivur::SCREEN_SHARE);
    add->set_width(uint32_t(width));
    add->set_height(uint32_t(height));
    add->add_simulcast_codecs()->set_codec(codec);
    signal.send(req);
    return signal.nextOfKind(R::kTrackPublished, timeoutMs);
}

bool ServerTestPeer::negotiate(uint32_t id, int holdAnswerMs)
{
    const auto offer = makeOffer();
    if (!offer)
        return false;
    sendOffer(*offer, id);
    return applyAnswer(id, holdAnswerMs);
}

std::optional<std::string> ServerTestPeer::makeOffer()
{
    // Shared flags: a callback that comes after a time-out finds them still alive.
    auto offered = std::make_shared<bool>(false);
    pc->createOffer({}, [this, offered](auto offer, auto) {
        if (offer)
            pc->setLocalDescription(*offer, [offered](auto err) { *offered = !err; });
    });
    if (!pumpEventsUntil([&] { return *offered; }, kStepMs))
        return std::nullopt;
    const std::string sdp = pc->localDescription()->sdp();
    return browserOffers_ ? asBrowserOffer(sdp) : sdp;
}

void ServerTestPeer::sendOffer(const std::string& sdp, uint32_t id)
{
    sentOffer = sdp;
    zadivur::SignalRequest req;
    req.mutable_offer()->set_type("offer");
    req.mutable_offer()->set_sdp(sdp);
    req.mutable_offer()->set_id(id);
    signal.send(req);
}

bool ServerTestPeer::applyAnswer(uint32_t id, int holdAnswerMs)
{
    auto answer = signal.next([&](const R& r) { return r.has_answer() && r.answer().id() == id; }, kStepMs);
    if (!answer)
        return false;
    if (holdAnswerMs > 0) {
        QElapsedTimer held;
        held.start();
        pumpEventsUntil([&] { return held.elapsed() >= holdAnswerMs; }, holdAnswerMs + 1000);
    }
    auto applied = std::make_shared<bool>(false);
    pc->setRemoteDescription(SessionDescription(SdpType::answer, answer->answer().sdp()),
        [applied](auto err) { *applied = !err; });
    return pumpEventsUntil([&] { return *applied; }, kStepMs);
}

void ServerTestPeer::pollTrickle()
{
    // Offers first: their candidates need the remote description.
    if (subscriberPc)
        while (auto o = signal.next([](const R& r) { return r.has_offer(); }, 0))
            answerServerOffer(o->offer());
    while (auto t = signal.next([](const R& r) { return r.has_trickle(); }, 0)) {
        PeerConnection* target
            = subscriberPc && t->trickle().target() == zadivur::SUBSCRIBER ? subscriberPc.get() : pc.get();
        auto j = nlohmann::json::parse(t->trickle().candidateinit(), nullptr, false);
        if (j.is_discarded() || !j.contains("candidate") || !j["candidate"].is_string())
            continue;
        std::optional<std::string> mid;
        if (j.contains("sdpMid") && j["sdpMid"].is_string())
            mid = j["sdpMid"].get<std::string>();
        const int index = j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_integer()
            ? j["sdpMLineIndex"].get<int>()
            : 0;
        target->addIceCandidate(IceCandidate(j["candidate"].get<std::string>(), index, mid), [](auto) {});
    }
}

void ServerTestPeer::answerServerOffer(const zadivur::SessionDescription& offer)
{
    serverOffer = offer.sdp();
    // Shared results: a callback that comes after a time-out finds them still alive.
    auto done = std::make_shared<bool>(false);
    auto answerText = std::make_shared<std::string>();
    PeerConnection* connection = subscriberPc.get();
    auto refusal = std::make_shared<std::string>();
    connection->setRemoteDescription(
        SessionDescription(SdpType::offer, offer.sdp()), [connection, done, answerText, refusal](auto err) {
            if (err) {
                *refusal = err->what();
                *done = true;
                return;
            }
            connection->createAnswer({}, [connection, done, answerText](auto answer, auto) {
                if (!answer) {
                    *done = true;
                    return;
                }
                connection->setLocalDescription(*answer, [done, answerText, answer](auto err2) {
                    if (!err2)
                        *answerText = answer->sdp();
                    *done = true;
                });
            });
        });
    const bool settled = pumpEventsUntil([&] { return *done; }, kStepMs);
    if (!refusal->empty())
        serverOfferRefusal = *refusal;
    if (!settled || answerText->empty())
        return;
    zadivur::SignalRequest req;
    req.mutable_answer()->set_type("answer");
    req.mutable_answer()->set_sdp(*answerText);
    req.mutable_answer()->set_id(offer.id());
    signal.send(req);
}

void ServerTestPeer::createDataChannels()
{
    reliable = pc->createDataChannel("_reliable", DataChannelInit {});
    DataChannelInit lossyInit;
    lossyInit.ordered = false;
    lossyInit.maxRetransmits = 0;
    lossy = pc->createDataChannel("_lossy", lossyInit);
}

bool ServerTestPeer::channelsOpen() const
{
    return reliable && reliable->readyState() == DataChannelState::open && lossy
        && lossy->readyState() == DataChannelState::open && serverChannels.size() >= 2
        && std::all_of(serverChannels.begin(), serverChannels.end(),
            [](const auto& c) { return c->readyState() == DataChannelState::open; });
}

bool ServerTestPeer::sendPacket(bool onReliable, const zadivur::DataPacket& packet)
{
    const auto& channel = onReliable ? reliable : lossy;
    if (!channel)
        return false;
    DataBuffer b;
    const std::string bytes = packet.SerializeAsString();
    b.data.assign(bytes.begin(), bytes.end());
    return channel->sendData(b);
}

void ServerTestPeer::didGenerateIceCandidate(const IceCandidate& c)
{
    sendCandidate(c, zadivur::PUBLISHER);
}

void ServerTestPeer::SubscriberSide::didGenerateIceCandidate(const IceCandidate& c)
{
    owner->sendCandidate(c, zadivur::SUBSCRIBER);
}

void ServerTestPeer::sendCandidate(const IceCandidate& c, zadivur::SignalTarget target)
{
    zadivur::SignalRequest req;
    nlohmann::json j { { "candidate", c.sdp() }, { "sdpMLineIndex", c.sdpMLineIndex() } };
    if (c.sdpMid())
        j["sdpMid"] = *c.sdpMid();
    req.mutable_trickle()->set_candidateinit(j.dump());
    req.mutable_trickle()->set_target(target);
    signal.send(req);
}

void ServerTestPeer::didAddReceiver(std::shared_ptr<RtpReceiver> r, const std::vector<std::string>& streams)
{
    receivers.push_back(r);
    streamIds.insert(streamIds.end(), streams.begin(), streams.end());
    if (onReceiver)
        onReceiver(r);
}

void ServerTestPeer::didOpenDataChannel(std::shared_ptr<DataChannel> channel)
{
    // The server's own channels: what arrives is recorded with the channel it came on.
    serverChannels.push_back(channel);
    const std::string label = channel->label();
    DataChannel::Observer o;
    o.messageReceived = [this, label](const DataBuffer& b) {
        zadivur::DataPacket p;
        if (p.ParseFromArray(b.data.data(), int(b.data.size())))
            received.push_back({ label, p });
    };
    channel->setObserver(std::move(o));
}

} // namespace kovra::test
