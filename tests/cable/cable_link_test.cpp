// Host and viewer across real loopback sockets with pictures fed to the host: the picture
// arrives exact, a partial change carries only its strips, tampering and a wrong secret are
// refused, reconnects never reuse a key, and a silent client does not hold the link.
#include "cable/cable_handshake.h"
#include "cable/cable_sealing.h"
#include "cable_netns_support.h"
#include "cable_test_support.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <sys/socket.h>

using namespace kovra::cable;
using namespace kovra::cable::test;

namespace {

uint32_t pattern(int x, int y, int n)
{
    return 0xFF000000u | uint32_t((x * 7 + n) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8 | uint32_t(x ^ y);
}

/// The two roads a viewer takes: this machine's loopback, and a veth pair between two network
/// namespaces whose ends are both "bridge0" (sockets pinned to it at both ends).
enum class Road { loopback, veth };

class CableLink : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() { }
    static void TearDownTestSuite() { veth_.reset(); }

    void SetUp() override
    {
        if (GetParam() == Road::veth) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "network namespaces need root here";
            if (!veth_)
                veth_ = std::make_unique<VethPair>();
            if (!veth_->ok)
                GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs";
            hostAddress = veth_->hostAddress;
        } else {
            // Pinning to "lo" needs CAP_NET_RAW on kernels before 5.7.
            const int fd = CableSocket::listen("127.0.0.1", 0, "lo");
            if (fd < 0)
                GTEST_SKIP() << "cannot pin a socket to lo here (errno " << errno
                             << "; CAP_NET_RAW needed before Linux 5.7)";
            ::close(fd);
            hostAddress = "127.0.0.1";
        }
        secret = CableKeys::freshSecret();
    }
    /// Runs `work` on the viewer's side (in its namespace on the veth road) and waits for it.
    void onViewerSide(const std::function<void()>& work)
    {
        if (GetParam() == Road::veth)
            VethPair::inside(veth_->viewerNs, work).join();
        else
            work();
    }
    std::function<std::thread(std::function<void()>)> hostSide()
    {
        if (GetParam() == Road::loopback)
            return {};
        return [ns = veth_->hostNs](
                   std::function<void()> work) { return VethPair::inside(ns, std::move(work)); };
    }
    CableHost::Options hostOptions()
    {
        CableHost::Options o(hostAddress, 0, secret);
        o.stripRows = 16;
        o.verifyEvery = 1;
        o.log = hostLines.sink();
        o.onViewerLive = [this](bool live) { (live ? liveOn : liveOff)++; };
        return o;
    }
    CableViewer::Options viewerOptions(uint16_t port, std::optional<std::string> key = std::nullopt,
        std::optional<std::string> host = std::nullopt)
    {
        CableViewer::Options o(host.value_or(hostAddress), port, key.value_or(secret));
        o.verify = true;
        o.log = viewerLines.sink();
        o.offeredSize = std::make_pair(uint32_t(kTestW), uint32_t(kTestH));
        if (GetParam() == Road::veth && !host)
            o.bindInterface = "bridge0";
        return o;
    }
    /// A connected viewer made and started on the viewer's side; null when it did not connect.
    std::unique_ptr<ViewerRun> viewer(CableViewer::Options o, double pingInterval = 0.25)
    {
        std::unique_ptr<ViewerRun> v;
        onViewerSide([&] {
            v = std::make_unique<ViewerRun>(std::move(o));
            if (!v->start(pingInterval))
                v.reset();
        });
        return v;
    }
    /// A relay on the viewer's side (its loopback) in front of the host.
    std::unique_ptr<Relay> relay(uint16_t port, Relay::Alter alter = {})
    {
        std::unique_ptr<Relay> r;
        onViewerSide([&] { r = std::make_unique<Relay>(hostAddress, port, std::move(alter)); });
        return r;
    }
    int rawConnect(uint16_t port)
    {
        int fd = -1;
        onViewerSide([&] { fd = CableSocket::connect(hostAddress, port, std::nullopt, std::nullopt); });
        return fd;
    }

