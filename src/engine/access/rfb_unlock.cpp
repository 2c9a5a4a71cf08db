#include "engine/access/rfb_unlock.h"

#include "engine/access/rfb_socket.h"
#include "engine/access/rfb_type30.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kovra {

using platform::SecretBytes;
using O = RFBUnlock::Outcome;
using Kind = ScreenSharingListener::Verdict::Kind;

std::optional<std::vector<RFBKeys::Stroke>> RFBKeys::strokes(const uint8_t* bytes, std::size_t size)
{
    std::vector<Stroke> out;
    std::size_t i = 0;
    while (i < size) {
        const uint8_t lead = bytes[i];
        std::size_t extra = 0;
        uint32_t cp = 0;
        if (lead <= 0x7F) {
            cp = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + extra >= size && extra > 0)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const uint8_t c = bytes[i + k];
            if (c < 0x80 || c > 0xBF)
                return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        i += extra + 1;
        if (cp <= 31 || (cp >= 127 && cp <= 159))
            return std::nullopt;
        out.push_back({ cp < 256 ? cp : cp + 0x01000000, (cp >= 'A' && cp <= 'Z') || needsShift(cp) });
    }
    return out;
}

bool RFBKeys::needsShift(uint32_t cp)
{
    static constexpr std::string_view shifted = "~!#$%^&*()_+{}|:<>?@\"";
    return cp < 128 && shifted.find(char(cp)) != std::string_view::npos;
}

std::array<uint8_t, 8> RFBKeys::keyEvent(uint32_t keysym, bool down)
{
    return { 4, uint8_t(down ? 1 : 0), 0, 0, uint8_t(keysym >> 24), uint8_t(keysym >> 16),
        uint8_t(keysym >> 8), uint8_t(keysym) };
}

