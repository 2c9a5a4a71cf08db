// Peer path probing and the path monitor: pairing addresses with interfaces, ranking, back-off,
// interface media from a fake sysfs, name lookups with a deadline, real connect probes on loopback
// (answering, refused, silent, pinned to a missing interface) polled together on one thread, and
// the monitor's watches, drop rule and time-limited answers over a scripted measurement.
#include "app/host/peer_path.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/peer_path_probe.h"
#include "platform/host_lookup.h"
#include "platform/network_interfaces.h"
#include "support/async_wait.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

LocalInterface pathIface(const std::string& name, PathMedium medium, const std::string& address, int bits,
    const std::string& display = "")
{
    LocalInterface i;
    i.name = name;
    i.displayName = display.empty() ? name : display;
    i.medium = medium;
    i.address = *platform::parseIpv4(address);
    i.netmask = bits == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - bits));
    return i;
}

// A loopback TCP socket that listens (answers), or is bound but closed (refuses), or listens
// with a full backlog (stays silent: the kernel drops further handshakes).
class LoopbackPeer {
public:
    enum class Mode { answers, refuses, silent };
    explicit LoopbackPeer(Mode mode, const char* address = "127.0.0.1", uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (mode == Mode::answers)
            ::listen(fd_, 16);
        if (mode == Mode::silent) {
            ::listen(fd_, 0);
            for (int k = 0; k < 2; ++k) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
                fillers_.push_back(c);
            }
            ::usleep(50'000);
        }
    }
    ~LoopbackPeer()
    {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(PeerPathPairing, ScopedFirstThenEveryClaimingInterfaceThenUnclaimed)
{
    const std::vector<LocalInterface> ifaces = {
        pathIface("bridge0", PathMedium::wired, "169.254.12.7", 16, "Bridge"),
        pathIface("eth0", PathMedium::wired, "192.168.1.20", 24, "Ethernet"),
        pathIface("wlan0", PathMedium::wifi, "192.168.1.21", 24, "Wi-Fi"),
    };
    const auto table = PeerPath::pairCandidates({ "169.254.3.4", "192.168.1.9", "8.8.4.4", "192.168.1.9" },
        { { "bridge0", { "169.254.3.4", "10.0.0.1" } } }, ifaces);
    struct Row {
        std::string address, via, pathName;
        PathMedium medium;
    } expected[] = {
        { "169.254.3.4", "bridge0", "Bridge", PathMedium::wired },
        { "192.168.1.9", "eth0", "Ethernet", PathMedium::wired },
        { "192.168.1.9", "wlan0", "Wi-Fi", PathMedium::wifi },
        { "8.8.4.4", "", "Network", PathMedium::unknown },
    };
    ASSERT_EQ(table.size(), std::size(expected)) << PeerPath::describe(table);
    for (std::size_t k = 0; k < table.size(); ++k) {
        EXPECT_EQ(table[k].address, expected[k].address);
        EXPECT_EQ(table[k].viaInterface, expected[k].via);
        EXPECT_EQ(table[k].pathName, expected[k].pathName);
        EXPECT_EQ(table[k].medium, expected[k].medium);
        EXPECT_EQ(table[k].outcome, ProbeOutcome::of(ProbeOutcome::Kind::notProbed));
    }
    EXPECT_NE(PeerPath::describe(table).find("8.8.4.4/Network unclaimed no answer [not probed]"),
        std::string::npos);
    EXPECT_EQ(PeerPath::describe({}), "no candidates (the name resolved to no IPv4 address)");
}

TEST(PeerPathRanking, MediumFirstThenTimeWithTheIncumbentsMargin)
{
    auto timed = [](const std::string& address, PathMedium medium, std::optional<double> rtt) {
        PeerCandidate c;
        c.address = address;
        c.medium = medium;
        c.rttMs = rtt;
        return c;
    };
    auto incumbent = [](const std::string& address, PathMedium medium) {
        return PeerPathChoice { address, medium, "", "", 1 };
    };
    struct Case {
        const char* what;
        std::vector<PeerCandidate> table;
        std::optional<PeerPathChoice> incumbent;
        std::optional<std::string> chosen;
    } cases[] = {
        { "wired at 40 beats wifi at 2",
            { timed("a", PathMedium::wifi, 2), timed("b", PathMedium::wired, 40) }, std::nullopt, "b" },
        { "equal times keep the earlier",
            { timed("a", PathMedium::wifi, 5), timed("b", PathMedium::wifi, 5) }, std::nullopt, "a" },
        { "incumbent 10 vs best 7 stays",
            { timed("a", PathMedium::wifi, 7), timed("b", PathMedium::wifi, 10) },
            incumbent("b", PathMedium::wifi), "b" },
        { "incumbent 12 vs best 7 loses",
            { timed("a", PathMedium::wifi, 7), timed("b", PathMedium::wifi, 12) },
            incumbent("b", PathMedium::wifi), "a" },
        { "incumbent of a later medium never wins",
            { timed("a", PathMedium::wired, 30), timed("b", PathMedium::wifi, 1) },
            incumbent("b", PathMedium::wifi), "a" },
        { "nothing timed", { timed("a", PathMedium::wired, std::nullopt) }, std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto choice = PeerPath::rank(c.table, c.incumbent);
        EXPECT_EQ(choice ? std::optional<std::string>(choice->address) : std::nullopt, c.chosen) << c.what;
    }
}

TEST(PeerPathBackoff, DoublesFromTenToOneSixtyAndClearsOnAnAnswer)
{
    PeerProbeBackoff backoff;
    const double waits[] = { 0, 10, 20, 40, 80, 160, 160 };
    for (double wait : waits) {
        backoff.record("h|a|", ProbeOutcome::of(ProbeOutcome::Kind::pathFailed), 100);
        EXPECT_DOUBLE_EQ(backoff.entries["h|a|"].nextTry, 100 + wait);
    }
    backoff.record("h|a|", ProbeOutcome::skipped(1, 1), 100);
    backoff.record("h|a|", ProbeOutcome::of(ProbeOutcome::Kind::notProbed), 100);
    EXPECT_EQ(backoff.entries["h|a|"].failures, 7);
    backoff.record("h|a|", ProbeOutcome::of(ProbeOutcome::Kind::refused), 100);
    EXPECT_TRUE(backoff.entries.empty());
}

// A fake /sys/class/net: each interface a folder, with the entries that tell its kind.
class FakeSysfs {
public:
    FakeSysfs() { net_ = std::filesystem::path(dir_.path().toStdString()) / "sys/class/net"; }
    std::string root() const { return dir_.path().toStdString(); }
    void add(const std::string& name, const std::string& type, bool physical, bool wireless = false,
        std::vector<std::string> ports = {}, bool bridge = false)
    {
        const auto d = net_ / name;
        std::filesystem::create_directories(d);
        std::ofstream(d / "type") << type << "\n";
        if (wireless)
            std::filesystem::create_directories(d / "wireless");
        if (physical) {
            std::filesystem::create_directories(net_.parent_path().parent_path() / "devices/pci0" / name);
            std::filesystem::create_directory_symlink(
                net_.parent_path().parent_path() / "devices/pci0" / name, d / "device");
        }
        if (bridge || !ports.empty()) {
            std::filesystem::create_directories(d / "bridge");
            std::filesystem::create_directories(d / "brif");
            for (const auto& p : ports)
                std::filesystem::create_directories(d / "brif" / p);
        }
    }

private:
    QTemporaryDir dir_;
    std::filesystem::path net_;
};

TEST(PeerPathInterfaces, OnlyWirelessPhysicalEthernetAndBridgesOfPhysicalPortsCount)
{
    FakeSysfs sys;
    sys.add("wlan0", "1", true, true);
    sys.add("eth0", "1", true);
    sys.add("tbt0", "1", true);
    sys.add("bridge0", "1", false, false, { "tbt0" });
    sys.add("veth12", "1", false);
    sys.add("docker0", "1", false, false, { "veth12" });
    sys.add("virbr0", "1", false, false, {}, true);
    sys.add("wg0", "65534", false);
    sys.add("tun0", "65534", false);
    struct Case {
        const char* name;
        std::optional<PathMedium> medium;
    } cases[] = { { "wlan0", PathMedium::wifi }, { "eth0", PathMedium::wired },
        { "bridge0", PathMedium::wired }, { "veth12", std::nullopt }, { "docker0", std::nullopt },
        { "virbr0", std::nullopt }, { "wg0", std::nullopt }, { "tun0", std::nullopt },
        { "absent9", std::nullopt }, { "../etc", std::nullopt } };
    for (const Case& c : cases)
        EXPECT_EQ(platform::pathMediumOf(c.name, sys.root()), c.medium) << c.name;
}

TEST(PeerPathLookup, DottedQuadsSkipTheResolverAndTheDeadlineHolds)
{
    EXPECT_EQ(platform::resolveIPv4WithDeadline("192.0.2.7", 1ms), std::vector<std::string> { "192.0.2.7" });
    EXPECT_EQ(
        platform::resolveIPv4WithDeadline("localhost", 2000ms), std::vector<std::string> { "127.0.0.1" });

    // A resolver that hangs until released: the caller's wait ends at its deadline, and once eight
    // lookups hang in the background new ones answer empty without asking the resolver.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    const platform::BlockingResolver hanging = [gate](const std::string&) {
        std::unique_lock lock(gate->mutex);
        ++gate->calls;
        gate->opened.wait_for(lock, 20s, [&] { return gate->open; });
        return std::vector<std::string> { "192.0.2.9" };
    };
    for (int i = 0; i < 8; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(platform::resolveIPv4WithDeadline("stuck.test", 50ms, hanging).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_TRUE(platform::resolveIPv4WithDeadline("stuck.test", 5s, hanging).empty());
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->calls, 8);
        gate->open = true;
    }
    gate->opened.notify_all();

    // Once the hung lookups end, lookups are asked again.
    const platform::BlockingResolver answering
        = [](const std::string&) { return std::vector<std::string> { "192.0.2.10" }; };
    std::vector<std::string> answer;
    for (int i = 0; i < 200 && answer.empty(); ++i) {
        answer = platform::resolveIPv4WithDeadline("later.test", 1s, answering);
        if (answer.empty())
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, std::vector<std::string> { "192.0.2.10" });
}

TEST(PeerPathProbe, RealSocketsOnLoopbackAnswerRefuseOrStaySilent)
{
    LoopbackPeer open(LoopbackPeer::Mode::answers), closed(LoopbackPeer::Mode::refuses),
        silent(LoopbackPeer::Mode::silent);
    const auto answered = PeerPath::probeOnceBlocking("127.0.0.1", open.port(), "", 600);
    ASSERT_TRUE(answered.rttMs) << answered.why;
    EXPECT_EQ(answered.why.rfind("answered in ", 0), 0u);
    const auto refused = PeerPath::probeOnceBlocking("127.0.0.1", closed.port(), "", 600);
    EXPECT_FALSE(refused.rttMs);
    EXPECT_TRUE(refused.why.rfind("ECONNREFUSED after", 0) == 0
        || refused.why.rfind("connect refused immediately: ECONNREFUSED", 0) == 0)
        << refused.why;
    const auto bad = PeerPath::probeOnceBlocking("300.1.1.1", open.port(), "", 600);
    EXPECT_EQ(bad.why, "'300.1.1.1' is not an IPv4 or IPv6 address");
    // A pin to an interface that went away: the routing table carries the probe, and says so.
    const auto unpinned = PeerPath::probeOnceBlocking("127.0.0.1", open.port(), "kvgone0", 600);
    EXPECT_TRUE(unpinned.rttMs);
    EXPECT_NE(unpinned.why.find(" [interface kvgone0 has no index; the routing table chose, not the pin]"),
        std::string::npos);
    EXPECT_EQ(PeerPath::errnoName(ECONNREFUSED), "ECONNREFUSED");
    EXPECT_EQ(PeerPath::errnoName(EHOSTDOWN), "EHOSTDOWN");
    EXPECT_EQ(PeerPath::errnoName(ENOENT).rfind("errno 2 (", 0), 0u);

    // Through the poll loop: two tries each, outcomes by kind.
    std::vector<PeerCandidate> table(3);
    table[0].address = table[1].address = table[2].address = "127.0.0.1";
    const uint16_t ports[] = { open.port(), closed.port(), silent.port() };
    std::vector<PeerCandidate> results;
    for (int k = 0; k < 3; ++k) {
        std::vector<PeerCandidate> one(1, table[k]);
        PeerPath::probeTogether(one, { 0 }, ports[k], 100, 200, {});
        results.push_back(one[0]);
    }
    EXPECT_EQ(results[0].outcome.kind, ProbeOutcome::Kind::answered);
    EXPECT_EQ(results[0].note.rfind("try1/100ms answered in ", 0), 0u) << results[0].note;
    EXPECT_EQ(results[1].outcome.kind, ProbeOutcome::Kind::refused);
    EXPECT_NE(results[1].note.find(" | try2/200ms "), std::string::npos) << results[1].note;
    EXPECT_EQ(results[2].outcome.kind, ProbeOutcome::Kind::pathFailed);
    EXPECT_EQ(results[2].note,
        "try1/100ms SILENT: nothing answered within 100ms | try2/200ms SILENT: nothing "
        "answered within 200ms");
}

// A host opened by an IPv6 address or a name that resolves to one: both probes (the measuring
// one and the LAN rung's main-loop one) reach a listener on the IPv6 loopback.
TEST(PeerPathProbe, AnIPv6LiteralIsProbedLikeAnIPv4One)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto answered = PeerPath::probeOnceBlocking("::1", listener.serverPort(), "", 600);
    EXPECT_TRUE(answered.rttMs) << answered.why;
    const auto rung = test::await(PeerPath::probeOnceRaw("::1", listener.serverPort(), "", 600));
    EXPECT_TRUE(rung.rttMs) << rung.why;
    const auto bad = test::await(PeerPath::probeOnceRaw("studio.local", listener.serverPort(), "", 600));
    EXPECT_FALSE(bad.rttMs);
}

TEST(PeerPathLookup, NamesResolveToBothFamiliesIPv4First)
{
    EXPECT_EQ(platform::resolveAddressesWithDeadline("::1", 1ms), std::vector<std::string> { "::1" });
    EXPECT_EQ(
        platform::resolveAddressesWithDeadline("192.0.2.7", 1ms), std::vector<std::string> { "192.0.2.7" });
    // localhost comes from the hosts file; other names from a scripted resolver, never the DNS.
    const auto local = platform::resolveAddressesWithDeadline("localhost", 2000ms);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.front(), "127.0.0.1");
    const platform::BlockingResolver mixed = [](const std::string&) {
        return std::vector<std::string> { "2001:db8::2", "192.0.2.7", "2001:db8::1", "192.0.2.8" };
    };
    EXPECT_EQ(platform::resolveAddressesWithDeadline("studio.test", 2000ms, mixed),
        (std::vector<std::string> { "192.0.2.7", "192.0.2.8", "2001:db8::2", "2001:db8::1" }));
    const platform::BlockingResolver unknown = [](const std::string&) { return std::vector<std::string> {}; };
    EXPECT_TRUE(platform::resolveAddressesWithDeadline("no-such-host.test", 2000ms, unknown).empty());
}