    static std::unique_ptr<VethPair> veth_;
    std::string hostAddress;
    std::string secret;
    Lines hostLines, viewerLines;
    std::atomic<int> liveOn { 0 }, liveOff { 0 };
};

std::unique_ptr<VethPair> CableLink::veth_;

} // namespace

TEST_P(CableLink, PictureArrivesExactAndDeltasCarryOnlyChangedStrips)
{
    HostRun run(hostOptions());
    ASSERT_TRUE(run.start(hostSide())) << hostLines.all();
    EXPECT_EQ(run.host.listenerPinnedTo(), GetParam() == Road::veth ? "bridge0" : "lo");
    auto first = picture(kTestW, kTestH, [](int x, int y) { return pattern(x, y, 0); });
    feed(run.host, first);
    auto v = viewer(viewerOptions(run.port));
    ASSERT_TRUE(v) << viewerLines.all() << hostLines.all();
    EXPECT_EQ(v->viewer.config().stripRows, 16u);
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() == 1; }))
        << viewerLines.all() << hostLines.all();
    EXPECT_TRUE(frontMatches(v->viewer, *first));
    ASSERT_TRUE(waitUntil([&] { return liveOn == 1; }));

    // Rows 70-80 change: strips 4 and 5 of 16 rows (70/16 = 4, 80/16 = 5).
    auto second = picture(
        kTestW, kTestH, [](int x, int y) { return y >= 70 && y <= 80 ? 0xFF123456u : pattern(x, y, 0); });
    feed(run.host, second, { { 0, 70, double(kTestW), 11 } });
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() == 2; })) << viewerLines.all();
    EXPECT_TRUE(frontMatches(v->viewer, *second));
    auto timings = v->viewer.drainTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_TRUE(timings[0].keyframe);
    EXPECT_EQ(timings[0].strips, 13); // ceil(200 / 16)
    EXPECT_FALSE(timings[1].keyframe);
    EXPECT_EQ(timings[1].strips, 2);
    EXPECT_EQ(timings[1].bytes, 80u + 2 * (16u * v->viewer.config().bytesPerRow + 16));

    // The same pixels again: nothing is sent.
    feed(run.host, picture(kTestW, kTestH, [](int x, int y) {
        return y >= 70 && y <= 80 ? 0xFF123456u : pattern(x, y, 0);
    }));
    ASSERT_TRUE(waitUntil([&] { return run.host.snapshot().unchanged == 1; }));
    const auto c = run.host.snapshot();
    EXPECT_EQ(c.sent, 2u);
    EXPECT_EQ(c.keyframes, 1u);
    EXPECT_EQ(c.stripsSent, 15u);
    const auto vc = v->viewer.snapshot();
    EXPECT_EQ(vc.hashChecks, 2u);
    EXPECT_EQ(vc.hashMismatches, 0u);
    ASSERT_TRUE(waitUntil([&] { return !std::isnan(v->viewer.clockRttMs()); }));
    EXPECT_LT(std::abs(v->viewer.clockOffset()), 0.05); // one machine, one clock

    v->viewer.stop();
    ASSERT_TRUE(waitUntil([&] { return hostLines.has("host: viewer gone (the viewer said goodbye)"); }))
        << hostLines.all();
    EXPECT_EQ(liveOff, 1);
    EXPECT_FALSE(viewerLines.has("viewer: the read ended"));
}

