// The host gateway as a visitor on the network reaches it: the first read of a request, its
// target and query items, what the viewer page and token routes read from them (the rail seat's
// name, the test tag, the join intent and seat metadata, the auto-join page), and the PIN check's
// guard over a run of askers.
#include "app/host/gateway_http.h"
#include "app/host/pin_guard.h"
#include "engine/admission/mac_seat_registry.h"
#include "fuzz_input.h"

namespace {

void request(const std::string& firstRead)
{
    using namespace kovra;
    const QByteArray bytes = kovra::fuzz::bytes(firstRead).left(GatewayHttp::kFirstReadLimit);
    const auto rawTarget = GatewayHttp::requestTarget(bytes);
    if (!rawTarget)
        return;
    const GatewayTarget target = GatewayTarget::parse(*rawTarget);
    for (const char* name : { "pin", "cable", "rail", "lan", "gh", "qa", "name", "intent", "token" })
        (void)target.value(name);
    (void)GatewayHttp::railSeatName(target);
    (void)GatewayHttp::qaTag(target.value("qa"));
    const auto intent = GatewayHttp::joinIntentMetadata(
        target, std::chrono::system_clock::time_point(std::chrono::hours(500000)));
    (void)MacSeatRegistry::metadata(intent, target.value("seat"));
    (void)MacSeatRegistry::metadata(target.value("meta"), target.value("seat"));
    const std::string token = target.value("token").value_or("");
    const std::string script = GatewayHttp::jsString(token);
    if (script.find("</") != std::string::npos || script.find('<') != std::string::npos)
        __builtin_trap(); // nothing a visitor sends may close the script element
    (void)GatewayHttp::tokenAnswer(*rawTarget, token);
    (void)GatewayHttp::injectAutoJoin("<html><head></head></html>", target.value("addr").value_or(""), token);
    (void)GatewayHttp::constantTimeEqual(target.value("pin").value_or(""), "123456");
    (void)redactedUrl(*rawTarget);
    (void)GatewayHttp::response(200, token, GatewayHttp::kText);
}

void pinTries(kovra::fuzz::FuzzInput& in)
{
    using namespace kovra;
    PinGuard::Limits limits;
    limits.perAddress = 3;
    limits.perNetwork = 4;
    limits.overall = 6;
    PinGuard guard(limits);
    auto now = PinGuard::Clock::time_point(std::chrono::hours(1));
    size_t allowed = 0;
    for (int n = 0; n < 200 && !in.empty(); ++n) {
        now += std::chrono::seconds(in.byte());
        const std::string address = in.piece();
        (void)PinGuard::networkOf(address);
        if (guard.admit(address, now).allowed()) {
            ++allowed;
            if (in.byte() & 1)
                (void)guard.noteWrong();
        }
        // Tries are bounded however the askers are named.
        if (guard.trackedSources() > 2 * allowed + 2)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    if (in.byte() & 1)
        pinTries(in);
    else
        request(in.rest());
    return 0;
}
