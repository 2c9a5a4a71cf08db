// The window-teleport protocol as a viewer or a host reads it: one packet decoded into a message
// (or a window record), its verb peeked, and what decodes written out and read again.
#include "engine/coherence/coherence_protocol.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    using namespace kovra::coherence;
    (void)peekVerb(packet);
    (void)containsMarker(packet);
    const auto decoded = decode(packet);
    if (const auto* message = std::get_if<CoherenceMessage>(&decoded)) {
        (void)message->goneReason();
        // What the encoder writes, the decoder reads back as the same message.
        const auto again = decode(encode(*message));
        const auto* same = std::get_if<CoherenceMessage>(&again);
        if (!same || !(*same == *message))
            __builtin_trap();
    }
    const auto window = decodeWindow(packet);
    if (const auto* w = std::get_if<RemoteWindow>(&window)) {
        const auto again = decodeWindow(encode(*w));
        const auto* same = std::get_if<RemoteWindow>(&again);
        if (!same || !(*same == *w))
            __builtin_trap();
    }
    return 0;
}
