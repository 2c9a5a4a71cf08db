// The fixed starting values of the client's objects, by owning type: completer labels and
// default time-outs, timer and debounce periods, observer-list labels and a few constants.
// Owners build their members from these; queue labels are in client_queues.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace parlane::startingValues {

/// A completer's label and default time-out in seconds.
struct CompleterStart {
    std::string_view label;
    double defaultTimeout;
};

namespace room {
inline constexpr std::string_view delegatesLabel = "RoomDelegate";
inline constexpr CompleterStart primaryTransportConnected { "Primary transport connect", 10 };
inline constexpr CompleterStart publisherTransportConnected { "Publisher transport connect", 10 };
inline constexpr CompleterStart activeParticipant { "Participant active", 10 }; // map of completers
inline constexpr CompleterStart sid { "sid", 12 };
} // namespace room

namespace participant {
inline constexpr std::string_view delegatesLabel = "ParticipantDelegate";
} // namespace participant

namespace track {
inline constexpr std::string_view delegatesLabel = "TrackDelegate";
inline constexpr double statisticsInterval = 1.0; // seconds between statistics reads
} // namespace track

namespace publication {
inline constexpr double localDebounceDelay = 0.1; // seconds (layer suspension for dynacast)
inline constexpr double remoteAdaptiveStreamInterval = 0.3; // seconds between size checks
} // namespace publication

namespace videoCapturer {
inline constexpr std::string_view delegatesLabel = "VideoCapturerDelegate";
inline constexpr std::string_view rendererDelegatesLabel = "VideoCapturerRendererDelegate";
inline constexpr CompleterStart dimensions { "Dimensions", 10 };
} // namespace videoCapturer

namespace videoView {
inline constexpr std::string_view delegatesLabel = "VideoViewDelegate";
inline constexpr double renderInterval = 0.1; // seconds
inline constexpr double fpsInterval = 1.0; // seconds
} // namespace videoView

namespace backgroundBlur {
inline constexpr double downscaleFactor = 2.0;
inline constexpr float blurRadius = 3.0F; // pixels of the scaled copy
inline constexpr double relativeSize = 1080.0; // reference shorter side in pixels
} // namespace backgroundBlur

namespace audio {
inline constexpr std::size_t soundPlayerNodes = 10;
inline constexpr float outputVolume = 1.0F; // linear gain
inline constexpr std::size_t visualizeRingBufferSamples = 1024;
inline constexpr CompleterStart preConnectAgent { "PreConnectAudioBuffer.agent", 10 };
} // namespace audio

namespace e2ee {
inline constexpr bool enabled = true; // encryption starts enabled
inline constexpr int currentKeyIndex = 0;
} // namespace e2ee

namespace tokenSource {
/// Path of the hosted sandbox endpoint; its host is a setting.
inline constexpr std::string_view sandboxConnectionDetailsPath = "/api/v2/sandbox/connection-details";
} // namespace tokenSource

namespace hevcSelfTest {
inline constexpr std::string_view chroma = "-";
inline constexpr std::string_view implementation = "";
} // namespace hevcSelfTest

/// A completer's default time-out as stored: whole milliseconds, rounded toward zero.
constexpr long long timeoutMilliseconds(double seconds)
{
    return static_cast<long long>(seconds * 1000);
}

} // namespace parlane::startingValues
