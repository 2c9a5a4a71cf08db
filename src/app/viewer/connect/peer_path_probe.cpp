#include "app/viewer/connect/peer_path_probe.h"

#include "cable/cable_interface.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "platform/host_lookup.h"

#include <QVariantMap>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kovra {
namespace {

constexpr uint32_t kLinkLocalNet = 0xA9FE0000u; // 169.254.0.0/16
constexpr const char* kExtraInterfacesKey = "viewer.peerpath.interfaces";

std::string lowerText(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

uint32_t addressValue(const std::string& text)
{
    return platform::parseIpv4(text).value_or(0);
}

bool inSubnet(const LocalInterface& i, uint32_t address)
{
    return i.netmask != 0 && ((address ^ i.address) & i.netmask) == 0;
}

double monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// One try of one candidate, from socket to verdict.
struct ProbeTry {
    int fd = -1;
    double startMs = 0;
    double deadlineMs = 0;
    int timeoutMs = 0;
    std::string interfaceNote;
    std::optional<PeerPath::RawProbe> result;

    void finish(PeerPath::RawProbe outcome)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        result = std::move(outcome);
    }

    // Opens and connects; leaves fd open only while the connect is in progress.
    void start(const std::string& address, uint16_t port, const std::string& boundTo, int timeout)
    {
        timeoutMs = timeout;
        // An IPv4 or IPv6 literal; names are looked up before they get here.
        sockaddr_storage to {};
        socklen_t toLength = 0;
        in_addr v4 {};
        in6_addr v6 {};
        if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
            auto* into = reinterpret_cast<sockaddr_in*>(&to);
            into->sin_family = AF_INET;
            into->sin_port = htons(port);
            into->sin_addr = v4;
            toLength = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
            auto* into = reinterpret_cast<sockaddr_in6*>(&to);
            into->sin6_family = AF_INET6;
            into->sin6_port = htons(port);
            into->sin6_addr = v6;
            toLength = sizeof(sockaddr_in6);
        } else {
            finish({ std::nullopt, "'" + address + "' is not an IPv4 or IPv6 address" });
            return;
        }
        fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            finish({ std::nullopt, "socket() failed: " + PeerPath::errnoName(errno) });
            return;
        }
        if (!boundTo.empty()) {
            if (if_nametoindex(boundTo.c_str()) == 0)
                interfaceNote
                    = " [interface " + boundTo + " has no index; the routing table chose, not the pin]";
            else if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, boundTo.c_str(), socklen_t(boundTo.size()))
                != 0)
                interfaceNote
                    = " [SO_BINDTODEVICE " + boundTo + " REFUSED: " + PeerPath::errnoName(errno) + "]";
        }
        startMs = monotonicMs();
        deadlineMs = startMs + timeout;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) == 0) {
            answered();
            return;
        }
        if (errno != EINPROGRESS) {
            const int error = errno;
            finish({ std::nullopt,
                "connect refused immediately: " + PeerPath::errnoName(error) + " after "
                    + formatted("%.1fms", monotonicMs() - startMs) + interfaceNote });
        }
    }

    void answered()
    {
        const double rtt = monotonicMs() - startMs;
        finish({ rtt, "answered in " + formatted("%.1fms", rtt) + interfaceNote });
    }

    // The socket became writable (or failed).
    void settle()
    {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            finish({ std::nullopt,
                "getsockopt(SO_ERROR) failed: " + PeerPath::errnoName(errno) + interfaceNote });
            return;
        }
        if (error != 0) {
            finish({ std::nullopt,
                PeerPath::errnoName(error) + " after " + formatted("%.1fms", monotonicMs() - startMs)
                    + interfaceNote });
            return;
        }
        answered();
    }

    void silent()
    {
        finish({ std::nullopt,
            "SILENT: nothing answered within " + std::to_string(timeoutMs) + "ms" + interfaceNote });
    }

    ~ProbeTry()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool refusedWhy(const std::string& why)
{
    return why.rfind("connect refused immediately: ECONNREFUSED", 0) == 0
        || why.rfind("ECONNREFUSED after", 0) == 0;
}

// One candidate's two tries.
struct CandidateProbe {
    std::size_t index = 0;
    int tryNumber = 0;
    std::unique_ptr<ProbeTry> current;
    std::vector<std::string> lines;
    bool anyRefused = false;
    bool done = false;
    std::optional<double> rttMs;
};

} // namespace

const char* pathMediumWord(PathMedium medium)
{
    switch (medium) {
    case PathMedium::wired:
        return "Wired";
    case PathMedium::wifi:
        return "Wi-Fi";
    default:
        return "Network";
    }
}