std::vector<uint8_t> RFBKeys::releaseAllModifiers()
{
    std::vector<uint8_t> out;
    for (const auto keysym : modifiers) {
        const auto e = keyEvent(keysym, false);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

namespace {

uint32_t be32(const std::vector<uint8_t>& b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

struct StrokeWipe {
    std::vector<RFBKeys::Stroke>& strokes;
    ~StrokeWipe() { platform::secureWipe(strokes.data(), strokes.size() * sizeof(RFBKeys::Stroke)); }
};

} // namespace

RFBUnlock::Result runRFBUnlock(const RFBUnlockRun& run, const SecretBytes& password)
{
    auto pause = run.pause ? run.pause
                           : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    auto stillLocked = run.stillLocked ? run.stillLocked : [] { return true; };
    auto parsed = password.empty() ? std::nullopt : RFBKeys::strokes(password.data(), password.size());
    if (!parsed)
        return { O::badPassword, "password empty or holds a character that cannot be typed", nullptr };
    std::vector<RFBKeys::Stroke> strokes = std::move(*parsed);
    StrokeWipe wipeStrokes { strokes };
    const std::string port = std::to_string(run.port);

    const auto listening = ScreenSharingListener::checkListening(run.listener, run.port);
    if (listening.kind == Kind::untrusted)
        return { O::untrustedServer, "port " + port + " listener is not root-owned: " + listening.reason,
            nullptr };
    if (listening.kind == Kind::unmeasured)
        return { O::untrustedServer, "could not verify the port " + port + " listener: " + listening.reason,
            nullptr };
    if (listening.kind == Kind::none)
        return { O::screenSharingOff, "nothing listens on port " + port, nullptr };

    auto socket = RFBSocket::connect(run.host, run.port, run.timeout);
    if (!socket)
        return { O::screenSharingOff, "nothing answers on " + run.host + ":" + port, nullptr };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto end = [&](O outcome, std::string note) {
        socket->close();
        return RFBUnlock::Result { outcome, std::move(note), nullptr };
    };
    try {
        const auto version = socket->read(12);
        if (std::memcmp(version.data(), "RFB ", 4) != 0)
            return end(O::failed, "not an RFB server");
        const auto peer = ScreenSharingListener::checkPeer(run.listener, socket->localPort(), run.port);
        if (peer.kind == Kind::unmeasured)
            return end(O::untrustedServer, "could not verify who accepted the connection: " + peer.reason);
        if (peer.kind == Kind::untrusted)
            return end(
                O::untrustedServer, "the connection was accepted by " + peer.reason + ", not screensharingd");
        if (peer.kind == Kind::none)
            return end(O::untrustedServer,
                "no accepted connection found for port " + std::to_string(socket->localPort()));
        const std::string ours = "RFB 003.889\n";
        socket->writeAll(reinterpret_cast<const uint8_t*>(ours.data()), ours.size());
        const auto count = socket->read(1)[0];
        if (count == 0) {
            const uint32_t length = be32(socket->read(4));
            const auto reason = socket->read(std::min<uint32_t>(length, 512));
            return end(
                O::failed, "server refused the connection: " + std::string(reason.begin(), reason.end()));
        }
        const auto types = socket->read(count);
        if (std::find(types.begin(), types.end(), 30) == types.end()) {
            std::string list = "[";
            for (size_t i = 0; i < types.size(); ++i)
                list += (i ? ", " : "") + std::to_string(types[i]);
            return end(O::unsupported, "security types offered: " + list + "]");
        }
        socket->writeAll(std::vector<uint8_t> { 30 });
        const auto head = socket->read(4);
        const uint32_t generator = (uint32_t(head[0]) << 8) | head[1];
        const std::size_t keyLength = (std::size_t(head[2]) << 8) | head[3];
        if (keyLength < 64 || keyLength > 512)
            return end(O::failed, "implausible key length " + std::to_string(keyLength));
        const RFBBigUInt prime = RFBBigUInt::fromBigEndian(socket->read(keyLength));
        const RFBBigUInt serverPublic = RFBBigUInt::fromBigEndian(socket->read(keyLength));
        const RFBBigUInt g(std::vector<uint32_t> { generator });
        const RFBBigUInt one(std::vector<uint32_t> { 1 });
        const RFBBigUInt primeLess1
            = RFBBigUInt::compare(prime, one) > 0 ? RFBBigUInt::sub(prime, one) : RFBBigUInt();
        if (RFBBigUInt::compare(one, g) >= 0 || RFBBigUInt::compare(g, primeLess1) >= 0
            || RFBBigUInt::compare(one, serverPublic) >= 0
            || RFBBigUInt::compare(serverPublic, primeLess1) >= 0)
            return end(O::failed, "server key parameters out of range");
        if (std::chrono::steady_clock::now() > deadline)
            return end(O::failed, "handshake took longer than 30 s");
        const std::vector<uint8_t> user(run.user.begin(), run.user.end());
        auto response = RFBType30::respond(g, prime, serverPublic, keyLength, user, password);
        if (!response)
            return end(O::badPassword, "account name or password longer than 63 bytes");
        std::vector<uint8_t> wire = response->cipher;
        wire.insert(wire.end(), response->clientPublic.begin(), response->clientPublic.end());
        socket->writeAll(wire);
        const uint32_t status = be32(socket->read(4));
        if (status != 0) {
            socket->setReceiveTimeout(1);
            std::string reason;
            try {
                const uint32_t length = be32(socket->read(4));
                const auto text = socket->read(std::min<uint32_t>(length, 256));
                reason.assign(text.begin(), text.end());
            } catch (const RFBSocket::Failure&) {
            }
            return end(O::wrongPassword,
                "Screen Sharing refused the credentials (status " + std::to_string(status)
                    + (reason.empty() ? "" : ": " + reason) + ")");
        }
        socket->writeAll(std::vector<uint8_t> { 1 });
        socket->read(20);
        const uint32_t nameLength = be32(socket->read(4));
        socket->read(std::min<uint32_t>(nameLength, 4096));
    } catch (const RFBSocket::Failure& failure) {
        return end(O::failed, std::string("RFB: ") + failure.what());
    }
    socket->startDraining();

    // The typing sequence.
    const auto stopped = [&] {
        try {
            socket->writeAll(RFBKeys::releaseAllModifiers());
        } catch (const RFBSocket::Failure&) {
        }
        return RFBUnlock::Result { O::stoppedUnlocked, "the computer stopped reporting locked; typing stopped",
            socket };
    };
    const auto key = [&](uint32_t keysym, double gap) {
        auto down = RFBKeys::keyEvent(keysym, true);
        auto up = RFBKeys::keyEvent(keysym, false);
        socket->writeAll(down.data(), down.size());
        pause(gap);
        socket->writeAll(up.data(), up.size());
        pause(gap);
        platform::secureWipe(down.data(), down.size());
        platform::secureWipe(up.data(), up.size());
    };
    try {
        socket->writeAll(RFBKeys::releaseAllModifiers());
        for (const uint16_t at : { 300, 310 }) {
            const std::vector<uint8_t> pointer
                = { 5, 0, uint8_t(at >> 8), uint8_t(at), uint8_t(at >> 8), uint8_t(at) };
            socket->writeAll(pointer);
        }
        std::vector<uint8_t> shiftTap;
        for (const bool down : { true, false }) {
            const auto e = RFBKeys::keyEvent(0xFFE1, down);
            shiftTap.insert(shiftTap.end(), e.begin(), e.end());
        }
        socket->writeAll(shiftTap);
        pause(run.primeSeconds);
        socket->writeAll(shiftTap);
        pause(0.3);
        for (int i = 0; i < 64; ++i) {
            if (i % 16 == 0 && !stillLocked())
                return stopped();
            key(0xFF08, 0.02);
        }
        pause(0.3);
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            if (i % 4 == 0 && !stillLocked())
                return stopped();
            key(strokes[i].keysym, 0.03);
        }
        pause(0.3);
        if (!stillLocked())
            return stopped();
        auto down = RFBKeys::keyEvent(0xFF0D, true);
        socket->writeAll(down.data(), down.size());
        pause(0.03);
        auto up = RFBKeys::keyEvent(0xFF0D, false);
        socket->writeAll(up.data(), up.size());
        try {
            socket->writeAll(RFBKeys::releaseAllModifiers());
        } catch (const RFBSocket::Failure&) {
        }
    } catch (const RFBSocket::Failure& failure) {
        try {
            socket->writeAll(RFBKeys::releaseAllModifiers());
        } catch (const RFBSocket::Failure&) {
        }
        socket->close();
        return { O::failed, std::string("RFB: ") + failure.what(), nullptr };
    }
    return { O::typed, "typed the password and Return", socket };
}

} // namespace kovra
