#include "platform/virtual_microphone.h"

#include "platform/linux/pulse_virtual_microphone.h"

namespace kovra::platform {

std::unique_ptr<VirtualMicrophone> openVirtualMicrophone(const VirtualMicrophoneOptions& options)
{
    return makePulseVirtualMicrophone(options);
}

} // namespace kovra::platform
