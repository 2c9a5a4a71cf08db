#include "app/host/web_viewer_server.h"

#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/lan_grant.h"
#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "engine/admission/mac_seat_registry.h"
#include "kovra_build_paths.h"
#include "parlane/support/continuation.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <cstdio>

namespace kovra {
namespace {

using GatewayHttp::kHtml;
using GatewayHttp::kJson;
using GatewayHttp::kText;

constexpr auto kCableProbeStartWindow = std::chrono::milliseconds(2000); // the last probe ends by 2.3 s
constexpr int kCableProbeTimeoutMs = 300;
constexpr auto kAnsweredLinger = std::chrono::seconds(10);

void diag(const std::string& text)
{
    DiagLog::shared().log(text);
}

// A text a request brought, as log lines carry it: no secret it may hold reaches the log.
std::string requestText(const std::string& text)
{
    return redactedUrl(text);
}

void systemLog(const std::string& text)
{
    platform::SystemLog::write(platform::SystemLogLevel::notice, text);
}

std::optional<std::string> installedViewerPage()
{
    // Installed beside the program under share/kovra-desktop; a build tree reads the source copy.
    const QString app = QCoreApplication::applicationDirPath();
    const QStringList candidates {
        app + QStringLiteral("/../share/kovra-desktop/viewer.html"),
#ifdef KOVRA_SOURCE_SHARE_DIR
        QStringLiteral(KOVRA_SOURCE_SHARE_DIR "/viewer.html"),
#endif
    };
    for (const QString& path : candidates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (QString::fromUtf8(bytes).toUtf8() != bytes)
            return std::nullopt;
        return bytes.toStdString();
    }
    return std::nullopt;
}

} // namespace

WebViewerServer::WebViewerServer(uint16_t port, std::string room, Services services)
    : port_(port)
    , room_(std::move(room))
    , services_(std::move(services))
{
    if (!services_.mint)
        services_.mint = [](const GatewayMint& m) {
            // Local access tokens: 6 hours, signed with the LAN secret.
            return DevToken::mint(
                m.identity, m.room, LanAuth::kApiKey, LanAuth::secret(), 6, m.publish, m.name, m.metadata);
        };
    if (!services_.interfaces)
        services_.interfaces = PeerPath::localInterfaces;
    if (!services_.verifyGrant)
        services_.verifyGrant = [](std::string hash, std::string room, std::string from) {
            return LanGrant::verify(std::move(hash), std::move(room), std::move(from));
        };
    if (!services_.isShowing)
        services_.isShowing = [](const std::string& device) { return OpenSeats::shared().isShowing(device); };
    if (!services_.releaseAbandoned)
        services_.releaseAbandoned
            = [](const std::string&, std::optional<double>, const std::string&) { return 0; };
    if (!services_.idleSeconds)
        services_.idleSeconds = [] { return 0.0; }; // sim: no input clock wired
    if (!services_.viewerPage)
        services_.viewerPage = installedViewerPage;
    if (!services_.probe)
        services_.probe = PeerPath::probeOnceRaw;
    if (!services_.remoteAddress)
        services_.remoteAddress = [](const QHostAddress& a) { return normalizedPeerAddress(a); };
    if (!services_.makeAdvert)
        services_.makeAdvert = platform::createBonjourAdvert;
    if (!services_.hostName)
        services_.hostName = [] { return QSysInfo::machineHostName().toStdString(); };
}

WebViewerServer::~WebViewerServer()
{
    stop();
    for (auto& socket : connections_)
        if (socket)
            socket->abort();
}

std::string WebViewerServer::drawPin()
{
    // The system's generator, with rejection sampling: values in the last, incomplete run of a
    // million are drawn again, so every PIN is equally likely.
    constexpr quint64 kRange = 1000000;
    constexpr quint64 kLimit = (quint64(1) << 32) - ((quint64(1) << 32) % kRange);
    quint64 value = 0;
    do
        value = QRandomGenerator::system()->generate();
    while (value >= kLimit);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", unsigned(value % kRange));
    return buf;
}

void WebViewerServer::start(std::optional<std::string> lanIP)
{
    if (listening()) {
        lastLanIP_ = std::move(lanIP);
        return;
    }
    stop();
    pin_ = drawPin();
    pinGuard_.pinReplaced();
    lastLanIP_ = std::move(lanIP);
    bindListener();
}

void WebViewerServer::bindListener()
{
    auto server = std::make_unique<QTcpServer>();
    server->setMaxPendingConnections(kMaxConnections);
    const QHostAddress where
        = services_.loopbackOnly ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::Any);
    if (!server->listen(where, port_)) {
        const std::string error = server->errorString().toStdString();
        systemLog("[Kovra] web viewer could NOT bind port " + std::to_string(port_) + ": " + error + ". "
            + "Check for a port collision (zadivur-server holds 7880/7881).");
        diag("webviewer: could NOT bind :" + std::to_string(port_) + ": " + error);
        return;
    }
    connect(server.get(), &QTcpServer::newConnection, this, &WebViewerServer::onNewConnection);
    connect(server.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        onListenerFailed(server_ ? server_->errorString() : QString());
    });
    server_ = std::move(server);
    diag("webviewer: listening on " + std::string(services_.loopbackOnly ? "127.0.0.1" : "") + ":"
        + std::to_string(port_) + " (serves /viewer.html, /rail-token, /cable-token)");
    rebindAttempts_ = 0;
    std::string name = services_.hostName();
    if (name.empty())
        name = "Kovra Desktop";
    advert_ = services_.makeAdvert();
    if (advert_ && !advert_->publish(name + " (Kovra web)", "_http._tcp.", "local.", port_))
        diag("webviewer: the mDNS advert could not be placed (" + advert_->backend() + ")");
    // An advert only tells a viewer where to ask first: it carries no credential, and viewers send
    // their grant hash only to addresses this host published through the pairing service.
    hostAdvert_ = services_.makeAdvert();
    if (hostAdvert_) {
        hostAdvert_->txt = { { "id", deviceCredentialsSource()().deviceId }, { "name", name } };
        if (!hostAdvert_->publish(name, "_kovramymac._tcp.", "local.", port_))
            diag("webviewer: the host's mDNS advert could not be placed (" + hostAdvert_->backend() + ")");
    }
}

