// Runtime settings of the server; the test controls change some of them while it runs.
#pragma once

#include "zadivur_models.pb.h"

#include <QtGlobal>

#include <chrono>
#include <optional>
#include <string>

namespace kovra::zadivur_server {

/// How a test makes the next resume attempt fail: answered leave RECONNECT (the client turns to a
/// full reconnect), or the upgrade refused with 503 (a network error; the client tries to resume again).
enum class ResumeFailure { LeaveReconnect, Unavailable };

/// Bounds on what peers can make the server hold. The server listens on the LAN, so every one of
/// these is reachable without a token unless said otherwise.
struct ServerLimits {
    /// Connections still sending their HTTP request (both listeners); the oldest goes for a new one.
    int httpConnections = 128;
    /// TLS handshakes in progress; the oldest goes for a new one. Each gets `handshakeTime`.
    int tlsHandshakes = 64;
    std::chrono::milliseconds handshakeTime { 10000 };
    /// Admitted WebSocket upgrades whose handshake has not finished; more are answered 503.
    int pendingUpgrades = 128;
    /// Bytes queued to one signal socket that the client does not read; past it the socket is
    /// dropped (the participant is held for a resume, as after any lost connection).
    qint64 queuedBytesPerSocket = 8 * 1024 * 1024;
    /// Tracks one participant may announce, codecs or layers of one track, and the longest track
    /// name, cid or stream name.
    int tracksPerParticipant = 32;
    int codecsOrLayersPerTrack = 8;
    size_t trackTextBytes = 256;
    /// Least time between two scheduled updates of one participant (mute, layers, audio
    /// features): a burst of changes reaches the others as one update per spell, the last state
    /// last.
    std::chrono::milliseconds participantUpdateSpacing { 100 };
};

struct ServerSettings {
    ServerLimits limits;
    std::string nodeId = "ND_local";
    std::string version = "1.8.0";
    bool v1Enabled = true;
    int pingInterval = 5;
    int pingTimeout = 15;
    std::chrono::seconds resumeWindow { 30 };
    /// After a resume, reliable data held for the participant waits this long for its sync state.
    std::chrono::milliseconds heldDataRelease { 10000 };
    bool subscriberPrimary = true; // legacy path only
    bool fastPublish = false;
    bool listPublishCodecs = true; // enabled_publish_codecs H.264, H.265, Opus
    std::optional<zadivur::PlayoutDelay> playoutDelay;
    bool testControls = false;
    /// When a fresh token is sent (refresh_token): by default once half of the current token's
    /// remaining validity has passed.
    std::optional<std::chrono::milliseconds> tokenRefreshAfter;

    // Test controls (all off unless the start switch allows the control route).
    bool jsonFrames = false;
    bool withholdJoin = false;
    bool withholdPongs = false;
    bool withholdTrackPublished = false;
    bool withholdAnswers = false;
    bool refuseResumes = false;
    std::optional<ResumeFailure> nextResumeFailure; // one attempt only
};

} // namespace kovra::zadivur_server
