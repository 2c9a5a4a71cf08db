#pragma once
// Simulated audio devices with test controls.

#include "platform/audio_devices.h"

namespace kovra::platform {

// Simulated devices for tests and machines without a sound server: starts with one input
// ("sim-microphone") and one output ("sim-speakers"), both defaults.
class SimAudioDevices final : public AudioDevices {
public:
    SimAudioDevices();
    std::string_view backendName() const override { return "sim"; }
    std::vector<AudioDevice> devices(AudioDeviceKind kind) override;

    // Test controls: replace the list of a kind (notifies).
    void setDevices(AudioDeviceKind kind, std::vector<AudioDevice> devices);

private:
    std::mutex m_listMutex;
    std::vector<AudioDevice> m_inputs;
    std::vector<AudioDevice> m_outputs;
};

} // namespace kovra::platform