void WebViewerServer::stop()
{
    if (server_) {
        server_->disconnect(this);
        server_->close();
        server_.reset();
        diag("webviewer: listener canceled on :" + std::to_string(port_));
    }
    for (auto* advert : { &advert_, &hostAdvert_ })
        if (*advert) {
            (*advert)->stop();
            advert->reset();
        }
}

void WebViewerServer::onListenerFailed(const QString& error)
{
    systemLog(
        "[Kovra] web viewer listener failed on port " + std::to_string(port_) + ": " + error.toStdString());
    diag("webviewer: listener FAILED on :" + std::to_string(port_) + ": " + error.toStdString());
    const int n = rebindAttempts_;
    if (n >= 5)
        return; // stays down until the host controller starts it again
    rebindAttempts_ = n + 1;
    QPointer<WebViewerServer> self(this);
    QTimer::singleShot(std::chrono::milliseconds(500 * (n + 1)), this, [self, n] {
        if (!self)
            return;
        diag("webviewer: rebinding :" + std::to_string(self->port_) + " (attempt " + std::to_string(n + 1)
            + ")");
        self->stop();
        self->rebindAttempts_ = n + 1; // stop() leaves it; a ready listener resets it
        // The published PIN stays: a rebind makes a new listener without drawing a new one.
        self->bindListener();
    });
}

int WebViewerServer::openConnections() const
{
    int n = 0;
    for (const auto& socket : connections_)
        n += socket ? 1 : 0;
    return n;
}

void WebViewerServer::setCableLegLive(bool live)
{
    std::lock_guard lock(cableLiveLock_);
    cableLegLiveValue_ = live;
}

