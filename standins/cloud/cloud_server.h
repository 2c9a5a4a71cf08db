// The cloud stand-in's listener: the pairing service's HTTPS routes and its two WebSocket lines
// (wake, roster) on one port, TLS by default. Lives on the main thread.
#pragma once

#include "cloud_account.h"
#include "cloud_pairing.h"
#include "cloud_state.h"
#include "tls_identity.h"
#include "tls_listener.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::zadivur_server {
struct HttpRequest;
}

namespace kovra::cloud {

struct IceEntry {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct CloudSettings {
    /// The static bearer credential every pairing call carries.
    std::string bearer;
    /// The relay media server named in token answers, and the key its tokens are signed with.
    std::string relayUrl;
    std::string relayKey = "kovrakey";
    std::string relaySecret;
    /// The ICE entry handed out when a mint asks for one (none: no "iceServers").
    std::optional<IceEntry> ice;
    /// The web viewer's session page served as "/connect" (an HTML file; none: that route is 404).
    std::string webViewerPage;
    /// Open HTTP connections at most (the oldest gives way), and how long one may stay silent.
    int maxConnections = 64;
    std::chrono::milliseconds idleTime { 10000 };
    /// What strangers can make the service hold: wakes for absent lines, pairing requests and tries.
    HeldWakeLimits heldWakes;
    PairingLimits pairing;
    /// What the devices' records hold: texts cut short, devices and grants per host bounded.
    DeviceLimits devices;
    /// New device ids registered per caller and from everyone in one window, and per account; a
    /// device id, install key or pairing id longer than `idBytes` is refused.
    struct RegistrationLimits {
        int perCaller = 30;
        int overall = 300;
        std::chrono::seconds window { 60 };
        size_t perAccount = 64;
        size_t idBytes = 128;
    } registrations;
    /// Live help links per caller (its oldest gives way) and in all. When all are held, the
    /// oldest link of whoever holds the most gives way to a caller holding fewer; a newcomer is
    /// refused (503) only while every caller holds one link at most.
    size_t helpLinksPerCaller = 8;
    size_t helpLinksHeld = 256;
    /// What the feedback routes keep of what arrives: each kind bounded in count and in bytes
    /// (the oldest gives way), so strangers cannot make the service hold more than these.
    struct FeedbackLimits {
        size_t reports = 100;
        size_t reportBytes = 8u << 20;
        size_t snapshots = 20;
        size_t snapshotBytes = 8u << 20;
        size_t diagnostics = 100;
        size_t diagnosticsBytes = 8u << 20;
    } feedback;
    /// Approves every pairing request at once, as the host's person would (hand runs: the host
    /// has no approval screen of its own yet).
    bool approvePairings = false;
    /// The development token server's sandbox; empty: that route refuses every request.
    std::string sandboxId;
};

/// One request to a token server route as it arrived (method, body and the two headers read).
struct TokenServerRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    std::string sandboxId;
};

/// What the last "/register" of a device said about its account (the LAN secret stays in memory).
struct Registration {
    std::string accountEmail; ///< empty: no account, or a token the service does not know
    bool accountPairing = false;
    std::optional<std::string> lanSecret;
};

/// One diagnostics bundle as the feedback route received it.
struct DiagnosticsUpload {
    std::string code;
    std::string device;
    std::string reason;
    std::string body;
};

/// One request the push service took ("/3/device/<token>"), and whether its provider token verified.
struct PushRequest {
    std::string token;
    bool development = false; ///< came to the development endpoint ("/sandbox/3/device/…")
    std::string authorization;
    std::string topic;
    std::string pushType;
    std::string priority;
    nlohmann::json payload;
    bool providerTokenValid = false;
    std::string keyId; ///< the provider token's "kid"
    std::string teamId; ///< its "iss"
    int status = 200; ///< what was answered
};

/// One remote-help session of the assist service, by its code.
struct AssistSession {
    std::string helper;
    int64_t ttl = 1800;
    std::string room;
    /// "waiting" until granted, "granted" until revoked ("revoked") or ended by the helper.
    std::string status = "waiting";
    int grants = 0;
    int revokes = 0;
};

/// One feedback report or snapshot as the feedback routes received it.
struct FeedbackReport {
    std::string code; ///< empty when a scripted answer went back
    std::string body;
    std::string contentType;
};
struct FeedbackSnapshot {
    std::string id; ///< empty when a scripted answer went back
    std::string contentType;
    std::string app;
    std::string purpose;
    std::string appVersion;
    std::string bytes;
};

class CloudServer : public QObject {
    Q_OBJECT
public:
    CloudServer(CloudSettings settings, std::string statePath, QObject* parent = nullptr);
    ~CloudServer() override;

