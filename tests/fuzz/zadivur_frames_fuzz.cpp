// What a client sends the stand-in media server on its signal connection: the WebSocket frame
// headers the frame guard reads (in arrivals of any size), the SignalRequest in each frame (binary
// or JSON text), and the data packets the room routes to the others (repeats, stamping, resends).
#include "client_frames.h"
#include "data_routing.h"
#include "fuzz_input.h"
#include "fuzz_protobuf.h"
#include "signal_frames.h"

using namespace kovra::zadivur_server;

namespace {

void scanFrames(kovra::fuzz::FuzzInput& in)
{
    const uint64_t skip = in.byte();
    const size_t step = size_t(in.byte()) + 1;
    const std::string stream = in.rest();
    ClientFrameScanner scanner(skip);
    for (size_t at = 0; at < stream.size();) {
        const uint64_t passable = std::min<uint64_t>(scanner.skippable(), stream.size() - at);
        if (passable > 0) {
            scanner.pass(passable);
            at += passable;
            continue;
        }
        const std::string_view piece = std::string_view(stream).substr(at, step);
        const bool fine = scanner.feed(piece);
        if (fine == scanner.broken())
            __builtin_trap();
        if (!fine)
            return;
        at += piece.size();
    }
}

void routeData(kovra::fuzz::FuzzInput& in)
{
    const DataPeer sender { "PA_sender", "alice" };
    const std::vector<DataPeer> others { { "PA_sender", "alice" }, { "PA_bob", "bob" },
        { "PA_carol", "carol" } };
    ReliableSequenceTracker sequences;
    ReliableResendBuffer resends(std::chrono::seconds(30), 64 * 1024);
    const auto start = ReliableResendBuffer::Clock::now();
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t flags = in.byte();
        const std::string bytes = in.piece16();
        zadivur::DataPacket packet;
        if (!packet.ParseFromArray(bytes.data(), int(bytes.size())))
            continue;
        const bool reliable = flags & 1;
        const DataRoute route = routeDataPacket(packet, reliable, !(flags & 2), sender, others, sequences);
        for (const auto& sid : route.recipientSids)
            if (sid == sender.sid)
                __builtin_trap(); // never back to the sender
        if (route.drop == DataDrop::None && reliable)
            resends.record(
                sender.sid, packet.sequence(), packet.SerializeAsString(), start + std::chrono::seconds(n));
    }
    (void)resends.missed({ { sender.sid, 1 } }, start + std::chrono::seconds(20));
    (void)resends.takeUndelivered(start + std::chrono::seconds(40));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kovra::fuzz::quietProtobufLog();
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    switch (in.byte() % 4) {
    case 0:
        scanFrames(in);
        break;
    case 1:
        (void)decodeSignalRequest(kovra::fuzz::bytes(in.rest()), false);
        break;
    case 2:
        (void)decodeSignalRequest(kovra::fuzz::bytes(in.rest()), true);
        break;
    default:
        routeData(in);
        break;
    }
    return 0;
}
