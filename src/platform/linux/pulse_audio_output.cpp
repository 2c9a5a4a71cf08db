// The audio output over libpulse: one playback stream of interleaved float to the default sink,
// filled from the render callback whenever the server asks for more.
#include "platform/audio_output.h"
#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace kovra::platform {
namespace {

class PulseAudioOutput final : public AudioOutput {
public:
    PulseAudioOutput(const pulse::Api& pa, AudioOutputOptions options)
        : connection_(pa)
        , options_(std::move(options))
    {
    }

    ~PulseAudioOutput() override
    {
        if (!connection_.loop)
            return;
        pulse::Connection::Lock lock(connection_);
        connection_.pa.pa_context_set_subscribe_callback(connection_.context, nullptr, nullptr);
        dropStream();
    }

    bool open()
    {
        if (!connection_.connect(options_.server, "kovra-desktop sounds"))
            return false;
        pulse::Connection::Lock lock(connection_);
        const auto& pa = connection_.pa;
        pa.pa_context_set_subscribe_callback(connection_.context, &PulseAudioOutput::onEvent, this);
        if (pa_operation* op
            = pa.pa_context_subscribe(connection_.context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa.pa_operation_unref(op);
        return true;
    }

    std::optional<AudioFormat> outputFormat() override
    {
        const auto& pa = connection_.pa;
        pulse::Connection::Lock lock(connection_);
        if (!connection_.isReady())
            return std::nullopt;
        struct Query {
            PulseAudioOutput* self;
            std::string sink;
            std::optional<AudioFormat> format;
        } query { this, {}, {} };
        connection_.run(pa.pa_context_get_server_info(
            connection_.context,
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (info && info->default_sink_name)
                    q->sink = info->default_sink_name;
                q->self->connection_.signal();
            },
            &query));
        if (query.sink.empty())
            return std::nullopt;
        connection_.run(pa.pa_context_get_sink_info_by_name(
            connection_.context, query.sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol == 0 && info) {
                    AudioFormat format;
                    format.sampleRate = info->sample_spec.rate;
                    format.channelCount = info->sample_spec.channels;
                    q->format = format;
                }
                if (eol != 0)
                    q->self->connection_.signal();
            },
            &query));
        return query.format;
    }

    bool start(const AudioFormat& format, Render render) override
    {
        if (!format.isValid() || format.channelCount > PA_CHANNELS_MAX)
            return false;
        const auto& pa = connection_.pa;
        pulse::Connection::Lock lock(connection_);
        if (!connection_.isReady())
            return false;
        dropStream();
        {
            std::lock_guard guard(renderMutex_);
            render_ = std::move(render);
        }
        channels_ = format.channelCount;
        const pa_sample_spec sampleFormat { PA_SAMPLE_FLOAT32LE, std::uint32_t(format.sampleRate),
            std::uint8_t(channels_) };
        stream_ = pa.pa_stream_new(connection_.context, options_.streamName.c_str(), &sampleFormat, nullptr);
        if (!stream_)
            return false;
        pa.pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* userdata) {
                static_cast<PulseAudioOutput*>(userdata)->connection_.signal();
            },
            this);
        pa.pa_stream_set_write_callback(stream_, &PulseAudioOutput::onWritable, this);
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(format.sampleRate / 25) * channels_ * sizeof(float); // 40 ms
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        if (pa.pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr)
            < 0) {
            dropStream();
            return false;
        }
        pa_stream_state_t state = pa.pa_stream_get_state(stream_);
        for (int i = 0; i < 500 && (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED); ++i) {
            pa.pa_threaded_mainloop_wait(connection_.loop);
            state = pa.pa_stream_get_state(stream_);
        }
        if (state != PA_STREAM_READY) {
            dropStream();
            return false;
        }
        running_ = true;
        return true;
    }

    void stop() override
    {
        pulse::Connection::Lock lock(connection_);
        dropStream();
    }

    bool isRunning() const override { return running_; }

    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        std::lock_guard guard(renderMutex_);
        changed_ = std::move(handler);
    }

private:
    // Loop thread: the server's default sink (or the server) changed.
    static void onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata)
    {
        auto* self = static_cast<PulseAudioOutput*>(userdata);
        std::function<void()> changed;
        {
            std::lock_guard guard(self->renderMutex_);
            changed = self->changed_;
        }
        if (changed)
            changed();
    }

    // Loop thread, loop locked.
    static void onWritable(pa_stream* stream, size_t bytes, void* userdata)
    {
        auto* self = static_cast<PulseAudioOutput*>(userdata);
        const auto& pa = self->connection_.pa;
        const std::uint32_t channels = self->channels_;
        const std::uint32_t frames = std::uint32_t(bytes / (sizeof(float) * channels));
        if (frames == 0)
            return;
        self->planes_.assign(channels, std::vector<float>(frames, 0.0f));
        std::vector<float*> pointers(channels);
        for (std::uint32_t c = 0; c < channels; ++c)
            pointers[c] = self->planes_[c].data();
        {
            std::lock_guard guard(self->renderMutex_);
            if (self->render_)
                self->render_(pointers.data(), channels, frames);
        }
        self->interleaved_.resize(size_t(frames) * channels);
        for (std::uint32_t i = 0; i < frames; ++i)
            for (std::uint32_t c = 0; c < channels; ++c)
                self->interleaved_[size_t(i) * channels + c] = std::clamp(self->planes_[c][i], -1.0f, 1.0f);
        pa.pa_stream_write(stream, self->interleaved_.data(), self->interleaved_.size() * sizeof(float),
            nullptr, 0, PA_SEEK_RELATIVE);
    }

    // Loop locked.
    void dropStream()
    {
        running_ = false;
        if (!stream_)
            return;
        const auto& pa = connection_.pa;
        pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa.pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa.pa_stream_disconnect(stream_);
        pa.pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    pulse::Connection connection_;
    const AudioOutputOptions options_;
    pa_stream* stream_ = nullptr; // loop locked
    std::uint32_t channels_ = 0; // loop locked
    std::vector<std::vector<float>> planes_; // loop thread
    std::vector<float> interleaved_; // loop thread
    std::mutex renderMutex_;
    Render render_;
    std::function<void()> changed_;
    std::atomic<bool> running_ { false };
};

} // namespace

std::unique_ptr<AudioOutput> makeAudioOutput(const AudioOutputOptions& options)
{
    const pulse::Api* api = pulse::Api::get();
    if (!api)
        return nullptr;
    auto output = std::make_unique<PulseAudioOutput>(*api, options);
    if (!output->open())
        return nullptr;
    return output;
}

} // namespace kovra::platform
