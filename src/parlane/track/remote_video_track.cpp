#include "parlane/track/remote_video_track.h"

#include "parlane/support/logger.h"
#include "webrtc/media_stream_track.h"

namespace parlane {
namespace {

constexpr const char* kRemoteVideoTrackLog = "RemoteVideoTrack";

} // namespace

RemoteVideoTrack::RemoteVideoTrack(std::string name, Source source,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track, bool reportStatistics)
    : Track(std::move(name), Kind::video, source, std::move(track), reportStatistics)
{
}

RemoteVideoTrack::~RemoteVideoTrack()
{
    // The WebRTC track may outlive this one (its receiver holds it): it must not call adapters that
    // go away with the table.
    auto videoTrack = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(mediaTrack());
    if (!videoTrack)
        return;
    for (const auto& adapter : registeredAdapters_)
        videoTrack->removeRenderer(adapter.get());
}

void RemoteVideoTrack::addVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer)
{
    auto videoTrack = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(mediaTrack());
    if (!videoTrack) {
        PARLANE_LOG_ERROR(kRemoteVideoTrackLog, "The media track is not a video track");
        return;
    }
    if (!videoRenderer)
        return;
    auto adapter = std::make_shared<VideoRendererAdapter>(videoRenderer);
    std::shared_ptr<VideoRendererAdapter> replaced;
    _state.mutate([&](State& state) {
        if (auto* earlier = state.videoRendererAdapters.object(videoRenderer))
            replaced = *earlier;
        state.videoRendererAdapters.setObject(adapter, videoRenderer);
    });
    std::lock_guard lock(adaptersMutex_);
    // An adapter replaced in the table, or whose renderer is gone, stops being called before it is
    // released.
    std::erase_if(registeredAdapters_, [&](const std::shared_ptr<VideoRendererAdapter>& registered) {
        if (registered != replaced && registered->renderer())
            return false;
        videoTrack->removeRenderer(registered.get());
        return true;
    });
    registeredAdapters_.push_back(adapter);
    videoTrack->addRenderer(adapter.get());
}

void RemoteVideoTrack::removeVideoRenderer(const std::shared_ptr<VideoRenderer>& videoRenderer)
{
    auto videoTrack = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(mediaTrack());
    if (!videoTrack) {
        PARLANE_LOG_ERROR(kRemoteVideoTrackLog, "The media track is not a video track");
        return;
    }
    std::shared_ptr<VideoRendererAdapter> adapter;
    _state.mutate([&](State& state) {
        if (auto* found = state.videoRendererAdapters.object(videoRenderer)) {
            adapter = *found;
            state.videoRendererAdapters.removeObject(videoRenderer);
        }
    });
    if (!adapter) {
        PARLANE_LOG_WARNING(kRemoteVideoTrackLog, "No adapter found for videoRenderer");
        return;
    }
    videoTrack->removeRenderer(adapter.get());
    std::lock_guard lock(adaptersMutex_);
    std::erase(registeredAdapters_, adapter);
}

} // namespace parlane
