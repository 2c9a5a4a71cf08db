// The media side of the server, behind a small interface: one MediaPeer per peer connection.
// Events are delivered on the main thread, never from inside the call that caused them.
#pragma once

#include "zadivur_models.pb.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::zadivur_server {

class MediaPeer;

/// Answerer of the client's offers (its publisher PC, or the single PC of v1), or the server's own
/// offering subscriber PC (legacy two-PC mode).
enum class PeerRole { Answerer, Offerer };

/// A published track as forwarded to a subscriber: msid "<publisherSid>|<trackSid> <trackSid>".
struct ForwardedTrack {
    std::string publisherSid;
    std::string trackSid;
    zadivur::TrackType type = zadivur::VIDEO;
    MediaPeer* source = nullptr; // the publisher's answering peer
    std::string sourceMid; // the media section of the track on the source peer
};

/// Network conditions a test imposes on one participant's link to the server, in each direction:
/// one-way delay, random loss, and a rate limit above which packets queue (briefly) and drop.
struct LinkConditions {
    std::chrono::milliseconds delay { 0 };
    int lossPercent = 0;
    int64_t rateKbps = 0;
    bool operator==(const LinkConditions&) const = default;
};

struct MediaPeerEvents {
    std::function<void(const std::string& candidateInitJson)> localCandidate;
    std::function<void(bool connected)> connectionChanged;
    std::function<void(bool reliable, const QByteArray& bytes)> dataReceived;
    /// A forwarded track that addForwardedTrack() could not attach at once (no media yet) is attached now.
    std::function<void(zadivur::TrackType type)> forwardedTrackAttached;
};

class MediaPeer {
public:
    virtual ~MediaPeer() = default;
    /// Answers a client offer; forwarded tracks go onto the offer's receive-only sections.
    virtual void answerOffer(const std::string& offerSdp, std::function<void(std::string answerSdp)> done)
        = 0;
    /// Creates the server's offer (subscriber PC); `iceRestart` after a resume.
    virtual void createOffer(bool iceRestart, std::function<void(std::string offerSdp)> done) = 0;
    virtual void applyAnswer(const std::string& answerSdp) = 0;
    /// Candidates that arrive before the remote description are queued by the peer (a bounded
    /// number; oversized ones are ignored).
    virtual void addRemoteCandidate(const std::string& candidateInitJson) = 0;
    virtual size_t queuedRemoteCandidates() const { return 0; }
    /// True when attached now; otherwise it is attached once the source has media
    /// (MediaPeerEvents::forwardedTrackAttached).
    virtual bool addForwardedTrack(const ForwardedTrack& track) = 0;
    virtual void removeForwardedTrack(const std::string& trackSid) = 0;
    /// Pauses or resumes forwarding of one track to this peer (a key frame is asked on resume); a
    /// track not attached yet starts paused.
    virtual void setForwardingEnabled(const std::string& trackSid, bool enabled) = 0;
    /// Picks the simulcast layer of a forwarded video track. The WebRTC backend forwards the one
    /// stream a publisher sends and only keeps the choice (its receive side has no simulcast).
    virtual void selectVideoLayer(const std::string& trackSid, zadivur::VideoQuality quality) = 0;
    /// Asks the publisher of every track forwarded on this peer for a key frame (after an ICE
    /// restart, the subscriber may have lost packets).
    virtual void requestKeyFrames() = 0;
    /// Opens the server's "_reliable" (ordered) and "_lossy" (unordered, no retransmits) channels.
    virtual void openDataChannels() = 0;
    virtual void sendData(bool reliable, const QByteArray& bytes) = 0;
    /// Imposes `conditions` on everything this peer sends and receives from now on.
    virtual void setLinkConditions(const LinkConditions& conditions) = 0;
    virtual void close() = 0;
};

struct MediaSettings {
    std::string nodeIp = "127.0.0.1";
    std::optional<uint16_t> tcpPort;
    bool tcpCandidatesOnly = false;
    std::optional<zadivur::PlayoutDelay> playoutDelay;
    /// Subscribers' key-frame requests reach a publisher at most this often (a burst of joiners
    /// would otherwise force a key frame each).
    std::chrono::milliseconds keyFrameRequestInterval { 500 };
    /// Between the allocator trims once departures are quiet (three of them after the last
    /// departure, each once the connections that went are torn down).
    std::chrono::milliseconds quietReleaseSpacing { 5000 };
    /// Parity packets per hundred video packets sent to each subscriber (forward error correction
    /// on the hop to the viewers): at 10, a picture of a dozen packets gets one, and one lost
    /// packet in it is rebuilt at the viewer without a round trip.
    int parityPercent = 10;
    /// Whether the server's connections repair loss with resends (NACK and RTX, both hops).
    bool retransmission = true;
};

class MediaBackend {
public:
    virtual ~MediaBackend() = default;
    virtual std::unique_ptr<MediaPeer> createPeer(PeerRole role, MediaPeerEvents events) = 0;
    virtual void applySettings(const MediaSettings& settings) = 0;
};

} // namespace kovra::zadivur_server