TEST_P(CableLink, WrongSecretTamperingAndOversizeAreRefused)
{
    HostRun run(hostOptions());
    ASSERT_TRUE(run.start(hostSide())) << hostLines.all();
    auto pb = picture(kTestW, kTestH, [](int x, int y) { return pattern(x, y, 1); });
    feed(run.host, pb);
    {
        SCOPED_TRACE("a viewer without the secret");
        EXPECT_FALSE(viewer(viewerOptions(run.port, CableKeys::freshSecret())));
        EXPECT_TRUE(viewerLines.has("viewer: the host did not answer with a valid config"));
        EXPECT_TRUE(
            waitUntil([&] { return hostLines.has("did not open with a valid hello (1 refused so far)"); }));
        EXPECT_EQ(run.host.snapshot().sent, 0u);
    }
    {
        SCOPED_TRACE("a configuration of another size than the offer's");
        auto o = viewerOptions(run.port);
        o.offeredSize = std::make_pair(uint32_t(kTestW), uint32_t(kTestH + 8));
        EXPECT_FALSE(viewer(o));
        EXPECT_EQ(viewerLines.count("did not answer with a valid config"), 2);
    }
    {
        SCOPED_TRACE("one byte of a strip flipped on the way");
        // The first frame, whatever the host sent before it (a busy host may send another message
        // first): the key frame.
        auto flipped = std::make_shared<std::atomic<bool>>(false);
        auto r = relay(run.port, [flipped](int, unsigned char* header, std::vector<unsigned char>& body) {
            if (header[4] == uint8_t(CableMsgType::frame) && !flipped->exchange(true))
                body[80 + 1000] ^= 0x01; // inside strip 0 of the keyframe
        });
        auto v = viewer(viewerOptions(r->port, std::nullopt, std::string("127.0.0.1")));
        ASSERT_TRUE(v) << viewerLines.all();
        ASSERT_TRUE(waitUntil([&] { return v->ended.load(); }));
        EXPECT_TRUE(viewerLines.has("viewer: a strip of frame")) << viewerLines.all();
        EXPECT_TRUE(viewerLines.has("failed authentication; closing"));
        EXPECT_EQ(v->viewer.frameCount(), 0u);
        EXPECT_FALSE(v->viewer.retainFrontForDisplay()); // nothing is ever shown
    }
}

TEST_P(CableLink, ReconnectsNeverReuseAKey)
{
    HostRun run(hostOptions());
    ASSERT_TRUE(run.start(hostSide())) << hostLines.all();
    feed(run.host, picture(kTestW, kTestH, [](int x, int y) { return pattern(x, y, 2); }));
    auto r = relay(run.port);
    for (int i = 0; i < 2; ++i) {
        // No pings: each connection's host messages are then config (1) and the keyframe (2).
        auto v = viewer(viewerOptions(r->port, std::nullopt, std::string("127.0.0.1")), 0);
        ASSERT_TRUE(v) << viewerLines.all();
        ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() == 1; }));
        v->viewer.stop();
        ASSERT_TRUE(waitUntil([&, i] { return hostLines.count("host: viewer gone") == i + 1; }));
    }
    ASSERT_TRUE(waitUntil([&] {
        const auto c = r->connections();
        auto hasFrame = [](const std::vector<std::vector<unsigned char>>& messages) {
            for (const auto& m : messages)
                if (m[4] == uint8_t(CableMsgType::frame))
                    return true;
            return false;
        };
        return c.size() == 2 && hasFrame(c[0]) && hasFrame(c[1]);
    }));
    const auto seen = r->connections();
    const auto openings = r->viewerOpenings();
    // Each side's nonce travels in clear and is new per connection.
    ASSERT_GE(openings[0].size(), 24u);
    ASSERT_GE(openings[1].size(), 24u);
    EXPECT_NE(std::vector<unsigned char>(openings[0].begin() + 8, openings[0].begin() + 24),
        std::vector<unsigned char>(openings[1].begin() + 8, openings[1].begin() + 24));
    EXPECT_NE(std::vector<unsigned char>(seen[0][0].begin() + 8, seen[0][0].begin() + 24),
        std::vector<unsigned char>(seen[1][0].begin() + 8, seen[1][0].begin() + 24));
    // Both keyframes carry the same pixels under the same counter (config 1, frame 2) and strip
    // index: only a fresh key makes their ciphertexts differ.
    auto firstFrame = [](const std::vector<std::vector<unsigned char>>& messages) {
        for (const auto& m : messages)
            if (m[4] == uint8_t(CableMsgType::frame))
                return m;
        return std::vector<unsigned char>();
    };
    ASSERT_EQ(seen[0][1][4], uint8_t(CableMsgType::frame));
    ASSERT_EQ(seen[1][1][4], uint8_t(CableMsgType::frame));
    const auto a = firstFrame(seen[0]);
    const auto b = firstFrame(seen[1]);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(std::vector<unsigned char>(a.begin() + 8 + 80, a.begin() + 8 + 80 + 256),
        std::vector<unsigned char>(b.begin() + 8 + 80, b.begin() + 8 + 80 + 256));
    // Frame ids go on across connections.
    EXPECT_EQ(run.host.snapshot().keyframes, 2u);
}

