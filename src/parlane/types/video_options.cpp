#include "parlane/types/video_options.h"

#include "parlane/types/hashing.h"

namespace parlane {

BufferCaptureOptions::BufferCaptureOptions(const ScreenShareCaptureOptions& options)
    : dimensions(options.dimensions)
    , fps(options.fps)
{
}

std::size_t BufferCaptureOptions::hash() const
{
    return Hasher().combine(dimensions).combine(fps).finalize();
}

CameraCaptureOptions CameraCaptureOptions::copyWith(ValueOrAbsent<std::optional<std::string>> deviceType,
    ValueOrAbsent<std::optional<std::string>> device, ValueOrAbsent<int> position,
    ValueOrAbsent<std::optional<std::string>> preferredFormat, ValueOrAbsent<Dimensions> dimensions,
    ValueOrAbsent<std::int64_t> fps) const
{
    return CameraCaptureOptions(deviceType.valueOr(this->deviceType), device.valueOr(this->device),
        position.valueOr(this->position), preferredFormat.valueOr(this->preferredFormat),
        dimensions.valueOr(this->dimensions), fps.valueOr(this->fps));
}

std::size_t CameraCaptureOptions::hash() const
{
    return Hasher()
        .combine(deviceType)
        .combine(device)
        .combine(position)
        .combine(preferredFormat)
        .combine(dimensions)
        .combine(fps)
        .finalize();
}

std::string CameraCaptureOptions::description() const
{
    std::string positionText;
    switch (position) {
    case 0:
        positionText = "unspecified";
        break;
    case 1:
        positionText = "back";
        break;
    case 2:
        positionText = "front";
        break;
    default:
        positionText = "unknown";
        break;
    }
    return "CameraCaptureOptions(device: " + device.value_or("none") + ", position: " + positionText + ")";
}

std::size_t ScreenShareCaptureOptions::hash() const
{
    return Hasher()
        .combine(dimensions)
        .combine(fps)
        .combine(showCursor)
        .combine(appAudio)
        .combine(useBroadcastExtension)
        .combine(includeCurrentApplication)
        .combine(excludeWindowIDs)
        .finalize();
}

std::size_t VideoPublishOptions::hash() const
{
    return Hasher()
        .combine(name)
        .combine(encoding)
        .combine(screenShareEncoding)
        .combine(simulcast)
        .combine(simulcastLayers)
        .combine(screenShareSimulcastLayers)
        .combine(preferredCodec)
        .combine(preferredBackupCodec)
        .combine(degradationPreference)
        .combine(streamName)
        .finalize();
}

} // namespace parlane
