// What the media server sends the client on its signal connection: one frame (binary protobuf or
// JSON text) decoded into a SignalResponse, then what the client reads out of it before the
// delegate hears it (the trickle candidate, the join's ICE servers, the answer's SDP).
#include "fuzz_input.h"
#include "fuzz_protobuf.h"
#include "parlane/core/sdp.h"
#include "parlane/core/sdp_munging.h"
#include "parlane/core/signal_client.h"
#include "parlane/core/signal_messages.h"
#include "parlane/types/ice_types.h"

namespace {

void readResponse(const zadivur::SignalResponse& response)
{
    using R = zadivur::SignalResponse;
    (void)parlane::isImmediateResponse(response);
    switch (response.message_case()) {
    case R::kJoin: {
        const parlane::SignalConnectResponse connect { response.join() };
        (void)connect.rtcIceServers();
        (void)connect.clientConfiguration();
        break;
    }
    case R::kReconnect: {
        const parlane::SignalConnectResponse connect { response.reconnect() };
        (void)connect.rtcIceServers();
        break;
    }
    case R::kTrickle:
        try {
            const auto candidate = parlane::IceCandidate::fromJsonString(response.trickle().candidateinit());
            (void)parlane::IceCandidate::fromJsonString(candidate.toJsonString());
        } catch (const std::exception&) {
        }
        break;
    case R::kAnswer:
    case R::kOffer: {
        const auto& sdp = response.has_answer() ? response.answer().sdp() : response.offer().sdp();
        if (sdp.size() <= 64 * 1024) {
            (void)parlane::SDP::parse(sdp).write();
            (void)parlane::parseSDPMaxMessageSize(sdp);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kovra::fuzz::quietProtobufLog();
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const bool text = in.byte() & 1;
    const std::string frame = in.rest();
    const parlane::SignalFrame signal = text
        ? parlane::SignalFrame(QString::fromUtf8(frame.data(), qsizetype(frame.size())))
        : parlane::SignalFrame(kovra::fuzz::bytes(frame));
    if (const auto response = parlane::decodeSignalResponse(signal))
        readResponse(*response);
    return 0;
}