void PeerProbeBackoff::record(const std::string& key, const ProbeOutcome& outcome, double now)
{
    switch (outcome.kind) {
    case ProbeOutcome::Kind::skipped:
    case ProbeOutcome::Kind::notProbed:
        return;
    case ProbeOutcome::Kind::answered:
    case ProbeOutcome::Kind::refused:
        entries.erase(key);
        return;
    case ProbeOutcome::Kind::pathFailed: {
        Entry& entry = entries[key];
        entry.failures += 1;
        const int n = entry.failures;
        const double delay = n <= 1 ? 0.0 : std::min(10.0 * std::pow(2.0, std::min(n - 2, 8)), 160.0);
        entry.nextTry = now + delay;
        return;
    }
    }
}

std::string PeerProbeBackoff::keyFor(const std::string& host, const PeerCandidate& candidate)
{
    return lowerText(host) + "|" + candidate.address + "|" + candidate.viaInterface;
}

PeerPathEnvironment PeerPathEnvironment::system()
{
    PeerPathEnvironment env;
    env.interfaces = PeerPath::pathInterfaces;
    env.resolve = [](const std::string& host) {
        return platform::resolveIPv4WithDeadline(host, std::chrono::milliseconds(2000));
    };
    // One resolver for the process: Avahi's bus connection is made per call on the asking thread.
    static const std::shared_ptr<platform::BonjourHostResolver> resolver
        = platform::createBonjourHostResolver();
    env.resolveScoped = [](const std::string& host, const std::string& interface, int timeoutMs) {
        const unsigned index = if_nametoindex(interface.c_str());
        if (index == 0)
            return std::vector<std::string> {};
        return resolver->resolveIPv4(host, int(index), timeoutMs);
    };
    return env;
}

namespace PeerPath {

std::vector<LocalInterface> pathInterfaces()
{
    std::map<std::string, PathMedium> named;
    const auto stored = platform::Defaults::standard().value(kExtraInterfacesKey);
    if (stored && stored->typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored->toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString word = it.value().toString();
            if (word == "wired")
                named[it.key().toStdString()] = PathMedium::wired;
            else if (word == "wifi")
                named[it.key().toStdString()] = PathMedium::wifi;
        }
    }
    return platform::pathInterfaces(named);
}

std::string networkSignature(const std::vector<LocalInterface>& interfaces)
{
    std::vector<std::string> parts;
    for (const auto& i : interfaces)
        parts.push_back(i.name + "=" + platform::ipv4Text(i.address));
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ",") + p;
    return out;
}

std::optional<std::string> nameForLiteral(const std::string& host,
    const std::vector<std::string>& knownHostnames,
    const std::function<std::vector<std::string>(const std::string&)>& resolve)
{
    if (!platform::parseIpv4(host))
        return std::nullopt;
    for (const auto& name : knownHostnames) {
        if (name.empty())
            continue;
        const auto addresses = resolve(name);
        if (std::find(addresses.begin(), addresses.end(), host) != addresses.end())
            return name;
    }
    return std::nullopt;
}

std::vector<PeerCandidate> pairCandidates(const std::vector<std::string>& unscoped,
    const std::map<std::string, std::vector<std::string>>& scoped, const std::vector<LocalInterface>& ifaces)
{
    std::vector<PeerCandidate> out;
    std::set<std::string> pairs;
    auto add = [&](const std::string& address, const LocalInterface* via) {
        PeerCandidate c;
        c.address = address;
        if (via) {
            c.medium = via->medium;
            c.viaInterface = via->name;
            c.pathName = via->displayName;
        }
        if (pairs.insert(c.address + "|" + c.viaInterface).second)
            out.push_back(std::move(c));
    };
    std::set<std::string> scopedAddresses;
    for (const auto& i : ifaces) {
        auto list = scoped.find(i.name);
        if (list == scoped.end())
            continue;
        for (const auto& address : list->second) {
            const uint32_t value = addressValue(address);
            if (!inSubnet(i, value) || (value & 0xFFFF0000u) != kLinkLocalNet)
                continue;
            scopedAddresses.insert(address);
            add(address, &i);
        }
    }
    for (const auto& address : unscoped) {
        if (scopedAddresses.count(address))
            continue;
        const uint32_t value = addressValue(address);
        bool claimed = false;
        for (const auto& i : ifaces)
            if (inSubnet(i, value)) {
                claimed = true;
                add(address, &i);
            }
        if (!claimed)
            add(address, nullptr);
    }
    return out;
}

