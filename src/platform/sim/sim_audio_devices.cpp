#include "platform/sim/sim_audio_devices.h"

namespace kovra::platform {

SimAudioDevices::SimAudioDevices()
    : m_inputs { { "sim-microphone", "Simulated Microphone", AudioDeviceKind::input, true } }
    , m_outputs { { "sim-speakers", "Simulated Speakers", AudioDeviceKind::output, true } }
{
}

std::vector<AudioDevice> SimAudioDevices::devices(AudioDeviceKind kind)
{
    std::lock_guard lock(m_listMutex);
    return kind == AudioDeviceKind::input ? m_inputs : m_outputs;
}

void SimAudioDevices::setDevices(AudioDeviceKind kind, std::vector<AudioDevice> devices)
{
    {
        std::lock_guard lock(m_listMutex);
        (kind == AudioDeviceKind::input ? m_inputs : m_outputs) = std::move(devices);
    }
    notifyChange();
}

} // namespace kovra::platform