TEST(PeerPathProbe, ACableAnswerEndsTheRoundForSlowerPaths)
{
    // One port, two addresses: silent on 127.0.0.2, answering on 127.0.0.1 through a "bridge" pin.
    LoopbackPeer open(LoopbackPeer::Mode::answers);
    LoopbackPeer silent(LoopbackPeer::Mode::silent, "127.0.0.2", open.port());
    std::vector<PeerCandidate> table(2);
    table[0].address = "127.0.0.2";
    table[1].address = "127.0.0.1";
    table[1].viaInterface = "bridge-kv-none"; // no such interface: routing carries it, still a cable row
    table[1].medium = PathMedium::wired;
    const auto start = std::chrono::steady_clock::now();
    PeerPath::probeTogether(table, { 0, 1 }, open.port(), 300, 600, [](const PeerCandidate& c) {
        return c.rttMs && c.medium == PathMedium::wired && c.viaInterface.rfind("bridge", 0) == 0;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(table[1].outcome.kind, ProbeOutcome::Kind::answered) << table[1].note;
    EXPECT_EQ(table[0].outcome.kind, ProbeOutcome::Kind::notProbed);
    EXPECT_EQ(table[0].note, "not waited for: the cable answered first");
    EXPECT_FALSE(table[0].rttMs);
}

TEST(PeerPathMeasure, BackoffSkipsOnlyUnderTheCurrentSignature)
{
    LoopbackPeer open(LoopbackPeer::Mode::answers);
    PeerPathEnvironment env;
    env.interfaces
        = [] { return std::vector<LocalInterface> { pathIface("eth0", PathMedium::wired, "10.1.0.2", 24) }; };
    env.resolve = [](const std::string&) { return std::vector<std::string> { "127.0.0.1" }; };
    PeerProbeBackoff backoff;
    backoff.signature = PeerPath::networkSignature(env.interfaces());
    EXPECT_EQ(backoff.signature, "eth0=10.1.0.2");
    backoff.entries["studio.local|127.0.0.1|"] = { 3, 130 };
    auto m = PeerPath::bestWithTable("Studio.local", open.port(), std::nullopt, {}, &backoff, 100, env);
    ASSERT_EQ(m.table.size(), 1u);
    EXPECT_EQ(m.table[0].outcome, ProbeOutcome::skipped(130, 3));
    EXPECT_EQ(m.table[0].note, "backing off: no answer on this path 3 rounds running; next try in 30s");
    EXPECT_FALSE(m.choice);
    backoff.signature = "eth0=10.9.9.9";
    m = PeerPath::bestWithTable("Studio.local", open.port(), std::nullopt, {}, &backoff, 100, env);
    ASSERT_TRUE(m.choice) << PeerPath::describe(m.table);
    EXPECT_EQ(m.choice->address, "127.0.0.1");
    EXPECT_EQ(m.choice->pathName, "Network");
}

TEST(PeerPathMeasure, DotLocalNamesAreAskedOnEachWiredInterface)
{
    PeerPathEnvironment env;
    env.interfaces = [] {
        return std::vector<LocalInterface> { pathIface(
                                                 "bridge0", PathMedium::wired, "169.254.12.7", 16, "Bridge"),
            pathIface("wlan0", PathMedium::wifi, "192.168.1.21", 24, "Wi-Fi") };
    };
    env.resolve = [](const std::string&) {
        return std::vector<std::string> { "169.254.3.4", "192.168.1.9" };
    };
    std::vector<std::string> asked;
    std::mutex askedLock;
    env.resolveScoped = [&](const std::string& host, const std::string& iface, int timeoutMs) {
        std::lock_guard guard(askedLock);
        asked.push_back(host + "@" + iface + "/" + std::to_string(timeoutMs));
        return std::vector<std::string> { "169.254.3.4" };
    };
    const auto table = PeerPath::candidates("studio.local", {}, env);
    EXPECT_EQ(asked, std::vector<std::string> { "studio.local@bridge0/400" });
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].viaInterface, "bridge0");
    EXPECT_EQ(table[1].viaInterface, "wlan0");
    asked.clear();
    PeerPath::candidates("studio.lan", {}, env);
    EXPECT_TRUE(asked.empty());
}