std::vector<PeerCandidate> candidates(
    const std::string& host, const std::vector<std::string>& knownHostnames, const PeerPathEnvironment& env)
{
    const auto ifaces = env.interfaces();
    const std::string name = nameForLiteral(host, knownHostnames, env.resolve).value_or(host);
    std::map<std::string, std::vector<std::string>> scoped;
    const std::string lower = lowerText(name);
    const bool dotLocal = lower.size() >= 6
        && (lower.compare(lower.size() - 6, 6, ".local") == 0
            || (lower.size() >= 7 && lower.compare(lower.size() - 7, 7, ".local.") == 0));
    if (dotLocal && env.resolveScoped) {
        std::vector<std::string> wired;
        for (const auto& i : ifaces)
            if (i.medium == PathMedium::wired && std::find(wired.begin(), wired.end(), i.name) == wired.end())
                wired.push_back(i.name);
        std::mutex lock;
        std::vector<std::thread> lookups;
        for (const auto& interface : wired)
            lookups.emplace_back([&, interface] {
                auto found = env.resolveScoped(name, interface, 400);
                if (found.empty())
                    return;
                std::lock_guard guard(lock);
                scoped[interface] = std::move(found);
            });
        for (auto& t : lookups)
            t.join();
    }
    return pairCandidates(env.resolve(name), scoped, ifaces);
}

std::string errnoName(int error)
{
    switch (error) {
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    case EADDRNOTAVAIL:
        return "EADDRNOTAVAIL";
    case ENETUNREACH:
        return "ENETUNREACH";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EHOSTDOWN:
        return "EHOSTDOWN";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    default:
        return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
    }
}

RawProbe probeOnceBlocking(
    const std::string& address, uint16_t port, const std::string& boundTo, int timeoutMs)
{
    ProbeTry attempt;
    attempt.start(address, port, boundTo, timeoutMs);
    while (!attempt.result) {
        const int left = int(std::ceil(attempt.deadlineMs - monotonicMs()));
        if (left <= 0) {
            attempt.silent();
            break;
        }
        pollfd p { attempt.fd, POLLOUT, 0 };
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno != EINTR)
            attempt.finish({ std::nullopt, "poll() failed: " + errnoName(errno) + attempt.interfaceNote });
        else if (ready > 0)
            attempt.settle();
    }
    return *attempt.result;
}

void probeTogether(std::vector<PeerCandidate>& table, const std::vector<std::size_t>& indices, uint16_t port,
    int firstTryMs, int secondTryMs, const std::function<bool(const PeerCandidate&)>& stopWhen)
{
    if (indices.empty())
        return;
    const int tryTimes[2] = { firstTryMs, secondTryMs };
    std::vector<CandidateProbe> probes;
    for (std::size_t index : indices)
        if (index < table.size()) {
            CandidateProbe probe;
            probe.index = index;
            probes.push_back(std::move(probe));
        }

    bool stopped = false;
    // Moves a candidate on after its current try ended; true when the candidate is done.
    auto advance = [&](CandidateProbe& probe) {
        while (!probe.done && (!probe.current || probe.current->result)) {
            if (probe.current) {
                const RawProbe& r = *probe.current->result;
                probe.lines.push_back("try" + std::to_string(probe.tryNumber) + "/"
                    + std::to_string(tryTimes[probe.tryNumber - 1]) + "ms " + r.why);
                probe.anyRefused = probe.anyRefused || refusedWhy(r.why);
                if (r.rttMs) {
                    probe.rttMs = r.rttMs;
                    probe.done = true;
                    break;
                }
                probe.current.reset();
                if (probe.tryNumber == 2) {
                    probe.done = true;
                    break;
                }
            }
            probe.tryNumber += 1;
            probe.current = std::make_unique<ProbeTry>();
            const PeerCandidate& c = table[probe.index];
            probe.current->start(c.address, port, c.viaInterface, tryTimes[probe.tryNumber - 1]);
        }
        if (!probe.done)
            return false;
        PeerCandidate& c = table[probe.index];
        std::string joined;
        for (const auto& line : probe.lines)
            joined += (joined.empty() ? "" : " | ") + line;
        c.rttMs = probe.rttMs;
        c.note = joined;
        c.outcome = ProbeOutcome::of(probe.rttMs ? ProbeOutcome::Kind::answered
                : probe.anyRefused               ? ProbeOutcome::Kind::refused
                                                 : ProbeOutcome::Kind::pathFailed);
        if (stopWhen && stopWhen(c))
            stopped = true;
        return true;
    };

    for (auto& probe : probes)
        advance(probe);
    // Every round either finishes a try or waits for the nearest deadline: at most two tries per
    // candidate, so the loop is bounded by the second try's end.
    for (int rounds = 0; rounds < 100000 && !stopped; ++rounds) {
        std::vector<pollfd> fds;
        std::vector<CandidateProbe*> owners;
        double nearest = 0;
        for (auto& probe : probes) {
            if (probe.done)
                continue;
            fds.push_back(pollfd { probe.current->fd, POLLOUT, 0 });
            owners.push_back(&probe);
            if (nearest == 0 || probe.current->deadlineMs < nearest)
                nearest = probe.current->deadlineMs;
        }
        if (fds.empty())
            break;
        const int wait = std::max(0, int(std::ceil(nearest - monotonicMs())));
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), wait);
        if (ready < 0 && errno != EINTR) {
            const std::string why = "poll() failed: " + errnoName(errno);
            for (auto* owner : owners)
                owner->current->finish({ std::nullopt, why + owner->current->interfaceNote });
        }
        const double now = monotonicMs();
        for (std::size_t k = 0; k < owners.size(); ++k) {
            CandidateProbe& probe = *owners[k];
            if (!probe.current->result && ready > 0 && fds[k].revents != 0)
                probe.current->settle();
            else if (!probe.current->result && now >= probe.current->deadlineMs)
                probe.current->silent();
            if (probe.current->result) {
                advance(probe);
                if (stopped)
                    break;
            }
        }
    }
    for (auto& probe : probes) {
        if (probe.done)
            continue;
        PeerCandidate& c = table[probe.index];
        c.rttMs.reset();
        c.outcome = ProbeOutcome::of(ProbeOutcome::Kind::notProbed);
        c.note = "not waited for: the cable answered first";
    }
}

