#include "parlane/track/recorder/local_audio_track_recorder.h"

#include "parlane/support/audio_buffer_conversion.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/local_audio_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace parlane {

using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioPcmBuffer;

// --- ByteChunkStream ---

struct ByteChunkStream::Shared {
    std::mutex mutex;
    int64_t limit = 0;
    std::deque<Chunk> pending;
    std::optional<Continuation<std::optional<Chunk>>> waiter;
    bool ended = false;
    uint64_t dropped = 0;
    std::function<void()> onTermination;
};

ByteChunkStream::ByteChunkStream(int64_t limit)
    : shared_(std::make_shared<Shared>())
{
    shared_->limit = limit;
}

ByteChunkStream::~ByteChunkStream()
{
    finish();
}

void ByteChunkStream::yield(Chunk chunk)
{
    std::optional<Continuation<std::optional<Chunk>>> waiter;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended)
            return;
        if (shared_->waiter) {
            waiter.swap(shared_->waiter);
        } else {
            shared_->pending.push_back(std::move(chunk));
            // Newest kept: a lagging consumer loses the oldest pending chunks.
            while (shared_->limit > 0 && int64_t(shared_->pending.size()) > shared_->limit) {
                shared_->pending.pop_front();
                ++shared_->dropped;
            }
            return;
        }
    }
    waiter->resume(std::optional<Chunk>(std::move(chunk)));
}

void ByteChunkStream::finish()
{
    std::optional<Continuation<std::optional<Chunk>>> waiter;
    std::function<void()> handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended)
            return;
        shared_->ended = true;
        waiter.swap(shared_->waiter);
        handler = std::move(shared_->onTermination);
    }
    if (waiter)
        waiter->resume(std::optional<Chunk>());
    if (handler)
        handler();
}

void ByteChunkStream::terminate()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.clear();
    }
    finish();
}

void ByteChunkStream::onTermination(std::function<void()> handler)
{
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->ended) {
            shared_->onTermination = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

QCoro::Task<std::optional<ByteChunkStream::Chunk>> ByteChunkStream::next()
{
    auto shared = shared_;
    {
        std::lock_guard lock(shared->mutex);
        if (!shared->pending.empty()) {
            Chunk chunk = std::move(shared->pending.front());
            shared->pending.pop_front();
            co_return chunk;
        }
        if (shared->ended)
            co_return std::nullopt;
    }
    auto wait = withContinuation<std::optional<Chunk>>([shared](Continuation<std::optional<Chunk>> c) {
        std::unique_lock lock(shared->mutex);
        if (!shared->pending.empty()) {
            Chunk chunk = std::move(shared->pending.front());
            shared->pending.pop_front();
            lock.unlock();
            c.resume(std::optional<Chunk>(std::move(chunk)));
        } else if (shared->ended) {
            lock.unlock();
            c.resume(std::optional<Chunk>());
        } else {
            shared->waiter = c;
        }
    });
    std::optional<Chunk> received = co_await wait;
    co_return received;
}

bool ByteChunkStream::isFinished() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
}

uint64_t ByteChunkStream::droppedChunks() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

// --- LocalAudioTrackRecorder ---

namespace {
constexpr const char* kLocalAudioTrackRecorderLog = "LocalAudioTrackRecorder";

bool isPcmFormat(AudioCommonFormat format)
{
    return format == AudioCommonFormat::pcmFloat32 || format == AudioCommonFormat::pcmFloat64
        || format == AudioCommonFormat::pcmInt16 || format == AudioCommonFormat::pcmInt32;
}

// A shared copy of the valid frames of `buffer`, for the conversions that take shared buffers.
std::shared_ptr<AudioPcmBuffer> copyOf(const AudioPcmBuffer& buffer)
{
    auto copy = AudioPcmBuffer::create(buffer.format(), buffer.frameLength());
    if (!copy)
        return nullptr;
    copy->setFrameLength(buffer.frameLength());
    const size_t perFrame = size_t(kovra::platform::bytesPerSample(buffer.format().commonFormat))
        * (buffer.format().interleaved ? buffer.format().channelCount : 1u);
    for (uint32_t i = 0; i < buffer.arrayCount(); ++i) {
        const void* from = buffer.rawChannelData(i);
        void* to = copy->rawChannelData(i);
        if (!from || !to)
            return nullptr;
        std::memcpy(to, from, perFrame * buffer.frameLength());
    }
    return copy;
}

// Microphone buffers come from the capture hook as 32-bit float; a 16-bit recording takes them
// scaled by 32767 and clipped (the package's own conversion turns only 16-bit into float).
std::shared_ptr<AudioPcmBuffer> floatToInt16(const std::shared_ptr<AudioPcmBuffer>& buffer)
{
    if (!buffer || buffer->format().commonFormat != AudioCommonFormat::pcmFloat32
        || buffer->format().interleaved)
        return buffer;
    auto format = buffer->format();
    format.commonFormat = AudioCommonFormat::pcmInt16;
    auto output = AudioPcmBuffer::create(format, buffer->frameLength());
    if (!output)
        return nullptr;
    output->setFrameLength(buffer->frameLength());
    for (uint32_t channel = 0; channel < format.channelCount; ++channel) {
        const float* in = buffer->floatChannelData(channel);
        int16_t* out = output->int16ChannelData(channel);
        if (!in || !out)
            return nullptr;
        for (uint32_t i = 0; i < buffer->frameLength(); ++i)
            out[i] = int16_t(std::lround(std::clamp(in[i], -1.0F, 1.0F) * 32767.0F));
    }
    return output;
}
} // namespace