// ---- the monitor over a scripted measurement --------------------------------------------------

struct ScriptedMeasure {
    std::mutex lock;
    std::vector<std::optional<PeerPathChoice>> answers; // popped front; empty list: nothing answers
    int calls = 0;
    std::chrono::milliseconds delay { 0 };

    PeerPathMonitor::Measure fn()
    {
        return [this](const std::string&, uint16_t, const std::optional<PeerPathChoice>&,
                   const std::optional<PeerProbeBackoff>&, double, const std::vector<LocalInterface>&) {
            std::this_thread::sleep_for(delay);
            std::lock_guard guard(lock);
            ++calls;
            PeerPath::Measurement m;
            m.networkSignature = "eth0=10.0.0.2";
            if (!answers.empty()) {
                m.choice = answers.front();
                answers.erase(answers.begin());
            }
            return m;
        };
    }
    int callCount()
    {
        std::lock_guard guard(lock);
        return calls;
    }
};

TEST(PeerPathMonitorWatches, SessionAndPickerWatchesAreKeptApart)
{
    ScriptedMeasure script;
    viewer::ManualClock clock;
    PeerPathMonitor monitor(script.fn(), clock);
    monitor.watch("Studio.local", 7883, true);
    monitor.watch("studio.local", 7883, false);
    monitor.unwatchAll();
    EXPECT_TRUE(monitor.watched("studio.local"));
    EXPECT_TRUE(monitor.ticking());
    monitor.unwatch("studio.local");
    EXPECT_FALSE(monitor.watched("studio.local"));
    EXPECT_FALSE(monitor.ticking());
    monitor.watch("den.local", 7883, false);
    monitor.unwatch("den.local");
    EXPECT_TRUE(monitor.watched("den.local"));
    test::pumpUntil([&] { return !monitor.inFlight("studio.local") && !monitor.inFlight("den.local"); });
    monitor.joinMeasurements();
}