TEST_P(CableLink, ASilentClientDoesNotHoldTheLink)
{
    HostRun run(hostOptions());
    ASSERT_TRUE(run.start(hostSide())) << hostLines.all();
    feed(run.host, picture(kTestW, kTestH, [](int x, int y) { return pattern(x, y, 3); }));
    const int silent = rawConnect(run.port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([&] { return hostLines.has("host: connection from"); }));
    const auto start = std::chrono::steady_clock::now();
    auto v = viewer(viewerOptions(run.port));
    ASSERT_TRUE(v) << viewerLines.all() << hostLines.all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The viewer is served while the silent one still has its hello's time; then that ends.
    EXPECT_TRUE(waitUntil([&] {
        return hostLines.has(
            "host: refused a connection that did not open with a valid hello (1 refused so far)");
    }));
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() == 1; }));
    ::close(silent);
}

TEST_P(CableLink, GarbageFromAViewerEndsOnlyItsConnection)
{
    HostRun run(hostOptions());
    ASSERT_TRUE(run.start(hostSide())) << hostLines.all();
    feed(run.host, picture(kTestW, kTestH, [](int x, int y) { return pattern(x, y, 4); }));
    // A hello header announcing 4 GB, then one claiming a type that does not exist.
    for (const std::vector<unsigned char>& junk :
        { std::vector<unsigned char> { 0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0 },
            std::vector<unsigned char>(8, 0x7F) }) {
        const int fd = rawConnect(run.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(CableSocket::writeAll(fd, junk.data(), junk.size()));
        char c;
        CableSocket::setTimeouts(fd, 5);
        EXPECT_LE(::recv(fd, &c, 1, 0), 0); // closed without an answer
        ::close(fd);
    }
    auto v = viewer(viewerOptions(run.port));
    ASSERT_TRUE(v) << hostLines.all();
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() == 1; }));
    EXPECT_EQ(run.host.snapshot().refused, 2u);
}

INSTANTIATE_TEST_SUITE_P(Roads, CableLink, ::testing::Values(Road::loopback, Road::veth),
    [](const ::testing::TestParamInfo<Road>& info) {
        return info.param == Road::veth ? "Veth" : "Loopback";
    });

