// Recording and playout run in pipelines of their own (not the peer connections' pipeline): the
// capture is pulled from an appsink on GStreamer's streaming thread, mixed with the engine's player
// nodes, processed and pushed into every registered AudioSource. Playout pulls: the output sink
// paces an appsrc that asks for one 10 ms block at a time, mixed then from the played tracks' queues
// (each track's received PCM is queued by its own sink, converted to the playout rate), run through
// the render hook and pushed. Received audio thus never waits on the device in the decoder's thread.
// pulsesrc/pulsesink were chosen over libpulse's simple API because the layer already runs
// GStreamer, and they bring resampling, device selection and server addressing with them.
//
// Honoured settings: microphone mute, processing-module mute, the high-pass filter, voice-processing
// bypass (skips the filter), engine availability, the devices. Kept only (no Linux counterpart
// here): echo cancellation, noise suppression, gain control, ducking, platform voice processing,
// manual rendering, always-prepared recording.
#include "webrtc/audio_device_module.h"

#include "internal/gst_glue.h"
#include "platform/thread_handover.h"
#include "webrtc/audio_mix.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kovra::webrtc {
namespace {

thread_local bool t_deliveringCapture = false;

platform::AudioFormat planarFloat(double rate, int channels)
{
    platform::AudioFormat format;
    format.commonFormat = platform::AudioCommonFormat::pcmFloat32;
    format.sampleRate = rate;
    format.channelCount = static_cast<uint32_t>(channels);
    format.interleaved = false;
    return format;
}

std::string gstErrorText(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    std::string text = "state change failed";
    if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        if (error) {
            text = error->message;
            g_error_free(error);
        }
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    return text;
}

// Sets the pipeline playing and waits (bounded) for the change; false when it fails.
// The pipeline's streaming threads run the module's callbacks, handed over through GStreamer's own
// locks: the hand-over marks make that order visible to ThreadSanitizer.
bool startPipeline(GstElement* pipeline, std::string& error)
{
    platform::handoverSent();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = gstErrorText(pipeline);
        return false;
    }
    GstState state = GST_STATE_NULL;
    const GstStateChangeReturn ret = gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
    if (ret == GST_STATE_CHANGE_FAILURE || ret == GST_STATE_CHANGE_ASYNC) {
        error = ret == GST_STATE_CHANGE_ASYNC ? "timed out starting" : gstErrorText(pipeline);
        return false;
    }
    return true;
}

void stopPipeline(GstElement*& pipeline)
{
    if (!pipeline)
        return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    platform::handoverReceived(); // the streaming threads have stopped
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

} // namespace

// ---- the module ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kPlayoutChannels = 2;

// One input of the playout mix: received PCM queued as interleaved float at the playout rate.
// Bounded to 200 ms (the oldest frames are dropped and counted: a late consumer must not build up
// delay). After running dry it waits for 20 ms of audio before it plays again, so arrivals in
// 20 ms packets do not alternate with gaps.
class PlayoutInput : public AudioSink {
public:
    explicit PlayoutInput(int rate)
        : rate_(rate)
    {
    }

