#include "vnc_reader.h"

#include "frame_stamp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

class Connection {
public:
    explicit Connection(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        timeval limit { 20, 0 }; // no read or write waits longer (a loaded machine's first picture)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint64_t received() const { return received_; }

    bool read(void* to, size_t n)
    {
        auto* p = static_cast<uint8_t*>(to);
        while (n > 0) {
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
            received_ += uint64_t(got);
        }
        return true;
    }
    bool write(const void* from, size_t n) { return ::send(fd_, from, n, MSG_NOSIGNAL) == ssize_t(n); }
    template <typename T> std::optional<T> readBig()
    {
        uint8_t bytes[sizeof(T)];
        if (!read(bytes, sizeof bytes))
            return std::nullopt;
        T value = 0;
        for (uint8_t b : bytes)
            value = T((value << 8) | b);
        return value;
    }
    bool skip(size_t n)
    {
        uint8_t buffer[4096];
        while (n > 0) {
            const size_t chunk = std::min(n, sizeof buffer);
            if (!read(buffer, chunk))
                return false;
            n -= chunk;
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t received_ = 0;
};

void putBig16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

bool requestUpdate(Connection& c, bool incremental, uint16_t width, uint16_t height)
{
    std::vector<uint8_t> m { 3, uint8_t(incremental ? 1 : 0) };
    putBig16(m, 0);
    putBig16(m, 0);
    putBig16(m, width);
    putBig16(m, height);
    return c.write(m.data(), m.size());
}

// Version, no security, shared session, 32-bit little-endian true colour (B, G, R, X in memory),
// raw encoding. The error text, or empty.
std::string handshake(Connection& c, uint16_t& width, uint16_t& height)
{
    char version[12];
    if (!c.read(version, sizeof version) || std::memcmp(version, "RFB 003.", 8) != 0)
        return "no RFB greeting";
    if (!c.write("RFB 003.008\n", 12))
        return "cannot answer the greeting";
    const auto count = c.readBig<uint8_t>();
    if (!count || *count == 0)
        return "the server offers no security type";
    std::vector<uint8_t> types(*count);
    if (!c.read(types.data(), types.size()))
        return "security types cut short";
    if (std::find(types.begin(), types.end(), uint8_t(1)) == types.end())
        return "the server wants authentication (run it with -nopw)";
    const uint8_t none = 1;
    if (!c.write(&none, 1))
        return "cannot choose a security type";
    const auto result = c.readBig<uint32_t>();
    if (!result || *result != 0)
        return "security handshake refused";
    const uint8_t shared = 1;
    if (!c.write(&shared, 1))
        return "cannot send the client init";
    const auto w = c.readBig<uint16_t>();
    const auto h = c.readBig<uint16_t>();
    if (!w || !h || !c.skip(16))
        return "server init cut short";
    const auto nameLength = c.readBig<uint32_t>();
    if (!nameLength || *nameLength > 4096 || !c.skip(*nameLength))
        return "server name cut short";
    width = *w;
    height = *h;
    // bpp 32, depth 24, little-endian, true colour, maxima 255, shifts red 16, green 8, blue 0.
    const uint8_t format[20] = { 0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0 };
    const uint8_t encodings[8] = { 2, 0, 0, 1, 0, 0, 0, 0 }; // raw only
    if (!c.write(format, sizeof format) || !c.write(encodings, sizeof encodings))
        return "cannot set the pixel format";
    return {};
}

std::optional<uint16_t> stampOf(const std::vector<uint8_t>& frame, int width, int height)
{
    if (width < 256 || height < 16)
        return std::nullopt;
    std::vector<uint8_t> luma(size_t(width) * 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = frame.data() + (size_t(y) * width + x) * 4;
            luma[size_t(y) * width + x] = uint8_t((int(p[0]) + p[1] + p[2]) / 3);
        }
    }
    return glass::readStampLuma(luma.data(), width, width, 16, width, 16);
}

} // namespace

VncResult readVncServer(uint16_t port, glass::StampPainter& painter, int seconds, int warmupSeconds)
{
    VncResult result;
    Connection c(port);
    if (!c.ok()) {
        result.error = "cannot connect to the VNC server";
        return result;
    }
    uint16_t width = 0;
    uint16_t height = 0;
    result.error = handshake(c, width, height);
    if (!result.error.empty())
        return result;
    std::vector<uint8_t> frame(size_t(width) * height * 4);
    if (!requestUpdate(c, false, width, height)) {
        result.error = "cannot ask for the first update";
        return result;
    }
    const auto start = Clock::now();
    const auto measureFrom = start + std::chrono::seconds(warmupSeconds);
    const auto end = measureFrom + std::chrono::seconds(seconds);
    std::optional<uint16_t> last;
    uint64_t bytesAtMeasure = 0;
    bool measuring = false;
    glass::GlassFigures& f = result.figures;
    while (Clock::now() < end) {
        const auto type = c.readBig<uint8_t>();
        if (!type) {
            result.error = "the server stopped answering";
            return result;
        }
        if (*type == 0) { // framebuffer update
            const auto rects = c.skip(1) ? c.readBig<uint16_t>() : std::nullopt;
            if (!rects) {
                result.error = "update cut short";
                return result;
            }
            for (int i = 0; i < *rects; ++i) {
                const auto x = c.readBig<uint16_t>();
                const auto y = c.readBig<uint16_t>();
                const auto w = c.readBig<uint16_t>();
                const auto h = c.readBig<uint16_t>();
                const auto encoding = c.readBig<int32_t>();
                if (!encoding || *x + *w > width || *y + *h > height) {
                    result.error = "a rectangle outside the screen";
                    return result;
                }
                if (*encoding == -223) { // desktop size: not asked for, but harmless
                    continue;
                }
                if (*encoding != 0) {
                    result.error = "an encoding other than raw: " + std::to_string(*encoding);
                    return result;
                }
                for (int row = 0; row < *h; ++row) {
                    uint8_t* to = frame.data() + ((size_t(*y) + row) * width + *x) * 4;
                    if (!c.read(to, size_t(*w) * 4)) {
                        result.error = "pixels cut short";
                        return result;
                    }
                }
            }
            const auto seen = Clock::now();
            if (!requestUpdate(c, true, width, height)) {
                result.error = "cannot ask for an update";
                return result;
            }
            if (!measuring && seen >= measureFrom) {
                measuring = true;
                bytesAtMeasure = c.received();
            }
            const auto n = stampOf(frame, width, height);
            if (!n || n == last)
                continue;
            last = n;
            const int64_t painted = painter.take(*n);
            if (!measuring)
                continue;
            ++f.framesDecoded;
            f.width = width;
            f.height = height;
            if (painted > 0) {
                const int64_t seenNs
                    = std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count();
                f.latenciesMs.push_back(double(seenNs - painted) / 1e6);
            } else {
                ++f.framesUnreadable;
            }
        } else if (*type == 1) { // colour map entries
            const auto n = c.skip(3) ? c.readBig<uint16_t>() : std::nullopt;
            if (!n || !c.skip(size_t(*n) * 6)) {
                result.error = "colour map cut short";
                return result;
            }
        } else if (*type == 2) { // bell
        } else if (*type == 3) { // cut text
            const auto n = c.skip(3) ? c.readBig<uint32_t>() : std::nullopt;
            if (!n || *n > (1u << 24) || !c.skip(*n)) {
                result.error = "cut text cut short";
                return result;
            }
        } else {
            result.error = "unknown server message " + std::to_string(*type);
            return result;
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - measureFrom).count();
    if (f.seconds > 0)
        f.receivedBps = double(c.received() - bytesAtMeasure) * 8 / f.seconds;
    if (f.framesDecoded == 0)
        result.error = "no new picture over the measured span";
    return result;
}

} // namespace kovra::bench
