// The host's check of a viewer's LAN grant: the grant hash goes to the pairing service, within a
// per-source and an overall limit, so neither one source nor many can turn the gateway into a
// stream of service calls.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kovra {

struct GrantCheckLimits {
    int perSource = 10; ///< checks one source may have in its window
    int overall = 60; ///< checks that reach the pairing service in one window, from all sources
    std::chrono::seconds window { 60 };
    std::size_t prunePast = 256; ///< past this many sources the ended windows are dropped
    std::size_t sources = 4096; ///< past this many the oldest windows are evicted
};

/// Fixed windows per source (a window begins with a source's first check; refused checks count,
/// so a source that keeps asking waits out the window it began) and one overall window that only
/// the checks a source was allowed count toward. Thread-safe; the clock is a parameter.
class GrantCheckLimit {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { allowed, sourceLimited, overallLimited };

    explicit GrantCheckLimit(GrantCheckLimits limits = {});
    Verdict check(const std::string& source, Clock::time_point now = Clock::now());
    std::size_t sources() const;
    const GrantCheckLimits& limits() const { return limits_; }
    /// Forgets every window and takes new limits (tests).
    void reset(GrantCheckLimits limits = {});

    /// A source as it is counted: an IPv4-mapped IPv6 address as its IPv4 address, other
    /// addresses in their canonical form, anything else as given.
    static std::string normalisedSource(const std::string& source);

private:
    struct Window {
        int count = 0;
        Clock::time_point since;
    };
    GrantCheckLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Window> hits_;
    Window overall_;
    bool overallStarted_ = false;
};

/// The pairing service's word on a grant: whether it opens the room, and the name of the viewer's
/// device its record keeps (empty when it keeps none). The name is the grant's, never the asker's.
struct GrantCheck {
    bool ok = false;
    std::string name;
};

namespace LanGrant {

/// `ok` only when the pairing service answers 200 {"ok": true} for the hash (64 hex digits after
/// trimming and lower-casing) and room within 2.5 s; a malformed hash is refused without counting,
/// a source or the gateway past its limit is refused (logged), and every failure is not ok. The
/// name is the answer's "name" text as sent when ok, else empty.
QCoro::Task<GrantCheck> verify(std::string hash, std::string room, std::string from);

/// The process-wide limit verify() applies.
GrantCheckLimit& checkLimit();

} // namespace LanGrant
} // namespace kovra