LocalAudioTrackRecorder::LocalAudioTrackRecorder(
    std::shared_ptr<LocalAudioTrack> track, AudioCommonFormat format, int64_t sampleRate, int64_t maxSize)
    : state_(State {})
    , track_(std::move(track))
    , format_(format)
    , sampleRate_(sampleRate)
    , maxSize_(maxSize)
{
    if (!isPcmFormat(format))
        throw std::invalid_argument("LocalAudioTrackRecorder: not a PCM sample format");
    if (sampleRate <= 0)
        throw std::invalid_argument("LocalAudioTrackRecorder: sample rate must be positive");
}

LocalAudioTrackRecorder::~LocalAudioTrackRecorder()
{
    // A stream still live ends with the recorder; its termination handler holds the recorder weakly.
    if (auto stream = state_.get(&State::continuation))
        stream->finish();
}

bool LocalAudioTrackRecorder::isRecording() const
{
    return state_.get(&State::continuation) != nullptr;
}

QCoro::Task<std::shared_ptr<ByteChunkStream>> LocalAudioTrackRecorder::start()
{
    if (auto earlier = state_.get(&State::continuation))
        earlier->finish();

    auto capture = track_->startCapture();
    co_await capture;

    auto self = shared_from_this();
    track_->addAudioRenderer(self);

    auto stream = std::make_shared<ByteChunkStream>(maxSize_);
    state_.mutate([&](State& state) {
        state.continuation = stream;
        state.didLogConversionError = false;
    });
    std::weak_ptr<LocalAudioTrackRecorder> weak = self;
    std::weak_ptr<ByteChunkStream> weakStream = stream;
    stream->onTermination([weak, weakStream] {
        auto recorder = weak.lock();
        if (!recorder)
            return;
        auto ended = weakStream.lock();
        const bool wasCurrent = recorder->state_.mutate([&](State& state) {
            if (state.continuation != ended)
                return false;
            state.continuation.reset();
            return true;
        });
        if (wasCurrent)
            recorder->track_->removeAudioRenderer(recorder);
    });
    co_return stream;
}

void LocalAudioTrackRecorder::start(
    int64_t, std::function<void(const Chunk&)> onData, std::function<void(std::exception_ptr)> onCompletion)
{
    auto self = shared_from_this();
    spawn([self, onData = std::move(onData), onCompletion = std::move(onCompletion)](
              CancelToken) -> QCoro::Task<void> {
        std::shared_ptr<ByteChunkStream> stream;
        try {
            auto starting = self->start();
            stream = co_await starting;
        } catch (...) {
            if (onCompletion)
                onCompletion(std::current_exception());
            co_return;
        }
        for (;;) {
            auto next = stream->next();
            const auto chunk = co_await next;
            if (!chunk)
                break;
            if (onData)
                onData(*chunk);
        }
        if (onCompletion)
            onCompletion(nullptr);
    });
}

void LocalAudioTrackRecorder::stop()
{
    if (auto stream = state_.get(&State::continuation))
        stream->finish();
}

double LocalAudioTrackRecorder::duration(int64_t bytes) const
{
    const int64_t size = kovra::platform::bytesPerSample(format_);
    if (size <= 0 || sampleRate_ <= 0)
        return 0;
    return double((bytes / size) / channels_) / double(sampleRate_);
}

void LocalAudioTrackRecorder::render(const AudioPcmBuffer& pcmBuffer)
{
    std::optional<std::vector<uint8_t>> bytes;
    if (auto copy = copyOf(pcmBuffer))
        if (auto resampled = resample(copy, double(sampleRate_)))
            if (auto converted = convert(
                    format_ == AudioCommonFormat::pcmInt16 ? floatToInt16(resampled) : resampled, format_))
                bytes = toData(converted);
    if (!bytes) {
        const bool logged = state_.mutate([](State& state) {
            const bool before = state.didLogConversionError;
            state.didLogConversionError = true;
            return before;
        });
        if (!logged)
            PARLANE_LOG_ERROR(kLocalAudioTrackRecorderLog, "Failed to convert PCM buffer to data");
        return;
    }
    if (auto stream = state_.get(&State::continuation))
        stream->yield(std::move(*bytes));
}

} // namespace parlane
