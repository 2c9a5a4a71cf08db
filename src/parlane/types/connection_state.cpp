#include "parlane/types/connection_state.h"

namespace parlane {

std::optional<ConnectionState> connectionStateFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 4) {
        return std::nullopt;
    }
    return static_cast<ConnectionState>(rawValue);
}

bool isTearingDown(ConnectionState state)
{
    return state == ConnectionState::disconnected || state == ConnectionState::disconnecting;
}

std::string description(ConnectionState state)
{
    switch (state) {
    case ConnectionState::disconnected:
        return "disconnected";
    case ConnectionState::connecting:
        return "connecting";
    case ConnectionState::reconnecting:
        return "reconnecting";
    case ConnectionState::connected:
        return "connected";
    case ConnectionState::disconnecting:
        return "disconnecting";
    }
    return "disconnected";
}

std::optional<ReconnectMode> reconnectModeFromRaw(int rawValue)
{
    switch (rawValue) {
    case 0:
        return ReconnectMode::quick;
    case 1:
        return ReconnectMode::full;
    default:
        return std::nullopt;
    }
}

std::string description(ReconnectMode mode)
{
    return mode == ReconnectMode::full ? "full" : "quick";
}

std::optional<ConnectionQuality> connectionQualityFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 4) {
        return std::nullopt;
    }
    return static_cast<ConnectionQuality>(rawValue);
}

ConnectionQuality toParlaneType(zadivur::ConnectionQuality quality)
{
    switch (quality) {
    case zadivur::LOST:
        return ConnectionQuality::lost;
    case zadivur::POOR:
        return ConnectionQuality::poor;
    case zadivur::GOOD:
        return ConnectionQuality::good;
    case zadivur::EXCELLENT:
        return ConnectionQuality::excellent;
    default:
        return ConnectionQuality::unknown;
    }
}

} // namespace parlane
