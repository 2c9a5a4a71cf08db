// Finding the best network path to a TCP port on a peer: this machine's interfaces and their
// medium, the peer's addresses (".local" names also per wired interface), one candidate per
// (address, local interface holding it), interface-pinned connect probes polled together on the
// calling thread, and the ranking (wired, then Wi-Fi, then unknown; then round-trip time, keeping
// the current path within a margin). Every call blocks; callers run measurements off the main thread.
#pragma once

#include "app/host/peer_path.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::platform {
class BonjourHostResolver;
}

namespace kovra {

/// "Wired", "Wi-Fi" or "Network".
const char* pathMediumWord(PathMedium medium);

/// How the probe of one candidate ended.
struct ProbeOutcome {
    enum class Kind { skipped, notProbed, answered, refused, pathFailed };
    Kind kind = Kind::notProbed;
    double skippedUntil = 0; // uptime seconds (skipped only)
    int failures = 0; // rounds without an answer (skipped only)
    bool operator==(const ProbeOutcome&) const = default;
    static ProbeOutcome skipped(double until, int failures) { return { Kind::skipped, until, failures }; }
    static ProbeOutcome of(Kind kind) { return { kind, 0, 0 }; }
};

/// One path to probe: a peer address through one local interface, or through the routing table.
struct PeerCandidate {
    std::string address;
    PathMedium medium = PathMedium::unknown;
    std::string viaInterface; // empty: not pinned
    std::string pathName = "Network";
    std::optional<double> rttMs;
    std::string note = "not probed";
    ProbeOutcome outcome;
};

/// The chosen path to a peer.
struct PeerPathChoice {
    std::string address; // dotted IPv4
    PathMedium medium = PathMedium::unknown;
    std::string pathName;
    std::string viaInterface; // empty when not bound to one
    double rttMs = 0;
    bool operator==(const PeerPathChoice&) const = default;
};

/// Per-path back-off across measurements, keyed "<host lower-cased>|<address>|<via>", valid under
/// the interface signature it was collected on.
struct PeerProbeBackoff {
    struct Entry {
        int failures = 0;
        double nextTry = 0; // uptime seconds
    };
    std::map<std::string, Entry> entries;
    std::string signature;

    /// answered/refused clear the key; pathFailed counts up and waits 0, 10, 20, 40, 80, then 160 s.
    void record(const std::string& key, const ProbeOutcome& outcome, double now);
    static std::string keyFor(const std::string& host, const PeerCandidate& candidate);
};

/// What a measurement can reach of the machine; tests replace the parts.
struct PeerPathEnvironment {
    std::function<std::vector<LocalInterface>()> interfaces;
    /// Unscoped IPv4 lookup (bounded by its own deadline).
    std::function<std::vector<std::string>(const std::string& host)> resolve;
    /// A ".local" name on one interface within the time-out.
    std::function<std::vector<std::string>(
        const std::string& host, const std::string& interface, int timeoutMs)>
        resolveScoped;
    /// The two tries of every candidate probe.
    int firstTryMs = 600;
    int secondTryMs = 1200;

    /// The machine's: path interfaces (setting "viewer.peerpath.interfaces" names extra ones),
    /// getaddrinfo_a with 2 s, Bonjour per interface.
    static PeerPathEnvironment system();
};

namespace PeerPath {

/// Interfaces for peer paths (see platform::pathInterfaces), with the named extras of the setting
/// "viewer.peerpath.interfaces" (interface name → "wired" or "wifi").
std::vector<LocalInterface> pathInterfaces();
/// "<name>=<address>" of every interface, sorted, joined by ",".
std::string networkSignature(const std::vector<LocalInterface>& interfaces);
/// The first non-empty known name whose lookup holds the dotted quad `host`; none otherwise.
std::optional<std::string> nameForLiteral(const std::string& host,
    const std::vector<std::string>& knownHostnames,
    const std::function<std::vector<std::string>(const std::string&)>& resolve);
/// Scoped link-local addresses first (per interface, in its subnet, 169.254/16), then every unscoped
/// address once per interface holding it, or once unpinned when none does.
std::vector<PeerCandidate> pairCandidates(const std::vector<std::string>& unscoped,
    const std::map<std::string, std::vector<std::string>>& scoped, const std::vector<LocalInterface>& ifaces);
std::vector<PeerCandidate> candidates(
    const std::string& host, const std::vector<std::string>& knownHostnames, const PeerPathEnvironment& env);

/// "EPERM", "ECONNREFUSED" … by symbol; "errno <n> (<text>)" otherwise.
std::string errnoName(int error);

/// One connect probe on this thread: (rtt, why), at most `timeoutMs`. (The host's awaitable
/// probeOnceRaw is the main-loop form.)
struct RawProbe {
    std::optional<double> rttMs;
    std::string why;
};
RawProbe probeOnceBlocking(
    const std::string& address, uint16_t port, const std::string& boundTo, int timeoutMs);

/// Probes `indices` of `table` together from one poll loop on this thread: two tries each (first,
/// second time-out), stopping early once `stopWhen` holds for a finished candidate; candidates not
/// waited for are marked so.
void probeTogether(std::vector<PeerCandidate>& table, const std::vector<std::size_t>& indices, uint16_t port,
    int firstTryMs, int secondTryMs, const std::function<bool(const PeerCandidate&)>& stopWhen);

/// The best timed candidate (medium first, then time); an incumbent on the same address and medium
/// stays while within best × 1.5 + 1 ms.
std::optional<PeerPathChoice> rank(
    const std::vector<PeerCandidate>& table, const std::optional<PeerPathChoice>& incumbent);

struct Measurement {
    std::optional<PeerPathChoice> choice;
    std::vector<PeerCandidate> table;
    std::string networkSignature;
};
/// Candidates, back-off skips (when its signature is current), probes (a cable answer ends the
/// round), ranking. `now` is uptime seconds.
Measurement bestWithTable(const std::string& host, uint16_t port,
    const std::optional<PeerPathChoice>& incumbent, const std::vector<std::string>& knownHostnames,
    const PeerProbeBackoff* backoff, double now, const PeerPathEnvironment& env);

/// The table as one line for logs.
std::string describe(const std::vector<PeerCandidate>& table);

} // namespace PeerPath
} // namespace kovra
