// The host gateway: a small HTTP/1.1 server (port 7883) on the main loop that serves the viewer
// page, with an auto-join script for cable, rail, LAN and PIN visitors, and hands out local
// access tokens on "/rail-token", "/cable-token" and "/lan-token"; "/showing" answers whether
// this Mac shows the asking one.
#pragma once

#include "app/host/dev_token.h"
#include "app/host/gateway_http.h"
#include "app/host/lan_grant.h"
#include "app/host/peer_path.h"
#include "app/host/pin_guard.h"
#include "platform/bonjour.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

/// What one minted local access token is for (room: the gateway's; 6 hours). A viewer whose grant
/// the pairing service confirmed may lend its microphone and publish nothing else; any other seat
/// (a PIN page, the rail, which presents no grant) publishes nothing.
struct GatewayMint {
    std::string identity;
    std::string room;
    std::optional<std::string> name;
    std::optional<std::string> metadata;
    PublishRight publish = PublishRight::nothing;
};

class WebViewerServer : public QObject {
    Q_OBJECT
public:
    /// The services the gateway reads; each has a working default.
    struct Services {
        /// The local access token (default: DevToken::mint with the LAN secret).
        std::function<std::string(const GatewayMint&)> mint;
        std::function<std::vector<LocalInterface>()> interfaces = PeerPath::localInterfaces;
        /// The LAN grant check (default: LanGrant::verify against the pairing service).
        std::function<QCoro::Task<GrantCheck>(std::string hash, std::string room, std::string from)>
            verifyGrant;
        /// The seat registry's mint note: a seat tag for Mac viewers on the LAN and cable paths.
        std::function<std::optional<std::string>(const std::string& identity, const std::string& requester)>
            noteMint;
        /// Whether a native seat here shows that device (default: OpenSeats::shared()).
        std::function<bool(const std::string& device)> isShowing;
        /// Closes an idle window onto a device; the number closed.
        std::function<int(const std::string& device, std::optional<double> macIdle, const std::string& asker)>
            releaseAbandoned;
        /// Seconds since the last keyboard or pointer input here (sim default: 0).
        std::function<double()> idleSeconds;
        /// The viewer page, or none when it cannot be read (default: the installed resource).
        std::function<std::optional<std::string>()> viewerPage;
        /// One TCP probe of the cable server (default: PeerPath::probeOnceRaw, bound to the bridge).
        std::function<QCoro::Task<platform::ProbeOutcome>(
            std::string address, uint16_t port, std::string boundTo, int timeoutMs)>
            probe;
        /// The requester's address as the rules read it (default: normalizedPeerAddress).
        std::function<std::string(const QHostAddress&)> remoteAddress;
        /// The advert (default: createBonjourAdvert()).
        std::function<std::unique_ptr<platform::BonjourAdvert>()> makeAdvert;
        /// The advertised name before " (Kovra web)" (default: the host name, else "Kovra Desktop").
        std::function<std::string()> hostName;
        /// Listen on 127.0.0.1 only (setting "host.loopbackOnly"); otherwise on every interface.
        bool loopbackOnly = false;
        /// Whether a "/lan-token" "qa" tag names the seat (default: the test switch,
        /// GatewayHttp::qaSeatsSwitchedOn()).
        bool qaSeats = GatewayHttp::qaSeatsSwitchedOn();
    };

    /// Connections open at once, and how long one may stay silent before its first bytes.
    static constexpr int kMaxConnections = 32;
    static constexpr std::chrono::milliseconds kFirstByteTime { 10000 };

    WebViewerServer(uint16_t port, std::string room, Services services);
    ~WebViewerServer() override;

    /// Binds and advertises; while already listening only records `lanIP`.
    void start(std::optional<std::string> lanIP);
    /// Closes the listener and withdraws the advert; PIN, rebind count and callbacks stay.
    void stop();

    /// The six-digit PIN of the viewer page. It is drawn when a start makes a new listener and kept
    /// across rebinds, so the published PIN keeps working; too many wrong tries draw a new one.
    const std::string& pin() const { return pin_; }
    /// What bounds PIN guessing (tests shorten its limits; the counts start again).
    const PinGuard& pinGuard() const { return pinGuard_; }
    /// How long PIN tries stay paused for everyone (too many came from all over); none when not.
    std::optional<std::chrono::seconds> pinPauseLeft() const;
    /// The person at this computer asked for a new PIN: it is drawn and lifts a pause of tries.
    void renewPin();
    void setPinLimits(const PinGuard::Limits& limits) { pinGuard_ = PinGuard(limits); }
    bool listening() const { return server_ && server_->isListening(); }
    uint16_t listeningPort() const { return server_ ? server_->serverPort() : 0; }
    const std::string& room() const { return room_; }
    platform::BonjourAdvert* advert() const { return advert_.get(); }
    /// The host's own advert ("_kovramymac._tcp." on this port, TXT "id" and "name"), by which
    /// viewers on this network find it.
    platform::BonjourAdvert* hostAdvert() const { return hostAdvert_.get(); }
    int openConnections() const;

