// Taking a viewer out of a room: a leg on one of this Mac's media servers goes through that
// server's room service with a local admin token; the relay leg asks the pairing service.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace kovra {

namespace RemovalEndpoint {
/// "http://host:port" of a "ws"/"http" leg URL (port 7880 when absent, IPv6 in brackets);
/// "http://127.0.0.1:7880" for anything else.
std::string base(const std::string& legUrl);
} // namespace RemovalEndpoint

namespace ViewerRemoval {

/// The participant-removal function the engine awaits: none when the participant is gone,
/// otherwise a short reason ("bad-url", "<leg>-unreachable", "<leg> HTTP <status>[ <body>]").
using Remover = std::function<QCoro::Task<std::optional<std::string>>(
    std::string legUrl, std::string room, std::string identity)>;

/// The admin token for a room's service (default: DevToken::mintAdmin with "kovrakey", the LAN
/// secret and 5 minutes; tests replace it).
void setAdminTokenMinter(std::function<std::string(const std::string& room)> minter);

/// Chooses the path by the leg URL ("wss…" → the pairing service), runs it and logs one line.
QCoro::Task<std::optional<std::string>> remove(std::string legUrl, std::string room, std::string identity);
/// remove() as the engine's hook.
Remover remover();
/// Makes remove() the engine's participant remover, replacing any earlier one; the host calls it
/// at every start, before its legs come up (the first call installs it, later ones find it there).
void install();

} // namespace ViewerRemoval
} // namespace kovra