bool WebViewerServer::cableLegLive() const
{
    std::lock_guard lock(cableLiveLock_);
    return cableLegLiveValue_;
}

void WebViewerServer::onNewConnection()
{
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        std::erase_if(connections_, [](const QPointer<QTcpSocket>& s) { return !s; });
        // At the cap the oldest connection gives way, so idle peers cannot lock others out.
        while (int(connections_.size()) >= kMaxConnections) {
            QPointer<QTcpSocket> oldest = connections_.front();
            connections_.pop_front();
            if (oldest) {
                oldest->abort();
                oldest->deleteLater();
            }
        }
        socket->setParent(this);
        connections_.push_back(socket);
        handle(socket);
    }
}

void WebViewerServer::handle(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A connection that sends nothing is closed after the first-byte time; one that never takes
    // its answer goes the same time after it.
    auto* silence = new QTimer(socket);
    silence->setSingleShot(true);
    connect(silence, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    silence->start(firstByteTime_);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, silence] {
        socket->disconnect(this);
        silence->stop();
        // Only this first read counts; the rest of the request is never looked at.
        const QByteArray first = socket->read(GatewayHttp::kFirstReadLimit);
        const auto target = GatewayHttp::requestTarget(first);
        if (!target) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        std::optional<std::string> remote;
        if (!socket->peerAddress().isNull())
            remote = services_.remoteAddress(socket->peerAddress());
        silence->start(firstByteTime_ + kAnsweredLinger);
        respond(QPointer<QTcpSocket>(socket), *target, remote);
    });
}

void WebViewerServer::send(QTcpSocket* socket, int status, const std::string& body, const std::string& type)
{
    if (!socket)
        return;
    socket->write(GatewayHttp::response(status, body, type));
    socket->disconnectFromHost();
}

void WebViewerServer::signalLocalViewer(const std::string& reason)
{
    if (onLocalViewerSignal)
        onLocalViewerSignal(reason);
}

void WebViewerServer::signalCableViewer(const std::string& reason, const std::string& local)
{
    signalLocalViewer(reason);
    if (onCableViewerSignal)
        onCableViewerSignal(local);
}

std::string WebViewerServer::mintSeat(const std::string& identity, const std::string& grantName,
    const std::string& from, std::optional<std::string> intent)
{
    const auto metadata = MacSeatRegistry::metadata(intent, seatTag(identity, from));
    return mint(identity, GatewayHttp::seatNameOf(grantName), metadata, PublishRight::microphone);
}

std::string WebViewerServer::joinAddress(const std::string& host, uint16_t port)
{
    return "ws://" + host + ":" + std::to_string(port);
}

std::string WebViewerServer::mint(const std::string& identity, std::optional<std::string> name,
    std::optional<std::string> metadata, PublishRight publish)
{
    if (!services_.mint)
        return {};
    return services_.mint(GatewayMint { identity, room_, std::move(name), std::move(metadata), publish });
}

std::optional<std::string> WebViewerServer::seatTag(const std::string& identity, const std::string& remote)
{
    return services_.noteMint ? services_.noteMint(identity, remote) : std::nullopt;
}

QCoro::Task<void> WebViewerServer::respond(
    QPointer<QTcpSocket> socket, std::string rawTarget, std::optional<std::string> remote)
{
    const GatewayTarget target = GatewayTarget::parse(rawTarget);
    if (target.path == "/" || target.path == "/viewer.html")
        co_await viewerPage(socket, target, remote);
    else if (target.path == "/rail-token")
        railToken(socket, target, remote);
    else if (target.path == "/cable-token")
        co_await cableToken(socket, target, remote);
    else if (target.path == "/lan-token")
        co_await lanToken(socket, target, remote);
    else if (target.path == "/showing")
        co_await showing(socket, target, remote);
    else
        send(socket, 404, "not found", kText);
}