    /// HTTPS and WSS with `identity`; false when the port cannot be had.
    bool listenTls(const QHostAddress& address, uint16_t port, const zadivur_server::TlsIdentity& identity);
    /// Plain HTTP and WS: only for tests and demos that ask for it.
    bool listenPlain(const QHostAddress& address, uint16_t port);
    uint16_t port() const;

    CloudState& state() { return state_; }
    const CloudSettings& settings() const { return settings_; }
    /// Test control: signs the relay tokens minted from now on with `secret` (a relay that no
    /// longer shares the service's key refuses them).
    void setRelaySecret(std::string secret) { settings_.relaySecret = std::move(secret); }

    /// Sends {"roster":true,...} on every roster line.
    void pushRoster(const std::string& deviceId, const std::string& kind);
    /// Open wake lines of a room, and roster lines.
    int wakeLines(const std::string& room) const;
    int rosterLines() const;
    /// Lines of the access log ("METHOD /path status"), never with a query, body or header.
    const std::deque<std::string>& accessLog() const { return accessLog_; }
    int openHttpConnections() const;
    /// Diagnostics bundles received, oldest first (the last 100).
    const std::deque<DiagnosticsUpload>& diagnostics() const { return diagnostics_; }
    /// Feedback reports and snapshots received, oldest first (cloud_feedback_routes.cpp).
    const std::deque<FeedbackReport>& feedbackReports() const { return feedbackReports_; }
    const std::deque<FeedbackSnapshot>& feedbackSnapshots() const { return feedbackSnapshots_; }
    /// Test control: the next answers of "/report" and "/screenshot", in order (an empty body sends
    /// {"error":"scripted"}); when empty, the routes answer normally.
    struct ScriptedReply {
        int status = 200;
        std::string body;
    };
    std::deque<ScriptedReply> reportScript;
    std::deque<ScriptedReply> snapshotScript;
    /// The ingest key "/report" and "/screenshot" take ("x-fb-key"); empty: every upload is refused.
    std::string feedbackIngestKey;
    /// The key that reads a snapshot back ("GET /screenshot/<id>" with "x-fb-read-key"), held by
    /// the people who read reports and never shipped; empty: nothing is read back.
    std::string feedbackReadKey;

    /// The viewer's routes (device listings, pairing by code, nudge status, health, labels).
    /// A pairing code offered for a device, taken before the code derived from its id.
    void offerPairingCode(const std::string& code, const std::string& deviceId)
    {
        pairing_.offerCode(code, deviceId);
    }
    PairingBook& pairing() { return pairing_; }
    /// The account service: sign-ins, tokens and the controls tests drive.
    AccountBook& accounts() { return accounts_; }
    /// A viewer paired with a device through the account ("/pair/account/viewers" lists it).
    void addAccountViewer(const std::string& deviceId, const std::string& viewerId, const std::string& name)
    {
        accountViewers_[deviceId].push_back({ viewerId, name });
    }
    /// Test control: "/pair/account/viewers" answers this status (0: the list) or this body.
    int accountViewersStatus = 0;
    std::string accountViewersBody;
    /// Revocations the service took: device id and viewer id.
    std::vector<std::pair<std::string, std::string>> revoked;
    /// Help links: the recipient's side of one (its room, the helper's name, whether it was opened,
    /// a token that shares into the room); none for an unknown code.
    struct HelpLinkView {
        std::string room;
        std::string helper;
        bool opened = false;
        std::string shareToken;
    };
    std::optional<HelpLinkView> helpLink(const std::string& code) const;
    /// Test control: the recipient opened the link (as "/h/<code>" does); false for an unknown code.
    bool markHelpLinkOpened(const std::string& code);
    /// Test control: "/helplink" answers this status (0: a new link) with this body.
    int helpLinkStatus = 0;
    std::string helpLinkBody;
    /// Token servers for agent applications (cloud_token_routes.cpp).
    static constexpr const char* kTokenServerPath = "/api/token";
    static constexpr const char* kDevelopmentTokenPath = "/api/v2/sandbox/connection-details";
    /// Test controls: answer this status (0: connection details) with this body, after this delay,
    /// with tokens valid for this long.
    int tokenServerStatus = 0;
    std::string tokenServerBody;
    int tokenServerDelayMs = 0;
    int64_t tokenServerTtlSeconds = 3600;
    /// The requests the token routes took, oldest first (the last 64).
    std::vector<TokenServerRequest> tokenRequests;
    /// The account's preference document ("/prefs") as an account token reaches it, and its test
    /// control; "/prefs" answers `prefsStatus` when set (0: the document). Pulls and pushes taken.
    nlohmann::json prefs(const std::string& token) const;
    void setPrefs(const std::string& token, nlohmann::json document);
    int prefsStatus = 0;
    int prefsPulls = 0;
    int prefsPushes = 0;
    /// The update feed (cloud_update_routes.cpp): "/<app key>/appcast.json" answers `updateFeed`
    /// (else the "appcast.json" of `updateFolder`, else 404) and "/updates/<name>" the archive of
    /// that name in `updateArchives` (else in `updateFolder`). Test faults for the archives: this
    /// status instead (0: the archive), an answer this late, or none at all.
    std::optional<nlohmann::json> updateFeed;
    std::map<std::string, std::string> updateArchives;
    std::string updateFolder;
    int archiveStatus = 0;
    int archiveDelayMs = 0;
    bool archiveSilent = false;
    int updateFeedReads = 0;
    int archiveDownloads = 0;
    /// The push service (cloud_push_routes.cpp): "/3/device/<token>" checks the provider token
    /// (ES256 under `pushPublicKeyPem`, kid `pushKeyId` when set) and answers 200, 403
    /// "InvalidProviderToken", or what `pushAnswers` scripts for that device token (a gone device
    /// 410, "BadDeviceToken" 400). The last 200 requests are kept, oldest first.
    std::string pushPublicKeyPem;
    std::string pushKeyId;
    std::map<std::string, ScriptedReply> pushAnswers;
    std::deque<PushRequest> pushRequests;
    /// The assist service (cloud_assist_routes.cpp): GET "/assist/control-status?c=<code>", POST
    /// "/assist/grant-control" and "/assist/revoke-control" with {"code"}. A session opened here
    /// grants a token for its room to the host ("mac-host-assist-<code>") on `relayUrl`; the next
    /// status answers can be scripted (status 0: no answer at all). Each call is noted as
    /// "status <code>", "grant <code>" or "revoke <code>" (the last 500).
    std::string openAssistSession(const std::string& code, const std::string& helper, int64_t ttl);
    /// The helper's token for the session's room (subscribes, sends input), none for an unknown code.
    std::optional<std::string> assistHelperToken(const std::string& code) const;
    std::map<std::string, AssistSession> assistSessions;
    std::deque<ScriptedReply> assistStatusScript;
    std::deque<std::string> assistCalls;
    /// The last registration of a device; none before its first.
    std::optional<Registration> registration(const std::string& deviceId) const
    {
        const auto it = registrations_.find(deviceId);
        return it == registrations_.end() ? std::nullopt : std::optional<Registration>(it->second);
    }