    void onData(const int16_t* samples, int frames, int rate, int channels) override
    {
        if (!samples || frames <= 0 || rate <= 0 || channels <= 0 || channels > 8)
            return;
        const size_t count = size_t(frames) * size_t(channels);
        std::lock_guard lock(mutex_);
        if (uint32_t(channels) != channels_) {
            fifo_.clear();
            channels_ = uint32_t(channels);
            primed_ = false;
            resampler_.reset();
        }
        scratch_.resize(count);
        for (size_t i = 0; i < count; ++i)
            scratch_[i] = samples[i] / 32768.0f;
        const float* data = scratch_.data();
        size_t added = count;
        if (rate != rate_) {
            if (!resampler_ || resampler_->fromRate() != rate)
                resampler_.emplace(rate, rate_, channels);
            converted_.clear();
            resampler_->process(scratch_.data(), uint32_t(frames), converted_);
            data = converted_.data();
            added = converted_.size();
        }
        fifo_.insert(fifo_.end(), data, data + added);
        const size_t limit = size_t(rate_ / 5) * channels_;
        if (fifo_.size() > limit) {
            const size_t excess = fifo_.size() - limit;
            fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(excess));
            dropped_ += excess / channels_;
        }
        if (fifo_.size() >= size_t(rate_ / 50) * channels_)
            primed_ = everPrimed_ = true;
    }

    // Moves up to `frames` frames into `out`; returns the frames taken (0 while not primed).
    uint32_t take(uint32_t frames, std::vector<float>& out, uint32_t& channels)
    {
        std::lock_guard lock(mutex_);
        channels = channels_;
        const size_t n = !primed_ || channels_ == 0 ? 0 : std::min<size_t>(frames, fifo_.size() / channels_);
        if (everPrimed_)
            starved_ += frames - n;
        if (n == 0)
            return 0;
        out.assign(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(n * channels_));
        fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(n * channels_));
        if (fifo_.empty())
            primed_ = false;
        return uint32_t(n);
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        fifo_.clear();
        primed_ = false;
    }

    uint64_t dropped() const
    {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    uint64_t starved() const
    {
        std::lock_guard lock(mutex_);
        return starved_;
    }

private:
    mutable std::mutex mutex_;
    const int rate_;
    uint32_t channels_ = 0;
    bool primed_ = false, everPrimed_ = false;
    std::deque<float> fifo_;
    std::optional<LinearResampler> resampler_;
    std::vector<float> scratch_, converted_;
    uint64_t dropped_ = 0, starved_ = 0;
};

struct PlayoutEntry {
    std::weak_ptr<AudioTrack> track;
    std::weak_ptr<AudioSource> source;
    std::shared_ptr<PlayoutInput> input;
};

} // namespace

struct AudioDeviceModule::Impl {
    explicit Impl(int rate)
        : direct(std::make_shared<PlayoutInput>(rate))
        , simTail(size_t(rate), 0.0f)
    {
    }
    std::mutex control; // start/stop and device choice
    std::shared_ptr<AudioEngine> engine;
    bool recording = false, playing = false, inputConfigured = false;
    GstElement* capturePipeline = nullptr;
    GstElement* playoutPipeline = nullptr;
    AudioEngineAvailabilityFlags availability;
    std::shared_ptr<platform::AudioDevices> devices;

    std::mutex shared; // observer, sources, the engine seen by the capture thread
    std::shared_ptr<AudioDeviceModuleObserver> observer;
    std::vector<std::weak_ptr<AudioSource>> sources;
    std::shared_ptr<AudioEngine> captureEngine;

    std::mutex playoutMutex; // the played tracks
    std::vector<PlayoutEntry> playoutTracks;
    std::shared_ptr<PlayoutInput> direct; // playoutSink()
    uint64_t playoutPosition = 0; // frames pushed since the playout pipeline started (its thread)
    std::vector<float> mix, planar, taken; // playout thread only

    mutable std::mutex simMutex; // the sim backend's record of what was played
    std::vector<float> simTail; // ring of mono frames
    size_t simTailNext = 0;
    uint64_t simTailFilled = 0;

    std::vector<int16_t> pcm; // capture thread only
};

AudioDeviceModule::AudioDeviceModule(Options options)
    : options_(std::move(options))
{
    gst_init_check(nullptr, nullptr, nullptr);
    options_.channels = std::clamp(options_.channels, 1, 2);
    if (!(options_.sampleRate >= 8000 && options_.sampleRate <= 192000))
        options_.sampleRate = 48000;
    impl_ = std::make_unique<Impl>(int(options_.sampleRate));
    impl_->devices = options_.devices;
    if (!impl_->devices && options_.backend == Backend::pulse)
        impl_->devices = platform::makePulseAudioDevices(options_.server);
    if (!impl_->devices)
        impl_->devices = platform::makeAudioDevices();
    std::weak_ptr<platform::AudioDevices> weakDevices = impl_->devices;
    Impl* d = impl_.get();
    impl_->devices->setOnChange([d] {
        std::shared_ptr<AudioDeviceModuleObserver> observer;
        {
            std::lock_guard lock(d->shared);
            observer = d->observer;
        }
        if (observer)
            observer->didUpdateDevices();
    });
}

AudioDeviceModule::~AudioDeviceModule()
{
    impl_->devices->setOnChange(nullptr);
    {
        std::lock_guard lock(impl_->control);
        restartEngine(false, false);
    }
    std::lock_guard lock(impl_->playoutMutex);
    for (const auto& entry : impl_->playoutTracks)
        if (auto source = entry.source.lock())
            source->removeSink(entry.input.get());
    impl_->playoutTracks.clear();
}