TEST(PeerPathMonitorStore, APathSurvivesTwoEmptyMeasurementsAndGoesOnTheThird)
{
    ScriptedMeasure script;
    const PeerPathChoice wired { "169.254.3.4", PathMedium::wired, "Bridge", "bridge0", 1.5 };
    script.answers = { wired, PeerPathChoice { "169.254.3.4", PathMedium::wired, "Bridge", "bridge0", 2.5 },
        std::nullopt, std::nullopt, std::nullopt };
    viewer::ManualClock clock;
    PeerPathMonitor monitor(script.fn(), clock);
    std::vector<std::string> lines;
    monitor.logSink = [&](const std::string& line) { lines.push_back(line); };
    int publishes = 0;
    auto sub = monitor.paths.subscribe([&](const auto&) { ++publishes; });
    struct Round {
        bool held;
        std::size_t lines;
    } rounds[] = { { true, 1 }, { true, 1 }, { true, 1 }, { true, 1 }, { false, 2 } };
    for (const Round& r : rounds) {
        const auto verdict = test::await(monitor.bestNow("studio.local", 7883, 5));
        EXPECT_EQ(monitor.paths->count("studio.local") == 1, r.held) << verdict.note;
        EXPECT_EQ(lines.size(), r.lines) << verdict.note;
    }
    EXPECT_EQ(publishes, 3); // first path, new round-trip time, dropped
    EXPECT_EQ(lines.back(),
        "peerpath: studio.local path Bridge 169.254.3.4 via bridge0 -> none (falls back to the name)");
    monitor.joinMeasurements();
}