    /// The answer to one request of `peer` on any route but the two WebSocket lines (the
    /// listener writes it; the route fuzzer calls it directly).
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        int retryAfter = 0; // seconds, sent as "Retry-After" when above 0
        std::string location {}; // sent as "Location" when set
        bool silent = false; // the request is taken and never answered (a service that hangs)
        int delayMs = 0; // the answer is written this much later (a slow service)
    };
    Reply answer(const zadivur_server::HttpRequest& request, const QHostAddress& peer);

private:
    struct PendingLine {
        bool wake = false;
        std::string room;
    };

    void acceptConnection(QTcpSocket* socket);
    void onReadable(QTcpSocket* socket);
    Reply route(const zadivur_server::HttpRequest& request, QTcpSocket* socket, bool& upgraded);
    Reply upgrade(const zadivur_server::HttpRequest& request, QTcpSocket* socket, bool wake, bool& upgraded);
    void onWebSocket();
    void noteAccess(const std::string& method, const std::string& path, int status);
    bool bearerOk(const zadivur_server::HttpRequest& request) const;
    /// The caller of the request being routed (the routes run one at a time on this thread).
    QHostAddress peer_;

    Reply token(const zadivur_server::HttpRequest& request);
    /// A viewer asking for an identity of the host's own family ("mac-host…").
    static bool viewerTakesHostIdentity(const std::string& role, const std::string& identity);
    Reply grantCheck(const zadivur_server::HttpRequest& request);
    Reply registerDevice(const zadivur_server::HttpRequest& request);
    Reply lanHint(const zadivur_server::HttpRequest& request);
    Reply nudgeResult(const zadivur_server::HttpRequest& request);
    Reply roomDrop(const zadivur_server::HttpRequest& request);
    Reply nudgeRequest(const zadivur_server::HttpRequest& request);
    Reply commandsReply(const std::string& deviceId);
    Reply diagnosticsUpload(const zadivur_server::HttpRequest& request);
    Reply sessionPage(const zadivur_server::HttpRequest& request) const;

