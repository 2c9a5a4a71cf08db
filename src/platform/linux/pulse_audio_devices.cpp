// Audio devices of a PulseAudio server (PipeWire serves the same protocol). libpulse is
// opened at run time: without it, or without a server, the caller falls back to sim.
#include "platform/audio_devices.h"
#include "platform/linux/pulse_connection.h"

namespace kovra::platform {

namespace {

class PulseAudioDevices final : public AudioDevices {
public:
    explicit PulseAudioDevices(const pulse::Api& pa)
        : m_connection(pa)
    {
    }

    // Connects within a bounded time and subscribes to device changes.
    bool start(const std::optional<std::string>& server)
    {
        if (!m_connection.connect(server, "kovra-desktop"))
            return false;
        pulse::Connection::Lock lock(m_connection);
        const auto& pa = m_connection.pa;
        pa.pa_context_set_subscribe_callback(m_connection.context, &PulseAudioDevices::onEvent, this);
        auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa.pa_context_subscribe(m_connection.context, mask, nullptr, nullptr))
            pa.pa_operation_unref(op);
        return true;
    }

    std::string_view backendName() const override { return "pulseaudio"; }

    std::vector<AudioDevice> devices(AudioDeviceKind kind) override
    {
        Query query { this, kind, {}, {} };
        {
            pulse::Connection::Lock lock(m_connection);
            const auto& pa = m_connection.pa;
            pa_context* context = m_connection.context;
            if (m_connection.isReady()) {
                m_connection.run(
                    pa.pa_context_get_server_info(context, &PulseAudioDevices::onServerInfo, &query));
                if (kind == AudioDeviceKind::output)
                    m_connection.run(
                        pa.pa_context_get_sink_info_list(context, &PulseAudioDevices::onSink, &query));
                else
                    m_connection.run(
                        pa.pa_context_get_source_info_list(context, &PulseAudioDevices::onSource, &query));
            }
        }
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
        query->self->m_connection.signal();
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* query = static_cast<Query*>(userdata);
        if (eol == 0 && info && info->name)
            query->devices.push_back({ info->name, info->description ? info->description : info->name,
                AudioDeviceKind::output, false });
        if (eol != 0)
            query->self->m_connection.signal();
    }

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        auto* query = static_cast<Query*>(userdata);
        // Monitors of outputs are sources too, but not microphones.
        if (eol == 0 && info && info->name && info->monitor_of_sink == PA_INVALID_INDEX)
            query->devices.push_back({ info->name, info->description ? info->description : info->name,
                AudioDeviceKind::input, false });
        if (eol != 0)
            query->self->m_connection.signal();
    }

    pulse::Connection m_connection;
};

} // namespace

std::shared_ptr<AudioDevices> makePulseAudioDevices(const std::optional<std::string>& server)
{
    const pulse::Api* api = pulse::Api::get();
    if (!api)
        return nullptr;
    auto devices = std::make_shared<PulseAudioDevices>(*api);
    if (!devices->start(server))
        return nullptr;
    return devices;
}

} // namespace kovra::platform
