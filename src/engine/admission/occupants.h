// Small shared policies: the "occupants" message, refusals of a viewer's request to disconnect
// another participant (and the remover the app installs), seat idle reports, the viewer's rejoin
// pacing and the host's recognition of a rejoin by the announce mark.
#pragma once

#include "engine/admission/leg_roster.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct Occupants {
    /// `s` as a JSON string literal (control characters escaped, everything else as it is); the
    /// floor, lease and occupants messages are written by hand with it.
    static std::string jsonStr(std::string_view s);
    /// {"t":"occupants","codec":…,"list":[…][,"elsewhere":[…]]}, the list sorted by identity.
    static std::string stateJSON(const std::vector<std::string>& viewers, const std::string& codec,
        const std::set<std::string>& declaredH265, const std::vector<LegViewer>& elsewhere);
};

struct ParticipantRemoval {
    /// Asks the media server to remove a participant: (server URL, room name, identity) → none on
    /// success, else the reason it failed.
    struct Remover {
        std::function<QCoro::Task<std::optional<std::string>>(
            std::string url, std::string room, std::string identity)>
            remove;
    };
    /// Installed once at host start, before any room connects; read afterwards.
    static std::optional<Remover>& remover();

    enum class Decline { noTarget, selfTarget, notPresent, hostTarget, unsupported };
    static std::string_view rawValue(Decline decline);
    static std::string_view message(Decline decline);
    static std::optional<Decline> declineFrom(std::string_view raw);

    static bool isHost(std::string_view identity);
    /// Why a drop request is refused, or none. `asker` must be the identity the server stamped on
    /// the request, never a name the request declares for itself.
    static std::optional<Decline> decline(const std::optional<std::string>& target, const std::string& asker,
        const std::set<std::string>& present);
};

/// Idle times that seats report about the person in front of them (keyed by device key, times in
/// uptime seconds). Process-wide, thread-safe.
struct SeatPresence {
    static constexpr double awayAfter = 300.0;
    static constexpr double lead = 5.0;
    static constexpr double returnAfter = 60.0;
    static constexpr double reportEvery = 10.0;

    struct ReportState {
        bool measured = false;
        bool wasIdle = false;
        std::optional<double> lastSentAt;
        bool operator==(const ReportState&) const = default;
    };
    struct Report {
        bool send = false;
        bool cameBack = false;
        bool operator==(const Report&) const = default;
    };

    static void note(const std::string& deviceKey, double idle, double now);
    /// The seat's idle time now, extrapolated from its last report; none when it never reported.
    static std::optional<double> idle(const std::string& deviceKey, double now);
    /// Whether the report flips the seat between away and present; none when nothing changed.
    static std::optional<bool> reportedAwayChange(const std::string& deviceKey, double idle);
    static bool standsAside(std::optional<double> other, std::optional<double> asker);
    /// The viewer's pacing of its "hereIdle" reports (idles per input kind, positions 1–3 are
    /// clicks and key presses).
    static Report report(ReportState& state, const std::vector<double>& idles, double now);
    /// Forgets every report (tests).
    static void resetForTesting();
};

struct ReconnectPolicy {
    static constexpr double ceiling = 30.0;
    static constexpr double jitterLow = 0.8;
    static constexpr double jitterHigh = 1.2;
    enum class Terminal { removed, duplicate, roomGone };
    /// 0, then 1, 2, 4 … seconds up to the ceiling.
    static double delay(int attemptsSoFar);
    static std::optional<Terminal> terminal(std::optional<int> disconnectCode);
};

/// One leg's memory of greeted viewers and their last "kovra.announce" mark.
struct RejoinAnnounce {
    std::set<std::string> greeted;
    std::map<std::string, std::string> lastMark;
    /// True when a greeted viewer's mark changed (the first mark seen only arms the check).
    bool isRejoin(const std::string& identity, const std::map<std::string, std::string>& changed);
};

} // namespace kovra
