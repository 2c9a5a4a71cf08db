// The cable link as either end reads it from the other: the viewer's hello and the host's config
// over a real socket (raw, or sealed with the run's keys so the plain bodies are reached), sealed
// control messages, and the fixed records (configuration, frame header, acknowledgment).
#include "cable/cable_handshake.h"
#include "cable/cable_sealing.h"
#include "cable/cable_socket.h"
#include "cable/cable_wire.h"
#include "fuzz_input.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace kovra::cable;

namespace {

const std::string kSecret(secretBytes, '\x5a');
const std::string kViewerNonce(connectionNonceBytes, '\x11');
const std::string kHostNonce(connectionNonceBytes, '\x22');

/// A socket whose far end has written `bytes` and closed.
class Wire {
public:
    explicit Wire(std::string_view bytes)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            __builtin_trap();
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fds_[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                __builtin_trap();
            at += size_t(n);
        }
        ::close(fds_[1]);
    }
    ~Wire() { ::close(fds_[0]); }
    int fd() const { return fds_[0]; }

private:
    int fds_[2] {};
};

std::string sealed(
    CableChannel& channel, CableMsgType type, const std::string& plain, std::string_view prefix)
{
    const auto packed = channel.pack(type, plain, prefix);
    if (!packed)
        return {};
    return std::string(packed->begin(), packed->end());
}

void records(const std::string& bytes)
{
    if (const auto config = CableConfig::decode(bytes)) {
        if (config->isSane()) {
            (void)config->maxFrameWireLength();
            (void)config->frameWireLength(config->allStripsMask());
            for (uint32_t strip = 0; strip < config->stripCount(); ++strip)
                (void)config->rows(strip);
            (void)stripsIn(config->allStripsMask(), config->stripCount());
        }
        if (CableConfig::decode(std::string_view(
                reinterpret_cast<const char*>(config->encode().data()), CableConfig::wireSize))
            != config)
            __builtin_trap();
    }
    (void)CableAck::decode(bytes);
    if (bytes.size() >= CableFrameHeader::wireSize) {
        const auto header = CableFrameHeader::decode(reinterpret_cast<const unsigned char*>(bytes.data()));
        (void)stripsIn(header.mask, 64);
    }
    if (!bytes.empty())
        (void)msgTypeFrom(uint8_t(bytes[0]));
    (void)CableKeys::secretFromHex(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte() % 6;
    const std::string rest = in.rest();
    switch (mode) {
    case 0: {
        Wire wire(rest);
        (void)readHello(wire.fd(), kSecret);
        break;
    }
    case 1: {
        // A hello sealed as a viewer seals it, around the input's plain body.
        CableChannel hello(*CableKeys::helloKey(kSecret, kViewerNonce));
        Wire wire(sealed(hello, CableMsgType::hello, rest, kViewerNonce));
        (void)readHello(wire.fd(), kSecret);
        break;
    }
    case 2: {
        Wire wire(rest);
        (void)readConfig(wire.fd(), kSecret, kViewerNonce);
        break;
    }
    case 3: {
        const auto keys = CableKeys::forConnection(kSecret, kViewerNonce, kHostNonce);
        CableChannel out(keys->hostToViewer);
        Wire wire(sealed(out, CableMsgType::config, rest, kHostNonce));
        (void)readConfig(wire.fd(), kSecret, kViewerNonce);
        break;
    }
    case 4: {
        // A control message of any type sealed under the connection's key, read as the far end does.
        const auto keys = CableKeys::forConnection(kSecret, kViewerNonce, kHostNonce);
        CableChannel out(keys->viewerToHost);
        CableChannel back(keys->viewerToHost);
        const auto type
            = msgTypeFrom(uint8_t(rest.empty() ? 0 : rest[0] % 8 + 1)).value_or(CableMsgType::ack);
        Wire wire(sealed(out, type, rest.empty() ? rest : rest.substr(1), {}));
        const auto header = CableSocket::readHeader(wire.fd());
        if (header)
            if (const auto plain = back.receiveBody(wire.fd(), header->type, header->length, maxControlPlain))
                records(*plain);
        break;
    }
    default:
        records(rest);
        break;
    }
    return 0;
}
