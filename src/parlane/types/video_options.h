#pragma once

// Video capture records (buffer-fed tracks, cameras, the client's own screen capturer) and the video publish
// record. Immutable once built.

#include "parlane/support/value_or_absent.h"
#include "parlane/types/dimensions.h"
#include "parlane/types/publish_options.h"
#include "parlane/types/video_codec.h"
#include "parlane/types/video_parameters.h"
#include "parlane/types/video_quality.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

// Capture records of video sources: each has a size and a frame rate.
struct VideoCaptureOptions : CaptureOptions {
    bool operator==(const VideoCaptureOptions&) const = default;
};

struct ScreenShareCaptureOptions;

// A track the application feeds with frames itself.
struct BufferCaptureOptions : VideoCaptureOptions {
    BufferCaptureOptions(Dimensions dimensions, std::int64_t fps)
        : dimensions(dimensions)
        , fps(fps)
    {
    }
    // The size and frame rate of a screen-share record.
    explicit BufferCaptureOptions(const ScreenShareCaptureOptions& options);

    Dimensions dimensions;
    std::int64_t fps;

    bool operator==(const BufferCaptureOptions&) const = default;
    std::size_t hash() const;
};

// Camera position codes of the capture device: 0 unspecified, 1 back, 2 front.
enum class CameraPosition : int { unspecified = 0, back = 1, front = 2 };

struct CameraCaptureOptions : VideoCaptureOptions {
    // Device type, device and format are held by their identifying texts (device unique id, format
    // description); they compare as texts.
    std::optional<std::string> deviceType;
    std::optional<std::string> device;
    int position = static_cast<int>(CameraPosition::unspecified);
    std::optional<std::string> preferredFormat;
    Dimensions dimensions = Dimensions::h720_169;
    std::int64_t fps = 30;

    CameraCaptureOptions() = default;
    CameraCaptureOptions(std::optional<std::string> deviceType, std::optional<std::string> device,
        int position, std::optional<std::string> preferredFormat, Dimensions dimensions, std::int64_t fps)
        : deviceType(std::move(deviceType))
        , device(std::move(device))
        , position(position)
        , preferredFormat(std::move(preferredFormat))
        , dimensions(dimensions)
        , fps(fps)
    {
    }

    // Given fields replace (an explicit nullopt clears an optional field); absent ones are kept.
    CameraCaptureOptions copyWith(ValueOrAbsent<std::optional<std::string>> deviceType = {},
        ValueOrAbsent<std::optional<std::string>> device = {}, ValueOrAbsent<int> position = {},
        ValueOrAbsent<std::optional<std::string>> preferredFormat = {},
        ValueOrAbsent<Dimensions> dimensions = {}, ValueOrAbsent<std::int64_t> fps = {}) const;

    bool operator==(const CameraCaptureOptions&) const = default;
    std::size_t hash() const;
    // "CameraCaptureOptions(device: none, position: .unspecified)".
    std::string description() const;
};

// A static switch of the platform; no broadcast extension exists here.
inline constexpr bool defaultToBroadcastExtension = false;

struct ScreenShareCaptureOptions : VideoCaptureOptions {
    Dimensions dimensions = Dimensions::h1080_169;
    std::int64_t fps = 30;
    bool showCursor = true;
    bool appAudio = false;
    bool useBroadcastExtension = defaultToBroadcastExtension;
    bool includeCurrentApplication = false;
    std::vector<std::uint32_t> excludeWindowIDs;

    bool operator==(const ScreenShareCaptureOptions&) const = default;
    std::size_t hash() const;
};

struct VideoPublishOptions : TrackPublishOptions {
    std::optional<std::string> name;
    // Camera-type video; absent means computed from the size.
    std::optional<VideoEncoding> encoding;
    std::optional<VideoEncoding> screenShareEncoding;
    bool simulcast = true;
    // Lower layers; empty means the defaults.
    std::vector<VideoParameters> simulcastLayers;
    std::vector<VideoParameters> screenShareSimulcastLayers;
    // Compared by name.
    std::optional<VideoCodec> preferredCodec;
    std::optional<VideoCodec> preferredBackupCodec;
    DegradationPreference degradationPreference = DegradationPreference::automatic;
    // Sent as the add-track request's stream when present.
    std::optional<std::string> streamName;

    bool operator==(const VideoPublishOptions&) const = default;
    std::size_t hash() const;
};

} // namespace parlane