std::optional<PeerPathChoice> rank(
    const std::vector<PeerCandidate>& table, const std::optional<PeerPathChoice>& incumbent)
{
    const PeerCandidate* best = nullptr;
    for (const auto& c : table) {
        if (!c.rttMs)
            continue;
        if (!best || c.medium < best->medium || (c.medium == best->medium && *c.rttMs < *best->rttMs))
            best = &c;
    }
    if (!best)
        return std::nullopt;
    const PeerCandidate* chosen = best;
    if (incumbent) {
        for (const auto& c : table) {
            if (!c.rttMs || c.address != incumbent->address)
                continue;
            if (c.medium == best->medium && *c.rttMs <= *best->rttMs * 1.5 + 1.0)
                chosen = &c;
            break;
        }
    }
    return PeerPathChoice { chosen->address, chosen->medium, chosen->pathName, chosen->viaInterface,
        *chosen->rttMs };
}

Measurement bestWithTable(const std::string& host, uint16_t port,
    const std::optional<PeerPathChoice>& incumbent, const std::vector<std::string>& knownHostnames,
    const PeerProbeBackoff* backoff, double now, const PeerPathEnvironment& env)
{
    Measurement m;
    m.networkSignature = networkSignature(env.interfaces());
    m.table = candidates(host, knownHostnames, env);
    std::vector<std::size_t> toProbe;
    const bool consult = backoff && backoff->signature == m.networkSignature;
    for (std::size_t k = 0; k < m.table.size(); ++k) {
        PeerCandidate& c = m.table[k];
        if (consult) {
            auto it = backoff->entries.find(PeerProbeBackoff::keyFor(host, c));
            if (it != backoff->entries.end() && it->second.nextTry > now) {
                c.rttMs.reset();
                c.outcome = ProbeOutcome::skipped(it->second.nextTry, it->second.failures);
                char text[160];
                std::snprintf(text, sizeof text,
                    "backing off: no answer on this path %d rounds running; next try in %.0fs",
                    it->second.failures, std::max(0.0, it->second.nextTry - now));
                c.note = text;
                continue;
            }
        }
        toProbe.push_back(k);
    }
    probeTogether(m.table, toProbe, port, env.firstTryMs, env.secondTryMs, [](const PeerCandidate& c) {
        return c.rttMs && c.medium == PathMedium::wired && cable::isCableInterface(c.viaInterface);
    });
    m.choice = rank(m.table, incumbent);
    return m;
}

std::string describe(const std::vector<PeerCandidate>& table)
{
    if (table.empty())
        return "no candidates (the name resolved to no IPv4 address)";
    std::string out;
    for (const auto& c : table) {
        if (!out.empty())
            out += " · ";
        out += c.address + "/" + pathMediumWord(c.medium) + " "
            + (c.viaInterface.empty() ? std::string("unclaimed") : "via " + c.viaInterface) + " "
            + (c.rttMs ? formatted("%.1f ms", *c.rttMs) : std::string("no answer")) + " [" + c.note + "]";
    }
    return out;
}

} // namespace PeerPath
} // namespace kovra
