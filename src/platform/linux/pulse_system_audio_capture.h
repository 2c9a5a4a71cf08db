#pragma once
// PulseAudio backend of the system audio capture: a record stream on the output's monitor source.

#include "platform/system_audio_capture.h"

namespace kovra::platform {

// nullptr when libpulse is missing or no server answers within the connect time.
std::unique_ptr<SystemAudioCapture> makePulseSystemAudioCapture(const SystemAudioCaptureOptions& options);

} // namespace kovra::platform
