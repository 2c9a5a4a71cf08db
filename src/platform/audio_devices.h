#pragma once
// Audio devices: the machine's microphones and outputs, which of them is the system default,
// and which one the app has chosen. Backends: PulseAudio (also served by PipeWire) when a
// sound server answers, a simulated list otherwise.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

enum class AudioDeviceKind { input, output };

struct AudioDevice {
    std::string id; // stable name of the device on its server
    std::string name; // what users see
    AudioDeviceKind kind = AudioDeviceKind::input;
    bool isDefault = false; // the system's default of its kind
    bool operator==(const AudioDevice&) const = default;
};

// The device in use: the selected one while it is listed, else the default, else the first.
std::optional<AudioDevice> deviceInUse(
    const std::vector<AudioDevice>& devices, const std::string& selectedId);

// Lists devices and keeps the app's choice per kind. Thread-safe.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    virtual std::string_view backendName() const = 0;
    // The devices of `kind` in the server's order (monitors of outputs are not inputs).
    virtual std::vector<AudioDevice> devices(AudioDeviceKind kind) = 0;

    // The device the app uses for `kind` (see deviceInUse()).
    std::optional<AudioDevice> currentDevice(AudioDeviceKind kind);
    // Chooses the device with `id`; an empty id follows the system default again. False, and
    // nothing changes, for an id that is not listed.
    bool selectDevice(AudioDeviceKind kind, const std::string& id);
    // Called when devices come or go or a default changes. It may run on a backend thread
    // and must not call back into this object: hand the notice on to your own thread.
    void setOnChange(std::function<void()> handler);

protected:
    void notifyChange();

private:
    std::mutex m_mutex;
    std::string m_selectedInput;
    std::string m_selectedOutput;
    std::function<void()> m_onChange;
};

// PulseAudio backend, or nullptr when no server answers at `server` (the default server
// when absent). libpulse is loaded at run time, so machines without it fall back to sim.
std::shared_ptr<AudioDevices> makePulseAudioDevices(const std::optional<std::string>& server = std::nullopt);

// The system's devices: PulseAudio when a server answers, simulated otherwise.
std::shared_ptr<AudioDevices> makeAudioDevices();

} // namespace kovra::platform