platform::AudioFormat AudioDeviceModule::recordingFormat() const
{
    return planarFloat(options_.sampleRate, options_.channels);
}

void AudioDeviceModule::setObserver(std::shared_ptr<AudioDeviceModuleObserver> observer)
{
    std::lock_guard lock(impl_->shared);
    impl_->observer = std::move(observer);
}

std::vector<platform::AudioDevice> AudioDeviceModule::inputDevices() const
{
    return impl_->devices->devices(platform::AudioDeviceKind::input);
}

std::vector<platform::AudioDevice> AudioDeviceModule::outputDevices() const
{
    return impl_->devices->devices(platform::AudioDeviceKind::output);
}

std::optional<platform::AudioDevice> AudioDeviceModule::inputDevice() const
{
    return impl_->devices->currentDevice(platform::AudioDeviceKind::input);
}

std::optional<platform::AudioDevice> AudioDeviceModule::outputDevice() const
{
    return impl_->devices->currentDevice(platform::AudioDeviceKind::output);
}

void AudioDeviceModule::setInputDevice(const std::string& id)
{
    impl_->devices->selectDevice(platform::AudioDeviceKind::input, id);
}

void AudioDeviceModule::setOutputDevice(const std::string& id)
{
    impl_->devices->selectDevice(platform::AudioDeviceKind::output, id);
}

bool AudioDeviceModule::isDeliveringCapture()
{
    return t_deliveringCapture;
}

void AudioDeviceModule::addRecordingSource(const std::shared_ptr<AudioSource>& source)
{
    std::lock_guard lock(impl_->shared);
    auto& sources = impl_->sources;
    std::erase_if(sources, [&](const std::weak_ptr<AudioSource>& s) {
        auto locked = s.lock();
        return !locked || locked == source;
    });
    sources.push_back(source);
}

void AudioDeviceModule::removeRecordingSource(const std::shared_ptr<AudioSource>& source)
{
    std::lock_guard lock(impl_->shared);
    std::erase_if(impl_->sources, [&](const std::weak_ptr<AudioSource>& s) {
        auto locked = s.lock();
        return !locked || locked == source;
    });
}

void AudioDeviceModule::onCapture(const float* interleaved, int frames)
{
    const int channels = options_.channels;
    auto buffer = platform::AudioPcmBuffer::create(recordingFormat(), uint32_t(frames));
    if (!buffer)
        return;
    buffer->setFrameLength(uint32_t(frames));
    std::vector<float*> planes(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        planes[size_t(c)] = buffer->floatChannelData(uint32_t(c));
        if (!micMuted_)
            for (int i = 0; i < frames; ++i)
                planes[size_t(c)][i] = interleaved[i * channels + c];
    }
    std::shared_ptr<AudioEngine> engine;
    std::vector<std::shared_ptr<AudioSource>> sources;
    {
        std::lock_guard lock(impl_->shared);
        engine = impl_->captureEngine;
        for (const auto& weak : impl_->sources)
            if (auto source = weak.lock())
                sources.push_back(source);
    }
    if (engine) {
        // Player inputs go straight into the microphone; sub-mixers with their own volume.
        for (const auto& node : engine->mainMixerNode()->inputs())
            node->mixInto(planes.data(), uint32_t(channels), uint32_t(frames));
        for (const auto& mixer : engine->mainMixerNode()->mixers())
            mixer->mixInto(planes.data(), uint32_t(channels), uint32_t(frames));
    }
    apm_.processCapture(*buffer);

    auto& pcm = impl_->pcm;
    pcm.resize(size_t(frames) * size_t(channels));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            pcm[size_t(i * channels + c)]
                = int16_t(std::lround(std::clamp(planes[size_t(c)][i], -1.0f, 1.0f) * 32767.0f));
    t_deliveringCapture = true;
    for (const auto& source : sources)
        source->pushPcm(pcm.data(), frames, int(options_.sampleRate), channels);
    t_deliveringCapture = false;
    ++delivered_;
}

