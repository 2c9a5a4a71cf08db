#pragma once

// Connection, reconnect, link-quality and speech-activity states shared by the signal client and the room.

#include "zadivur_models.pb.h"

#include <optional>
#include <string>

namespace parlane {

enum class ConnectionState : int {
    disconnected = 0,
    connecting = 1,
    reconnecting = 2,
    connected = 3,
    disconnecting = 4,
};

std::optional<ConnectionState> connectionStateFromRaw(int rawValue);
// True exactly for disconnected and disconnecting.
bool isTearingDown(ConnectionState state);
// "disconnected", "connecting", ...: the case's name.
std::string description(ConnectionState state);

enum class ReconnectMode : int {
    quick = 0,
    full = 1,
};

std::optional<ReconnectMode> reconnectModeFromRaw(int rawValue);
// "quick" or "full".
std::string description(ReconnectMode mode);

// Raw values rise with quality.
enum class ConnectionQuality : int {
    unknown = 0,
    lost = 1,
    poor = 2,
    good = 3,
    excellent = 4,
};

std::optional<ConnectionQuality> connectionQualityFromRaw(int rawValue);
// From the protocol value of a connection-quality update; unrecognized values give unknown.
ConnectionQuality toParlaneType(zadivur::ConnectionQuality quality);

enum class SpeechActivityEvent {
    started,
    ended,
};

} // namespace parlane
