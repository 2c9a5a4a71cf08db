// A media client of the stand-in server for tests and benchmarks: a peer connection of the WebRTC
// layer joined over the v1 signal path with SignalTestClient (or, on the legacy path, a publisher
// and a subscriber connection), ICE candidates trickled both ways.
#pragma once

#include "in_process_server.h"
#include "signal_test_client.h"
#include "webrtc/peer_connection.h"
#include "zadivur_models.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::test {

/// Runs the event loop until `done` holds (asked once per turn, so it may consume what it finds)
/// or `timeoutMs` passes; answers whether it held.
bool pumpEventsUntil(const std::function<bool()>& done, int timeoutMs);

struct ServerTestPeer : webrtc::PeerConnectionDelegate {
    struct Options {
        std::string room = "desk";
        std::string key = "kovrakey";
        std::string secret = "s3cret";
        /// Joins over "/rtc" with two peer connections: `pc` publishes, `subscriberPc` answers the
        /// server's offers (pollTrickle() answers them).
        bool legacy = false;
        /// Offers as browsers write them (asBrowserOffer): bundled sections with port 0 and
        /// "a=bundle-only", transport-wide congestion control and REMB asked for.
        bool browserOffers = false;
        /// Repairs lost video packets (NACK and RTX, the connections' default). Off, nothing is
        /// resent, so a publisher's receiver reports are about its media stream alone.
        bool lossRepair = true;
    };

    /// Opens the signal connection and waits up to 5 s for the join response (see `joined`).
    ServerTestPeer(webrtc::PeerConnectionFactory& factory, uint16_t port, const std::string& identity,
        const Options& options);
    ServerTestPeer(webrtc::PeerConnectionFactory& factory, uint16_t port, const std::string& identity)
        : ServerTestPeer(factory, port, identity, Options {})
    {
    }
    /// Joins `server`'s room with its key.
    ServerTestPeer(
        webrtc::PeerConnectionFactory& factory, const InProcessServer& server, const std::string& identity)
        : ServerTestPeer(factory, server.port(), identity,
            Options { server.options().room, server.options().key, server.options().secret })
    {
    }
    ~ServerTestPeer() override;

    /// add_track for a video track (`codec` the preferred one) and the server's track_published.
    std::optional<zadivur::SignalResponse> announceVideoTrack(const std::string& cid,
        const std::string& codec = "H264", int width = 0, int height = 0, int timeoutMs = 5000);
    /// Offers with `id`, waits for the answer with that id and applies it, after running the event
    /// loop `holdAnswerMs` more (a slow client: media the answerer sends at once comes first).
    bool negotiate(uint32_t id, int holdAnswerMs = 0);
    /// The parts of negotiate(): makes and sets a new local offer (its text as it would be sent);
    /// sends offer text with `id`; waits for the answer with `id` and applies it.
    std::optional<std::string> makeOffer();
    void sendOffer(const std::string& sdp, uint32_t id);
    bool applyAnswer(uint32_t id, int holdAnswerMs = 0);
    /// Applies the server's candidates that have arrived; on the legacy path also answers the
    /// server's offers.
    void pollTrickle();

    /// The client's own "_reliable" and "_lossy" channels (create them before the first offer).
    void createDataChannels();
    /// Both own channels and at least two of the server's are open.
    bool channelsOpen() const;
    bool sendPacket(bool onReliable, const zadivur::DataPacket& packet);

    void didGenerateIceCandidate(const webrtc::IceCandidate& candidate) override;
    void didAddReceiver(
        std::shared_ptr<webrtc::RtpReceiver> receiver, const std::vector<std::string>& streams) override;
    void didOpenDataChannel(std::shared_ptr<webrtc::DataChannel> channel) override;

    /// Called for every receiver once it is recorded in `receivers`.
    std::function<void(const std::shared_ptr<webrtc::RtpReceiver>&)> onReceiver;

    SignalTestClient signal;
    std::unique_ptr<webrtc::PeerConnection> pc;
    std::unique_ptr<webrtc::PeerConnection> subscriberPc; // legacy path only
    /// The last offer sent, as sent, and the server's last offer (legacy path).
    std::string sentOffer, serverOffer;
    /// Why the subscriber connection last refused a server offer (empty: it took every one).
    std::string serverOfferRefusal;
    bool joined = false;
    zadivur::JoinResponse join;
    std::vector<std::shared_ptr<webrtc::RtpReceiver>> receivers;
    std::vector<std::string> streamIds;
    std::shared_ptr<webrtc::DataChannel> reliable, lossy;
    std::vector<std::shared_ptr<webrtc::DataChannel>> serverChannels;
    std::vector<std::pair<std::string, zadivur::DataPacket>> received; // (channel label, packet)

private:
    /// Candidates of the legacy subscriber connection go out with target SUBSCRIBER.
    struct SubscriberSide : webrtc::PeerConnectionDelegate {
        ServerTestPeer* owner = nullptr;
        void didGenerateIceCandidate(const webrtc::IceCandidate& candidate) override;
        void didAddReceiver(
            std::shared_ptr<webrtc::RtpReceiver> receiver, const std::vector<std::string>& streams) override
        {
            owner->didAddReceiver(std::move(receiver), streams);
        }
        void didOpenDataChannel(std::shared_ptr<webrtc::DataChannel> channel) override
        {
            owner->didOpenDataChannel(std::move(channel));
        }
    };
    void sendCandidate(const webrtc::IceCandidate& candidate, zadivur::SignalTarget target);
    void answerServerOffer(const zadivur::SessionDescription& offer);

    bool browserOffers_ = false;
    SubscriberSide subscriberSide_;
};

} // namespace kovra::test
