#include "platform/audio_devices.h"

#include "platform/sim/sim_audio_devices.h"

#include <algorithm>

namespace kovra::platform {

std::optional<AudioDevice> deviceInUse(const std::vector<AudioDevice>& devices, const std::string& selectedId)
{
    if (!selectedId.empty()) {
        auto selected
            = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == selectedId; });
        if (selected != devices.end())
            return *selected;
    }
    auto preferred = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.isDefault; });
    if (preferred != devices.end())
        return *preferred;
    if (!devices.empty())
        return devices.front();
    return std::nullopt;
}

std::optional<AudioDevice> AudioDevices::currentDevice(AudioDeviceKind kind)
{
    const auto list = devices(kind);
    std::string selected;
    {
        std::lock_guard lock(m_mutex);
        selected = kind == AudioDeviceKind::input ? m_selectedInput : m_selectedOutput;
    }
    return deviceInUse(list, selected);
}

bool AudioDevices::selectDevice(AudioDeviceKind kind, const std::string& id)
{
    if (!id.empty()) {
        const auto list = devices(kind);
        if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.id == id; }))
            return false;
    }
    std::lock_guard lock(m_mutex);
    (kind == AudioDeviceKind::input ? m_selectedInput : m_selectedOutput) = id;
    return true;
}

void AudioDevices::setOnChange(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_onChange = std::move(handler);
}

void AudioDevices::notifyChange()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_onChange;
    }
    if (handler)
        handler();
}

std::shared_ptr<AudioDevices> makeAudioDevices()
{
    if (auto pulse = makePulseAudioDevices())
        return pulse;
    return std::make_shared<SimAudioDevices>();
}

} // namespace kovra::platform
