// The cable listener under hostile peers on the cable, run against a live host on loopback
// sockets: peers that trickle a hello, stay silent, say a hello under another key or send bytes
// that are no hello, all at once and while a viewer streams. Each is closed and logged within the
// hello's one deadline, more of them than a listen backlog holds are taken together, and the
// viewer that streams meanwhile goes on receiving; the door opens again for the next viewer.
#include "cable/cable_handshake.h"
#include "cable/cable_sealing.h"
#include "cable_test_support.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/socket.h>

using namespace kovra::cable;
using namespace kovra::cable::test;

namespace {

uint32_t hostilePattern(int x, int y, int n)
{
    return 0xFF000000u | uint32_t((x * 5 + n) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8 | uint32_t(x ^ y);
}

/// A wrong-key hello as the viewer would write it, taken from the wire of a socket pair.
std::string foreignHello()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return {};
    sendHello(pair[0], CableKeys::freshSecret(), kovra::platform::crypto::randomBytes(connectionNonceBytes));
    std::string bytes(8 + connectionNonceBytes + helloPlainBytes + tagBytes, '\0');
    const bool read = CableSocket::readAll(pair[1], bytes.data(), bytes.size());
    ::close(pair[0]);
    ::close(pair[1]);
    return read ? bytes : std::string();
}

/// Whether the host closes `fd` within `seconds` (bytes it may send first are read and dropped).
bool closedByHost(int fd, int seconds)
{
    CableSocket::setTimeouts(fd, seconds);
    char sink[256];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (n < 0 && errno != EINTR)
            return false; // the time ran out with the connection still open
    }
    return false;
}

/// Sends `bytes` one at a time, one every `gap`, until the host closes the connection or all
/// are sent; how many went out before the close.
size_t trickle(int fd, const std::string& bytes, std::chrono::milliseconds gap)
{
    for (size_t sent = 0; sent < bytes.size(); ++sent) {
        if (::send(fd, bytes.data() + sent, 1, MSG_NOSIGNAL) != 1)
            return sent;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, int(gap.count())) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
                return sent + 1;
        }
    }
    return bytes.size();
}

class CableHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pinning to "lo" needs CAP_NET_RAW on kernels before 5.7.
        const int fd = CableSocket::listen("127.0.0.1", 0, "lo");
        if (fd < 0)
            GTEST_SKIP() << "cannot pin a socket to lo here (errno " << errno << ")";
        ::close(fd);
        secret = CableKeys::freshSecret();
        CableHost::Options o("127.0.0.1", 0, secret);
        o.stripRows = 16;
        o.log = hostLines.sink();
        run = std::make_unique<HostRun>(o);
        ASSERT_TRUE(run->start()) << hostLines.all();
        feed(run->host, picture(kTestW, kTestH, [](int x, int y) { return hostilePattern(x, y, 0); }));
    }
    std::unique_ptr<ViewerRun> viewer()
    {
        CableViewer::Options o("127.0.0.1", run->port, secret);
        o.log = viewerLines.sink();
        o.offeredSize = std::make_pair(uint32_t(kTestW), uint32_t(kTestH));
        auto v = std::make_unique<ViewerRun>(std::move(o));
        if (!v->start())
            v.reset();
        return v;
    }
    int connectRaw() const
    {
        return CableSocket::connect("127.0.0.1", run->port, std::nullopt, std::nullopt);
    }

    std::string secret;
    Lines hostLines, viewerLines;
    std::unique_ptr<HostRun> run;
};

