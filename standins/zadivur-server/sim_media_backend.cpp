#include "sim_media_backend.h"

#include "sdp_sections.h"

#include <QTimer>

#include <algorithm>

namespace kovra::zadivur_server {
namespace {

const char* kindName(zadivur::TrackType t)
{
    return t == zadivur::AUDIO ? "audio" : "video";
}

std::string sessionHeader(int version)
{
    return "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
}

std::string mediaLine(const std::string& kind, bool stopped)
{
    if (kind == "application")
        return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    std::string port = stopped ? "0" : "9";
    if (kind == "audio")
        return "m=audio " + port + " UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n";
    return "m=video " + port
        + " UDP/TLS/RTP/SAVPF 96 98\r\na=rtpmap:96 H264/90000\r\na=rtpmap:98 H265/90000\r\n";
}

std::string msidLine(const ForwardedTrack& t)
{
    return "a=msid:" + t.publisherSid + "|" + t.trackSid + " " + t.trackSid + "\r\n";
}

} // namespace

SimMediaPeer::SimMediaPeer(PeerRole role, MediaPeerEvents events, QObject* context)
    : role_(role)
    , events_(std::move(events))
    , context_(context)
{
}

SimMediaPeer::~SimMediaPeer()
{
    *alive_ = false;
    if (auto list = registry_.lock())
        std::erase(*list, this);
}

void SimMediaPeer::later(std::function<void()> f)
{
    if (!context_)
        return;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, context_.data(), [alive, f = std::move(f)] {
        if (auto a = alive.lock(); a && *a)
            f();
    });
}

void SimMediaPeer::reportConnected()
{
    if (connected_ || closed_)
        return;
    connected_ = true;
    later([this] {
        if (events_.connectionChanged)
            events_.connectionChanged(true);
    });
}

void SimMediaPeer::answerOffer(const std::string& offerSdp, std::function<void(std::string)> done)
{
    // Mirror each offered section; receive-only sections carry forwarded tracks of their kind.
    std::vector<const ForwardedTrack*> waiting;
    for (const auto& t : tracks_)
        waiting.push_back(&t);
    std::string answer = sessionHeader(++sessionVersion_);
    for (const auto& s : parseSdpSections(offerSdp)) {
        answer += mediaLine(s.kind, s.rejected());
        answer += "a=mid:" + s.mid + "\r\n";
        if (s.kind == "application")
            continue;
        if (s.direction == SdpDirection::RecvOnly && !s.rejected()) {
            auto it = std::find_if(waiting.begin(), waiting.end(),
                [&](const ForwardedTrack* t) { return s.kind == kindName(t->type); });
            if (it != waiting.end()) {
                answer += "a=sendonly\r\n" + msidLine(**it);
                waiting.erase(it);
                continue;
            }
            answer += "a=inactive\r\n";
        } else if (s.direction == SdpDirection::SendOnly || s.direction == SdpDirection::SendRecv) {
            answer += "a=recvonly\r\n";
        } else {
            answer += "a=inactive\r\n";
        }
    }
    later([this, answer, done = std::move(done)] {
        done(answer);
        reportConnected();
    });
}

void SimMediaPeer::createOffer(bool iceRestart, std::function<void(std::string)> done)
{
    if (iceRestart)
        ++iceRestartOffers_;
    std::string offer = sessionHeader(++sessionVersion_);
    int mid = 0;
    if (channels_)
        offer += mediaLine("application", false) + "a=mid:" + std::to_string(mid++) + "\r\n";
    for (const auto& t : tracks_)
        offer += mediaLine(kindName(t.type), false) + "a=mid:" + std::to_string(mid++) + "\r\na=sendonly\r\n"
            + msidLine(t);
    for (const auto& kind : removedMids_)
        offer += mediaLine(kind, false) + "a=mid:" + std::to_string(mid++) + "\r\na=inactive\r\n";
    later([offer, done = std::move(done)] { done(offer); });
}

void SimMediaPeer::applyAnswer(const std::string&)
{
    reportConnected();
}

void SimMediaPeer::addRemoteCandidate(const std::string&) { }

bool SimMediaPeer::addForwardedTrack(const ForwardedTrack& track)
{
    removeForwardedTrack(track.trackSid);
    tracks_.push_back(track);
    return true;
}

void SimMediaPeer::removeForwardedTrack(const std::string& trackSid)
{
    auto it
        = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& t) { return t.trackSid == trackSid; });
    if (it == tracks_.end())
        return;
    removedMids_.push_back(kindName(it->type));
    tracks_.erase(it);
}

void SimMediaPeer::setForwardingEnabled(const std::string& trackSid, bool enabled)
{
    std::erase(disabled_, trackSid);
    if (!enabled)
        disabled_.push_back(trackSid);
}

bool SimMediaPeer::forwardingEnabled(const std::string& trackSid) const
{
    return std::find(disabled_.begin(), disabled_.end(), trackSid) == disabled_.end();
}

void SimMediaPeer::openDataChannels()
{
    channels_ = true;
}

void SimMediaPeer::sendData(bool reliable, const QByteArray& bytes)
{
    if (!closed_)
        sent_.push_back({ reliable, bytes });
}

void SimMediaPeer::injectData(bool reliable, const QByteArray& bytes)
{
    if (!closed_ && events_.dataReceived)
        events_.dataReceived(reliable, bytes);
}

void SimMediaPeer::close()
{
    closed_ = true;
}

std::unique_ptr<MediaPeer> SimMediaBackend::createPeer(PeerRole role, MediaPeerEvents events)
{
    auto peer = std::make_unique<SimMediaPeer>(role, std::move(events), context_);
    peer->registry_ = live_;
    live_->push_back(peer.get());
    return peer;
}

std::vector<SimMediaPeer*> SimMediaBackend::peers() const
{
    return *live_;
}

} // namespace kovra::zadivur_server
