// The cable between two network namespaces: what crosses it, how late, and that nothing of it is
// left once it is removed. Needs root and vde2 (scripts/setup-deps); skipped without them.
#include "namespace_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kovra::bench::CableFaults;
using kovra::bench::NamespaceLink;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40920;

bool canMakeNamespaces()
{
    return ::geteuid() == 0 && ::access("/usr/bin/vde_switch", X_OK) == 0
        && ::access("/usr/bin/wirefilter", X_OK) == 0;
}

// A UDP socket made inside namespace `ns` (a thread of its own enters it: a network namespace is
// a thread's, and a socket keeps the one it was made in), bound to `address`:`port` when given.
int udpSocketIn(const std::string& ns, const char* address, uint16_t port)
{
    int fd = -1;
    std::thread([&] {
        const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (::setns(nsFd, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at {};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &at.sin_addr);
            if (fd >= 0 && port && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::close(nsFd);
    }).join();
    return fd;
}

struct Crossing {
    int arrived = 0;
    double shortestMs = 1e9; // one way, of those that arrived
};

// `count` datagrams from the viewer's side to the host's, 2 ms apart, each carrying its send time;
// what arrived within a second of the last.
Crossing sendAcross(const NamespaceLink& link, int count)
{
    Crossing out;
    const int receiver = udpSocketIn(link.hostNamespace(), kovra::bench::kHostSideAddress, kPort);
    const int sender = udpSocketIn(link.viewerNamespace(), kovra::bench::kViewerSideAddress, 0);
    EXPECT_GE(receiver, 0);
    EXPECT_GE(sender, 0);
    if (receiver < 0 || sender < 0)
        return out;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kovra::bench::kHostSideAddress, &to.sin_addr);
    std::thread sending([&] {
        for (int i = 0; i < count; ++i) {
            const int64_t now = Clock::now().time_since_epoch().count();
            ::sendto(sender, &now, sizeof now, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto giveUp = Clock::now() + std::chrono::milliseconds(2 * count + 1000);
    while (out.arrived < count && Clock::now() < giveUp) {
        pollfd wait { receiver, POLLIN, 0 };
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        int64_t sent = 0;
        if (::recv(receiver, &sent, sizeof sent, 0) != sizeof sent)
            continue;
        ++out.arrived;
        const double ms = double(Clock::now().time_since_epoch().count() - sent) / 1e6;
        out.shortestMs = std::min(out.shortestMs, ms);
    }
    sending.join();
    ::close(sender);
    ::close(receiver);
    return out;
}

// Processes whose network namespace is the one with inode `inode`.
int processesIn(ino_t inode)
{
    int found = 0;
    const std::string wanted = "net:[" + std::to_string(inode) + "]";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path() / "ns" / "net", unreadable);
        found += !unreadable && target.string() == wanted ? 1 : 0;
    }
    return found;
}

TEST(NamespaceLink, TheCableLosesAndDelaysAsAsked)
{
    if (!canMakeNamespaces())
        GTEST_SKIP() << "needs root and vde2";
    struct Case {
        CableFaults faults;
        int fewestArrived; // of 200
        int mostArrived;
    };
    const Case cases[] = {
        { { 0, 30 }, 200, 200 }, // nothing lost, each at least 30 ms late
        { { 50, 0 }, 50, 150 }, // about half lost (far outside this band once in millions of runs)
        { { 0, 0 }, 200, 200 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faults.lossPercent << " % loss, " << c.faults.delayMs << " ms");
        NamespaceLink link;
        ASSERT_TRUE(link.make(c.faults)) << link.error();
        const Crossing crossed = sendAcross(link, 200);
        EXPECT_GE(crossed.arrived, c.fewestArrived);
        EXPECT_LE(crossed.arrived, c.mostArrived);
        if (crossed.arrived > 0) {
            EXPECT_GE(crossed.shortestMs, c.faults.delayMs * 0.95);
        }
    }
}

TEST(NamespaceLink, RemovingLeavesNoNamespaceNorProcessBehind)
{
    if (!canMakeNamespaces())
        GTEST_SKIP() << "needs root and vde2";
    NamespaceLink link;
    ASSERT_TRUE(link.make({ 1, 5 })) << link.error();
    std::vector<std::pair<std::string, ino_t>> made;
    for (const std::string& ns : { link.hostNamespace(), link.viewerNamespace() }) {
        struct stat info { };
        ASSERT_EQ(::stat(("/run/netns/" + ns).c_str(), &info), 0) << ns;
        made.emplace_back(ns, info.st_ino);
    }
    // Each side holds its switch.
    for (const auto& [ns, inode] : made)
        EXPECT_GE(processesIn(inode), 1) << ns;
    link.remove();
    for (const auto& [ns, inode] : made) {
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns)) << ns;
        EXPECT_EQ(processesIn(inode), 0) << ns;
    }
}

} // namespace