QCoro::Task<void> WebViewerServer::viewerPage(
    QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote)
{
    const auto page = services_.viewerPage();
    if (!page) {
        send(socket, 404, "viewer.html missing", kText);
        co_return;
    }
    auto answer = [&](const std::string& address, const std::string& token) {
        send(socket, 200, GatewayHttp::injectAutoJoin(*page, address, token), kHtml);
    };
    const auto interfaces = services_.interfaces();
    // The cable page, like the cable token, goes only to a viewer whose grant the pairing service
    // confirms; without a grant hash the variant does not apply.
    const auto gh = target.value("gh");
    if (remote && gh && target.value("cable") == room_) {
        if (auto bridge = PeerPath::cableInterface(*remote, interfaces)) {
            QPointer<WebViewerServer> self(this);
            const std::string from = *remote;
            const GrantCheck grant = co_await services_.verifyGrant(*gh, room_, from);
            if (!self)
                co_return;
            if (!grant.ok) {
                diag("webviewer: CABLE page REFUSED for " + from + " — grant did not verify");
                send(socket, 404, "not found", kText);
                co_return;
            }
            const std::string local = platform::ipv4Text(bridge->address);
            signalCableViewer("webviewer cable page", local);
            const std::string token = mintSeat("cable-viewer", grant.name, from, std::nullopt);
            const std::string address = joinAddress(local, cableServerPort);
            diag("webviewer: CABLE page served to " + from + " → " + address);
            answer(address, token);
            co_return;
        }
    }
    if (remote && target.value("rail") == room_ && PeerPath::isRailPeer(*remote, interfaces)) {
        if (auto rail = PeerPath::railAddress(interfaces)) {
            signalLocalViewer("webviewer rail page");
            const std::string token = mint("rail-viewer", GatewayHttp::railSeatName(target), std::nullopt);
            const std::string address = joinAddress(*rail, localServerPort);
            diag("webviewer: RAIL page served to " + *remote + " → " + address);
            answer(address, token);
            co_return;
        }
    }
    if (remote && gh && target.value("lan") == room_) {
        if (auto lan = PeerPath::localInterface(*remote, interfaces)) {
            QPointer<WebViewerServer> self(this);
            const std::string from = *remote;
            const GrantCheck grant = co_await services_.verifyGrant(*gh, room_, from);
            if (!self)
                co_return; // the gateway went away: no answer
            if (!grant.ok) {
                diag("webviewer: LAN page REFUSED for " + from + " — grant did not verify");
                send(socket, 404, "not found", kText);
                co_return;
            }
            signalLocalViewer("webviewer lan page");
            const std::string identity = GatewayHttp::lanSeatIdentity(*gh, GatewayHttp::freshSeatTag());
            const std::string token = mintSeat(identity, grant.name, from, std::nullopt);
            const std::string address = joinAddress(platform::ipv4Text(lan->address), localServerPort);
            diag("webviewer: LAN page served to " + from + " → " + address + " via " + lan->displayName);
            answer(address, token);
            co_return;
        }
    }
    bool renewed = false;
    if (const auto pin = target.value("pin")) {
        // Guessing is bounded per address, per network and in all; no log line holds a PIN.
        const std::string asker = remote.value_or("?");
        const PinGuard::Decision decision = pinGuard_.admit(asker, std::chrono::steady_clock::now());
        if (!decision.allowed()) {
            notePinRefusal(asker, decision);
            if (decision.verdict == PinGuard::Verdict::overallLimit && onPinPaused)
                onPinPaused(std::chrono::ceil<std::chrono::seconds>(decision.retryAfter));
        } else if (!pin_.empty() && GatewayHttp::constantTimeEqual(*pin, pin_)) {
            signalLocalViewer("webviewer /viewer.html pin ok");
            // Each page the PIN opens is a viewer of its own.
            const std::string token
                = mint("web-viewer-" + GatewayHttp::freshSeatTag(), std::nullopt, std::nullopt);
            const std::string address = "ws://"
                + PeerPath::primaryLanAddress(interfaces).value_or("127.0.0.1") + ":"
                + std::to_string(localServerPort);
            answer(address, token);
            co_return;
        } else if (pinGuard_.noteWrong()) {
            pin_ = drawPin();
            renewed = true;
            diag("webviewer: a new PIN was drawn after "
                + std::to_string(pinGuard_.limits().wrongBeforeNewPin)
                + " wrong tries; the old one no longer opens the page");
        }
    }
    // While tries pause, the page says so and for how long: the person is not left guessing.
    const auto pause = pinPauseLeft();
    send(socket, 200, pause ? GatewayHttp::injectPinPause(*page, *pause) : *page, kHtml);
    // Whoever opened the page needs the PIN: the host shows it (the new one after a renewal).
    if (onPinWanted)
        onPinWanted(renewed);
}

