// One-time initialisation of the media stack and the bridge from its log to ours.
#pragma once

#include <functional>
#include <string>

namespace kovra::webrtc {

/// Severities of the layer's log, lowest first.
enum class LogSeverity { verbose, info, warning, error, none };

/// Receives log lines of the media stack; called on any thread, must not block.
using LogSink = std::function<void(LogSeverity severity, const std::string& message)>;

/// Initialises the media stack (later calls do nothing until shutdown()). Needs a running
/// QCoreApplication: callbacks are delivered on its thread. Throws WebRtcError when a required
/// element (webrtcbin, nice, dtls, srtp, sctp, RTP payloaders) is missing.
void initialize();

/// True after a successful initialize() (and before shutdown()).
bool isInitialized();

/// Ends the media stack from the main thread: every peer connection still open or closing is
/// torn down (its owner finds it closed; nothing more is delivered) and the shared pipeline
/// stops, so no media thread outlives the application. Runs by itself from
/// platform::endBeforeApplication() (each main, before its application object goes) or else when
/// the QCoreApplication is destroyed; initialize() may start the stack again afterwards.
void shutdown();

/// Installs the log bridge: messages at `minimum` or above go to `sink` (an empty sink turns it off).
void setLogSink(LogSink sink, LogSeverity minimum = LogSeverity::warning);

} // namespace kovra::webrtc
