// Which of the phones' stored push tokens may be used now: a token is bound to the media room of
// the host that registered it and counts only while this host is in that room and the phone was
// heard from within 30 days. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kovra {

/// One stored registration: "env", "seen" (ISO 8601, UTC), "room", "viewer", optional "topic".
using PushRecord = std::map<std::string, std::string>;
/// Device token → registration.
using PushTokens = std::map<std::string, PushRecord>;

struct PushTenancy {
    enum class Verdict { allow, refuseUnbound, refuseForeignRoom, refuseStale };
    /// 30 days: a phone that has not registered again since is left out.
    static constexpr double staleLimitSeconds = 2'592'000;

    /// "ok", "no room binding (pre-tenancy token; re-register to restore)", "bound to another
    /// Mac's room", "not seen in 30 days".
    static std::string reason(Verdict verdict);
    static bool isAllowed(Verdict verdict) { return verdict == Verdict::allow; }
    /// The first rule that applies; `now` in seconds since 1970. A "seen" that cannot be read
    /// does not make a record stale.
    static Verdict check(const PushRecord& info, const std::string& hostRoom, double now);
    /// The entries whose verdict is allow.
    static PushTokens eligible(const PushTokens& tokens, const std::string& hostRoom, double now);

    /// "2026-12-29T07:15:54Z": the form the records' "seen" is written in.
    static std::string isoTime(double unixSeconds);
    /// Reads that form and its offset forms ("+01:00"); none for anything else.
    static std::optional<double> parseIsoTime(const std::string& text);
};

} // namespace kovra
