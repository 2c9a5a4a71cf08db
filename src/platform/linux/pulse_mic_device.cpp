// "Kovra Mic" over PulseAudio (or PipeWire's pulse server): the output device is a null sink, the
// input device a module-remap-source over its monitor; the playback is one float stream at the
// sink's own sample format, fed from a bounded queue on the server's requests.
#include "platform/linux/pulse_connection.h"
#include "platform/mic_device.h"

#include <algorithm>
#include <vector>

namespace kovra::platform {

namespace {

constexpr uint32_t kNoModule = UINT32_MAX;

// Connected, or nullptr.
std::unique_ptr<pulse::Connection> connectTo(const std::optional<std::string>& server, const char* name)
{
    const pulse::Api* api = pulse::Api::get();
    if (!api)
        return nullptr;
    auto connection = std::make_unique<pulse::Connection>(*api);
    if (!connection->connect(server, name))
        return nullptr;
    return connection;
}

// Loop locked.
std::vector<SoundOutputDevice> sinksOf(pulse::Connection& c)
{
    struct Query {
        pulse::Connection* c;
        std::vector<SoundOutputDevice> found;
    } query { &c, {} };
    c.run(c.pa.pa_context_get_sink_info_list(
        c.context,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info && info->name)
                q->found.push_back(
                    { info->index, info->name, double(info->sample_spec.rate), info->sample_spec.channels });
            if (eol != 0)
                q->c->signal();
        },
        &query));
    return query.found;
}

// Loop locked.
bool sourceExists(pulse::Connection& c, const std::string& name)
{
    struct Query {
        pulse::Connection* c;
        bool found = false;
    } query { &c };
    c.run(c.pa.pa_context_get_source_info_by_name(
        c.context, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info)
                q->found = true;
            if (eol != 0)
                q->c->signal();
        },
        &query));
    return query.found;
}

// Loop locked. The module's index, or kNoModule.
uint32_t loadModule(pulse::Connection& c, const char* module, const std::string& arguments)
{
    struct Loaded {
        pulse::Connection* c;
        uint32_t index = kNoModule;
    } loaded { &c };
    c.run(c.pa.pa_context_load_module(
        c.context, module, arguments.c_str(),
        [](pa_context*, uint32_t index, void* userdata) {
            auto* l = static_cast<Loaded*>(userdata);
            l->index = index;
            l->c->signal();
        },
        &loaded));
    return loaded.index;
}

// Loop locked.
void unloadModule(pulse::Connection& c, uint32_t index)
{
    if (index == kNoModule || !c.isReady())
        return;
    c.run(c.pa.pa_context_unload_module(
        c.context, index,
        [](pa_context*, int, void* userdata) { static_cast<pulse::Connection*>(userdata)->signal(); }, &c));
}

class PulseMicDeviceProvision final : public MicDeviceProvision {
public:
    explicit PulseMicDeviceProvision(std::unique_ptr<pulse::Connection> connection)
        : connection_(std::move(connection))
    {
    }
    ~PulseMicDeviceProvision() override
    {
        pulse::Connection::Lock lock(*connection_);
        // The input first: it records the output's monitor.
        unloadModule(*connection_, source_);
        unloadModule(*connection_, sink_);
    }

    // Loop locked.
    bool provide(const std::function<void(const std::string&)>& log)
    {
        const std::string uid = kMicDeviceUID;
        const std::string description = std::string("'device.description=\"") + kMicDeviceDescription + "\"'";
        const auto sinks = sinksOf(*connection_);
        if (std::none_of(sinks.begin(), sinks.end(), [&](const auto& s) { return s.uid == uid; })) {
            // No rate given: the sink runs at the server's own default rate.
            sink_ = loadModule(
                *connection_, "module-null-sink", "sink_name=" + uid + " sink_properties=" + description);
            if (sink_ == kNoModule) {
                log("the sound server refused to make the \"Kovra Mic\" output");
                return false;
            }
            log("made the \"Kovra Mic\" output " + uid);
        }
        const std::string input = kMicDeviceInputName;
        if (!sourceExists(*connection_, input)) {
            source_ = loadModule(*connection_, "module-remap-source",
                "master=" + uid + ".monitor source_name=" + input + " source_properties=" + description);
            if (source_ == kNoModule) {
                log("the sound server refused to make the \"Kovra Mic\" input");
                return false;
            }
            log("made the \"Kovra Mic\" input " + input);
        }
        return true;
    }

