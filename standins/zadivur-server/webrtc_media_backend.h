// The real media backend over the project's WebRTC layer: answers and offers with webrtcbin,
// forwards published RTP to subscribers without decoding, relays data channel messages.
#pragma once

#include "media_backend.h"

#include <QTimer>

#include <memory>
#include <vector>

namespace kovra::webrtc {
class PeerConnectionFactory;
}

namespace kovra::zadivur_server {

class WebRtcMediaPeer;

class WebRtcMediaBackend : public MediaBackend {
public:
    /// Initialises the media stack; throws std::exception when it is unusable.
    WebRtcMediaBackend();
    ~WebRtcMediaBackend() override;

    std::unique_ptr<MediaPeer> createPeer(PeerRole role, MediaPeerEvents events) override;
    void applySettings(const MediaSettings& settings) override { settings_ = settings; }

private:
    friend class WebRtcMediaPeer;
    void sourceReady(WebRtcMediaPeer* source, const std::string& mid);
    void peerGone(WebRtcMediaPeer* peer);
    /// Once the connections that went are torn down, hands the memory their threads freed back to
    /// the system (one pass for a burst of departures, another once they have been quiet).
    void scheduleRelease();

    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    MediaSettings settings_;
    std::vector<WebRtcMediaPeer*> peers_;
    bool releaseScheduled_ = false;
    std::unique_ptr<QTimer> quietRelease_;
    int quietPasses_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra::zadivur_server
