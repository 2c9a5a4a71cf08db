#include "app/viewer/model/apple_host.h"

#include "app/shell/diag_log.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace kovra::viewer::AppleHost {

namespace {

bool isWindows(const ViewerDevice& device)
{
    std::string platform = device.platform;
    std::transform(platform.begin(), platform.end(), platform.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return platform == "windows";
}

struct Entry {
    std::optional<std::string> addr;
    double at = 0; // uptime seconds
};

struct ProbeState {
    std::mutex lock;
    std::map<std::string, Entry> cache;
    std::set<std::string> inflight;
    int started = 0;
    const Clock* clock = &Clock::system();
};

ProbeState& state()
{
    static ProbeState s;
    return s;
}

constexpr double kFresh = 60.0;

} // namespace

bool offerAppleEngine()
{
    const auto defaults = platform::Defaults::standard();
    return !defaults.contains("viewer_offer_apple_engine") || defaults.boolValue("viewer_offer_apple_engine");
}

std::optional<std::string> forDevice(const ViewerDevice& device)
{
    if (!offerAppleEngine() || isWindows(device))
        return std::nullopt;
    std::optional<std::string> address;
    if (const auto host = LANBrowser::shared().lanHostname(device)) {
        const auto path = PeerPathMonitor::shared().path(*host, viewerConnectServices().gatewayPort);
        address = path ? path->address : *host;
    } else {
        address = RailProbe::cachedAddress(device.room);
    }
    // A host that serves no VNC (Kovra Desktop itself offers none) is not offered to a VNC viewer.
    if (!address || VncProbe::serves(*address) != true)
        return std::nullopt;
    return address;
}

namespace VncProbe {

namespace {

struct Answer {
    bool serves = false;
    double at = 0; // uptime seconds
};

struct State {
    std::mutex lock;
    std::map<std::string, Answer> cache;
    std::set<std::string> inflight;
    const Clock* clock = &Clock::system();
    uint16_t port = 5900;
};

State& vncState()
{
    static State s;
    return s;
}

void record(const std::string& address, bool serves)
{
    auto& s = vncState();
    std::lock_guard guard(s.lock);
    s.cache[address] = Answer { serves, s.clock->uptime() };
    s.inflight.erase(address);
}

// One connection to the VNC port: a server greets first with its version ("RFB 003.008\n").
void probe(const std::string& address, uint16_t port)
{
    auto* socket = new QTcpSocket(QCoreApplication::instance());
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    const auto done = std::make_shared<bool>(false);
    const auto finish = [socket, address, done](bool serves) {
        if (std::exchange(*done, true))
            return;
        record(address, serves);
        socket->abort();
        socket->deleteLater();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, finish] {
        if (socket->bytesAvailable() >= 4)
            finish(socket->peek(4) == "RFB ");
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [finish] { finish(false); });
    QObject::connect(limit, &QTimer::timeout, socket, [finish] { finish(false); });
    limit->start(1500);
    socket->connectToHost(QString::fromStdString(address), port);
}

} // namespace

std::optional<bool> serves(const std::string& address)
{
    auto& s = vncState();
    std::optional<bool> answer;
    bool start = false;
    uint16_t port = 0;
    {
        std::lock_guard guard(s.lock);
        const auto found = s.cache.find(address);
        if (found != s.cache.end())
            answer = found->second.serves;
        const bool fresh = found != s.cache.end() && s.clock->uptime() - found->second.at < kFresh;
        start = !fresh && s.inflight.insert(address).second;
        port = s.port;
    }
    if (start) {
        auto* app = QCoreApplication::instance();
        if (app)
            QMetaObject::invokeMethod(app, platform::handedOver([address, port] { probe(address, port); }),
                Qt::QueuedConnection);
        else
            record(address, false);
    }
    return answer;
}

void reset(const Clock* clock, uint16_t port)
{
    auto& s = vncState();
    std::lock_guard guard(s.lock);
    s.cache.clear();
    s.inflight.clear();
    s.clock = clock ? clock : &Clock::system();
    s.port = port;
}

} // namespace VncProbe

namespace RailProbe {

std::optional<std::string> cachedAddress(const std::string& room)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    const double now = s.clock->uptime();
    const auto found = s.cache.find(room);
    if (found != s.cache.end() && now - found->second.at < kFresh)
        return found->second.addr;
    if (!s.inflight.count(room)) {
        s.inflight.insert(room);
        ++s.started;
        // The probe runs on the main loop, whoever asked; the caller never waits for it.
        auto* app = QCoreApplication::instance();
        const auto start = [room] {
            auto running = probe(room);
            (void)running; // runs on by itself
        };
        if (app)
            QMetaObject::invokeMethod(app, platform::handedOver(start), Qt::QueuedConnection);
    }
    return found != s.cache.end() ? found->second.addr : std::nullopt;
}

QCoro::Task<void> probe(std::string room)
{
    const auto& services = viewerConnectServices();
    std::optional<std::string> address;
    if (currentRailAddress()) {
        const auto url = viewer_http::withQuery(
            "http://" + services.railHost + ":" + std::to_string(services.gatewayPort) + "/rail-token",
            { { "room", room } });
        if (url) {
            const auto sending = viewer_http::send(
                viewer_http::request(*url, std::chrono::milliseconds(2500)), std::nullopt);
            const viewer_http::Reply reply = co_await sending;
            if (reply.status == 200)
                address = services.railHost;
        }
    }
    bool armed = false;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        const auto previous = s.cache.find(room);
        armed = address && (previous == s.cache.end() || previous->second.addr != address);
        s.cache[room] = Entry { address, s.clock->uptime() };
        s.inflight.erase(room);
    }
    if (armed)
        DiagLog::shared().log("viewer: VNC over the tunnel armed \u2014 " + *address
            + " owns this room, so a VNC viewer can reach it away from its home network");
}

void reset(const Clock* clock)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.cache.clear();
    s.inflight.clear();
    s.started = 0;
    s.clock = clock ? clock : &Clock::system();
}

bool running(const std::string& room)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.inflight.count(room) > 0;
}

int probesStarted()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.started;
}

} // namespace RailProbe

} // namespace kovra::viewer::AppleHost