// The cable is pulled after the opening: nothing acknowledges the viewer's pings any more, its
// socket fills and its ping thread blocks in a send; stopping the viewer must not wait for that send.
TEST(CableViewerStop, NeverWaitsOnASendThatBlocks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    VethPair veth;
    if (!veth.ok)
        GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs";
    const std::string secret = CableKeys::freshSecret();
    std::atomic<int> listenFd { -2 };
    std::atomic<bool> done { false };
    std::thread host = VethPair::inside(veth.hostNs, [&] {
        const int l = CableSocket::listen(veth.hostAddress, 0, "bridge0");
        listenFd = l;
        if (l < 0)
            return;
        const int fd = ::accept(l, nullptr, nullptr);
        if (fd < 0)
            return;
        CableSocket::setTimeouts(fd, 3);
        if (const auto nonce = readHello(fd, secret)) {
            CableConfig c;
            c.width = c.height = 64;
            c.bytesPerRow = 256;
            const std::string hostNonce(16, 'h');
            CableChannel out(CableKeys::forConnection(secret, *nonce, hostNonce)->hostToViewer);
            sendConfig(fd, out, c, *nonce, hostNonce);
        }
        waitUntil([&] { return done.load(); }, std::chrono::seconds(20));
        ::close(fd);
    });
    ASSERT_TRUE(waitUntil([&] { return listenFd.load() != -2; }));
    ASSERT_GE(listenFd.load(), 0);
    const uint16_t port = *CableSocket::localPort(listenFd.load());

    CableViewer::Options o(veth.hostAddress, port, secret);
    o.bindInterface = "bridge0";
    o.socketBufferBytes = 4096;
    o.log = [](const std::string&) {};
    std::unique_ptr<CableViewer> viewer;
    bool connected = false;
    std::atomic<bool> pingEnded { false };
    std::thread pinger;
    VethPair::inside(veth.viewerNs, [&] {
        viewer = std::make_unique<CableViewer>(o);
        connected = viewer->connect();
    }).join();
    ASSERT_TRUE(connected);
    ASSERT_EQ(std::system(("ip -n " + veth.hostNs + " link set bridge0 down").c_str()), 0);
    pinger = std::thread([&] {
        viewer->pingLoop(0);
        pingEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the socket is full by now
    ASSERT_FALSE(pingEnded.load());
    const auto start = std::chrono::steady_clock::now();
    viewer->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    pinger.join(); // the shut-down socket ends the blocked send
    done = true;
    host.join();
    ::close(listenFd.load());
}

namespace {

/// A viewer written out by hand on the wire: the opening, then messages as a test chooses.
struct HandViewer {
    int fd = -1;
    std::optional<ViewerOpening> opening;
    ~HandViewer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool open(uint16_t port, const std::string& secret)
    {
        fd = CableSocket::connect("127.0.0.1", port, std::nullopt, std::nullopt);
        if (fd < 0)
            return false;
        CableSocket::setTimeouts(fd, 5);
        const std::string nonce = kovra::platform::crypto::randomBytes(16);
        if (!sendHello(fd, secret, nonce))
            return false;
        opening = readConfig(fd, secret, nonce);
        return opening.has_value();
    }
    /// The next frame's header (its strips are read and dropped); none when something else came.
    std::optional<CableFrameHeader> frame()
    {
        const auto h = CableSocket::readHeader(fd);
        if (!h || h->type != CableMsgType::frame)
            return std::nullopt;
        std::vector<unsigned char> body(h->length);
        if (!CableSocket::readAll(fd, body.data(), body.size()))
            return std::nullopt;
        const uint64_t s = opening->in.nextSeq();
        unsigned char plain[64];
        if (!opening->in.open(body.data(), 64, body.data() + 64, s, wholeMessagePart,
                CableChannel::aad(CableMsgType::frame, h->length), plain))
            return std::nullopt;
        return CableFrameHeader::decode(plain);
    }
    bool send(CableMsgType type, const std::string& payload) { return opening->out.send(fd, type, payload); }
    bool ack(uint64_t id, uint64_t status)
    {
        const auto a = CableAck { id, 0, status }.encode();
        return send(CableMsgType::ack, std::string(reinterpret_cast<const char*>(a.data()), a.size()));
    }
};

} // namespace

TEST(CableHostReader, AcknowledgmentsResyncsAndPings)
{
    const int probe = CableSocket::listen("127.0.0.1", 0, "lo");
    if (probe < 0)
        GTEST_SKIP() << "cannot pin a socket to lo here";
    ::close(probe);
    Lines lines;
    const std::string secret = CableKeys::freshSecret();
    CableHost::Options o("127.0.0.1", 0, secret);
    o.stripRows = 16;
    o.log = lines.sink();
    HostRun run(o);
    ASSERT_TRUE(run.start());
    auto a = picture(64, 64, [](int x, int y) { return uint32_t(x + y); });
    feed(run.host, a);
    HandViewer v;
    ASSERT_TRUE(v.open(run.port, secret)) << lines.all();
    auto first = v.frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->baseId, 0u);
    EXPECT_EQ(first->mask, 0xFu);

    // An acknowledgment of another frame frees nothing: a new picture waits.
    ASSERT_TRUE(v.ack(first->frameId + 7, 0));
    feed(run.host, picture(64, 64, [](int x, int y) { return y < 16 ? 5u : uint32_t(x + y); }));
    // The right one with status 1 (hash mismatch): the next frame is whole again.
    ASSERT_TRUE(v.ack(first->frameId, 1));
    auto second = v.frame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frameId, first->frameId + 1);
    EXPECT_EQ(second->baseId, 0u);
    EXPECT_EQ(run.host.snapshot().resyncs, 1u);

    // A clean acknowledgment, then a delta of the one strip that changed.
    ASSERT_TRUE(v.ack(second->frameId, 0));
    feed(run.host, picture(64, 64, [](int x, int y) {
        return y >= 40 && y < 44 ? 9u : y < 16 ? 5u : uint32_t(x + y);
    }));
    auto third = v.frame();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->baseId, second->frameId);
    EXPECT_EQ(third->mask, 0b100u);

    // A resync makes the next frame whole, even with nothing new captured since.
    ASSERT_TRUE(v.send(CableMsgType::resync, {}));
    auto fourth = v.frame();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->baseId, 0u);
    EXPECT_EQ(run.host.snapshot().resyncs, 2u);

    // A ping is answered with its bytes and the host's time; one of 7 bytes ends the connection.
    ASSERT_TRUE(v.ack(fourth->frameId, 0));
    ASSERT_TRUE(v.send(CableMsgType::ping, std::string("12345678")));
    const auto h = CableSocket::readHeader(v.fd);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->type, CableMsgType::pong);
    const auto pong = v.opening->in.receiveBody(v.fd, h->type, h->length, 16);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->substr(0, 8), "12345678");
    EXPECT_GT(le::getF64(reinterpret_cast<const unsigned char*>(pong->data()) + 8), 0);
    ASSERT_TRUE(v.send(CableMsgType::ping, std::string("1234567")));
    EXPECT_TRUE(waitUntil([&] { return lines.has("host: viewer gone (its read ended:"); })) << lines.all();
}

