// System audio over PulseAudio: a record stream on the monitor source of the default (or a named)
// output, read in about 10 ms fragments on the connection's loop thread.
#include "platform/linux/pulse_system_audio_capture.h"

#include "platform/linux/pulse_connection.h"
#include "platform/screen_capture.h" // CaptureError

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

namespace kovra::platform {

namespace {

int64_t monotonicNowNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class PulseSystemAudioCapture final : public SystemAudioCapture {
public:
    PulseSystemAudioCapture(const pulse::Api& pa, SystemAudioCaptureOptions options)
        : connection_(pa)
        , options_(std::move(options))
    {
    }
    ~PulseSystemAudioCapture() override { stop(); }

    bool connect() { return connection_.connect(options_.server, "kovra-desktop system audio"); }

    std::string_view backendName() const override { return "pulseaudio"; }

    std::string sourceName() const override
    {
        std::lock_guard lock(nameMutex_);
        return sourceName_;
    }

    void start(BufferHandler handler) override
    {
        const auto& pa = connection_.pa;
        pulse::Connection::Lock lock(connection_);
        if (stream_)
            throw CaptureError(CaptureError::Kind::transient, "system audio capture already running");
        if (!connection_.isReady())
            throw CaptureError(CaptureError::Kind::needsRestart, "the sound server connection is gone");
        const std::string monitor = monitorSource();
        if (monitor.empty())
            throw CaptureError(CaptureError::Kind::unsupportedHere,
                "no output " + (options_.outputName.empty() ? "(no default)" : options_.outputName)
                    + " with a monitor source");

        const pa_sample_spec sampleFormat { PA_SAMPLE_FLOAT32LE, uint32_t(options_.sampleRate),
            uint8_t(options_.channelCount) };
        stream_ = pa.pa_stream_new(connection_.context, "system audio", &sampleFormat, nullptr);
        if (!stream_)
            throw CaptureError(
                CaptureError::Kind::unsupportedHere, "the sound server refused the record stream");
        handler_ = std::move(handler);
        pa.pa_stream_set_state_callback(stream_, &PulseSystemAudioCapture::onStreamState, this);
        pa.pa_stream_set_read_callback(stream_, &PulseSystemAudioCapture::onRead, this);
        const uint32_t bytesPer10Ms
            = uint32_t(options_.sampleRate / 100) * uint32_t(options_.channelCount) * 4;
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1); // playback only
        attr.fragsize = bytesPer10Ms;
        // Monitors of a suspended output still deliver (silence), so nothing waits for playback.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa.pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
            dropStream();
            throw CaptureError(CaptureError::Kind::unsupportedHere, "cannot record from " + monitor);
        }
        pa_stream_state_t state = pa.pa_stream_get_state(stream_);
        while (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
            pa.pa_threaded_mainloop_wait(connection_.loop);
            state = pa.pa_stream_get_state(stream_);
        }
        if (state != PA_STREAM_READY) {
            dropStream();
            throw CaptureError(
                CaptureError::Kind::unsupportedHere, "the record stream on " + monitor + " failed");
        }
        {
            std::lock_guard nameLock(nameMutex_);
            sourceName_ = monitor;
        }
        running_ = true;
    }

    void stop() override
    {
        if (connection_.pa.pa_threaded_mainloop_in_thread(connection_.loop))
            return; // from the handler: it would wait for itself
        pulse::Connection::Lock lock(connection_);
        dropStream();
    }

    bool isRunning() const override { return running_; }

private:
    // The monitor source of the chosen output; loop locked.
    std::string monitorSource()
    {
        const auto& pa = connection_.pa;
        struct Query {
            PulseSystemAudioCapture* self;
            std::string output;
            std::string monitor;
        } query { this, options_.outputName, {} };
        if (query.output.empty()) {
            connection_.run(pa.pa_context_get_server_info(
                connection_.context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* q = static_cast<Query*>(userdata);
                    if (info && info->default_sink_name)
                        q->output = info->default_sink_name;
                    q->self->connection_.signal();
                },
                &query));
        }
        if (query.output.empty())
            return {};
        connection_.run(pa.pa_context_get_sink_info_by_name(
            connection_.context, query.output.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol == 0 && info && info->monitor_source_name)
                    q->monitor = info->monitor_source_name;
                if (eol != 0)
                    q->self->connection_.signal();
            },
            &query));
        return query.monitor;
    }

    // Loop locked.
    void dropStream()
    {
        running_ = false;
        if (!stream_)
            return;
        const auto& pa = connection_.pa;
        pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa.pa_stream_disconnect(stream_);
        pa.pa_stream_unref(stream_);
        stream_ = nullptr;
        handler_ = nullptr;
        std::lock_guard nameLock(nameMutex_);
        sourceName_.clear();
    }

    static void onStreamState(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        const pa_stream_state_t state = self->connection_.pa.pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->running_ = false;
        self->connection_.signal();
    }

    static void onRead(pa_stream* stream, size_t, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        const auto& pa = self->connection_.pa;
        const size_t frameBytes = size_t(self->options_.channelCount) * sizeof(float);
        const void* data = nullptr;
        size_t length = 0;
        // Drain every fragment waiting; a hole (no data) is skipped, an empty peek ends the round.
        while (pa.pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            if (data) {
                self->pending_.insert(self->pending_.end(), static_cast<const float*>(data),
                    static_cast<const float*>(data) + length / sizeof(float));
            }
            pa.pa_stream_drop(stream);
        }
        const size_t frames = self->pending_.size() * sizeof(float) / frameBytes;
        if (frames == 0 || !self->handler_)
            return;
        auto buffer = deinterleavedFloatBuffer(
            self->pending_.data(), uint32_t(frames), self->options_.channelCount, self->options_.sampleRate);
        self->pending_.erase(
            self->pending_.begin(), self->pending_.begin() + long(frames) * self->options_.channelCount);
        if (!buffer)
            return;
        const int64_t duration = int64_t(frames) * 1'000'000'000 / self->options_.sampleRate;
        self->handler_(buffer, monotonicNowNs() - duration);
    }

    pulse::Connection connection_;
    const SystemAudioCaptureOptions options_;
    pa_stream* stream_ = nullptr; // loop locked
    BufferHandler handler_; // loop locked
    std::vector<float> pending_; // loop thread: a partial frame left by a fragment
    mutable std::mutex nameMutex_;
    std::string sourceName_;
    std::atomic<bool> running_ { false };
};

} // namespace

std::unique_ptr<SystemAudioCapture> makePulseSystemAudioCapture(const SystemAudioCaptureOptions& options)
{
    const pulse::Api* api = pulse::Api::get();
    if (!api)
        return nullptr;
    auto capture = std::make_unique<PulseSystemAudioCapture>(*api, options);
    if (!capture->connect())
        return nullptr;
    return capture;
}

} // namespace kovra::platform
