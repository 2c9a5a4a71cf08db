// "Kovra Mic", the microphone through which this machine's applications hear a remote viewer: an
// output device of the sound server named by the device's UID, whose monitor is remapped into an
// input device (the UID + ".mic": the server keeps one namespace for both kinds), so recording
// applications list it among their microphones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::platform {

/// The output device's name in the sound server.
inline constexpr const char* kMicDeviceUID = "KovraMicrophoneDevice_UID";
/// The input device applications record the viewer from.
inline constexpr const char* kMicDeviceInputName = "KovraMicrophoneDevice_UID.mic";
/// What applications show for it.
inline constexpr const char* kMicDeviceDescription = "Kovra Mic";

/// One output device of the sound server.
struct SoundOutputDevice {
    std::uint32_t id = 0; ///< the server's index
    std::string uid; ///< its name
    double sampleRate = 0;
    std::uint32_t channels = 0;
};

/// The sound server's output devices in its own order; none when no server answers. `server`: the
/// server's address (none: the default one, PULSE_SERVER included).
std::optional<std::vector<SoundOutputDevice>> listSoundOutputs(const std::optional<std::string>& server = {});

class MicPlaybackError : public std::runtime_error {
public:
    enum class Kind { noServer, bindFailed, streamFailed };
    MicPlaybackError(Kind kind, int status, const std::string& text)
        : std::runtime_error(text)
        , kind(kind)
        , status(status)
    {
    }
    Kind kind;
    int status; ///< the sound server's error number (0 when none)
};

/// Plays interleaved float frames into one output device at the device's own rate and channels.
/// What the server cannot take yet waits in a queue of at most `queueLimit`; when the sender's
/// clock runs ahead of the device's, the oldest frames are dropped (and counted), so the delay
/// stays bounded; a backlog that stands for a second (the clocks at one pace) is cut to 40 ms.
/// Thread-safe.
class MicDevicePlayback {
public:
    virtual ~MicDevicePlayback() = default;
    /// `frames` frames of the device's channel count.
    virtual void write(const float* interleaved, std::uint32_t frames) = 0;
    virtual std::uint64_t droppedFrames() const = 0;
    virtual std::uint32_t queuedFrames() const = 0;
    /// The frames the server holds that are not yet heard, and those in the queue, as time.
    virtual std::chrono::microseconds delay() const = 0;
};

/// Throws MicPlaybackError: noServer (no server answers), bindFailed (the server refused a stream
/// into that device), streamFailed (the stream never became ready).
std::unique_ptr<MicDevicePlayback> openMicDevicePlayback(const std::optional<std::string>& server,
    const SoundOutputDevice& device, std::chrono::milliseconds queueLimit = std::chrono::milliseconds(200));

/// The device kept present while this machine hosts: made when the server lacks it (an installed
/// configuration may provide it already), never at another rate than the server's own; the
/// destructor unloads only the modules it loaded itself.
class MicDeviceProvision {
public:
    virtual ~MicDeviceProvision() = default;
    /// Whether it made the output device and the input device (false: they were there).
    virtual bool madeOutput() const = 0;
    virtual bool madeInput() const = 0;
};

/// None when no server answers or it refuses to make the device; `log` hears what it did.
std::unique_ptr<MicDeviceProvision> provideMicDevice(
    const std::optional<std::string>& server, const std::function<void(const std::string&)>& log);

} // namespace kovra::platform
