// Media tracks and their sources. A VideoSource takes frames the application pushes (any thread)
// and hands them to every sending stream and local renderer; a received VideoTrack hands decoded
// frames to its renderers. Audio likewise with 16-bit PCM.
#pragma once

#include "webrtc/video_frame.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::webrtc {

enum class MediaKind { audio, video };

/// "audio" or "video".
const char* mediaKindName(MediaKind kind);

/// Receives video frames. Called on the thread that produced the frame (capture or decode);
/// must return quickly.
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual void setSize(int width, int height) { (void)width, (void)height; }
    virtual void renderFrame(const VideoFrame& frame) = 0;
};

/// Receives interleaved 16-bit PCM. Called on a media thread; must return quickly.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void onData(const int16_t* samples, int framesPerChannel, int sampleRate, int channels) = 0;
};

/// Fan-out of frames to registered renderers, safe across threads. Renderers are held weakly by
/// raw pointer: remove a renderer before destroying it.
class VideoBroadcaster {
public:
    void addRenderer(VideoRenderer* renderer);
    void removeRenderer(VideoRenderer* renderer);
    void deliver(const VideoFrame& frame);
    bool hasRenderers() const;

private:
    mutable std::mutex mutex_;
    std::vector<VideoRenderer*> renderers_;
    int lastWidth_ = 0, lastHeight_ = 0;
};

/// Frames pushed by the application; feeds the encoders of every sender of its tracks.
class VideoSource {
public:
    explicit VideoSource(bool isScreencast = false)
        : isScreencast_(isScreencast)
    {
    }
    bool isScreencast() const { return isScreencast_; }
    /// Hands a frame to every consumer; any thread.
    void pushFrame(const VideoFrame& frame) { broadcaster_.deliver(frame); }
    VideoBroadcaster& broadcaster() { return broadcaster_; }

private:
    bool isScreencast_;
    VideoBroadcaster broadcaster_;
};

/// 16-bit PCM pushed by the application, and received PCM of a remote track.
class AudioSource {
public:
    void addSink(AudioSink* sink);
    void removeSink(AudioSink* sink);
    /// Interleaved samples; any thread.
    void pushPcm(const int16_t* samples, int framesPerChannel, int sampleRate, int channels);
    double volume() const { return volume_; }
    void setVolume(double volume) { volume_ = volume; }

private:
    mutable std::mutex mutex_;
    std::vector<AudioSink*> sinks_;
    std::atomic<double> volume_ { 1.0 };
};

class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual MediaKind kind() const = 0;
    const std::string& trackId() const { return trackId_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

protected:
    explicit MediaStreamTrack(std::string trackId)
        : trackId_(std::move(trackId))
    {
    }

private:
    std::string trackId_;
    std::atomic<bool> enabled_ { true };
};

class VideoTrack : public MediaStreamTrack {
public:
    VideoTrack(std::string trackId, std::shared_ptr<VideoSource> source)
        : MediaStreamTrack(std::move(trackId))
        , source_(std::move(source))
    {
    }
    MediaKind kind() const override { return MediaKind::video; }
    /// The pushed-frame source of a local track; a remote track has its own internal one.
    const std::shared_ptr<VideoSource>& source() const { return source_; }
    void addRenderer(VideoRenderer* renderer) { source_->broadcaster().addRenderer(renderer); }
    void removeRenderer(VideoRenderer* renderer) { source_->broadcaster().removeRenderer(renderer); }
    /// For received tracks: whether frames should be decoded and delivered.
    bool shouldReceive() const { return shouldReceive_; }
    void setShouldReceive(bool value) { shouldReceive_ = value; }

private:
    std::shared_ptr<VideoSource> source_;
    std::atomic<bool> shouldReceive_ { true };
};

class AudioTrack : public MediaStreamTrack {
public:
    AudioTrack(std::string trackId, std::shared_ptr<AudioSource> source)
        : MediaStreamTrack(std::move(trackId))
        , source_(std::move(source))
    {
    }
    MediaKind kind() const override { return MediaKind::audio; }
    const std::shared_ptr<AudioSource>& source() const { return source_; }
    void addSink(AudioSink* sink) { source_->addSink(sink); }
    void removeSink(AudioSink* sink) { source_->removeSink(sink); }

private:
    std::shared_ptr<AudioSource> source_;
};

} // namespace kovra::webrtc
