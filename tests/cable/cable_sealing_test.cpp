// Sealing and the handshake: nonces, authenticated data, the secret's hex, per-connection keys,
// whole-message send and receive, and the hello and config over a socket pair.
#include "cable/cable_handshake.h"
#include "cable/cable_host.h"
#include "cable/cable_interface.h"
#include "cable/cable_sealing.h"
#include "cable/cable_socket.h"
#include "platform/crypto.h"
#include "platform/defaults.h"
#include "support/cable_sysfs.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kovra::cable;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
            CableSocket::setTimeouts(a, 2);
            CableSocket::setTimeouts(b, 2);
        }
    }
    ~Pair()
    {
        ::close(a);
        ::close(b);
    }
    size_t pending() const
    {
        std::vector<char> buffer(1 << 16);
        const ssize_t n = ::recv(b, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_PEEK);
        return n > 0 ? size_t(n) : 0;
    }
};

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

const std::string kSecret(32, '\x5a');

} // namespace

TEST(CableSealing, NonceAndAuthenticatedData)
{
    const auto n = CableChannel::nonce(1, wholeMessagePart);
    EXPECT_EQ(std::string(n.begin(), n.end()), bytes({ 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF }));
    const auto strip = CableChannel::nonce(0x0102, 5);
    EXPECT_EQ(std::string(strip.begin(), strip.end()), bytes({ 2, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0 }));
    const auto aad = CableChannel::aad(CableMsgType::hello, 36);
    EXPECT_EQ(std::string(aad.begin(), aad.end()), bytes({ 8, 0x24, 0, 0, 0 }));
}

TEST(CableSealing, SecretHexTable)
{
    std::vector<std::pair<std::string, bool>> cases;
    std::string padded = "  ";
    padded.append(64, 'a');
    padded.push_back('\n');
    cases.emplace_back(padded, true);
    cases.emplace_back(std::string(64, 'F'), true);
    cases.emplace_back("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789", true);
    cases.emplace_back(std::string(63, 'a'), false);
    cases.emplace_back(std::string(65, 'a'), false);
    std::string badPair(62, 'a');
    badPair.append("zz");
    cases.emplace_back(badPair, false);
    badPair.replace(62, 2, "+1");
    cases.emplace_back(badPair, false);
    cases.emplace_back("", false);
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(CableKeys::secretFromHex(text).has_value(), ok) << text;
    EXPECT_EQ(*CableKeys::secretFromHex(std::string(64, 'F')), std::string(32, '\xFF'));
    const std::string secret = CableKeys::freshSecret();
    EXPECT_EQ(CableKeys::hex(secret).size(), 64u);
    EXPECT_EQ(*CableKeys::secretFromHex(CableKeys::hex(secret)), secret);
    EXPECT_NE(CableKeys::freshSecret(), secret);
}

TEST(CableSealing, KeysAreFreshPerConnection)
{
    const std::string v1(16, '\1'), v2(16, '\2'), h1(16, '\3'), h2(16, '\4');
    EXPECT_FALSE(CableKeys::forConnection(std::string(31, 'x'), v1, h1));
    EXPECT_FALSE(CableKeys::forConnection(std::string(33, 'x'), v1, h1));
    EXPECT_FALSE(CableKeys::forConnection(kSecret, v1.substr(1), h1));
    const auto a = *CableKeys::forConnection(kSecret, v1, h1);
    const auto same = *CableKeys::forConnection(kSecret, v1, h1);
    EXPECT_EQ(a.hostToViewer, same.hostToViewer);
    EXPECT_EQ(a.viewerToHost, same.viewerToHost);
    EXPECT_NE(a.hostToViewer, a.viewerToHost);
    // Either side's nonce alone changes both keys; the hello's key differs from both.
    for (const auto& other :
        { *CableKeys::forConnection(kSecret, v2, h1), *CableKeys::forConnection(kSecret, v1, h2) }) {
        EXPECT_NE(other.hostToViewer, a.hostToViewer);
        EXPECT_NE(other.viewerToHost, a.viewerToHost);
    }
    const auto hello = *CableKeys::helloKey(kSecret, v1);
    EXPECT_NE(hello, a.hostToViewer);
    EXPECT_NE(hello, a.viewerToHost);
    EXPECT_NE(hello, *CableKeys::helloKey(kSecret, v2));
    EXPECT_NE(hello.substr(0, 32), kSecret); // the secret never seals traffic itself
}