TEST(PeerPathMonitorBestNow, ASlowMeasurementLosesToTheLimit)
{
    ScriptedMeasure script;
    script.delay = 400ms;
    viewer::ManualClock clock;
    PeerPathMonitor monitor(script.fn(), clock);
    const auto verdict = test::await(monitor.bestNow("studio.local", 7883, 0.15));
    EXPECT_EQ(verdict.note, "NOT MEASURED: the probe did not finish in 150 ms; cache empty");
    EXPECT_FALSE(verdict.fresh);
    monitor.joinMeasurements();
}

TEST(PeerPathMonitorRefresh, OneMeasurementPerHostAtATimeAndIdleReadsStartAtMostOne)
{
    ScriptedMeasure script;
    script.delay = 100ms;
    script.answers = { PeerPathChoice { "10.0.0.9", PathMedium::wired, "Ethernet", "eth0", 1 } };
    viewer::ManualClock clock;
    PeerPathMonitor monitor(script.fn(), clock);
    EXPECT_FALSE(monitor.path("studio.local", 7883));
    EXPECT_FALSE(monitor.path("studio.local", 7883)); // in flight: no second measurement
    ASSERT_TRUE(test::pumpUntil([&] { return !monitor.inFlight("studio.local"); }));
    EXPECT_TRUE(monitor.path("studio.local", 7883));
    EXPECT_FALSE(monitor.inFlight("studio.local")); // fresh: no refresh within 30 s
    clock.advance(31);
    monitor.path("studio.local", 7883);
    EXPECT_TRUE(monitor.inFlight("studio.local"));
    ASSERT_TRUE(test::pumpUntil([&] { return !monitor.inFlight("studio.local"); }));
    EXPECT_EQ(script.callCount(), 2);
    monitor.joinMeasurements();
}

