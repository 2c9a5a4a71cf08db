// The host's check of a viewer's LAN grant: the grant hash goes to the pairing service, at most
// 10 checks per requester per minute.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>

namespace kovra {

class AttemptWindow;

namespace LanGrant {

/// True only when the pairing service answers 200 {"ok": true} for the hash (64 hex digits after
/// trimming and lower-casing) and room within 2.5 s; a requester past its 10 checks in 60 s, and
/// every failure, give false.
QCoro::Task<bool> verify(std::string hash, std::string room, std::string from);

/// The process-wide per-requester limit verify() applies.
AttemptWindow& checkLimit();

} // namespace LanGrant
} // namespace kovra
