// Whether a quick reconnect may resume a held session, and when a held session expires.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kovra::zadivur_server {

struct HeldSessionFacts {
    bool found = false; // by sid, else by identity
    std::string identity;
    bool forgotten = false; // e.g. after a simulated node failure
    std::optional<std::chrono::steady_clock::time_point> disconnectedAt; // nullopt: socket still open
};

enum class ResumeAnswer { Resume, LeaveReconnect };

ResumeAnswer decideResume(const HeldSessionFacts& held, const std::string& tokenIdentity, bool refuseResumes,
    std::chrono::steady_clock::time_point now, std::chrono::seconds window);

/// A held session whose socket dropped at `disconnectedAt` is gone once the window has passed.
bool resumeWindowExpired(std::chrono::steady_clock::time_point disconnectedAt,
    std::chrono::steady_clock::time_point now, std::chrono::seconds window);

} // namespace kovra::zadivur_server