TEST(PeerPathMonitorBackoff, WakeClearsItAndCountsWhatItCleared)
{
    ScriptedMeasure script;
    viewer::ManualClock clock;
    PeerPathMonitor monitor(script.fn(), clock);
    std::vector<std::string> lines;
    monitor.logSink = [&](const std::string& line) { lines.push_back(line); };
    monitor.wokeFromSleep();
    EXPECT_TRUE(lines.empty());
    // Three failing paths through the monitor's own bookkeeping.
    auto failingMeasure
        = [](const std::string&, uint16_t, const std::optional<PeerPathChoice>&,
              const std::optional<PeerProbeBackoff>&, double, const std::vector<LocalInterface>&) {
              PeerPath::Measurement m;
              m.networkSignature = "eth0=10.0.0.2";
              for (const char* a : { "10.0.0.7", "10.0.0.8", "10.0.0.9" }) {
                  PeerCandidate c;
                  c.address = a;
                  c.outcome = ProbeOutcome::of(ProbeOutcome::Kind::pathFailed);
                  m.table.push_back(c);
              }
              return m;
          };
    PeerPathMonitor failingMonitor(failingMeasure, clock);
    failingMonitor.logSink = [&](const std::string& line) { lines.push_back(line); };
    test::await(failingMonitor.bestNow("studio.local", 7883, 5));
    EXPECT_EQ(failingMonitor.backoff().entries.size(), 3u);
    failingMonitor.wokeFromSleep();
    EXPECT_EQ(lines.back(), "peerpath: woke from sleep; cleared 3 path backoff(s)");
    EXPECT_TRUE(failingMonitor.backoff().entries.empty());
    failingMonitor.joinMeasurements();
    monitor.joinMeasurements();
}

} // namespace
} // namespace kovra
