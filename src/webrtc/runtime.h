// One-time initialisation of the media stack and the bridge from its log to ours.
#pragma once

#include <functional>
#include <string>

namespace kovra::webrtc {

/// Severities of the layer's log, lowest first.
enum class LogSeverity { verbose, info, warning, error, none };

/// Receives log lines of the media stack; called on any thread, must not block.
using LogSink = std::function<void(LogSeverity severity, const std::string& message)>;

/// Initialises the media stack once per process (later calls do nothing). Needs a running
/// QCoreApplication: callbacks are delivered on its thread. Throws WebRtcError when a required
/// element (webrtcbin, nice, dtls, srtp, sctp, RTP payloaders) is missing.
void initialize();

/// True after a successful initialize().
bool isInitialized();

/// Installs the log bridge: messages at `minimum` or above go to `sink` (an empty sink turns it off).
void setLogSink(LogSink sink, LogSeverity minimum = LogSeverity::warning);

} // namespace kovra::webrtc
