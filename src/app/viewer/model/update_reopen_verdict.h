// The verdicts on the sessions the app saves before it relaunches itself (to install an update or
// to heal) and on which saved ones reopen at once after it; pure.
#pragma once

#include <optional>
#include <string>

namespace kovra {

/// A verdict with its reason for the log: yes (save; reopen at once) or no (skip; only offer).
struct UpdateReopenVerdict {
    bool yes = false;
    std::string reason;
    bool operator==(const UpdateReopenVerdict&) const = default;

    /// Whether a live session is saved; seconds are optional, absent when unknown.
    static UpdateReopenVerdict save(bool hasDevice, bool controlOn, std::optional<double> sinceFrame,
        std::optional<double> sinceInput, std::optional<double> pausedFor);
    /// Whether a saved session reopens at once (else it is offered).
    static UpdateReopenVerdict reopen(bool controlOn, std::optional<double> sinceInput);
};

} // namespace kovra