namespace {

/// A host written out by hand: answers the opening with a 64 × 32 picture of 8-row strips (4
/// strips, stride 256), then sends frames as a test builds them.
struct HandHost {
    static constexpr uint32_t kW = 64, kH = 32, kStride = 256, kRows = 8;
    int listenFd = -1, fd = -1;
    uint16_t port = 0;
    std::optional<CableChannel> out, in;
    std::string secret = CableKeys::freshSecret();
    HandHost()
    {
        listenFd = CableSocket::listen("127.0.0.1", 0, "");
        port = CableSocket::localPort(listenFd).value_or(0);
    }
    ~HandHost()
    {
        if (fd >= 0)
            ::close(fd);
        ::close(listenFd);
    }
    bool accept()
    {
        fd = ::accept(listenFd, nullptr, nullptr);
        CableSocket::setTimeouts(fd, 5);
        const auto nonce = readHello(fd, secret);
        if (!nonce)
            return false;
        const std::string hostNonce = kovra::platform::crypto::randomBytes(16);
        auto keys = CableKeys::forConnection(secret, *nonce, hostNonce);
        out.emplace(keys->hostToViewer);
        in.emplace(keys->viewerToHost);
        CableConfig c;
        c.width = kW;
        c.height = kH;
        c.bytesPerRow = kStride;
        c.stripRows = kRows;
        return sendConfig(fd, *out, c, *nonce, hostNonce);
    }
    /// A frame of the strips in `mask`, strip i filled with byte `fill + i`.
    bool frame(uint64_t id, uint64_t base, uint64_t mask, uint8_t fill, std::optional<uint64_t> hash = {})
    {
        CableConfig c;
        c.width = kW;
        c.height = kH;
        c.bytesPerRow = kStride;
        c.stripRows = kRows;
        const uint32_t length = uint32_t(c.frameWireLength(mask));
        const uint64_t s = out->nextSeq();
        const auto aad = CableChannel::aad(CableMsgType::frame, length);
        CableFrameHeader h;
        h.frameId = id;
        h.baseId = base;
        h.mask = mask;
        if (hash) {
            h.fullHash = *hash;
            h.flags = 1;
        }
        std::vector<unsigned char> body(length);
        const auto plain = h.encode();
        out->seal(plain.data(), 64, s, wholeMessagePart, aad, body.data(), body.data() + 64);
        size_t at = 80;
        for (uint32_t i = 0; i < 4; ++i) {
            if (!(mask & (1u << i)))
                continue;
            std::vector<unsigned char> strip(kRows * kStride, uint8_t(fill + i));
            out->seal(
                strip.data(), strip.size(), s, i, aad, body.data() + at, body.data() + at + strip.size());
            at += strip.size() + 16;
        }
        return CableSocket::writeHeader(fd, CableMsgType::frame, length)
            && CableSocket::writeAll(fd, body.data(), length);
    }
    /// The viewer's next message: its type and plain body.
    std::optional<std::pair<CableMsgType, std::string>> next()
    {
        for (;;) {
            const auto h = CableSocket::readHeader(fd);
            if (!h)
                return std::nullopt;
            auto body = in->receiveBody(fd, h->type, h->length, 64);
            if (!body)
                return std::nullopt;
            if (h->type != CableMsgType::ping)
                return std::make_pair(h->type, *body);
        }
    }
};

/// The hash of the picture the viewer holds after frames that filled strip i with `fills[i]`.
uint64_t hashOf(const std::array<uint8_t, 4>& fills)
{
    std::vector<unsigned char> p(HandHost::kStride * HandHost::kH);
    for (uint32_t i = 0; i < 4; ++i)
        std::fill(p.begin() + i * HandHost::kRows * HandHost::kStride,
            p.begin() + (i + 1) * HandHost::kRows * HandHost::kStride, fills[i]);
    return cableFrameHash(p.data(), HandHost::kW, HandHost::kH, HandHost::kStride);
}

} // namespace