std::optional<std::chrono::seconds> WebViewerServer::pinPauseLeft() const
{
    const auto left = pinGuard_.pauseLeft(std::chrono::steady_clock::now());
    if (!left)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(*left);
}

void WebViewerServer::renewPin()
{
    const bool paused = pinPauseLeft().has_value();
    pin_ = drawPin();
    pinGuard_.pinReplaced();
    pinGuard_.liftPause(std::chrono::steady_clock::now());
    diag(std::string("webviewer: a new PIN was drawn at this computer")
        + (paused ? "; it lifts the pause of PIN tries" : ""));
}

void WebViewerServer::notePinRefusal(const std::string& asker, const PinGuard::Decision& decision)
{
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalLine_ && now - *lastRefusalLine_ < std::chrono::seconds(10)) {
        ++refusalsNotLogged_;
        return;
    }
    const auto& limits = pinGuard_.limits();
    const auto window = std::to_string(limits.window.count()) + " s";
    const auto wait = std::to_string(std::chrono::ceil<std::chrono::seconds>(decision.retryAfter).count());
    std::string why;
    switch (decision.verdict) {
    case PinGuard::Verdict::addressLimit:
        why = "more than " + std::to_string(limits.perAddress) + " tries from this address within " + window;
        break;
    case PinGuard::Verdict::networkLimit:
        why = "more than " + std::to_string(limits.perNetwork) + " tries from its network ("
            + PinGuard::networkOf(asker) + ") within " + window;
        break;
    case PinGuard::Verdict::overallLimit:
        why = "more than " + std::to_string(limits.overall) + " tries from all sources within " + window
            + "; PIN tries pause for " + wait + " s";
        break;
    case PinGuard::Verdict::pausing:
        why = "PIN tries pause for " + wait + " s more";
        break;
    case PinGuard::Verdict::allowed:
        return;
    }
    diag("webviewer: PIN refused for " + asker + " — " + why + "; the page is served without a token"
        + (refusalsNotLogged_ > 0
                ? " (" + std::to_string(refusalsNotLogged_) + " more refused since the last line)"
                : std::string()));
    lastRefusalLine_ = now;
    refusalsNotLogged_ = 0;
}

void WebViewerServer::railToken(
    QTcpSocket* socket, const GatewayTarget& target, const std::optional<std::string>& remote)
{
    const auto room = target.value("room");
    const auto interfaces = services_.interfaces();
    const auto rail = PeerPath::railAddress(interfaces);
    if (!rail || !remote || !PeerPath::isRailPeer(*remote, interfaces) || room != room_) {
        send(socket, 404, "not found", kText);
        return;
    }
    signalLocalViewer("webviewer /rail-token mint");
    const std::string token = mint("rail-viewer", GatewayHttp::railSeatName(target), std::nullopt);
    const std::string url = joinAddress(*rail, localServerPort);
    systemLog("[Kovra] rail-token minted for " + *remote + " (room " + room_ + ") → " + url);
    send(socket, 200, GatewayHttp::tokenAnswer(url, token), kJson);
}

