// How the WebRTC layer's log lines reach the client's logger (used by the logger only).
#pragma once

#include "parlane/support/logger.h"

#include <memory>

namespace parlane::detail {

/// The callback logger over the WebRTC layer's log sink: the factory's default.
std::unique_ptr<RtcCallbackLogger> makeWebRtcCallbackLogger();

/// Sends the WebRTC layer's lines (info and up) to `logger` as lines of the type "WebRTC", except
/// while a started callback logger forwards them itself. Holds the logger weakly.
void routeWebRtcLogTo(const std::shared_ptr<Logger>& logger);

} // namespace parlane::detail