int AudioDeviceModule::restartEngine(bool playout, bool recording)
{
    Impl& d = *impl_;
    std::shared_ptr<AudioDeviceModuleObserver> observer;
    {
        std::lock_guard lock(d.shared);
        observer = d.observer;
    }
    AudioDeviceModuleObserver fallback;
    AudioDeviceModuleObserver& obs = observer ? *observer : fallback;
    const bool oldPlayout = d.playing, oldRecording = d.recording;

    auto release = [&](bool p, bool r) {
        if (!d.engine)
            return;
        obs.didDisableEngine(*d.engine, p, r);
        obs.willReleaseEngine(*d.engine);
        d.engine.reset();
        d.inputConfigured = false;
    };
    auto stopAll = [&] {
        stopPipeline(d.capturePipeline);
        stopPipeline(d.playoutPipeline);
        std::lock_guard lock(d.shared);
        d.captureEngine.reset();
    };

    if (d.engine && d.engine->running_) {
        stopAll();
        d.engine->running_ = false;
        obs.didStopEngine(*d.engine, oldPlayout, oldRecording);
    }
    d.playing = d.recording = false;
    if (!playout && !recording) {
        release(oldPlayout, oldRecording);
        return 0;
    }

    bool created = false;
    if (!d.engine) {
        d.engine = std::make_shared<AudioEngine>();
        d.engine->manualRendering_ = manualRendering_;
        created = true;
        obs.didCreateEngine(*d.engine);
    }
    obs.willEnableEngine(*d.engine, playout, recording);
    if (created)
        obs.configureOutput(*d.engine, recordingFormat(), {});
    if (recording && !d.inputConfigured) {
        AudioEngineContext context;
        context[kAudioEngineInputMixerNodeKey] = d.engine->mainMixerNode();
        obs.configureInput(*d.engine, true, recordingFormat(), context);
        d.inputConfigured = true;
    }
    if (const int status = obs.willStartEngine(*d.engine, playout, recording); status != 0) {
        release(playout, recording);
        return status;
    }

    const bool pulse = options_.backend == Backend::pulse;
    std::string error;
    bool ok = true;
    if (recording) {
        GstElement* pipeline = gst_pipeline_new("kovra-audio-capture");
        GstElement* src = gst_element_factory_make(pulse ? "pulsesrc" : "audiotestsrc", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!src || !convert || !resample || !sink) {
            for (GstElement* e : { src, convert, resample, sink })
                if (e)
                    gst_object_unref(e);
            gst_object_unref(pipeline);
            error = "missing audio elements";
            ok = false;
        } else {
            if (pulse) {
                if (options_.server)
                    g_object_set(src, "server", options_.server->c_str(), nullptr);
                if (auto device = inputDevice())
                    g_object_set(src, "device", device->id.c_str(), nullptr);
                g_object_set(src, "buffer-time", gint64(40000), "latency-time", gint64(10000), nullptr);
            } else {
                g_object_set(src, "is-live", TRUE, "freq", options_.simToneHz, "volume", 0.3,
                    "samplesperbuffer", int(options_.sampleRate / 100), nullptr);
            }
            GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, int(options_.sampleRate), "channels",
                G_TYPE_INT, options_.channels, nullptr);
            g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
            gst_caps_unref(caps);
            GstAppSinkCallbacks callbacks {};
            callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
                platform::HandoverScope handover;
                GstSample* sample = gst_app_sink_pull_sample(appsink);
                if (!sample)
                    return GST_FLOW_EOS;
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                GstMapInfo map;
                if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                    auto* module = static_cast<AudioDeviceModule*>(self);
                    const int frames = int(map.size / sizeof(float) / size_t(module->options_.channels));
                    if (frames > 0)
                        module->onCapture(reinterpret_cast<const float*>(map.data), frames);
                    gst_buffer_unmap(buffer, &map);
                }
                gst_sample_unref(sample);
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
            gst_bin_add_many(GST_BIN(pipeline), src, convert, resample, sink, nullptr);
            gst_element_link_many(src, convert, resample, sink, nullptr);
            d.capturePipeline = pipeline;
            {
                std::lock_guard lock(d.shared);
                d.captureEngine = d.engine;
            }
            ok = startPipeline(pipeline, error);
        }
    }
    if (ok && playout) {
        GstElement* pipeline = gst_pipeline_new("kovra-audio-playout");
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* sink = gst_element_factory_make(pulse ? "pulsesink" : "fakesink", nullptr);
        if (!src || !convert || !resample || !sink) {
            for (GstElement* e : { src, convert, resample, sink })
                if (e)
                    gst_object_unref(e);
            gst_object_unref(pipeline);
            error = "missing audio elements";
            ok = false;
        } else {
            // The sink paces the pipeline (the device clock, or the system clock with the sim's
            // synchronised fakesink); appsrc asks for each 10 ms block when it has room for one,
            // and the block is mixed right then from what the tracks have queued.
            const platform::AudioFormat format = playoutFormat();
            GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, int(format.sampleRate), "channels",
                G_TYPE_INT, int(format.channelCount), nullptr);
            const guint64 blockBytes = guint64(format.sampleRate / 100) * format.channelCount * sizeof(float);
            g_object_set(src, "caps", caps, "is-live", FALSE, "format", GST_FORMAT_TIME, "max-bytes",
                blockBytes, "block", FALSE, nullptr);
            gst_caps_unref(caps);
            GstAppSrcCallbacks callbacks {};
            callbacks.need_data = [](GstAppSrc* appsrc, guint, gpointer self) {
                platform::HandoverScope handover;
                static_cast<AudioDeviceModule*>(self)->renderPlayout(appsrc);
            };
            gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, this, nullptr);
            if (pulse) {
                if (options_.server)
                    g_object_set(sink, "server", options_.server->c_str(), nullptr);
                if (auto device = outputDevice())
                    g_object_set(sink, "device", device->id.c_str(), nullptr);
                g_object_set(sink, "buffer-time", gint64(100000), "latency-time", gint64(10000), nullptr);
            } else {
                g_object_set(sink, "sync", TRUE, nullptr);
            }
            gst_bin_add_many(GST_BIN(pipeline), src, convert, resample, sink, nullptr);
            gst_element_link_many(src, convert, resample, sink, nullptr);
            d.playoutPipeline = pipeline;
            d.playoutPosition = 0;
            // Audio queued while nothing played is stale.
            d.direct->clear();
            {
                std::lock_guard lock(d.playoutMutex);
                for (const auto& entry : d.playoutTracks)
                    entry.input->clear();
            }
            ok = startPipeline(pipeline, error);
        }
    }
    if (!ok) {
        detail::log(LogSeverity::error, "audio device module: " + error);
        stopAll();
        release(playout, recording);
        return kAudioDeviceStartFailed;
    }
    d.engine->running_ = true;
    d.playing = playout;
    d.recording = recording;
    return 0;
}

