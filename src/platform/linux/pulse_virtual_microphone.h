#pragma once
// PulseAudio backend of the virtual microphone: a null sink and a playback stream into it.

#include "platform/virtual_microphone.h"

namespace kovra::platform {

// nullptr when libpulse is missing, no server answers or the device cannot be made.
std::unique_ptr<VirtualMicrophone> makePulseVirtualMicrophone(const VirtualMicrophoneOptions& options);

} // namespace kovra::platform
