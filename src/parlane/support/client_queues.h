// The client's queue labels, the one process-wide queue on which WebRTC objects are made,
// and the shared WebRTC defaults of its peer connections.
#pragma once

#include "parlane/support/serial_queue.h"
#include "webrtc/configuration.h"
#include "webrtc/peer_connection.h"

#include <optional>
#include <string_view>
#include <type_traits>

namespace parlane {

/// Labels of the client's serial queues, by owner.
namespace queueLabels {
inline constexpr std::string_view webRTC = "ParlaneSDK.webRTC"; // process-wide
inline constexpr std::string_view roomPendingBlocks = "ParlaneSDK.engine.pendingBlocks"; // one per room
inline constexpr std::string_view trackPublication = "ParlaneSDK.publication"; // one per publication
inline constexpr std::string_view videoCapturerProcessing = "parlane.videocapturer.processing";
inline constexpr std::string_view backgroundBlurSegmentation = "parlane.backgroundblur.segmentation";
inline constexpr std::string_view audioMixRecorderRender = "com.parlane.AudioMixRecorder.render";
inline constexpr std::string_view audioMixRecorderWrite = "com.parlane.AudioMixRecorder.write";
inline constexpr std::string_view osLogger = "parlane.oslogger";
inline constexpr std::string_view multicastPrefix = "ParlaneSDK.Multicast."; // + the delegate list's label
inline constexpr std::string_view asyncCompleter = "ParlaneSDK.AsyncCompleter";
} // namespace queueLabels

/// The queue on which the client makes its WebRTC objects; created once, on first use,
/// from any thread.
SerialQueue& parlaneWebRTC();

/// Runs `make` on parlaneWebRTC() and returns its result once it has run, passing on what it
/// throws. Called from a work item of that queue it runs `make` in place (waiting for the
/// queue from inside it would never return).
template <typename Make> auto createOnParlaneWebRTC(Make make) -> std::invoke_result_t<Make&>
{
    using T = std::invoke_result_t<Make&>;
    SerialQueue& queue = parlaneWebRTC();
    if (queue.isCurrent())
        return make();
    if constexpr (std::is_void_v<T>) {
        queue.sync([&] { make(); });
    } else {
        std::optional<T> result;
        queue.sync([&] { result.emplace(make()); });
        return std::move(*result);
    }
}

/// Media constraints of every peer connection: no mandatory entries and one optional entry,
/// "DtlsSrtpKeyAgreement" = "true". One shared object.
const kovra::webrtc::MediaConstraints& defaultPCConstraints();

/// A new peer-connection configuration with the client's defaults (continual gathering,
/// TCP candidates on), made on parlaneWebRTC(). Callers then add
/// ICE servers, the transport policy and their own changes.
kovra::webrtc::Configuration parlaneDefaultConfiguration();

} // namespace parlane