int AudioDeviceModule::initAndStartRecording(std::optional<AudioProcessingConfig> config)
{
    if (config)
        apm_.apply(*config);
    std::lock_guard lock(impl_->control);
    if (impl_->recording || !impl_->availability.isInputAvailable)
        return 0;
    return restartEngine(impl_->playing, true);
}

int AudioDeviceModule::stopRecording()
{
    std::lock_guard lock(impl_->control);
    if (!impl_->recording)
        return 0;
    return restartEngine(impl_->playing, false);
}

bool AudioDeviceModule::isRecording() const
{
    std::lock_guard lock(impl_->control);
    return impl_->recording;
}

int AudioDeviceModule::startPlayout()
{
    std::lock_guard lock(impl_->control);
    if (impl_->playing || !impl_->availability.isOutputAvailable)
        return 0;
    return restartEngine(true, impl_->recording);
}

int AudioDeviceModule::stopPlayout()
{
    std::lock_guard lock(impl_->control);
    if (!impl_->playing)
        return 0;
    return restartEngine(false, impl_->recording);
}

bool AudioDeviceModule::isPlaying() const
{
    std::lock_guard lock(impl_->control);
    return impl_->playing;
}

AudioSink& AudioDeviceModule::playoutSink()
{
    return *impl_->direct;
}

platform::AudioFormat AudioDeviceModule::playoutFormat() const
{
    platform::AudioFormat format = planarFloat(options_.sampleRate, int(kPlayoutChannels));
    format.interleaved = true;
    return format;
}

int AudioDeviceModule::addPlayoutTrack(const std::shared_ptr<AudioTrack>& track)
{
    if (!track || !track->source())
        return 0;
    Impl& d = *impl_;
    std::lock_guard control(d.control);
    bool first = false;
    {
        std::lock_guard lock(d.playoutMutex);
        std::erase_if(d.playoutTracks, [](const PlayoutEntry& entry) { return entry.track.expired(); });
        for (const auto& entry : d.playoutTracks)
            if (entry.track.lock() == track)
                return 0;
        auto input = std::make_shared<PlayoutInput>(int(options_.sampleRate));
        d.playoutTracks.push_back({ track, track->source(), input });
        first = d.playoutTracks.size() == 1;
        track->source()->addSink(input.get());
    }
    if (!first || d.playing || !d.availability.isOutputAvailable)
        return 0;
    return restartEngine(true, d.recording);
}

