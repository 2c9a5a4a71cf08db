// Audio devices of a PulseAudio server (PipeWire serves the same protocol). libpulse is
// opened at run time: without it, or without a server, the caller falls back to sim.
#include "platform/audio_devices.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

namespace kovra::platform {

namespace {

constexpr int kConnectTimeoutSeconds = 2;

// The libpulse entry points we use, resolved from "libpulse.so.0".
struct PulseApi {
#define KOVRA_PULSE_FUNCTIONS(X)                                                                             \
    X(pa_threaded_mainloop_new)                                                                              \
    X(pa_threaded_mainloop_free)                                                                             \
    X(pa_threaded_mainloop_start)                                                                            \
    X(pa_threaded_mainloop_stop)                                                                             \
    X(pa_threaded_mainloop_lock)                                                                             \
    X(pa_threaded_mainloop_unlock)                                                                           \
    X(pa_threaded_mainloop_wait)                                                                             \
    X(pa_threaded_mainloop_signal)                                                                           \
    X(pa_threaded_mainloop_get_api)                                                                          \
    X(pa_context_new)                                                                                        \
    X(pa_context_unref)                                                                                      \
    X(pa_context_connect)                                                                                    \
    X(pa_context_disconnect)                                                                                 \
    X(pa_context_get_state)                                                                                  \
    X(pa_context_set_state_callback)                                                                         \
    X(pa_context_set_subscribe_callback)                                                                     \
    X(pa_context_subscribe)                                                                                  \
    X(pa_context_get_sink_info_list)                                                                         \
    X(pa_context_get_source_info_list)                                                                       \
    X(pa_context_get_server_info)                                                                            \
    X(pa_operation_get_state)                                                                                \
    X(pa_operation_unref)
#define KOVRA_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    KOVRA_PULSE_FUNCTIONS(KOVRA_PULSE_MEMBER)
#undef KOVRA_PULSE_MEMBER

    // Loaded once per process; nullptr when the library or a symbol is missing.
    static const PulseApi* get()
    {
        static const PulseApi* api = []() -> const PulseApi* {
            void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!library)
                return nullptr;
            static PulseApi loaded;
            bool complete = true;
#define KOVRA_PULSE_LOAD(name)                                                                               \
    loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                              \
    complete = complete && loaded.name != nullptr;
            KOVRA_PULSE_FUNCTIONS(KOVRA_PULSE_LOAD)
#undef KOVRA_PULSE_LOAD
            return complete ? &loaded : nullptr;
        }();
        return api;
    }
};

class PulseAudioDevices final : public AudioDevices {
public:
    explicit PulseAudioDevices(const PulseApi& pa)
        : m_pa(pa)
    {
    }

    ~PulseAudioDevices() override
    {
        if (!m_loop)
            return;
        m_pa.pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            m_pa.pa_context_disconnect(m_context);
            m_pa.pa_context_unref(m_context);
        }
        m_pa.pa_threaded_mainloop_free(m_loop);
    }

