// The microphone through which this machine's applications hear a remote viewer: an output of the
// sound server named "kovra_virtual_mic" that nothing else plays to, whose monitor source is what
// applications record. Made when missing (and removed again when the device goes) or reused.
#pragma once

#include "platform/audio_buffer.h"

#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

class VirtualMicrophone {
public:
    virtual ~VirtualMicrophone() = default;
    /// Plays one buffer (float, 16- or 32-bit integer samples, any layout), mixed down to mono.
    /// Other sample types are dropped. Any thread.
    virtual void write(const AudioPcmBuffer& buffer) = 0;
    /// The source applications record the viewer from.
    virtual std::string sourceName() const = 0;
};

struct VirtualMicrophoneOptions {
    /// The sound server (none: the default one).
    std::optional<std::string> server;
    std::string deviceName = "kovra_virtual_mic";
};

/// nullptr when no sound server answers or it refuses the device.
std::unique_ptr<VirtualMicrophone> openVirtualMicrophone(const VirtualMicrophoneOptions& options = {});

} // namespace kovra::platform