int AudioDeviceModule::removePlayoutTrack(const std::shared_ptr<AudioTrack>& track)
{
    Impl& d = *impl_;
    std::lock_guard control(d.control);
    bool empty = false;
    {
        std::lock_guard lock(d.playoutMutex);
        auto gone
            = std::remove_if(d.playoutTracks.begin(), d.playoutTracks.end(), [&](const PlayoutEntry& entry) {
                  auto held = entry.track.lock();
                  return !held || held == track;
              });
        // Unregistered under the source's lock: no delivery reaches the input after this.
        for (auto it = gone; it != d.playoutTracks.end(); ++it)
            if (auto source = it->source.lock())
                source->removeSink(it->input.get());
        if (gone == d.playoutTracks.end())
            return 0;
        d.playoutTracks.erase(gone, d.playoutTracks.end());
        empty = d.playoutTracks.empty();
    }
    if (!empty || !d.playing)
        return 0;
    return restartEngine(false, d.recording);
}

size_t AudioDeviceModule::playoutTrackCount() const
{
    std::lock_guard lock(impl_->playoutMutex);
    return impl_->playoutTracks.size();
}

uint64_t AudioDeviceModule::droppedPlayoutFrames() const
{
    uint64_t dropped = impl_->direct->dropped();
    std::lock_guard lock(impl_->playoutMutex);
    for (const auto& entry : impl_->playoutTracks)
        dropped += entry.input->dropped();
    return dropped;
}

uint64_t AudioDeviceModule::starvedPlayoutFrames() const
{
    uint64_t starved = impl_->direct->starved();
    std::lock_guard lock(impl_->playoutMutex);
    for (const auto& entry : impl_->playoutTracks)
        starved += entry.input->starved();
    return starved;
}

std::vector<float> AudioDeviceModule::simPlayoutTail(size_t frames) const
{
    if (options_.backend != Backend::sim)
        return {};
    const Impl& d = *impl_;
    std::lock_guard lock(d.simMutex);
    const size_t size = d.simTail.size();
    frames = std::min<size_t>({ frames, size, size_t(d.simTailFilled) });
    std::vector<float> tail(frames);
    for (size_t i = 0; i < frames; ++i)
        tail[i] = d.simTail[(d.simTailNext + size - frames + i) % size];
    return tail;
}

void AudioDeviceModule::renderPlayout(void* appsrc)
{
    // Runs on the playout pipeline's streaming thread (a C callback: nothing may escape).
    try {
        Impl& d = *impl_;
        const platform::AudioFormat format = playoutFormat();
        const auto frames = uint32_t(format.sampleRate / 100);
        const uint32_t channels = format.channelCount;

        struct Source {
            std::shared_ptr<PlayoutInput> input;
            float gain;
        };
        std::vector<Source> sources { { d.direct, 1.0f } };
        {
            std::lock_guard lock(d.playoutMutex);
            for (const auto& entry : d.playoutTracks) {
                auto track = entry.track.lock();
                auto source = entry.source.lock();
                if (!track || !source)
                    continue;
                // A disabled track still drains, so it does not replay stale audio when enabled.
                const float gain = track->isEnabled() ? float(std::clamp(source->volume(), 0.0, 10.0)) : 0.0f;
                sources.push_back({ entry.input, gain });
            }
        }
        // Each input's block, kept alive until the mix has read them all.
        std::vector<std::vector<float>> blocks(sources.size());
        std::vector<AudioMixInput> inputs;
        inputs.reserve(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            uint32_t inChannels = 0;
            const uint32_t taken = sources[i].input->take(frames, blocks[i], inChannels);
            if (taken > 0)
                inputs.push_back({ blocks[i].data(), taken, inChannels, sources[i].gain });
        }
        d.mix.resize(size_t(frames) * channels);
        mixAudio(inputs, d.mix.data(), frames, channels);

        if (apm_.renderPreProcessingDelegate()) {
            // The render hook sees planar float; only then is the block converted.
            auto planar
                = platform::AudioPcmBuffer::create(planarFloat(format.sampleRate, int(channels)), frames);
            if (planar) {
                planar->setFrameLength(frames);
                for (uint32_t c = 0; c < channels; ++c)
                    for (uint32_t i = 0; i < frames; ++i)
                        planar->floatChannelData(c)[i] = d.mix[size_t(i) * channels + c];
                apm_.processRender(*planar);
                for (uint32_t c = 0; c < channels; ++c)
                    for (uint32_t i = 0; i < frames; ++i)
                        d.mix[size_t(i) * channels + c]
                            = std::clamp(planar->floatChannelData(c)[i], -1.0f, 1.0f);
            }
        }

        if (options_.backend == Backend::sim) {
            std::lock_guard lock(d.simMutex);
            for (uint32_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (uint32_t c = 0; c < channels; ++c)
                    sum += d.mix[size_t(i) * channels + c];
                d.simTail[d.simTailNext] = sum / float(channels);
                d.simTailNext = (d.simTailNext + 1) % d.simTail.size();
            }
            d.simTailFilled += frames;
        }

        const size_t bytes = d.mix.size() * sizeof(float);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_fill(buffer, 0, d.mix.data(), bytes);
        const auto rate = guint64(format.sampleRate);
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(d.playoutPosition, GST_SECOND, rate);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, rate);
        d.playoutPosition += frames;
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
        played_ += frames;
    } catch (const std::exception& e) {
        detail::log(LogSeverity::error, std::string("audio device module: playout failed: ") + e.what());
    }
}

