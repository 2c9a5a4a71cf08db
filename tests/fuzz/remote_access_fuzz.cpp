// A viewer's remote command and tunnel packets: the strict decoders, then the two responders'
// reading of a packet with the person's switches off (what a viewer in control reaches before any
// switch is turned on): nothing runs and nothing is dialled, every packet is answered or dropped.
// The first byte picks the decoder or responder; the rest is the packet.
#include "engine/access/exec_responder.h"
#include "engine/access/remote_messages.h"
#include "engine/access/tunnel_responder.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

namespace {

// Every message a responder sends is JSON of ours.
void checkSent(const QByteArray& message)
{
    if (!nlohmann::json::accept(message.begin(), message.end()))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::privateHome();
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray packet = kovra::fuzz::bytes(in.rest());
    switch (mode % 4) {
    case 0: {
        const auto exec = kovra::ExecMsg::decode(packet);
        if (exec && exec->cmd)
            (void)kovra::ExecResponder::filteredEnvironment(
                {}, exec->env.value_or(std::map<std::string, std::string> {}));
        break;
    }
    case 1:
        (void)kovra::TunnelMsg::decode(packet);
        break;
    case 2: {
        static kovra::ExecResponder exec(kovra::ExecResponder::Options { .send
            = [](QByteArray message, const std::string&, std::shared_ptr<const void>) { checkSent(message); },
            .log = [](const std::string&) {},
            .enabled = [] { return false; },
            .onActiveChanged = {},
            .killGrace = std::chrono::milliseconds(10),
            .home = kovra::fuzz::privateHome(),
            .environment = kovra::platform::Environment {} });
        (void)exec.handle(packet, "viewer-1");
        if (exec.running() != 0)
            __builtin_trap();
        break;
    }
    default: {
        static kovra::TunnelResponder tunnel(kovra::TunnelResponder::Options {
            .send = [](QByteArray message, const std::string&) { checkSent(message); },
            .log = [](const std::string&) {},
            .enabled = [] { return false; },
            .allowedPorts = [] { return std::set<int> {}; },
            .onActiveChanged = {} });
        (void)tunnel.handle(packet, "viewer-1");
        if (tunnel.streams() != 0)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
