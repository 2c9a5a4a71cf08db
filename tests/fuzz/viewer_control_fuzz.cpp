// What a host sends a viewer's session on the data channel: a run of packets through the control
// channel's real receive and dispatch (sender test, parse, every verb's handler), on a manual
// clock whose timers the input moves. Each packet is a flags byte and a length-led payload.
#include "app/viewer/control/control_fakes.h"
#include "app/viewer/control/control_rules.h"
#include "fuzz_input.h"

using namespace kovra::viewer::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::ensureCoreApplication();
    kovra::fuzz::FuzzInput in(data, size);
    {
        test::ChannelRig rig;
        for (int n = 0; n < 32 && !in.empty(); ++n) {
            const uint8_t flags = in.byte();
            const std::string payload = in.piece16();
            // Only host legs are heard; a viewer's packet must change nothing.
            const std::string sender = (flags & 1) ? "alice-viewer-b" : "mac-host-lan";
            rig.channel->receivePacket(sender, kovra::fuzz::bytes(payload));
            if (flags & 2)
                rig.timers->advance(double(flags >> 2));
            const auto message = nlohmann::json::parse(payload, nullptr, false);
            if (message.is_object())
                (void)Lease::parse(message);
        }
        rig.settle();
        rig.timers->advance(120);
        rig.channel->stop();
        rig.settle();
    }
    kovra::fuzz::drainEvents();
    return 0;
}