    bool madeOutput() const override { return sink_ != kNoModule; }
    bool madeInput() const override { return source_ != kNoModule; }

private:
    std::unique_ptr<pulse::Connection> connection_;
    uint32_t sink_ = kNoModule;
    uint32_t source_ = kNoModule;
};

class PulseMicDevicePlayback final : public MicDevicePlayback {
public:
    PulseMicDevicePlayback(std::unique_ptr<pulse::Connection> connection, const SoundOutputDevice& device,
        std::chrono::milliseconds queueLimit)
        : connection_(std::move(connection))
        , device_(device)
        , channels_(device.channels)
        , capacityFrames_(
              std::max<uint32_t>(1, uint32_t(device.sampleRate * double(queueLimit.count()) / 1000.0)))
        , ring_(size_t(capacityFrames_) * channels_)
    {
    }

    ~PulseMicDevicePlayback() override
    {
        pulse::Connection::Lock lock(*connection_);
        drop();
    }

    // Loop locked. Throws MicPlaybackError.
    void open()
    {
        const auto& pa = connection_->pa;
        const pa_sample_spec format { PA_SAMPLE_FLOAT32LE, uint32_t(device_.sampleRate), uint8_t(channels_) };
        stream_ = pa.pa_stream_new(connection_->context, "viewer microphone", &format, nullptr);
        if (!stream_) {
            const int status = pa.pa_context_errno(connection_->context);
            throw MicPlaybackError(MicPlaybackError::Kind::bindFailed, status, pa.pa_strerror(status));
        }
        pa.pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* userdata) { static_cast<PulseMicDevicePlayback*>(userdata)->signal(); },
            this);
        pa.pa_stream_set_write_callback(
            stream_,
            [](pa_stream*, size_t bytes, void* userdata) {
                static_cast<PulseMicDevicePlayback*>(userdata)->feed(bytes);
            },
            this);
        const uint32_t frameBytes = uint32_t(sizeof(float)) * channels_;
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(device_.sampleRate / 25) * frameBytes; // 40 ms in the server
        // Playback starts (and starts again after an underrun) with 10 ms at hand: the server may
        // keep less than the target in its buffer, and a start that waited for the whole target
        // would never come.
        attr.prebuf = uint32_t(device_.sampleRate / 100) * frameBytes;
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        // The device's own sample format: no rate change on the device and no resampling in the server.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
            | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa.pa_stream_connect_playback(stream_, device_.uid.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            const int status = pa.pa_context_errno(connection_->context);
            drop();
            throw MicPlaybackError(MicPlaybackError::Kind::bindFailed, status, pa.pa_strerror(status));
        }
        pa_stream_state_t state = pa.pa_stream_get_state(stream_);
        while (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
            pa.pa_threaded_mainloop_wait(connection_->loop);
            state = pa.pa_stream_get_state(stream_);
        }
        if (state != PA_STREAM_READY) {
            const int status = pa.pa_context_errno(connection_->context);
            drop();
            throw MicPlaybackError(MicPlaybackError::Kind::streamFailed, status, pa.pa_strerror(status));
        }
    }

    void write(const float* interleaved, uint32_t frames) override
    {
        pulse::Connection::Lock lock(*connection_);
        if (!stream_ || connection_->pa.pa_stream_get_state(stream_) != PA_STREAM_READY)
            return;
        // Only the newest capacity's worth can stay; older frames (queued or in this write) go.
        if (frames > capacityFrames_) {
            dropped_ += uint64_t(frames - capacityFrames_) + queued_;
            interleaved += size_t(frames - capacityFrames_) * channels_;
            frames = capacityFrames_;
            head_ = 0;
            queued_ = 0;
        } else if (queued_ + frames > capacityFrames_) {
            const uint32_t over = queued_ + frames - capacityFrames_;
            head_ = (head_ + over) % capacityFrames_;
            queued_ -= over;
            dropped_ += over;
        }
        for (uint32_t i = 0; i < frames; ++i) {
            const size_t at = size_t((head_ + queued_ + i) % capacityFrames_) * channels_;
            std::copy_n(interleaved + size_t(i) * channels_, channels_, ring_.begin() + std::ptrdiff_t(at));
        }
        queued_ += frames;
        feed(connection_->pa.pa_stream_writable_size(stream_));
        trimStandingBacklog();
    }

    uint64_t droppedFrames() const override
    {
        pulse::Connection::Lock lock(*connection_);
        return dropped_;
    }

    uint32_t queuedFrames() const override
    {
        pulse::Connection::Lock lock(*connection_);
        return queued_;
    }

    std::chrono::microseconds delay() const override
    {
        pulse::Connection::Lock lock(*connection_);
        pa_usec_t latency = 0;
        int negative = 0;
        if (!stream_ || connection_->pa.pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative)
            latency = 0;
        return std::chrono::microseconds(latency)
            + std::chrono::microseconds(uint64_t(double(queued_) * 1e6 / device_.sampleRate));
    }

