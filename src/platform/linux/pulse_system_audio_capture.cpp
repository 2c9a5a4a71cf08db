// System audio over PulseAudio: a record stream on the monitor source of the default (or a named)
// output, read in about 10 ms fragments on the connection's loop thread. For some processes only,
// one record stream per playback stream (sink input) of theirs reads it through its output's
// monitor; the streams are mixed, and followed as the processes' playback streams come and go.
#include "platform/linux/pulse_system_audio_capture.h"

#include "platform/linux/pulse_connection.h"
#include "platform/screen_capture.h" // CaptureError

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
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
        if (stream_ || following_)
            throw CaptureError(CaptureError::Kind::transient, "system audio capture already running");
        if (!connection_.isReady())
            throw CaptureError(CaptureError::Kind::needsRestart, "the sound server connection is gone");
        if (!options_.processIds.empty()) {
            startFollowing(std::move(handler));
            return;
        }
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
        if (following_) {
            following_ = false;
            connection_.pa.pa_context_set_subscribe_callback(connection_.context, nullptr, nullptr);
            for (pa_operation* op : pendingOps_) {
                connection_.pa.pa_operation_cancel(op);
                connection_.pa.pa_operation_unref(op);
            }
            pendingOps_.clear();
            while (!recorded_.empty())
                dropRecorded(recorded_.begin());
        }
        dropStream();
    }

    bool isRunning() const override { return running_; }