QCoro::Task<void> WebViewerServer::cableToken(
    QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote)
{
    // The viewer waits 2.5 s for its answer from here on, the grant check included.
    const auto started = std::chrono::steady_clock::now();
    const auto room = target.value("room");
    std::optional<LocalInterface> bridge;
    if (remote && room == room_)
        bridge = PeerPath::cableInterface(*remote, services_.interfaces());
    if (!bridge) {
        send(socket, 404, "not found", kText);
        co_return;
    }
    // The cable hands out what the LAN does, so it asks for the same proof: a grant the pairing
    // service confirms for this room.
    const auto gh = target.value("gh");
    if (!gh) {
        diag("webviewer: /cable-token refused for " + *remote + " — no grant presented");
        send(socket, 404, "not found", kText);
        co_return;
    }
    std::string grantName;
    {
        QPointer<WebViewerServer> self(this);
        const GrantCheck grant = co_await services_.verifyGrant(*gh, room_, *remote);
        if (!self)
            co_return;
        grantName = grant.name;
        if (!grant.ok) {
            diag("webviewer: /cable-token REFUSED for " + *remote
                + " — grant did not verify (revoked, wrong device, malformed, rate-limited, or the pairing "
                  "service was unreachable)");
            send(socket, 404, "not found", kText);
            co_return;
        }
    }
    const std::string local = platform::ipv4Text(bridge->address);
    signalCableViewer("webviewer /cable-token mint", local);
    if (cableServerPortForProbe && *cableServerPortForProbe >= 0 && *cableServerPortForProbe <= 65535) {
        const auto probePort = uint16_t(*cableServerPortForProbe);
        QPointer<WebViewerServer> self(this);
        // No probe starts after 2.0 s, so the refusal lands inside the viewer's 2.5 s wait.
        bool answered = false;
        while (std::chrono::steady_clock::now() - started < kCableProbeStartWindow) {
            const auto outcome
                = co_await services_.probe(local, probePort, bridge->name, kCableProbeTimeoutMs);
            if (!self)
                co_return;
            if (outcome.rttMs) {
                answered = true;
                break;
            }
            // No pause that would only lead past the last start.
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) - started
                >= kCableProbeStartWindow)
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
            if (!self)
                co_return;
        }
        if (!answered) {
            diag("webviewer: CABLE token refused for " + *remote + ": nothing answered on " + local + ":"
                + std::to_string(probePort) + " within 2.5 s");
            send(socket, 503, "cable server not answering", kText);
            co_return;
        }
        if (!cableLegLive()) {
            diag("webviewer: CABLE token refused for " + *remote
                + ": the cable server answers but this computer's cable publisher is not in its room");
            send(socket, 503, "cable publisher not in its room", kText);
            co_return;
        }
    }
    const std::string token = mintSeat("cable-viewer", grantName, *remote,
        GatewayHttp::joinIntentMetadata(target, std::chrono::system_clock::now()));
    const std::string url = joinAddress(local, cableServerPort);
    systemLog("[Kovra] cable-token minted for " + *remote + " (room " + room_ + ") → " + url + " via "
        + bridge->displayName);
    diag("webviewer: CABLE token minted for " + *remote + " → " + url + " via " + bridge->displayName);
    send(socket, 200, GatewayHttp::tokenAnswer(url, token), kJson);
}

