#include "webrtc/media_stream_track.h"

#include <algorithm>

namespace kovra::webrtc {

const char* mediaKindName(MediaKind kind)
{
    return kind == MediaKind::audio ? "audio" : "video";
}

void VideoBroadcaster::addRenderer(VideoRenderer* renderer)
{
    std::lock_guard lock(mutex_);
    if (renderer && std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end())
        renderers_.push_back(renderer);
}

void VideoBroadcaster::removeRenderer(VideoRenderer* renderer)
{
    std::lock_guard lock(mutex_);
    renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
}

bool VideoBroadcaster::hasRenderers() const
{
    std::lock_guard lock(mutex_);
    return !renderers_.empty();
}

void VideoBroadcaster::deliver(const VideoFrame& frame)
{
    // Delivery under the lock: removeRenderer() returning means the renderer is no longer called.
    std::lock_guard lock(mutex_);
    const bool resized = frame.width() != lastWidth_ || frame.height() != lastHeight_;
    lastWidth_ = frame.width();
    lastHeight_ = frame.height();
    for (VideoRenderer* r : renderers_) {
        if (resized)
            r->setSize(frame.width(), frame.height());
        r->renderFrame(frame);
    }
}

void AudioSource::addSink(AudioSink* sink)
{
    std::lock_guard lock(mutex_);
    if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
        sinks_.push_back(sink);
}

void AudioSource::removeSink(AudioSink* sink)
{
    std::lock_guard lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void AudioSource::pushPcm(const int16_t* samples, int framesPerChannel, int sampleRate, int channels)
{
    std::lock_guard lock(mutex_);
    for (AudioSink* s : sinks_)
        s->onData(samples, framesPerChannel, sampleRate, channels);
}

} // namespace kovra::webrtc