TEST(CableSealing, WholeMessagesSendAndReceive)
{
    Pair p;
    const std::string key = kovra::platform::crypto::randomBytes(32);
    CableChannel out(key), in(key);
    ASSERT_TRUE(out.send(p.a, CableMsgType::bye, {}));
    EXPECT_EQ(p.pending(), 24u);
    auto h = CableSocket::readHeader(p.b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, CableMsgType::bye);
    EXPECT_EQ(h->length, 16u);
    EXPECT_TRUE(in.receiveBody(p.b, h->type, h->length, 64));
    EXPECT_EQ(in.seq(), 1u);

    // Too short or too long: refused unread, counter unmoved.
    ASSERT_TRUE(out.send(p.a, CableMsgType::ping, std::string(8, 'p')));
    h = CableSocket::readHeader(p.b);
    EXPECT_FALSE(in.receiveBody(p.b, h->type, 15, 64));
    EXPECT_FALSE(in.receiveBody(p.b, h->type, 81, 64));
    EXPECT_EQ(in.seq(), 1u);
    EXPECT_EQ(p.pending(), 24u);
    const auto ping = in.receiveBody(p.b, h->type, h->length, 64);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, std::string(8, 'p'));

    // A wrong tag still moves the receive counter; the next message then does not open either.
    auto packed = *out.pack(CableMsgType::ack, std::string(24, 'a'));
    packed.back() ^= 1;
    ASSERT_TRUE(CableSocket::writeAll(p.a, packed.data(), packed.size()));
    h = CableSocket::readHeader(p.b);
    EXPECT_FALSE(in.receiveBody(p.b, h->type, h->length, 64));
    EXPECT_EQ(in.seq(), 3u);
    // A message authenticated as another type does not open.
    auto resync = *out.pack(CableMsgType::resync, {});
    resync[4] = uint8_t(CableMsgType::bye);
    ASSERT_TRUE(CableSocket::writeAll(p.a, resync.data(), resync.size()));
    h = CableSocket::readHeader(p.b);
    EXPECT_FALSE(in.receiveBody(p.b, h->type, h->length, 64));
}

TEST(CableSealing, HeaderReadsAndReadEnds)
{
    Pair p;
    const unsigned char unknown[8] = { 0, 0, 0, 0, 9, 1, 2, 3 };
    ASSERT_TRUE(CableSocket::writeAll(p.a, unknown, 8));
    CableSocket::clearReadEnd();
    EXPECT_FALSE(CableSocket::readHeader(p.b));
    EXPECT_EQ(CableSocket::readEndText(CableSocket::takeReadEnd()),
        "a message failed its checks (type, length or authentication)");
    const unsigned char reserved[8] = { 3, 0, 0, 0, 7, 0xAA, 0xBB, 0xCC };
    ASSERT_TRUE(CableSocket::writeAll(p.a, reserved, 8));
    const auto h = CableSocket::readHeader(p.b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, CableMsgType::bye);
    EXPECT_EQ(h->length, 3u);
    ::shutdown(p.a, SHUT_WR);
    unsigned char rest[4];
    EXPECT_FALSE(CableSocket::readAll(p.b, rest, 4));
    EXPECT_EQ(CableSocket::readEndText(CableSocket::takeReadEnd()), "the other side closed the connection");
    Pair quiet;
    CableSocket::setTimeouts(quiet.b, 1);
    EXPECT_FALSE(CableSocket::readAll(quiet.b, rest, 1));
    EXPECT_EQ(
        CableSocket::readEndText(CableSocket::takeReadEnd()), "nothing arrived within the read timeout");
}

