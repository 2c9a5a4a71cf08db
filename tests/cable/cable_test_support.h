// Helpers of the cable tests: a log sink, bounded waits, a host serving on its own thread, a
// viewer with its read and ping threads, pictures fed to a host, and a TCP relay that records
// (and may alter) what the host sends.
#pragma once

#include "cable/cable_clock.h"
#include "cable/cable_host.h"
#include "cable/cable_socket.h"
#include "cable/cable_viewer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovra::cable::test {

class Lines {
public:
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            std::lock_guard g(m_);
            lines_.push_back(line);
        };
    }
    bool has(const std::string& fragment) const
    {
        std::lock_guard g(m_);
        for (const auto& l : lines_)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    int count(const std::string& fragment) const
    {
        std::lock_guard g(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.find(fragment) != std::string::npos;
        return n;
    }
    std::string all() const
    {
        std::lock_guard g(m_);
        std::string out;
        for (const auto& l : lines_)
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// The picture size of the loopback cable runs.
constexpr int kTestW = 320, kTestH = 200;

inline bool waitUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

/// A BGRA picture whose pixel (x, y) is f(x, y, n).
inline platform::PixelBuffer::Ptr picture(int w, int h, const std::function<uint32_t(int, int)>& f)
{
    auto pb = platform::PixelBuffer::create(w, h, platform::PixelFormat::Bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t v = f(x, y);
            std::memcpy(pb->planeData(0) + size_t(y) * pb->planeStride(0) + size_t(x) * 4, &v, 4);
        }
    return pb;
}

inline void feed(
    CableHost& host, const platform::PixelBuffer::Ptr& pb, std::vector<platform::CaptureRect> dirty = {})
{
    platform::CaptureSample s;
    s.imageBuffer = pb;
    s.presentationTimeNs = int64_t(hostNow() * 1e9);
    s.info = platform::FrameInfo {};
    s.info->dirtyRects = std::move(dirty);
    host.deliver(s);
}

/// Whether the viewer's front surface holds exactly `pb`'s pixels (row padding ignored).
inline bool frontMatches(CableViewer& viewer, const platform::PixelBuffer& pb)
{
    const auto front = viewer.retainFrontForDisplay();
    if (!front)
        return false;
    const CableConfig c = viewer.config();
    const unsigned char* s = viewer.surfaceData(*front);
    bool same = c.width == uint32_t(pb.width()) && c.height == uint32_t(pb.height());
    for (int y = 0; same && y < pb.height(); ++y)
        same = std::memcmp(s + size_t(y) * c.bytesPerRow, pb.planeData(0) + size_t(y) * pb.planeStride(0),
                   size_t(pb.width()) * 4)
            == 0;
    viewer.releaseFromDisplay(*front);
    return same;
}

/// A host serving on its own thread; stopped and joined on destruction.
class HostRun {
public:
    explicit HostRun(CableHost::Options o)
        : host(std::move(o))
    {
    }
    /// `enter` starts a thread (in a network namespace, for instance) that runs what it is given.
    bool start(const std::function<std::thread(std::function<void()>)>& enter = {})
    {
        std::atomic<int> opened { -1 };
        auto body = [this, &opened] {
            const auto p = host.openListener();
            port = p.value_or(0);
            opened = p ? 1 : 0;
            if (p)
                host.serve();
        };
        thread = enter ? enter(body) : std::thread(body);
        waitUntil([&] { return opened.load() >= 0; });
        return opened.load() == 1;
    }
    ~HostRun()
    {
        host.stop();
        if (thread.joinable())
            thread.join();
    }
    CableHost host;
    uint16_t port = 0;
    std::thread thread;
};

/// A connected viewer with its read and ping threads.
class ViewerRun {
public:
    explicit ViewerRun(CableViewer::Options o)
        : viewer(std::move(o))
    {
    }
    bool start(double pingInterval = 0.25)
    {
        if (!viewer.connect())
            return false;
        reader = std::thread([this] {
            viewer.readLoop();
            ended = true;
        });
        if (pingInterval > 0) // none: no ping thread
            pinger = std::thread([this, pingInterval] { viewer.pingLoop(pingInterval); });
        return true;
    }
    ~ViewerRun()
    {
        viewer.stop();
        if (reader.joinable())
            reader.join();
        if (pinger.joinable())
            pinger.join();
    }
    CableViewer viewer;
    std::thread reader, pinger;
    std::atomic<bool> ended { false };
};

/// A loopback relay for one connection at a time: viewer → host bytes pass unchanged; host →
/// viewer messages are recorded whole and handed to `alter` (message index, header, body) first.
class Relay {
public:
    using Alter = std::function<void(int index, unsigned char* header, std::vector<unsigned char>& body)>;
    Relay(std::string hostAddress, uint16_t hostPort, Alter alter = {})
        : hostAddress_(std::move(hostAddress))
        , hostPort_(hostPort)
        , alter_(std::move(alter))
    {
        listenFd_ = CableSocket::listen("127.0.0.1", 0, "");
        port = CableSocket::localPort(listenFd_).value_or(0);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    /// Per connection, the host's messages: header then body.
    std::vector<std::vector<std::vector<unsigned char>>> connections() const
    {
        std::lock_guard g(m_);
        return seen_;
    }
    /// Per connection, the first bytes the viewer sent.
    std::vector<std::vector<unsigned char>> viewerOpenings() const
    {
        std::lock_guard g(m_);
        return openings_;
    }
    uint16_t port = 0;

private:
    void run()
    {
        while (!stop_) {
            pollfd p { listenFd_, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int v = ::accept(listenFd_, nullptr, nullptr);
            if (v < 0)
                continue;
            const int h = CableSocket::connect(hostAddress_, hostPort_, std::nullopt, std::nullopt);
            if (h < 0) {
                ::close(v);
                continue;
            }
            {
                std::lock_guard g(m_);
                seen_.emplace_back();
                openings_.emplace_back();
            }
            std::thread up([this, v, h] {
                unsigned char buf[4096];
                for (;;) {
                    const ssize_t n = ::recv(v, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    {
                        std::lock_guard g(m_);
                        auto& o = openings_.back();
                        if (o.size() < 256)
                            o.insert(o.end(), buf, buf + std::min<ssize_t>(n, 256));
                    }
                    if (!CableSocket::writeAll(h, buf, size_t(n)))
                        break;
                }
                ::shutdown(h, SHUT_RDWR);
            });
            int index = 0;
            for (;;) {
                unsigned char header[8];
                if (!CableSocket::readAll(h, header, 8))
                    break;
                std::vector<unsigned char> body(le::get32(header));
                if (!CableSocket::readAll(h, body.data(), body.size()))
                    break;
                if (alter_)
                    alter_(index, header, body);
                ++index;
                {
                    std::lock_guard g(m_);
                    std::vector<unsigned char> whole(header, header + 8);
                    whole.insert(whole.end(), body.begin(), body.end());
                    seen_.back().push_back(std::move(whole));
                }
                if (!CableSocket::writeAll(v, header, 8)
                    || !CableSocket::writeAll(v, body.data(), body.size()))
                    break;
            }
            ::shutdown(v, SHUT_RDWR);
            up.join();
            ::close(v);
            ::close(h);
        }
    }
    std::string hostAddress_;
    uint16_t hostPort_;
    Alter alter_;
    int listenFd_ = -1;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<std::vector<std::vector<unsigned char>>> seen_;
    std::vector<std::vector<unsigned char>> openings_;
};

} // namespace kovra::cable::test