    /// Called when a token is about to be handed out, and with the local bridge address when a
    /// cable viewer asks.
    std::function<void(const std::string& reason)> onLocalViewerSignal;
    std::function<void(const std::string& localCableIP)> onCableViewerSignal;
    /// Called when the page is served without a token (someone wants the PIN), and after a new
    /// PIN was drawn because of wrong tries (`renewed`).
    std::function<void(bool renewed)> onPinWanted;
    /// Called when PIN tries pause for everyone, with the pause's length.
    std::function<void(std::chrono::seconds pause)> onPinPaused;
    /// Whether the LAN media server can serve a viewer, and why not.
    std::function<QCoro::Task<std::pair<bool, std::string>>()> lanLegServable;
    std::optional<int> cableServerPortForProbe;
    uint16_t cableServerPort = 7890;
    /// The LAN media server's port named in rail, LAN and PIN answers (tests run it elsewhere).
    uint16_t localServerPort = 7880;

    /// How long a connection may stay silent before its first bytes (tests shorten it).
    void setFirstByteTime(std::chrono::milliseconds time) { firstByteTime_ = time; }

    void setCableLegLive(bool live);
    bool cableLegLive() const;

    /// Test hook: treats the listener as failed (what a listener error does).
    void simulateListenerFailure(const QString& error) { onListenerFailed(error); }
    int rebindAttempts() const { return rebindAttempts_; }

private:
    void onNewConnection();
    void onListenerFailed(const QString& error);
    void handle(QTcpSocket* socket);
    QCoro::Task<void> respond(
        QPointer<QTcpSocket> socket, std::string target, std::optional<std::string> remote);
    QCoro::Task<void> viewerPage(
        QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote);
    QCoro::Task<void> cableToken(
        QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote);
    QCoro::Task<void> lanToken(
        QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote);
    QCoro::Task<void> showing(
        QPointer<QTcpSocket> socket, GatewayTarget target, std::optional<std::string> remote);
    void railToken(QTcpSocket* socket, const GatewayTarget& target, const std::optional<std::string>& remote);
    void send(QTcpSocket* socket, int status, const std::string& body, const std::string& type);
    std::string mint(const std::string& identity, std::optional<std::string> name,
        std::optional<std::string> metadata, PublishRight publish = PublishRight::nothing);
    std::optional<std::string> seatTag(const std::string& identity, const std::string& remote);
    void signalLocalViewer(const std::string& reason);
    /// A cable viewer arrives on the bridge address `local`: the local-viewer signal, then the cable one.
    void signalCableViewer(const std::string& reason, const std::string& local);
    /// The token of a seat `identity` that `from` asked for with a verified grant named `grantName`:
    /// a confirmed grant lets the viewer lend its microphone, and publish nothing else. `intent` is
    /// the join intent a token route passes on (a page has none).
    std::string mintSeat(const std::string& identity, const std::string& grantName, const std::string& from,
        std::optional<std::string> intent);
    /// Where a viewer joins: "ws://<host>:<port>".
    static std::string joinAddress(const std::string& host, uint16_t port);
    static std::string drawPin();
    void notePinRefusal(const std::string& asker, const PinGuard::Decision& decision);
    void bindListener();

    uint16_t port_;
    std::string room_;
    Services services_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<platform::BonjourAdvert> advert_;
    std::unique_ptr<platform::BonjourAdvert> hostAdvert_;
    std::optional<std::string> lastLanIP_;
    int rebindAttempts_ = 0;
    std::string pin_;
    std::deque<QPointer<QTcpSocket>> connections_;
    PinGuard pinGuard_;
    // Refusals are logged at most every 10 s, with the count of those left out.
    std::optional<std::chrono::steady_clock::time_point> lastRefusalLine_;
    int refusalsNotLogged_ = 0;
    std::chrono::milliseconds firstByteTime_ = kFirstByteTime;
    mutable std::mutex cableLiveLock_;
    bool cableLegLiveValue_ = false;
};

} // namespace kovra
