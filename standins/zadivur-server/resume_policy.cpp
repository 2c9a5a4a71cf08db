#include "resume_policy.h"

namespace kovra::zadivur_server {

bool resumeWindowExpired(std::chrono::steady_clock::time_point disconnectedAt,
    std::chrono::steady_clock::time_point now, std::chrono::seconds window)
{
    return now - disconnectedAt >= window;
}

ResumeAnswer decideResume(const HeldSessionFacts& held, const std::string& tokenIdentity, bool refuseResumes,
    std::chrono::steady_clock::time_point now, std::chrono::seconds window)
{
    if (refuseResumes || !held.found || held.forgotten || held.identity != tokenIdentity)
        return ResumeAnswer::LeaveReconnect;
    if (held.disconnectedAt && resumeWindowExpired(*held.disconnectedAt, now, window))
        return ResumeAnswer::LeaveReconnect;
    return ResumeAnswer::Resume;
}

} // namespace kovra::zadivur_server