bool AudioDeviceModule::isEngineRunning() const
{
    std::lock_guard lock(impl_->control);
    return impl_->engine && impl_->engine->isRunning();
}

AudioEngineAvailabilityFlags AudioDeviceModule::engineAvailability() const
{
    std::lock_guard lock(impl_->control);
    return impl_->availability;
}

int AudioDeviceModule::setEngineAvailability(AudioEngineAvailabilityFlags availability)
{
    std::lock_guard lock(impl_->control);
    impl_->availability = availability;
    bool hasTracks = false;
    {
        std::lock_guard lock(impl_->playoutMutex);
        hasTracks = !impl_->playoutTracks.empty();
    }
    const bool recording = impl_->recording && availability.isInputAvailable;
    // Tracks kept while the output was unavailable play once it is back.
    const bool playing = (impl_->playing || hasTracks) && availability.isOutputAvailable;
    if (recording == impl_->recording && playing == impl_->playing)
        return 0;
    return restartEngine(playing, recording);
}

int AudioDeviceModule::setMicrophoneMuted(bool muted)
{
    micMuted_ = muted;
    return 0;
}

int AudioDeviceModule::setMuteMode(int mode)
{
    if (mode < 0 || mode > 2)
        return kAudioDeviceInvalidArgument;
    muteMode_ = mode;
    return 0;
}

int AudioDeviceModule::setPlatformVoiceProcessingAllowed(bool allowed)
{
    voiceProcessingAllowed_ = allowed;
    return 0;
}

void AudioDeviceModule::setVoiceProcessingBypassed(bool bypassed)
{
    voiceProcessingBypassed_ = bypassed;
    apm_.setBypassed(bypassed);
}

int AudioDeviceModule::setManualRenderingMode(bool enabled)
{
    manualRendering_ = enabled;
    return 0;
}

int AudioDeviceModule::setRecordingAlwaysPreparedMode(
    bool enabled, std::optional<AudioProcessingConfig> config)
{
    if (config)
        apm_.apply(*config);
    alwaysPrepared_ = enabled;
    return 0;
}

std::shared_ptr<AudioDeviceModule> defaultAudioDeviceModule()
{
    static std::mutex mutex;
    static std::shared_ptr<AudioDeviceModule> module;
    std::lock_guard lock(mutex);
    if (!module) {
        const char* env = std::getenv("KOVRA_AUDIO_BACKEND");
        const std::string wanted = env ? env : "";
        AudioDeviceModule::Options options;
        if (wanted != "sim") {
            options.devices = platform::makePulseAudioDevices();
            if (options.devices)
                options.backend = AudioDeviceModule::Backend::pulse;
        }
        module = std::make_shared<AudioDeviceModule>(options);
    }
    return module;
}

} // namespace kovra::webrtc
