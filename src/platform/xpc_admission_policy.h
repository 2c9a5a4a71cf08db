// How many connections a checking service keeps open at once: a cap per uid, a cap for everyone
// but root, and room beyond it that only root may use, so one caller (or several) holding
// connections open cannot use up the service's descriptors for everyone.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace kovra::platform {

/// The caps on open connections; 0 everywhere: none. Root and the others together never pass
/// `others + rootReserve`.
struct XpcLimits {
    std::size_t perUid = 0; ///< open at once by one uid other than root
    std::size_t others = 0; ///< open at once by all uids but root together
    std::size_t rootReserve = 0; ///< open at once beyond `others`, for root alone
};

/// What is open when a new connection arrives.
struct XpcOpen {
    std::size_t byUid = 0; ///< by the new connection's uid
    std::size_t byOthers = 0; ///< by every uid but root
    std::size_t byRoot = 0;
};

/// Descriptors one connection may cost while open: its socket, the pidfd and /proc folder that
/// hold its peer, the peer's file while it is checked, and a tool's pipes while its call runs.
inline constexpr std::size_t kDescriptorsPerConnection = 8;

/// The limits for a process that may hold `descriptors` open (its RLIMIT_NOFILE): a spare few
/// dozen for the process itself, then slots of kDescriptorsPerConnection, an eighth (at least one)
/// of them root's.
XpcLimits xpcLimitsFor(std::size_t descriptors);

/// Why a new connection of `uid` is turned away, a sentence for its caller; empty when admitted.
/// The others' last `min(perUid, others / 2)` slots go only to a uid with none open.
std::string xpcAdmission(uid_t uid, const XpcOpen& open, const XpcLimits& limits);

} // namespace kovra::platform
