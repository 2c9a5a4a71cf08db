#include "platform/xpc_admission_policy.h"

#include <algorithm>

namespace kovra::platform {

namespace {

// Descriptors the process keeps for itself: standard streams, the listening socket, the bus,
// Qt's own, a socket-diagnostics query.
constexpr std::size_t kXpcSpareDescriptors = 64;
constexpr std::size_t kXpcPerUid = 16;

} // namespace

XpcLimits xpcLimitsFor(std::size_t descriptors)
{
    const std::size_t connections = std::max<std::size_t>(2,
        (descriptors > kXpcSpareDescriptors ? descriptors - kXpcSpareDescriptors : 0)
            / kDescriptorsPerConnection);
    XpcLimits limits;
    limits.rootReserve = std::max<std::size_t>(1, connections / 8);
    limits.others = connections - limits.rootReserve;
    limits.perUid = std::min(kXpcPerUid, limits.others);
    return limits;
}

std::string xpcAdmission(uid_t uid, const XpcOpen& open, const XpcLimits& limits)
{
    if (limits.others == 0 && limits.perUid == 0 && limits.rootReserve == 0)
        return {};
    const auto full = [](std::size_t count) {
        return "the helper has " + std::to_string(count)
            + " calls open already; try again when one has ended";
    };
    // Root's room is beyond what the others may open; the whole stays within the descriptors.
    const std::size_t all = open.byOthers + open.byRoot;
    if (all >= limits.others + limits.rootReserve)
        return full(all);
    if (uid == 0)
        return {};
    if (open.byUid >= limits.perUid)
        return "uid " + std::to_string(uid) + " has " + std::to_string(open.byUid)
            + " calls open already; try again when one has ended";
    if (open.byOthers >= limits.others)
        return full(open.byOthers);
    // The last slots of the others' share are for uids with none open, so a few callers that fill
    // their own caps never keep another caller out.
    const std::size_t kept = std::min(limits.perUid, limits.others / 2);
    if (open.byUid > 0 && open.byOthers + kept >= limits.others)
        return "uid " + std::to_string(uid) + " has " + std::to_string(open.byUid)
            + " calls open already, and the helper keeps its last " + std::to_string(kept)
            + " for callers with none; try again when one has ended";
    return {};
}

} // namespace kovra::platform
