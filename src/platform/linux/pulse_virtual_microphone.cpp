// The virtual microphone over PulseAudio: a null sink (made with module-null-sink when the server
// has none of that name, unloaded again at the end) and one mono float playback stream into it,
// opened at the first buffer's rate. Writes take the connection's loop lock; what the stream
// cannot take yet is dropped rather than queued, so a stalled server never grows memory.
#include "platform/linux/pulse_virtual_microphone.h"

#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kovra::platform {

namespace {

constexpr uint32_t kNoModule = UINT32_MAX;

// One buffer as mono float samples (the channels averaged); empty for another sample type.
std::vector<float> monoSamples(const AudioPcmBuffer& buffer)
{
    const AudioFormat& format = buffer.format();
    const uint32_t frames = buffer.frameLength();
    const uint32_t channels = format.channelCount;
    std::vector<float> out(frames, 0.0f);
    const auto sample = [&](uint32_t frame, uint32_t channel) -> float {
        const uint32_t array = format.interleaved ? 0 : channel;
        const uint32_t index = format.interleaved ? frame * channels + channel : frame;
        switch (format.commonFormat) {
        case AudioCommonFormat::pcmFloat32:
            return buffer.floatChannelData(array)[index];
        case AudioCommonFormat::pcmInt16:
            return float(buffer.int16ChannelData(array)[index]) / 32768.0f;
        case AudioCommonFormat::pcmInt32:
            return float(double(buffer.int32ChannelData(array)[index]) / 2147483648.0);
        default:
            return 0.0f;
        }
    };
    const auto kind = format.commonFormat;
    if (kind != AudioCommonFormat::pcmFloat32 && kind != AudioCommonFormat::pcmInt16
        && kind != AudioCommonFormat::pcmInt32)
        return {};
    for (uint32_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = sample(f, c);
            sum += std::isfinite(v) ? v : 0.0f;
        }
        out[f] = channels ? sum / float(channels) : 0.0f;
    }
    return out;
}

class PulseVirtualMicrophone final : public VirtualMicrophone {
public:
    PulseVirtualMicrophone(const pulse::Api& pa, VirtualMicrophoneOptions options)
        : connection_(pa)
        , options_(std::move(options))
    {
    }

    ~PulseVirtualMicrophone() override
    {
        if (!connection_.loop)
            return;
        pulse::Connection::Lock lock(connection_);
        dropStream();
        if (module_ != kNoModule && connection_.isReady())
            connection_.run(connection_.pa.pa_context_unload_module(
                connection_.context, module_,
                [](pa_context*, int, void* userdata) {
                    static_cast<PulseVirtualMicrophone*>(userdata)->signal();
                },
                this));
    }

    bool open()
    {
        if (!connection_.connect(options_.server, "kovra-desktop virtual microphone"))
            return false;
        pulse::Connection::Lock lock(connection_);
        if (sinkExists())
            return true;
        const std::string arguments = "sink_name=" + options_.deviceName
            + " sink_properties=device.description=Kovra_Viewer_Microphone";
        struct Loaded {
            PulseVirtualMicrophone* self;
            uint32_t index = kNoModule;
        } loaded { this };
        connection_.run(connection_.pa.pa_context_load_module(
            connection_.context, "module-null-sink", arguments.c_str(),
            [](pa_context*, uint32_t index, void* userdata) {
                auto* l = static_cast<Loaded*>(userdata);
                l->index = index;
                l->self->signal();
            },
            &loaded));
        module_ = loaded.index;
        return module_ != kNoModule && sinkExists();
    }

    void write(const AudioPcmBuffer& buffer) override
    {
        const std::vector<float> samples = monoSamples(buffer);
        const double rate = buffer.format().sampleRate;
        if (samples.empty() || !(rate >= 8000 && rate <= 192000))
            return;
        const auto& pa = connection_.pa;
        pulse::Connection::Lock lock(connection_);
        if (!connection_.isReady())
            return;
        if (!stream_ || streamRate_ != uint32_t(rate)) {
            dropStream();
            if (!openStream(uint32_t(rate)))
                return;
        }
        if (pa.pa_stream_get_state(stream_) != PA_STREAM_READY)
            return;
        const size_t room = pa.pa_stream_writable_size(stream_);
        const size_t bytes = std::min(samples.size() * sizeof(float), room - room % sizeof(float));
        if (bytes > 0)
            pa.pa_stream_write(stream_, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::string sourceName() const override { return options_.deviceName + ".monitor"; }

private:
    void signal() { connection_.signal(); }

    // Loop locked.
    bool sinkExists()
    {
        struct Query {
            PulseVirtualMicrophone* self;
            bool found = false;
        } query { this };
        connection_.run(connection_.pa.pa_context_get_sink_info_by_name(
            connection_.context, options_.deviceName.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol == 0 && info)
                    q->found = true;
                if (eol != 0)
                    q->self->signal();
            },
            &query));
        return query.found;
    }

    // Loop locked.
    bool openStream(uint32_t rate)
    {
        const auto& pa = connection_.pa;
        const pa_sample_spec format { PA_SAMPLE_FLOAT32LE, rate, 1 };
        stream_ = pa.pa_stream_new(connection_.context, "viewer microphone", &format, nullptr);
        if (!stream_)
            return false;
        pa.pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* userdata) { static_cast<PulseVirtualMicrophone*>(userdata)->signal(); },
            this);
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.tlength = rate / 25 * sizeof(float); // 40 ms
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa.pa_stream_connect_playback(
                stream_, options_.deviceName.c_str(), &attr, flags, nullptr, nullptr)
            < 0) {
            dropStream();
            return false;
        }
        pa_stream_state_t state = pa.pa_stream_get_state(stream_);
        while (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
            pa.pa_threaded_mainloop_wait(connection_.loop);
            state = pa.pa_stream_get_state(stream_);
        }
        if (state != PA_STREAM_READY) {
            dropStream();
            return false;
        }
        streamRate_ = rate;
        return true;
    }

    // Loop locked.
    void dropStream()
    {
        if (!stream_)
            return;
        const auto& pa = connection_.pa;
        pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa.pa_stream_disconnect(stream_);
        pa.pa_stream_unref(stream_);
        stream_ = nullptr;
        streamRate_ = 0;
    }

    pulse::Connection connection_;
    const VirtualMicrophoneOptions options_;
    uint32_t module_ = kNoModule; // the sink's module when we loaded it
    pa_stream* stream_ = nullptr; // loop locked
    uint32_t streamRate_ = 0; // loop locked
};

} // namespace

std::unique_ptr<VirtualMicrophone> makePulseVirtualMicrophone(const VirtualMicrophoneOptions& options)
{
    const pulse::Api* api = pulse::Api::get();
    if (!api)
        return nullptr;
    auto microphone = std::make_unique<PulseVirtualMicrophone>(*api, options);
    if (!microphone->open())
        return nullptr;
    return microphone;
}

} // namespace kovra::platform