private:
    // --- what some processes play (loop locked, or on the loop's thread) ---

    static constexpr size_t kMostStreams = 16;
    struct Recorded {
        uint32_t input; // the sink input it carries
        std::string monitor;
        pa_stream* stream;
        std::vector<float> pending; // interleaved frames not yet mixed
        bool ended;
    };

    void startFollowing(BufferHandler handler)
    {
        const auto& pa = connection_.pa;
        handler_ = std::move(handler);
        following_ = true;
        pa.pa_context_set_subscribe_callback(connection_.context, &PulseSystemAudioCapture::onEvent, this);
        keep(pa.pa_context_subscribe(connection_.context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        scan();
        running_ = true;
    }

    // Keeps a pending operation, to cancel it when the capture stops before it answers.
    void keep(pa_operation* op)
    {
        if (!op)
            return;
        const auto& pa = connection_.pa;
        std::erase_if(pendingOps_, [&pa](pa_operation* o) {
            if (pa.pa_operation_get_state(o) == PA_OPERATION_RUNNING)
                return false;
            pa.pa_operation_unref(o);
            return true;
        });
        pendingOps_.push_back(op);
    }

    // Lists the processes' playback streams; the list's end starts and stops record streams.
    void scan()
    {
        found_.clear();
        keep(connection_.pa.pa_context_get_sink_input_info_list(
            connection_.context, &PulseSystemAudioCapture::onSinkInput, this));
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (self->following_
            && (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT
            && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))
            self->scan();
    }

    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        if (!self->following_)
            return;
        if (eol == 0 && info) {
            const char* pid
                = self->connection_.pa.pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            const auto& ids = self->options_.processIds;
            if (pid && std::find(ids.begin(), ids.end(), int32_t(std::atoi(pid))) != ids.end()
                && self->found_.size() < kMostStreams)
                self->found_[info->index] = info->sink;
            return;
        }
        if (eol < 0)
            return;
        // Streams whose playback stream went (or whose recording ended) are dropped.
        for (auto it = self->recorded_.begin(); it != self->recorded_.end();) {
            if (it->ended || !self->found_.count(it->input))
                it = self->dropRecorded(it);
            else
                ++it;
        }
        const bool missing = std::any_of(self->found_.begin(), self->found_.end(),
            [self](const auto& f) { return !self->recording(f.first); });
        if (missing)
            self->keep(self->connection_.pa.pa_context_get_sink_info_list(
                self->connection_.context, &PulseSystemAudioCapture::onSink, self));
    }

    // The outputs' monitors, then a record stream for every playback stream not yet recorded.
    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        if (!self->following_)
            return;
        if (eol == 0 && info) {
            if (info->monitor_source_name)
                self->monitors_[info->index] = info->monitor_source_name;
            return;
        }
        if (eol < 0)
            return;
        for (const auto& [input, sink] : self->found_) {
            const auto monitor = self->monitors_.find(sink);
            if (!self->recording(input) && monitor != self->monitors_.end())
                self->recordInput(monitor->second, input);
        }
        self->nameRecorded();
    }

    bool recording(uint32_t input) const
    {
        return std::any_of(
            recorded_.begin(), recorded_.end(), [input](const Recorded& r) { return r.input == input; });
    }

    // A record stream on `monitor` carrying only the sink input `input`; it does not wait.
    void recordInput(const std::string& monitor, uint32_t input)
    {
        const auto& pa = connection_.pa;
        const pa_sample_spec sampleFormat { PA_SAMPLE_FLOAT32LE, uint32_t(options_.sampleRate),
            uint8_t(options_.channelCount) };
        pa_stream* stream
            = pa.pa_stream_new(connection_.context, "application audio", &sampleFormat, nullptr);
        if (!stream)
            return;
        pa.pa_stream_set_state_callback(stream, &PulseSystemAudioCapture::onRecordedState, this);
        pa.pa_stream_set_read_callback(stream, &PulseSystemAudioCapture::onRecordedRead, this);
        pa.pa_stream_set_monitor_stream(stream, input);
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(options_.sampleRate / 100) * uint32_t(options_.channelCount) * 4;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        recorded_.push_back(Recorded { input, monitor, stream, {}, false });
        if (pa.pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0)
            dropRecorded(std::prev(recorded_.end()));
    }

    std::vector<Recorded>::iterator dropRecorded(std::vector<Recorded>::iterator it)
    {
        const auto& pa = connection_.pa;
        pa.pa_stream_set_read_callback(it->stream, nullptr, nullptr);
        pa.pa_stream_set_state_callback(it->stream, nullptr, nullptr);
        pa.pa_stream_disconnect(it->stream);
        pa.pa_stream_unref(it->stream);
        it = recorded_.erase(it);
        nameRecorded();
        return it;
    }

    // "<monitor>#<input>", inputs joined by "+" when several play at once; empty when none.
    void nameRecorded()
    {
        std::string name;
        for (const Recorded& r : recorded_)
            name += (name.empty() ? r.monitor + "#" : "+") + std::to_string(r.input);
        std::lock_guard nameLock(nameMutex_);
        sourceName_ = name;
    }

    Recorded* recordedOf(pa_stream* stream)
    {
        const auto it = std::find_if(
            recorded_.begin(), recorded_.end(), [stream](const Recorded& r) { return r.stream == stream; });
        return it == recorded_.end() ? nullptr : &*it;
    }

    // The recording ends with its playback stream; the next scan drops it.
    static void onRecordedState(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        const pa_stream_state_t state = self->connection_.pa.pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (Recorded* r = self->recordedOf(stream))
                r->ended = true;
        }
        self->connection_.signal();
    }

    static void onRecordedRead(pa_stream* stream, size_t, void* userdata)
    {
        auto* self = static_cast<PulseSystemAudioCapture*>(userdata);
        Recorded* r = self->recordedOf(stream);
        if (!r)
            return;
        self->readInto(stream, r->pending);
        self->mixOut();
    }

    // Hands on what every recorded stream has: the frames all of them hold, summed. A stream that
    // falls more than 50 ms behind the fullest (a paused player sends nothing) counts as silent.
    void mixOut()
    {
        const size_t channels = size_t(options_.channelCount);
        size_t ready = SIZE_MAX, fullest = 0;
        for (const Recorded& r : recorded_) {
            ready = std::min(ready, r.pending.size() / channels);
            fullest = std::max(fullest, r.pending.size() / channels);
        }
        if (fullest > size_t(options_.sampleRate / 20))
            ready = fullest;
        if (recorded_.empty() || ready == 0 || !handler_)
            return;
        std::vector<float> mixed(ready * channels, 0.0f);
        for (Recorded& r : recorded_) {
            const size_t take = std::min(r.pending.size(), mixed.size());
            for (size_t i = 0; i < take; ++i)
                mixed[i] += r.pending[i];
            r.pending.erase(r.pending.begin(), r.pending.begin() + long(take));
        }
        if (recorded_.size() > 1) {
            for (float& v : mixed)
                v = std::clamp(v, -1.0f, 1.0f);
        }
        deliver(mixed.data(), ready);
    }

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
        handler_ = nullptr;
        if (stream_) {
            const auto& pa = connection_.pa;
            pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa.pa_stream_disconnect(stream_);
            pa.pa_stream_unref(stream_);
            stream_ = nullptr;
        }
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
        self->readInto(stream, self->pending_);
        const size_t frames = self->pending_.size() / size_t(self->options_.channelCount);
        if (frames == 0 || !self->handler_)
            return;
        self->deliver(self->pending_.data(), frames);
        self->pending_.erase(
            self->pending_.begin(), self->pending_.begin() + long(frames) * self->options_.channelCount);
    }

    // Drains every fragment waiting; a hole (no data) is skipped, an empty peek ends the round.
    void readInto(pa_stream* stream, std::vector<float>& into)
    {
        const auto& pa = connection_.pa;
        const void* data = nullptr;
        size_t length = 0;
        while (pa.pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            if (data) {
                into.insert(into.end(), static_cast<const float*>(data),
                    static_cast<const float*>(data) + length / sizeof(float));
            }
            pa.pa_stream_drop(stream);
        }
    }

    // `frames` interleaved frames to the handler, stamped as ending now.
    void deliver(const float* interleaved, size_t frames)
    {
        auto buffer = deinterleavedFloatBuffer(
            interleaved, uint32_t(frames), options_.channelCount, options_.sampleRate);
        if (!buffer)
            return;
        const int64_t duration = int64_t(frames) * 1'000'000'000 / options_.sampleRate;
        handler_(buffer, monotonicNowNs() - duration);
    }

    pulse::Connection connection_;
    const SystemAudioCaptureOptions options_;
    pa_stream* stream_ = nullptr; // the whole output's (loop locked)
    BufferHandler handler_; // loop locked
    std::vector<float> pending_; // loop thread: a partial frame left by a fragment
    mutable std::mutex nameMutex_;
    std::string sourceName_;
    std::atomic<bool> running_ { false };
    // Following processes (loop locked).
    bool following_ = false;
    std::map<uint32_t, uint32_t> found_; // the processes' playback streams → their outputs
    std::map<uint32_t, std::string> monitors_; // output → its monitor source
    std::vector<Recorded> recorded_;
    std::vector<pa_operation*> pendingOps_;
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
