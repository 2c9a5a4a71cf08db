// What a viewer reads from a host's gateway (the LAN and cable token answers) and from the
// pairing service (the device listing's rows, read tolerantly, and the pairing requests a host
// polls for). The first byte picks the reader (mode % 3) and, for the gateway, the status; the
// rest is the body.
#include "app/viewer/connect/viewer_answers.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::privateHome();
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const std::string body = in.rest();
    if (mode % 3 == 0) {
        const int status = mode & 0x10 ? 200 + (mode >> 5) : 200;
        const auto mint = kovra::ViewerAPI::readGatewayMint(status, kovra::fuzz::bytes(body));
        if (mint && (status != 200 || mint->url.empty() || mint->token.empty()))
            __builtin_trap();
        return 0;
    }
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (mode % 3 == 2) {
        (void)kovra::ViewerAPI::readIncomingPairs(answer);
        return 0;
    }
    const auto& rows = answer.is_object() && answer.contains("devices") ? answer["devices"] : answer;
    if (!rows.is_array())
        return 0;
    for (const auto& row : rows) {
        const auto device = kovra::ViewerAPI::readDeviceRow(row);
        if (!device)
            continue;
        if (device->deviceId.empty() || device->room.empty())
            __builtin_trap();
        if (device->lanPort && (*device->lanPort < 1 || *device->lanPort > 65535))
            __builtin_trap();
        // Kept in the stored roster, and shown.
        if (!kovra::ViewerDevice::fromJson(device->toJson()))
            __builtin_trap();
        (void)device->lastSeenLabel(1'800'000'000);
        (void)kovra::DeviceNaming::display(*device);
    }
    return 0;
}
