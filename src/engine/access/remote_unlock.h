// A viewer unlocks this host's lock screen from afar: who may try (only the person in control, or
// the one device watching when nobody holds the floor), whether the session is really locked,
// whether the sealed box opens, is fresh and not replayed, whether the attempt budget allows
// another try; then the typist puts the password in and the answer says what happened.
#pragma once

#include "engine/access/host_state_watch.h"
#include "engine/access/unlock_crypto.h"
#include "engine/access/unlock_typing.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// The moment of a request on both clocks: steady seconds for memory and budget, Unix seconds
/// only for the box's own timestamp.
struct UnlockNow {
    double steady = 0;
    double wall = 0;
    static UnlockNow current();
};

class RemoteUnlock {
public:
    struct Reply {
        bool ok = false;
        std::string code;
        std::string message;
        std::optional<int> retryAfter;
        HostState before = HostState::unknown;
        HostState after = HostState::unknown;
        std::string note;
        /// {"t":"unlockResult","ok","code","message"[,"retryAfter"]}.
        nlohmann::json payload() const;
    };
    using Probe = std::function<bool()>;
    using Typist = std::function<RFBUnlock::Result(const std::string& user,
        const platform::SecretBytes& password, double primeSeconds, const Probe& stillLocked)>;

    /// The replaceable parts; a default is filled in for each one left empty.
    struct Hooks {
        std::function<HostState()> readState;
        Typist typist;
        /// Waits up to the seconds (steady clock) until the condition holds; asks it at once.
        std::function<void(double seconds, const std::function<bool()>& condition)> settle;
        std::function<std::string()> accountName;
        /// Keeps the unlocked session (the open connection, none on the PAM road).
        std::function<void(std::shared_ptr<RFBSocket>)> holdSession;
        /// The LAN pairing secret, read afresh per request; none when there is none.
        std::function<std::optional<std::string>()> secretProvider;
        /// Whether the system leaves the session unlocked after screen sharing (the text of
        /// "unlocked" depends on it).
        std::function<bool()> leavesUnlocked;
    };

    /// 3 attempts per 600 s; `startedAt` is Unix seconds.
    RemoteUnlock(Hooks hooks, double startedAt, int limit = 3, double window = 600);
    /// The process's handler, made at its first use (that moment is its start: the program makes
    /// it at launch, so boxes sealed before this process existed are stale and no others).
    static RemoteUnlock& shared();
    /// The hooks the process's handler is made with, before its first use (the program's wiring).
    static void installDefaults(Hooks hooks);

    /// Runs the checks in order; blocks while typing and settling. Never throws.
    Reply handle(const std::optional<std::string>& box, const std::string& sender, bool allowed, bool assist,
        UnlockNow now);

    static Reply reply(const std::string& code, bool ok, std::optional<int> retryAfter, bool leavesUnlocked);
    /// "a few minutes", "1 minute" (60 s or less), else the whole minutes rounded up.
    static std::string minutes(std::optional<int> seconds);
    /// Reads the "secret" of the pairing file; none on any failure.
    static std::optional<std::string> secretFromFile(const std::filesystem::path& file);

    /// Who may unlock. `roster` lists viewers of every leg, `room` this leg's room's viewers (host
    /// legs left out); probes do not count as devices.
    static bool allowed(const std::optional<std::string>& sender, const std::optional<std::string>& holder,
        const std::vector<std::string>& roster, const std::vector<std::string>& room);
    static std::set<std::string> viewingDevices(
        const std::vector<std::string>& roster, const std::vector<std::string>& room);

private:
    Hooks hooks_;
    const double startedAt_;
    UnlockRateLimit rate_;
    std::mutex lock_;
    std::map<UnlockCrypto::RequestID, double> seen_;
    bool busy_ = false;
};

} // namespace kovra
