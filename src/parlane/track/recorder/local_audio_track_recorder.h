#pragma once
// Records what a local audio track captures as a stream of raw PCM byte chunks (one per rendered
// buffer) in a chosen sample format and rate. It attaches itself to the track as an audio renderer
// exactly while a stream is live.

#include "parlane/support/state_sync.h"
#include "parlane/track/audio_renderer.h"
#include "platform/audio_buffer.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace parlane {

class LocalAudioTrack;
class ByteChunkStream;

class LocalAudioTrackRecorder : public AudioRenderer,
                                public std::enable_shared_from_this<LocalAudioTrackRecorder> {
public:
    using Chunk = std::vector<uint8_t>;

    // `format` one of float32, float64, int16, int32 (others are refused with std::invalid_argument);
    // `maxSize` chunks kept for a lagging consumer (the newest), 0 or less for no limit. Create with
    // std::make_shared.
    LocalAudioTrackRecorder(std::shared_ptr<LocalAudioTrack> track, kovra::platform::AudioCommonFormat format,
        int64_t sampleRate, int64_t maxSize);
    ~LocalAudioTrackRecorder() override;

    const std::shared_ptr<LocalAudioTrack>& track() const { return track_; }
    kovra::platform::AudioCommonFormat format() const { return format_; }
    int64_t sampleRate() const { return sampleRate_; }
    int64_t channels() const { return channels_; }
    int64_t maxSize() const { return maxSize_; }
    bool isRecording() const;

    // Ends a running recording, starts the track's capture (its failure is passed on), attaches and
    // returns the new stream of chunks.
    QCoro::Task<std::shared_ptr<ByteChunkStream>> start();
    // start() in a new task: `onData` per chunk, then `onCompletion` once (with the start's error, if
    // any). `maxSize` is not used: the stream keeps the recorder's own limit.
    void start(int64_t maxSize, std::function<void(const Chunk&)> onData,
        std::function<void(std::exception_ptr)> onCompletion);
    // Ends the current stream, if any (the track's capture goes on).
    void stop();
    // Seconds of audio in `bytes` bytes of this recorder's format.
    double duration(int64_t bytes) const;

    void render(const kovra::platform::AudioPcmBuffer& pcmBuffer) override;

private:
    struct State {
        std::shared_ptr<ByteChunkStream> continuation;
        bool didLogConversionError = false;
    };

    const int64_t channels_ = 1;
    StateSync<State> state_;
    std::shared_ptr<LocalAudioTrack> track_;
    kovra::platform::AudioCommonFormat format_;
    int64_t sampleRate_;
    int64_t maxSize_;
};

// A single-consumer stream of byte chunks that keeps at most `limit` pending chunks (the newest; 0 or
// less: no limit). Producers call yield/finish from any thread; the consumer awaits next() on a
// thread with a Qt loop. The termination handler runs once, on whichever thread ends the stream.
class ByteChunkStream {
public:
    using Chunk = LocalAudioTrackRecorder::Chunk;
    explicit ByteChunkStream(int64_t limit);
    ~ByteChunkStream();

    void yield(Chunk chunk);
    void finish();
    // From the consumer: ends the stream and drops what is pending.
    void terminate();
    void onTermination(std::function<void()> handler);
    // The next chunk, or nothing once the stream has ended and nothing is pending.
    QCoro::Task<std::optional<Chunk>> next();
    bool isFinished() const;
    uint64_t droppedChunks() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace parlane
