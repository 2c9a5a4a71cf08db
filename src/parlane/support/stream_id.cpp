#include "parlane/support/stream_id.h"

namespace parlane {

using kovra::platform::CameraDevice;

ParseStreamIdResult parse(std::string_view streamId)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= streamId.size() && pieces.size() < 3) {
        auto bar = streamId.find('|', start);
        if (bar == std::string_view::npos) {
            bar = streamId.size();
        }
        if (bar > start) {
            pieces.push_back(streamId.substr(start, bar - start));
        }
        start = bar + 1;
    }
    if (pieces.size() < 2) {
        return { ParticipantSid(std::string(streamId)), std::nullopt, std::nullopt };
    }
    if (pieces[1].starts_with("TR_")) {
        return { ParticipantSid(std::string(pieces[0])), std::nullopt, TrackSid(std::string(pieces[1])) };
    }
    return { ParticipantSid(std::string(pieces[0])), std::string(pieces[1]), std::nullopt };
}

kovra::platform::CameraPosition facingPosition(const CameraDevice& device)
{
    if (device.deviceType == kovra::platform::cameraTypeBuiltInWideAngle
        && device.position == kovra::platform::CameraPosition::unspecified) {
        return kovra::platform::CameraPosition::front;
    }
    return device.position;
}

std::vector<CameraDevice> singleDeviceforEachPosition(const std::vector<CameraDevice>& devices)
{
    std::vector<CameraDevice> result;
    for (auto wanted : { kovra::platform::CameraPosition::front, kovra::platform::CameraPosition::back }) {
        for (const auto& device : devices) {
            if (facingPosition(device) == wanted) {
                result.push_back(device);
                break;
            }
        }
    }
    return result;
}

} // namespace parlane