private:
    void signal() { connection_->signal(); }

    // Loop locked: hands the server up to `bytes` of the queue, oldest first.
    void feed(size_t bytes)
    {
        if (!stream_ || bytes == size_t(-1))
            return;
        const size_t frameBytes = sizeof(float) * channels_;
        uint32_t frames = uint32_t(std::min<size_t>(bytes / frameBytes, queued_));
        while (frames > 0) {
            const uint32_t run = std::min(frames, capacityFrames_ - head_);
            connection_->pa.pa_stream_write(stream_, ring_.data() + size_t(head_) * channels_,
                size_t(run) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            head_ = (head_ + run) % capacityFrames_;
            queued_ -= run;
            frames -= run;
        }
    }

    // Loop locked. With both clocks at the same pace a backlog (a burst from the network, a slow
    // start of the device) would stay for good: when the queue never fell under 40 ms for a whole
    // second, its oldest frames beyond 40 ms go (counted), so the delay comes back down.
    void trimStandingBacklog()
    {
        const auto now = std::chrono::steady_clock::now();
        windowLeast_ = std::min(windowLeast_, queued_);
        if (now - windowStart_ < std::chrono::seconds(1))
            return;
        const uint32_t keep = uint32_t(device_.sampleRate / 25);
        if (windowLeast_ != UINT32_MAX && windowLeast_ > keep) {
            const uint32_t over = windowLeast_ - keep;
            head_ = (head_ + over) % capacityFrames_;
            queued_ -= over;
            dropped_ += over;
        }
        windowStart_ = now;
        windowLeast_ = UINT32_MAX;
    }

    // Loop locked.
    void drop()
    {
        if (!stream_)
            return;
        const auto& pa = connection_->pa;
        pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa.pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa.pa_stream_disconnect(stream_);
        pa.pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    std::unique_ptr<pulse::Connection> connection_;
    const SoundOutputDevice device_;
    const uint32_t channels_;
    const uint32_t capacityFrames_;
    pa_stream* stream_ = nullptr; // loop locked, like the queue below
    std::vector<float> ring_;
    uint32_t head_ = 0;
    uint32_t queued_ = 0;
    uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
    uint32_t windowLeast_ = UINT32_MAX;
};

} // namespace

std::optional<std::vector<SoundOutputDevice>> listSoundOutputs(const std::optional<std::string>& server)
{
    auto connection = connectTo(server, "kovra-desktop device lookup");
    if (!connection)
        return std::nullopt;
    pulse::Connection::Lock lock(*connection);
    return sinksOf(*connection);
}

std::unique_ptr<MicDevicePlayback> openMicDevicePlayback(const std::optional<std::string>& server,
    const SoundOutputDevice& device, std::chrono::milliseconds queueLimit)
{
    if (!(device.sampleRate >= 8000 && device.sampleRate <= 384000) || device.channels == 0
        || device.channels > 32)
        throw MicPlaybackError(MicPlaybackError::Kind::bindFailed, 0, "the device has no usable sample format");
    auto connection = connectTo(server, "kovra-desktop viewer microphone");
    if (!connection)
        throw MicPlaybackError(MicPlaybackError::Kind::noServer, 0, "no sound server answers");
    auto* c = connection.get();
    auto playback = std::make_unique<PulseMicDevicePlayback>(std::move(connection), device, queueLimit);
    {
        pulse::Connection::Lock lock(*c);
        playback->open();
    }
    return playback;
}

std::unique_ptr<MicDeviceProvision> provideMicDevice(
    const std::optional<std::string>& server, const std::function<void(const std::string&)>& log)
{
    auto connection = connectTo(server, "kovra-desktop microphone device");
    if (!connection) {
        log("no sound server answers, so no app here can hear a viewer's microphone");
        return nullptr;
    }
    auto* c = connection.get();
    auto provision = std::make_unique<PulseMicDeviceProvision>(std::move(connection));
    bool provided = false;
    {
        pulse::Connection::Lock lock(*c);
        provided = provision->provide(log);
    }
    if (!provided)
        return nullptr; // unloads what it made
    return provision;
}

} // namespace kovra::platform