TEST(CableSealing, HandshakeTable)
{
    // A good opening, then each fault the host or viewer must refuse.
    {
        Pair p;
        const std::string nonce(16, 'n');
        ASSERT_TRUE(sendHello(p.a, kSecret, nonce));
        EXPECT_EQ(p.pending(), 8u + 16 + 20 + 16);
        const auto heard = readHello(p.b, kSecret);
        ASSERT_TRUE(heard);
        EXPECT_EQ(*heard, nonce);
        CableConfig c;
        c.width = 1920;
        c.height = 1080;
        c.bytesPerRow = 7680;
        const std::string hostNonce(16, 'h');
        CableChannel out(CableKeys::forConnection(kSecret, nonce, hostNonce)->hostToViewer);
        ASSERT_TRUE(sendConfig(p.b, out, c, nonce, hostNonce));
        const auto opening = readConfig(p.a, kSecret, nonce);
        ASSERT_TRUE(opening);
        EXPECT_EQ(opening->config, c);
        EXPECT_EQ(opening->in.seq(), 1u);
        EXPECT_EQ(opening->out.seq(), 0u);
    }
    {
        SCOPED_TRACE("a hello under another secret");
        Pair p;
        ASSERT_TRUE(sendHello(p.a, std::string(32, 'w'), std::string(16, 'n')));
        EXPECT_FALSE(readHello(p.b, kSecret));
    }
    {
        SCOPED_TRACE("a hello of version 2 and hellos of 19 and 21 bytes");
        for (const std::string& plain :
            { bytes({ 2, 0, 0, 0 }) + std::string(16, 'n'), bytes({ 1, 0, 0, 0 }) + std::string(15, 'n'),
                bytes({ 1, 0, 0, 0 }) + std::string(17, 'n') }) {
            Pair p;
            const std::string nonce(16, 'n');
            CableChannel hello(*CableKeys::helloKey(kSecret, nonce));
            ASSERT_TRUE(hello.send(p.a, CableMsgType::hello, plain, nonce));
            EXPECT_FALSE(readHello(p.b, kSecret));
        }
    }
    {
        SCOPED_TRACE("a config with another echo, and one of 43 bytes");
        const std::string nonce(16, 'n'), hostNonce(16, 'h');
        CableConfig c;
        c.width = c.height = 64;
        c.bytesPerRow = 256;
        const auto encoded = c.encode();
        const std::string configBytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
        for (const std::string& plain :
            { configBytes + std::string(15, 'n') + "x", configBytes + std::string(15, 'n') }) {
            Pair p;
            CableChannel out(CableKeys::forConnection(kSecret, nonce, hostNonce)->hostToViewer);
            ASSERT_TRUE(out.send(p.b, CableMsgType::config, plain, hostNonce));
            EXPECT_FALSE(readConfig(p.a, kSecret, nonce));
        }
    }
}

// A name proves nothing: only the Thunderbolt networking driver, or an interface the person
// named, makes an interface the cable.
TEST(CableInterface, TheDriverOrThePersonsNameMakesTheCable)
{
    const std::vector<std::string> named { "enx0", "" };
    const std::optional<std::string> tbt = std::string("thunderbolt-net"), none;
    const struct {
        const char* name;
        std::optional<std::string> driver;
        bool cable;
    } cases[] = {
        { "thunderbolt0", tbt, true },
        { "tb-any-name", tbt, true },
        { "enx0a1b", none, true }, // the person named it
        { "bridge0", none, false }, // a LAN or virtual-machine bridge
        { "bridge100", none, false },
        { "br0", none, false },
        { "thunderbolt0", none, false }, // a renamed veth
        { "thunderbolt0", std::string("veth"), false },
        { "eth0", std::string("virtio_net"), false },
        { "", tbt, false },
    };
    for (const auto& k : cases)
        EXPECT_EQ(isCableInterfaceName(k.name, k.driver, named), k.cable) << k.name;
    EXPECT_FALSE(isCableInterfaceName("enx0a1b", none, {}));
}

TEST(CableInterface, TheRuleReadsTheDriverFromSysfsAndTheSetting)
{
    kovra::test::TempHome home;
    kovra::test::CableSysfs sysfs({ "thunderbolt0" });
    sysfs.addVirtual("bridge0");
    sysfs.addDriven("eth0", "virtio_net");
    EXPECT_TRUE(isCableInterface("thunderbolt0"));
    EXPECT_FALSE(isCableInterface("bridge0"));
    EXPECT_FALSE(isCableInterface("eth0"));
    EXPECT_FALSE(isCableInterface("usb0")); // not in the tree at all
    EXPECT_FALSE(isCableInterface("../thunderbolt0"));
    kovra::platform::Defaults::standard().setString(kCableInterfacePrefixesKey, " usb , enx00 ,");
    EXPECT_TRUE(isCableInterface("usb0"));
    EXPECT_TRUE(isCableInterface("enx001122"));
    EXPECT_FALSE(isCableInterface("eth0"));
}

TEST(CableHostListener, AnAddressNoInterfaceHoldsIsNotServed)
{
    std::vector<std::string> lines;
    kovra::cable::CableHost::Options o("10.255.254.253", 0, std::string(32, 's'));
    o.log = [&](const std::string& line) { lines.push_back(line); };
    kovra::cable::CableHost host(o);
    EXPECT_FALSE(host.openListener());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "host: no interface holds 10.255.254.253; the cable picture is not served");
    host.serve(); // returns at once without a listener
}