TEST_F(CableHostile, PeersThatDoNotSpeakTheWireAreClosedWhileAViewerStreams)
{
    auto live = viewer();
    ASSERT_TRUE(live) << viewerLines.all() << hostLines.all();
    ASSERT_TRUE(waitUntil([&] { return live->viewer.frameCount() >= 1; }));

    const std::string wrongKey = foreignHello();
    ASSERT_FALSE(wrongKey.empty());
    struct Peer {
        const char* what;
        std::string sends; // all at once; nothing for a silent peer
    };
    const std::vector<Peer> peers {
        { "a silent peer", {} },
        { "a silent peer after half a header", std::string("\x3c\0\0", 3) },
        { "a hello under another key", wrongKey },
        { "another hello under another key", foreignHello() },
        { "an HTTP request", "GET / HTTP/1.1\r\nHost: cable\r\n\r\n" },
        { "random bytes", kovra::platform::crypto::randomBytes(64) },
        { "a header announcing 4 GB", std::string("\xff\xff\xff\xff\x08\0\0\0", 8) },
        { "a silent peer beyond a backlog's worth", {} },
        { "one more silent peer", {} },
    };
    std::vector<int> fds;
    for (const auto& p : peers) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0) << p.what << " could not connect (errno " << errno << ")";
        if (!p.sends.empty()) {
            ASSERT_TRUE(CableSocket::writeAll(fd, p.sends.data(), p.sends.size())) << p.what;
        }
        fds.push_back(fd);
    }
    // A hello trickled a byte every 250 ms never becomes whole: the one deadline ends it.
    size_t trickled = 0;
    std::thread trickler([&] {
        const int fd = connectRaw();
        if (fd >= 0) {
            trickled = trickle(fd, foreignHello(), std::chrono::milliseconds(250));
            ::close(fd);
        }
    });
    for (size_t i = 0; i < peers.size(); ++i) {
        EXPECT_TRUE(closedByHost(fds[i], 8)) << peers[i].what << " was left open\n" << hostLines.all();
        ::close(fds[i]);
    }
    trickler.join();
    EXPECT_LT(trickled, wrongKey.size()) << "the trickled hello was read to its end";

    // Every one was refused and told in the log; the streaming viewer never noticed.
    EXPECT_TRUE(waitUntil([&] { return run->host.snapshot().refused == peers.size() + 1; }))
        << run->host.snapshot().refused << "\n"
        << hostLines.all();
    EXPECT_EQ(hostLines.count("did not open with a valid hello"), int(peers.size() + 1));
    const uint64_t before = live->viewer.frameCount();
    feed(run->host, picture(kTestW, kTestH, [](int x, int y) { return hostilePattern(x, y, 1); }));
    EXPECT_TRUE(waitUntil([&] { return live->viewer.frameCount() > before; })) << viewerLines.all();
    EXPECT_FALSE(live->ended.load());
    EXPECT_EQ(hostLines.count("host: viewer gone"), 0);
}

// A second viewer with the right key while one streams waits its turn for as long as it can and
// is then turned away; the first goes on, and once it leaves the next viewer is served.
TEST_F(CableHostile, ASecondViewerNeverDisplacesTheOneServed)
{
    auto first = viewer();
    ASSERT_TRUE(first) << viewerLines.all() << hostLines.all();
    ASSERT_TRUE(waitUntil([&] { return first->viewer.frameCount() >= 1; }));
    EXPECT_FALSE(viewer()) << "a second viewer was served beside the first";
    EXPECT_TRUE(hostLines.has("host: turned away a viewer from 127.0.0.1")) << hostLines.all();
    const uint64_t before = first->viewer.frameCount();
    feed(run->host, picture(kTestW, kTestH, [](int x, int y) { return hostilePattern(x, y, 2); }));
    EXPECT_TRUE(waitUntil([&] { return first->viewer.frameCount() > before; }));
    EXPECT_FALSE(first->ended.load());

    first.reset();
    ASSERT_TRUE(waitUntil([&] { return hostLines.count("host: viewer gone") == 1; })) << hostLines.all();
    auto next = viewer();
    ASSERT_TRUE(next) << viewerLines.all() << hostLines.all();
    EXPECT_TRUE(waitUntil([&] { return next->viewer.frameCount() >= 1; }));
}

// A viewer whose hello comes while the one before is still leaving is served once it has left.
TEST_F(CableHostile, AViewerThatComesAsAnotherLeavesIsServedAfterIt)
{
    auto first = viewer();
    ASSERT_TRUE(first) << viewerLines.all();
    ASSERT_TRUE(waitUntil([&] { return first->viewer.frameCount() >= 1; }));
    std::unique_ptr<ViewerRun> second;
    std::thread connecting([&] { second = viewer(); });
    ASSERT_TRUE(waitUntil([&] { return hostLines.has("waits while another is served"); })) << hostLines.all();
    first.reset();
    connecting.join();
    ASSERT_TRUE(second) << viewerLines.all() << hostLines.all();
    EXPECT_TRUE(waitUntil([&] { return second->viewer.frameCount() >= 1; }));
}

} // namespace