    // The viewer's routes (cloud_viewer_routes.cpp); none when the path is not one of them.
    // `peer` is the caller's address, which the code lookup limits.
    std::optional<Reply> viewerRoute(const zadivur_server::HttpRequest& request, const QHostAddress& peer);
    bool accountOk(const zadivur_server::HttpRequest& request) const;
    // The account service's routes (cloud_account_routes.cpp); none when the path is not one.
    std::optional<Reply> accountRoute(const zadivur_server::HttpRequest& request);
    Reply consoleCookies(const zadivur_server::HttpRequest& request) const;
    bool accountTokenOk(const std::string& token) const;
    Reply devicesByGrants(const zadivur_server::HttpRequest& request);
    Reply devicesOfAccount(const zadivur_server::HttpRequest& request);
    Reply pairRequestCode(const zadivur_server::HttpRequest& request);
    Reply pairPoll(const zadivur_server::HttpRequest& request);
    Reply pairRequests(const zadivur_server::HttpRequest& request);
    Reply pairApprove(const zadivur_server::HttpRequest& request);
    Reply pairCancel(const zadivur_server::HttpRequest& request);
    /// The device a typed code names: one offered for it, else the registered device whose id the
    /// code derives from (dash and case aside).
    const DeviceRecord* deviceForCode(const std::string& code) const;
    /// Marks a waiting request approved and gives its viewer a grant to the device's room.
    /// False (the request stays as it was) when the host holds as many grants as it may.
    bool approve(PairRequestRecord& request);
    Reply nudgeStatus(const zadivur_server::HttpRequest& request);
    Reply deviceHealth(const zadivur_server::HttpRequest& request);
    Reply deviceLabel(const zadivur_server::HttpRequest& request);

    std::optional<Reply> tokenServerRoute(const zadivur_server::HttpRequest& request);
    // The preference document (cloud_prefs_routes.cpp), one per account; none for other paths.
    std::optional<Reply> prefsRoute(const zadivur_server::HttpRequest& request);
    // The feedback service's report and snapshot routes; none for other paths.
    std::optional<Reply> feedbackRoute(const zadivur_server::HttpRequest& request);
    std::deque<FeedbackReport> feedbackReports_;
    std::deque<FeedbackSnapshot> feedbackSnapshots_;
    /// Drops the oldest records of each feedback kind past its count or byte limit.
    void keepFeedbackBounded();
    std::optional<Reply> updateRoute(const zadivur_server::HttpRequest& request);
    std::optional<Reply> pushRoute(const zadivur_server::HttpRequest& request);
    std::optional<Reply> assistRoute(const zadivur_server::HttpRequest& request);
    std::string prefsAccount(const std::string& token) const;
    std::map<std::string, nlohmann::json> prefs_;
    Reply connectionDetails(const zadivur_server::HttpRequest& request);

    // Redeeming pairings (cloud_pair_routes.cpp); none for other paths.
    std::optional<Reply> pairingRoute(const zadivur_server::HttpRequest& request);
    Reply pairRedeem(const zadivur_server::HttpRequest& request);
    Reply pairAccount(const zadivur_server::HttpRequest& request);
    /// A new grant to the host's room made for `viewerName` (empty: no name known), or 429 when
    /// the host holds as many as it may.
    Reply grantFor(const DeviceRecord& host, const std::string& viewerName = {});

    // Help links (cloud_help_routes.cpp); none for other paths.
    struct HelpLink {
        std::string code;
        std::string room;
        std::string helper;
        int64_t expiresAt = 0;
        bool opened = false;
        std::string caller; // callerKey of who minted it
    };
    std::optional<Reply> helpRoute(const zadivur_server::HttpRequest& request, const QHostAddress& peer);
    Reply helpLinkMint(const zadivur_server::HttpRequest& request, const QHostAddress& peer);
    HelpLink* liveHelpLink(const std::string& code);
    /// Which link gives way when all are held and `caller` mints: the oldest of the caller holding
    /// the most, when that caller holds two or more and more than one beyond `caller`'s own count;
    /// none otherwise.
    std::optional<size_t> helpLinkToGiveWay(const std::string& caller) const;
    std::string helpToken(const std::string& room, const std::string& identity, bool share) const;
    std::vector<HelpLink> helpLinks_;

    CloudSettings settings_;
    CloudState state_;
    PairingBook pairing_;
    CallerLimit newDevices_;
    AccountBook accounts_;
    std::map<std::string, Registration> registrations_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> accountViewers_;
    Reply accountViewers(const zadivur_server::HttpRequest& request);
    Reply accountRevoke(const zadivur_server::HttpRequest& request);
    QTcpServer tcp_;
    zadivur_server::TlsListener tls_;
    QWebSocketServer ws_;
    std::deque<QPointer<QTcpSocket>> httpSockets_;
    std::map<std::pair<QString, quint16>, PendingLine> pending_;
    std::map<std::string, std::vector<QPointer<QWebSocket>>> wakeLines_;
    std::vector<QPointer<QWebSocket>> rosterLines_;
    std::deque<std::string> accessLog_;
    std::deque<DiagnosticsUpload> diagnostics_;
    int64_t rosterRev_ = 1;
};

} // namespace kovra::cloud