QCoro::Task<void> WebViewerServer::lanToken(
    QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote)
{
    const auto room = target.value("room");
    const auto gh = target.value("gh");
    const auto tag = GatewayHttp::qaTag(target.value("qa"));
    if (!remote) {
        diag("webviewer: /lan-token refused — no remote address on the connection");
        send(socket, 404, "not found", kText);
        co_return;
    }
    if (room != room_) {
        diag("webviewer: /lan-token refused for " + *remote + " — room "
            + (room ? "'" + requestText(*room) + "'" : "(absent)")
            + " is not ours; a wrong-host probe 404s by design, which is also how the viewer discovers WHICH "
              "host owns a room");
        send(socket, 404, "not found", kText);
        co_return;
    }
    if (!gh) {
        diag("webviewer: /lan-token refused for " + *remote
            + " — no grant presented (this viewer holds no grant for this host, or it is an older build that "
              "predates the LAN leg)");
        send(socket, 404, "not found", kText);
        co_return;
    }
    const auto lan = PeerPath::localInterface(*remote, services_.interfaces());
    if (!lan) {
        diag("webviewer: /lan-token refused for " + *remote
            + " — not on any subnet this computer is directly attached to, so there is no address of ours to hand "
              "back");
        send(socket, 404, "not found", kText);
        co_return;
    }
    QPointer<WebViewerServer> self(this);
    const std::string from = *remote;
    const GrantCheck grant = co_await services_.verifyGrant(*gh, room_, from);
    if (!self)
        co_return;
    if (!grant.ok) {
        diag("webviewer: /lan-token REFUSED for " + from
            + " — grant did not verify (revoked, wrong device, malformed, rate-limited, or the auth Worker "
              "was unreachable; "
              "this route fails CLOSED, so the viewer falls through to rail then relay)");
        send(socket, 404, "not found", kText);
        co_return;
    }
    signalLocalViewer("webviewer /lan-token mint");
    if (lanLegServable) {
        const auto [servable, why] = co_await lanLegServable();
        if (!self)
            co_return;
        if (!servable) {
            diag("webviewer: /lan-token refused for " + from + " — " + why
                + "; refusing rather than handing out an address nobody is listening on (the viewer falls "
                  "through to rail then relay)");
            send(socket, 404, "not found", kText);
            co_return;
        }
    }
    // Each device its own identity (from its grant), each join its own tag, and the name its grant's
    // record gives; a "qa" tag names the seat only under the test switch.
    const std::string identity = tag && services_.qaSeats
        ? "qa-lan-viewer-" + *tag
        : GatewayHttp::lanSeatIdentity(*gh, GatewayHttp::freshSeatTag());
    const std::string token = mintSeat(identity, grant.name, from,
        GatewayHttp::joinIntentMetadata(target, std::chrono::system_clock::now()));
    const std::string url = joinAddress(platform::ipv4Text(lan->address), localServerPort);
    systemLog("[Kovra] lan-token minted for " + from + " (room " + room_ + ") → " + url + " via "
        + lan->displayName);
    diag("webviewer: LAN token minted for " + from + " → " + url + " via " + lan->displayName);
    send(socket, 200, GatewayHttp::tokenAnswer(url, token), kJson);
}

QCoro::Task<void> WebViewerServer::showing(
    QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote)
{
    const std::string device = target.value("device").value_or("");
    const bool release = target.value("release") == std::optional<std::string>("1");
    const std::string asker = remote.value_or("?");
    auto answer
        = [&](bool yes) { send(socket, 200, yes ? R"({"showing":true})" : R"({"showing":false})", kJson); };
    if (!services_.isShowing(device)) {
        answer(false);
        co_return;
    }
    if (release) {
        const double idle = services_.idleSeconds();
        const std::optional<double> macIdle
            = std::isfinite(idle) && idle >= 0 ? std::optional(idle) : std::nullopt;
        const int closed = services_.releaseAbandoned(device, macIdle, asker);
        if (closed >= 1) {
            QPointer<WebViewerServer> self(this);
            for (int pass = 0; pass < 8; ++pass) {
                if (!services_.isShowing(device))
                    break;
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
                if (!self)
                    co_return;
            }
            const bool still = services_.isShowing(device);
            diag("webviewer: /showing released the window onto " + requestText(device) + " for " + asker
                + "; now " + (still ? "STILL showing" : "not showing"));
            if (!still) {
                answer(false);
                co_return;
            }
        }
    }
    diag("webviewer: /showing answered YES for " + requestText(device) + " from " + asker
        + " — that computer is shown here, so it must not open this one");
    answer(true);
}

} // namespace kovra
