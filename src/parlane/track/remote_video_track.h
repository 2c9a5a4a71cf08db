// RemoteVideoTrack: a video track received from another participant; its decoded frames go to the
// video renderers attached to it, each through its own adapter on the WebRTC track.
#pragma once

#include "parlane/track/track.h"
#include "parlane/track/video_renderer.h"

#include <memory>
#include <mutex>
#include <vector>

namespace parlane {

class RemoteVideoTrack : public Track, public RemoteTrackProtocol, public VideoTrackProtocol {
public:
    /// Create with make_shared.
    RemoteVideoTrack(std::string name, Source source, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        bool reportStatistics);
    ~RemoteVideoTrack() override;

    /// Attaches a renderer (held weakly) through a new adapter; an earlier adapter of the same
    /// renderer is replaced in the table.
    void addVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) override;
    /// Detaches it; a renderer never added logs "No adapter found for videoRenderer".
    void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer) override;

private:
    // Every adapter registered with the WebRTC track, kept alive until it is unregistered (the table
    // drops entries whose renderer is gone).
    std::mutex adaptersMutex_;
    std::vector<std::shared_ptr<VideoRendererAdapter>> registeredAdapters_;
};

} // namespace parlane
