// The kernel receive buffers of a connection's ICE sockets: a key frame arrives as a burst of
// hundreds of packets, which the kernel's default buffer (about 200 KiB) drops the tail of when
// the receiving thread is a little late (lost video is not repaired).
#include "peer_pair.h"
#include "webrtc/internal/socket_buffers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace kovra::webrtc::test {
namespace {

long readSysctl(const char* path)
{
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

// The process's UDP sockets bound to 127.0.0.1: descriptor by socket inode (a descriptor number
// is reused once an earlier case's connection lets its socket go; the inode is not).
std::map<ino_t, int> loopbackUdpSockets()
{
    std::map<ino_t, int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(dir))
            continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_in address {};
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        struct stat status { };
        if (fstat(fd, &status) == 0)
            out.emplace(status.st_ino, fd);
    }
    closedir(dir);
    return out;
}

TEST(SocketBuffers, AConnectedPairReceivesIntoEnlargedKernelBuffers)
{
    const long allowed = readSysctl("/proc/sys/net/core/rmem_max");
    const long standard = readSysctl("/proc/sys/net/core/rmem_default");
    if (allowed <= standard)
        GTEST_SKIP() << "this kernel allows no receive buffer above its default (net.core.rmem_max "
                     << allowed << ")";
    // Linux reports twice the size asked for (its bookkeeping share), capped at rmem_max first.
    const long expected = 2 * std::min<long>(detail::kIceReceiveBufferBytes, allowed);

    const auto before = loopbackUdpSockets();
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto track = factory.createVideoTrack(factory.createVideoSource(false));
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    ASSERT_TRUE(pair.a->addTransceiver(track, init)->sender());
    auto channel = pair.a->createDataChannel("_reliable", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(waitUntil([&] {
        return pair.a->iceGatheringState() == IceGatheringState::complete
            && pair.b->iceGatheringState() == IceGatheringState::complete;
    }));
    waitUntil([] { return false; }, 200); // the last state changes reach the main thread

    int counted = 0;
    for (const auto& [inode, fd] : loopbackUdpSockets()) {
        if (before.contains(inode))
            continue;
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
        EXPECT_GE(size, expected) << "socket " << fd << " receives into the kernel's default buffer";
        ++counted;
    }
    EXPECT_GE(counted, 2) << "no ICE socket of either side was found";
    channel->close();
    pair.a->close();
    pair.b->close();
}

} // namespace
} // namespace kovra::webrtc::test