    // Connects within a bounded time and subscribes to device changes.
    bool start(const std::optional<std::string>& server)
    {
        m_loop = m_pa.pa_threaded_mainloop_new();
        if (!m_loop)
            return false;
        pa_mainloop_api* api = m_pa.pa_threaded_mainloop_get_api(m_loop);
        m_context = m_pa.pa_context_new(api, "kovra-desktop");
        if (!m_context)
            return false;
        m_pa.pa_context_set_state_callback(m_context, &PulseAudioDevices::onState, this);
        m_pa.pa_context_set_subscribe_callback(m_context, &PulseAudioDevices::onEvent, this);
        if (m_pa.pa_context_connect(
                m_context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr)
            < 0)
            return false;
        if (m_pa.pa_threaded_mainloop_start(m_loop) < 0)
            return false;

        m_pa.pa_threaded_mainloop_lock(m_loop);
        timeval deadline {};
        ::gettimeofday(&deadline, nullptr);
        deadline.tv_sec += kConnectTimeoutSeconds;
        pa_time_event* timer = api->time_new(api, &deadline, &PulseAudioDevices::onTimeout, this);
        pa_context_state_t state = m_pa.pa_context_get_state(m_context);
        while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !m_timedOut) {
            m_pa.pa_threaded_mainloop_wait(m_loop);
            state = m_pa.pa_context_get_state(m_context);
        }
        if (timer)
            api->time_free(timer);
        bool ready = state == PA_CONTEXT_READY;
        if (ready) {
            auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = m_pa.pa_context_subscribe(m_context, mask, nullptr, nullptr))
                m_pa.pa_operation_unref(op);
        }
        m_pa.pa_threaded_mainloop_unlock(m_loop);
        return ready;
    }

    std::string_view backendName() const override { return "pulseaudio"; }

    std::vector<AudioDevice> devices(AudioDeviceKind kind) override
    {
        Query query { this, kind, {}, {} };
        m_pa.pa_threaded_mainloop_lock(m_loop);
        if (m_pa.pa_context_get_state(m_context) == PA_CONTEXT_READY) {
            run(m_pa.pa_context_get_server_info(m_context, &PulseAudioDevices::onServerInfo, &query));
            if (kind == AudioDeviceKind::output)
                run(m_pa.pa_context_get_sink_info_list(m_context, &PulseAudioDevices::onSink, &query));
            else
                run(m_pa.pa_context_get_source_info_list(m_context, &PulseAudioDevices::onSource, &query));
        }
        m_pa.pa_threaded_mainloop_unlock(m_loop);
        for (auto& device : query.devices)
            device.isDefault = device.id == query.defaultName;
        return query.devices;
    }

private:
    struct Query {
        PulseAudioDevices* self;
        AudioDeviceKind kind;
        std::string defaultName;
        std::vector<AudioDevice> devices;
    };

    // Waits (loop lock held) until the operation ends; it ends when the server answers or
    // the connection fails, which cancels every pending operation.
    void run(pa_operation* op)
    {
        if (!op)
            return;
        while (m_pa.pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            m_pa.pa_threaded_mainloop_wait(m_loop);
        m_pa.pa_operation_unref(op);
    }

    static void onState(pa_context*, void* userdata)
    {
        auto* self = static_cast<PulseAudioDevices*>(userdata);
        self->m_pa.pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void onTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        auto* self = static_cast<PulseAudioDevices*>(userdata);
        self->m_timedOut = true;
        self->m_pa.pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata)
    {
        // On the loop's thread with its lock held: listing here would deadlock, so owners
        // are told and list later from their own thread.
        static_cast<PulseAudioDevices*>(userdata)->notifyChange();
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata)
    {
        auto* query = static_cast<Query*>(userdata);
        if (info) {
            const char* name = query->kind == AudioDeviceKind::output ? info->default_sink_name
                                                                      : info->default_source_name;
            query->defaultName = name ? name : "";
        }
        query->self->m_pa.pa_threaded_mainloop_signal(query->self->m_loop, 0);
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* query = static_cast<Query*>(userdata);
        if (eol == 0 && info && info->name)
            query->devices.push_back({ info->name, info->description ? info->description : info->name,
                AudioDeviceKind::output, false });
        if (eol != 0)
            query->self->m_pa.pa_threaded_mainloop_signal(query->self->m_loop, 0);
    }

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        auto* query = static_cast<Query*>(userdata);
        // Monitors of outputs are sources too, but not microphones.
        if (eol == 0 && info && info->name && info->monitor_of_sink == PA_INVALID_INDEX)
            query->devices.push_back({ info->name, info->description ? info->description : info->name,
                AudioDeviceKind::input, false });
        if (eol != 0)
            query->self->m_pa.pa_threaded_mainloop_signal(query->self->m_loop, 0);
    }

    const PulseApi& m_pa;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_timedOut = false; // guarded by the loop lock
};

} // namespace

std::shared_ptr<AudioDevices> makePulseAudioDevices(const std::optional<std::string>& server)
{
    const PulseApi* api = PulseApi::get();
    if (!api)
        return nullptr;
    auto devices = std::make_shared<PulseAudioDevices>(*api);
    if (!devices->start(server))
        return nullptr;
    return devices;
}

} // namespace kovra::platform