TEST(CableViewerFrames, BasesMasksAndHashesDecideWhatIsApplied)
{
    HandHost host;
    Lines lines;
    CableViewer::Options o("127.0.0.1", host.port, host.secret);
    o.verify = true;
    o.log = lines.sink();
    ViewerRun v(o);
    std::thread accept([&] { ASSERT_TRUE(host.accept()); });
    ASSERT_TRUE(v.start(0.2)) << lines.all(); // the host side skips its pings
    accept.join();
    auto expect = [&](CableMsgType type, std::optional<uint64_t> ackedId = {}, uint64_t status = 0) {
        const auto m = host.next();
        ASSERT_TRUE(m) << lines.all();
        ASSERT_EQ(m->first, type) << lines.all();
        if (ackedId) {
            const auto ack = CableAck::decode(m->second);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->frameId, *ackedId);
            EXPECT_EQ(ack->status, status);
        }
    };
    // A keyframe lacking a strip: skipped and answered with a resync, not an ack.
    ASSERT_TRUE(host.frame(1, 0, 0b0111, 10));
    expect(CableMsgType::resync);
    // A whole keyframe with its hash: applied and acknowledged.
    ASSERT_TRUE(host.frame(2, 0, 0b1111, 10, hashOf({ 10, 11, 12, 13 })));
    expect(CableMsgType::ack, 2);
    // A delta on another base: drained and answered with a resync; the link stays up.
    ASSERT_TRUE(host.frame(3, 1, 0b0010, 50));
    expect(CableMsgType::resync);
    // A delta on the right base with an empty mask is applied (the strips come from the front).
    ASSERT_TRUE(host.frame(4, 2, 0, 0));
    expect(CableMsgType::ack, 4);
    // A delta whose hash does not match: acknowledged with status 1 and never shown.
    ASSERT_TRUE(host.frame(5, 4, 0b0001, 70, 12345));
    expect(CableMsgType::ack, 5, 1);
    EXPECT_TRUE(waitUntil(
        [&] { return lines.has("viewer: frame 5 does not match the host's hash; asking for a keyframe"); }));
    // The next delta is based on the refused frame: skipped until a keyframe comes.
    ASSERT_TRUE(host.frame(6, 5, 0b0001, 80));
    expect(CableMsgType::resync);
    const auto c = v.viewer.snapshot();
    EXPECT_EQ(c.frames, 2u);
    EXPECT_EQ(c.keyframes, 1u);
    EXPECT_EQ(c.hashChecks, 2u);
    EXPECT_EQ(c.hashMismatches, 1u);
    EXPECT_EQ(c.resyncsAsked, 4u);
    const auto front = v.viewer.retainFrontForDisplay();
    ASSERT_TRUE(front);
    EXPECT_EQ(v.viewer.surfaceData(*front)[0], 10); // frame 4's picture: frame 5 was not shown
    EXPECT_EQ(v.viewer.surfaceData(*front)[3 * HandHost::kRows * HandHost::kStride], 13);
    v.viewer.releaseFromDisplay(*front);
    // A mask beyond the picture's strips ends the connection.
    ASSERT_TRUE(host.frame(7, 0, 0b1111, 1));
    expect(CableMsgType::ack, 7);
    // Every surface but the front held for display: the next frame has nowhere to go.
    const auto held1 = v.viewer.retainFrontForDisplay();
    ASSERT_TRUE(host.frame(8, 7, 0b0001, 2));
    expect(CableMsgType::ack, 8);
    const auto held2 = v.viewer.retainFrontForDisplay();
    ASSERT_TRUE(host.frame(9, 8, 0b0001, 3));
    expect(CableMsgType::ack, 9);
    ASSERT_TRUE(held1 && held2 && *held1 != *held2);
    ASSERT_TRUE(host.frame(10, 9, 0b0001, 4));
    expect(CableMsgType::resync);
    EXPECT_TRUE(lines.has("viewer: no free surface for frame 10; asking for a keyframe"));
    v.viewer.releaseFromDisplay(*held1);
    v.viewer.releaseFromDisplay(*held2);
    CableConfig c4;
    c4.width = HandHost::kW;
    c4.height = HandHost::kH;
    c4.bytesPerRow = HandHost::kStride;
    c4.stripRows = HandHost::kRows;
    // Written by hand: header length of a 4-strip frame, header mask with a fifth bit.
    const uint32_t length = uint32_t(c4.frameWireLength(0b1111));
    const uint64_t s = host.out->nextSeq();
    CableFrameHeader bad;
    bad.frameId = 11;
    bad.baseId = 9;
    bad.mask = 0b11111;
    const auto plain = bad.encode();
    std::vector<unsigned char> body(length);
    host.out->seal(plain.data(), 64, s, wholeMessagePart, CableChannel::aad(CableMsgType::frame, length),
        body.data(), body.data() + 64);
    ASSERT_TRUE(CableSocket::writeHeader(host.fd, CableMsgType::frame, length));
    ASSERT_TRUE(CableSocket::writeAll(host.fd, body.data(), body.size()));
    EXPECT_TRUE(waitUntil([&] { return v.ended.load(); }));
    EXPECT_TRUE(lines.has("viewer: malformed frame 11 (mask or length); closing")) << lines.all();
}
