// The fixed text forms that log lines print for protocol messages and WebRTC records.
#pragma once

#include "platform/camera_capture.h"
#include "webrtc/rtp_parameters.h"
#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <string>

namespace parlane {

// "VideoLayer(quality: HIGH, dimensions: 1280x720, bitrate: 1700000)".
std::string description(const zadivur::VideoLayer& layer);
// "AddTrackRequest(cid: ..., name: ..., type: VIDEO, source: CAMERA, width: .., height: .., muted: false)".
std::string description(const zadivur::AddTrackRequest& request);
// "TrackInfo(sid: .., name: .., type: .., source: .., width: .., height: .., isMuted: .., simulcast: ..,
// codecs: [..], layers: [VideoLayer(...), ...])".
std::string description(const zadivur::TrackInfo& info);
// "SubscribedQuality(quality: LOW, enabled: true)".
std::string description(const zadivur::SubscribedQuality& quality);
// "SubscribedCodec(codec: vp8, qualities: SubscribedQuality(...), ...)".
std::string description(const zadivur::SubscribedCodec& codec);
// "ServerInfo(edition: Standard, version: .., protocol: 16, region: .., nodeID: .., debugInfo: ..)".
std::string description(const zadivur::ServerInfo& info);
// "signal response join(...)": the message case with its content; "empty signal response" without one.
std::string description(const zadivur::SignalResponse& response);

// "RtpEncodingParameters(rid: none, isActive: true, minBitrateBps: none, maxBitrateBps: 1700000,
// maxFramerate: 30.0, scaleResolutionDownBy: none, bitratePriority: 1.0, networkPriority: low)".
std::string toDebugString(const kovra::webrtc::RtpEncodingParameters& encoding);
// "Format(fps: 5.0...30.0)": lowest and highest frame rate of the format.
std::string toDebugString(const kovra::platform::CameraFormat& format);

} // namespace parlane
