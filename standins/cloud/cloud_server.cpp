#include "cloud_server.h"

#include "access_token.h"
#include "app/account/device_codes.h"
#include "http_request.h"
#include "platform/utf8_cut.h"
#include "server_log.h"
#include "wire_json.h"

#include <QDateTime>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <openssl/rand.h>

#include <algorithm>

namespace kovra::cloud {
namespace {

using zadivur_server::HttpRequest;
using zadivur_server::WireFields;

constexpr size_t kAccessLogLines = 500;
constexpr int64_t kRelayTokenSeconds = 6 * 3600;

std::string errorBody(const std::string& text)
{
    return nlohmann::json { { "error", text } }.dump();
}

std::optional<nlohmann::json> bodyObject(const HttpRequest& request)
{
    std::string error;
    return zadivur_server::parseWireObject(request.body.toStdString(), error);
}

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The protocol's track source number of a microphone.
constexpr int kMicrophoneSource = 2;

std::string lower(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

CloudServer::CloudServer(CloudSettings settings, std::string statePath, QObject* parent)
    : QObject(parent)
    , settings_(std::move(settings))
    , state_(std::move(statePath), settings_.heldWakes, settings_.devices)
    , pairing_(settings_.pairing)
    , newDevices_(
          settings_.registrations.perCaller, settings_.registrations.overall, settings_.registrations.window)
    , ws_(QStringLiteral("kovra-cloud"), QWebSocketServer::NonSecureMode)
{
    connect(&tcp_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = tcp_.nextPendingConnection())
            acceptConnection(socket);
    });
    tls_.setEncryptedHandler([this](QSslSocket* socket) { acceptConnection(socket); });
    connect(&ws_, &QWebSocketServer::newConnection, this, &CloudServer::onWebSocket);
}

CloudServer::~CloudServer()
{
    for (auto& [room, lines] : wakeLines_)
        for (auto& line : lines)
            if (line)
                line->abort();
    for (auto& line : rosterLines_)
        if (line)
            line->abort();
}

bool CloudServer::listenTls(
    const QHostAddress& address, uint16_t port, const zadivur_server::TlsIdentity& identity)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(identity.certificatePem, QSsl::Pem));
    QSslKey key(identity.privateKeyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        return false;
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    tls_.setSslConfiguration(config);
    tls_.setLimits(settings_.maxConnections, settings_.idleTime);
    return tls_.listen(address, port);
}

bool CloudServer::listenPlain(const QHostAddress& address, uint16_t port)
{
    return tcp_.listen(address, port);
}

uint16_t CloudServer::port() const
{
    return tls_.isListening() ? tls_.serverPort() : tcp_.serverPort();
}

int CloudServer::openHttpConnections() const
{
    return int(
        std::count_if(httpSockets_.begin(), httpSockets_.end(), [](const auto& s) { return !s.isNull(); }));
}

void CloudServer::acceptConnection(QTcpSocket* socket)
{
    std::erase_if(httpSockets_, [](const QPointer<QTcpSocket>& s) { return !s; });
    while (int(httpSockets_.size()) >= std::max(1, settings_.maxConnections)) {
        QPointer<QTcpSocket> oldest = httpSockets_.front();
        httpSockets_.pop_front();
        if (oldest) {
            oldest->disconnect(this);
            oldest->abort();
            oldest->deleteLater();
        }
    }
    socket->setParent(this);
    httpSockets_.push_back(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(settings_.idleTime, socket, [guard] {
        if (guard && guard->property("kovraUpgraded").isNull())
            guard->abort();
    });
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, [this, guard] {
            if (guard && guard->property("kovraUpgraded").isNull())
                onReadable(guard);
        });
}

void CloudServer::onReadable(QTcpSocket* socket)
{
    zadivur_server::HttpRequestReader reader;
    auto state = reader.feed(socket->peek(socket->bytesAvailable()));
    if (state == zadivur_server::HttpRequestReader::State::NeedMore)
        return;
    socket->disconnect(this);
    if (state == zadivur_server::HttpRequestReader::State::Error) {
        socket->readAll();
        socket->write(zadivur_server::httpResponse(reader.errorStatus(), "bad request"));
        socket->disconnectFromHost();
        noteAccess("?", "?", reader.errorStatus());
        return;
    }
    bool upgraded = false;
    const HttpRequest& request = reader.request();
    Reply reply;
    try {
        reply = route(request, socket, upgraded);
    } catch (const std::exception& error) {
        // Whatever a request or a stored document makes a route throw ends that request only.
        zadivur_server::logLine("request " + zadivur_server::logQuoted(platform::cutUtf8(request.path, 128))
            + " failed: " + error.what());
        if (upgraded)
            return;
        reply = { 500, errorBody("internal error") };
    }
    if (upgraded) {
        noteAccess(request.method, request.path, 101);
        return;
    }
    if (reply.silent) {
        // Left open until the idle limit ends it.
        noteAccess(request.method, request.path, 0);
        return;
    }
    noteAccess(request.method, request.path, reply.status);
    socket->readAll();
    QByteArray extra = reply.retryAfter > 0 ? "Retry-After: " + QByteArray::number(reply.retryAfter) + "\r\n"
                                            : QByteArray();
    if (!reply.location.empty())
        extra += "Location: " + QByteArray::fromStdString(reply.location) + "\r\n";
    QByteArray response = zadivur_server::httpResponse(reply.status, QByteArray::fromStdString(reply.body),
        QByteArray::fromStdString(reply.contentType), extra);
    if (reply.delayMs <= 0) {
        socket->write(response);
        socket->disconnectFromHost();
        return;
    }
    // A slow answer: the idle limit is not in force for a connection that was answered late.
    socket->setProperty("kovraUpgraded", true);
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(reply.delayMs, socket, [guard, response] {
        if (!guard)
            return;
        guard->write(response);
        guard->disconnectFromHost();
    });
}

void CloudServer::noteAccess(const std::string& method, const std::string& path, int status)
{
    // The path only: query strings carry rooms, device ids and keys.
    std::string line = method + " " + path + " " + std::to_string(status);
    zadivur_server::logLine("access: " + line);
    accessLog_.push_back(std::move(line));
    while (accessLog_.size() > kAccessLogLines)
        accessLog_.pop_front();
}

bool CloudServer::bearerOk(const HttpRequest& request) const
{
    return !settings_.bearer.empty()
        && constantTimeEquals(request.header("authorization"), "Bearer " + settings_.bearer);
}

CloudServer::Reply CloudServer::route(const HttpRequest& request, QTcpSocket* socket, bool& upgraded)
{
    const std::string& path = request.path;
    peer_ = socket->peerAddress();
    if (path == "/relay/wake" || path == "/roster/watch") {
        if (request.method != "GET")
            return { 405, errorBody("method not allowed") };
        return upgrade(request, socket, path == "/relay/wake", upgraded);
    }
    return answer(request, socket->peerAddress());
}

CloudServer::Reply CloudServer::answer(const HttpRequest& request, const QHostAddress& peer)
{
    const std::string& path = request.path;
    if (path == "/connect")
        return sessionPage(request);
    if (auto reply = accountRoute(request))
        return *reply;
    if (auto reply = viewerRoute(request, peer))
        return *reply;
    if (auto reply = pairingRoute(request))
        return *reply;
    if (auto reply = helpRoute(request, peer_))
        return *reply;
    if (auto reply = tokenServerRoute(request))
        return *reply;
    if (auto reply = prefsRoute(request))
        return *reply;
    if (auto reply = feedbackRoute(request))
        return *reply;
    if (auto reply = updateRoute(request))
        return *reply;
    if (auto reply = pushRoute(request))
        return *reply;
    if (auto reply = assistRoute(request))
        return *reply;
    struct Route {
        const char* path;
        Reply (CloudServer::*handler)(const HttpRequest&);
    };
    static const Route routes[] = {
        { "/token", &CloudServer::token },
        { "/grant/check", &CloudServer::grantCheck },
        { "/register", &CloudServer::registerDevice },
        { "/lanhint", &CloudServer::lanHint },
        { "/device/nudge/result", &CloudServer::nudgeResult },
        { "/room/drop", &CloudServer::roomDrop },
        { "/device/nudge", &CloudServer::nudgeRequest },
        { "/diagnostics", &CloudServer::diagnosticsUpload },
    };
    for (const Route& r : routes) {
        if (path != r.path)
            continue;
        if (request.method != "POST")
            return { 405, errorBody("method not allowed") };
        if (!bearerOk(request))
            return { 401, errorBody("unauthorized") };
        return (this->*r.handler)(request);
    }
    return { 404, errorBody("not found") };
}

CloudServer::Reply CloudServer::sessionPage(const HttpRequest& request) const
{
    // The web viewer's session page: a static file that reads its room, address and token from its
    // own query, so nothing of the request goes into it.
    if (request.method != "GET")
        return { 405, errorBody("method not allowed") };
    if (settings_.webViewerPage.empty())
        return { 404, errorBody("not found") };
    QFile page(QString::fromStdString(settings_.webViewerPage));
    if (!page.open(QIODevice::ReadOnly))
        return { 404, errorBody("no session page") };
    return { 200, page.readAll().toStdString(), "text/html; charset=utf-8" };
}

bool CloudServer::viewerTakesHostIdentity(const std::string& role, const std::string& identity)
{
    // Viewers trust messages from identities beginning "mac-host" as the host's own: no viewer
    // may hold one.
    return role == "viewer" && identity.starts_with("mac-host");
}

CloudServer::Reply CloudServer::token(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string room = f.string("room");
    const std::string role = f.string("role");
    const std::string identity = f.string("identity");
    const std::string installKey = f.string("installKey");
    const std::string grantHash = lower(f.string("gh"));
    const bool ice = f.boolean("ice", false);
    if (!f.ok() || room.empty() || identity.empty() || (role != "publisher" && role != "viewer"))
        return { 400, errorBody(f.ok() ? "room, role and identity are required" : f.error()) };
    if (viewerTakesHostIdentity(role, identity))
        return { 403, errorBody("viewer identities may not begin with \"mac-host\"") };
    // Only the Mac that owns the room may publish into it. A viewer's mint needs no proof to watch
    // (the bearer alone gets it a token); a viewer that presents a grant open for the room may
    // also lend its microphone, and publish nothing else.
    if (role == "publisher" && !state_.provesRoom(room, installKey))
        return { 403, errorBody("this device does not own the room") };
    const bool lendsMicrophone
        = role == "viewer" && !grantHash.empty() && state_.grantHashOpens(grantHash, room);
    zadivur_server::AccessClaims claims;
    claims.issuer = settings_.relayKey;
    claims.identity = identity;
    claims.name = identity;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    claims.notBefore = now - 10;
    claims.expiresAt = now + kRelayTokenSeconds;
    claims.video.room = room;
    claims.video.roomJoin = true;
    claims.video.canPublish = role == "publisher" || lendsMicrophone;
    if (lendsMicrophone)
        claims.video.canPublishSources = { kMicrophoneSource };
    claims.video.canSubscribe = true;
    claims.video.canPublishData = true;
    nlohmann::json answer { { "token", zadivur_server::mintAccessToken(claims, settings_.relaySecret) },
        { "url", settings_.relayUrl } };
    if (ice && settings_.ice)
        answer["iceServers"] = { { "urls", settings_.ice->urls }, { "username", settings_.ice->username },
            { "credential", settings_.ice->credential } };
    if (role == "viewer") {
        // A viewer on its way: wake the host's relay leg, or keep the wake for its next line.
        int sent = 0;
        if (auto lines = wakeLines_.find(room); lines != wakeLines_.end())
            for (auto& line : lines->second)
                if (line) {
                    line->sendTextMessage(QStringLiteral("{\"wake\":true}"));
                    ++sent;
                }
        if (sent == 0)
            state_.holdWake(room);
    }
    return { 200, answer.dump() };
}

CloudServer::Reply CloudServer::grantCheck(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string gh = lower(f.string("gh"));
    const std::string room = f.string("room");
    if (!f.ok())
        return { 400, errorBody(f.error()) };
    // An open grant comes with the name of the viewer it was made for, when the service knows one:
    // the host names the seat from it, not from what the viewer asking says.
    const bool opens = state_.grantHashOpens(gh, room);
    nlohmann::json answer { { "ok", opens } };
    if (const std::string name = opens ? state_.grantViewerName(gh) : std::string(); !name.empty())
        answer["name"] = name;
    return { 200, answer.dump() };
}

CloudServer::Reply CloudServer::commandsReply(const std::string& deviceId)
{
    nlohmann::json commands = nlohmann::json::array();
    for (const NudgeRecord& n : state_.takeNudges(deviceId))
        commands.push_back({ { "id", n.id }, { "action", n.action }, { "by", n.by } });
    nlohmann::json answer { { "ok", true } };
    if (!commands.empty())
        answer["commands"] = commands;
    return { 200, answer.dump() };
}

CloudServer::Reply CloudServer::registerDevice(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    DeviceRecord record;
    record.deviceId = f.string("deviceId");
    record.installKey = f.string("installKey");
    record.name = f.string("name");
    record.platform = f.string("platform");
    record.pairing = f.string("pairing");
    record.accountPairing = f.boolean("accountPairing", true);
    record.lastSeen = QDateTime::currentSecsSinceEpoch();
    if (!f.ok() || record.deviceId.empty() || record.installKey.empty())
        return { 400, errorBody(f.ok() ? "deviceId and installKey are required" : f.error()) };
    const size_t idBytes = settings_.registrations.idBytes;
    if (record.deviceId.size() > idBytes || record.installKey.size() > idBytes
        || record.pairing.size() > idBytes)
        return { 400,
            errorBody("deviceId, installKey and pairing are at most " + std::to_string(idBytes) + " bytes") };
    // The account's part: who registered it, and the LAN offer, which is kept and never echoed.
    Registration seen;
    if (const auto token = body->find("account");
        token != body->end() && token->is_string() && accountTokenOk(token->get<std::string>()))
        seen.accountEmail = accounts_.emailOf(token->get<std::string>()).value_or("(known token)");
    const bool known = state_.device(record.deviceId) != nullptr;
    if (!known) {
        // A new device id is something anyone with the bearer can make the service keep.
        const int retry = int(settings_.registrations.window.count());
        if (!seen.accountEmail.empty()
            && size_t(std::ranges::count_if(registrations_,
                   [&](const auto& entry) { return entry.second.accountEmail == seen.accountEmail; }))
                >= settings_.registrations.perAccount)
            return { 429, errorBody("this account has registered as many devices as it may"),
                "application/json", retry };
        if (state_.full())
            return { 503, errorBody("the service holds as many devices as it can"), "application/json",
                retry };
        if (!newDevices_.allow(peer_))
            return { 429, errorBody("too many new devices; try again later"), "application/json", retry };
    }
    if (!state_.registerDevice(record))
        return { 403, errorBody("install key does not match this device") };
    if (!known) {
        pushRoster(record.deviceId, "registered");
        zadivur_server::logLine("device " + state_.device(record.deviceId)->name + " (" + record.deviceId
            + ") registered; its pairing code is " + account::DeviceIdentity::pairingCode(record.deviceId));
    }
    if (const auto pairing = body->find("accountPairing"); pairing != body->end() && pairing->is_boolean())
        seen.accountPairing = pairing->get<bool>();
    const auto lan = body->find("lan");
    if (lan != body->end() && lan->is_object())
        if (const auto secret = lan->find("secret"); secret != lan->end() && secret->is_string())
            seen.lanSecret = secret->get<std::string>();
    registrations_[record.deviceId] = seen;
    Reply reply = commandsReply(record.deviceId);
    if (seen.lanSecret) {
        auto answer = nlohmann::json::parse(reply.body);
        answer["lan"] = seen.accountEmail.empty() ? "ignored (no account)" : "offered to the account";
        reply.body = answer.dump();
    }
    return reply;
}

CloudServer::Reply CloudServer::lanHint(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string pairing = f.string("pairing");
    const int port = int(f.integer("port", 0, 65535, 0));
    std::vector<std::string> ips;
    if (auto it = body->find("ips"); it != body->end() && it->is_array())
        for (const auto& ip : *it)
            if (ip.is_string() && ips.size() < 16 && ip.get_ref<const std::string&>().size() <= 64)
                ips.push_back(ip.get<std::string>());
    if (!f.ok())
        return { 400, errorBody(f.error()) };
    const DeviceRecord* device = state_.deviceForPairing(pairing);
    if (!device)
        return { 200, R"({"ok":true})" };
    const std::string deviceId = device->deviceId;
    // The host hints about once a minute while it runs: the service has heard from it.
    state_.setLanHint(deviceId, std::move(ips), port, QDateTime::currentSecsSinceEpoch());
    return commandsReply(deviceId);
}

CloudServer::Reply CloudServer::nudgeResult(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string installKey = f.string("installKey");
    const std::string id = f.string("id");
    const bool ok = f.boolean("ok", false);
    const std::string note = f.string("note");
    if (!f.ok())
        return { 400, errorBody(f.error()) };
    if (!state_.provesDevice(deviceId, installKey))
        return { 403, errorBody("install key does not match this device") };
    if (!state_.reportNudge(deviceId, id, ok, note))
        return { 404, errorBody("no such nudge") };
    return { 200, R"({"ok":true})" };
}

CloudServer::Reply CloudServer::roomDrop(const HttpRequest& request)
{
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string room = f.string("room");
    const std::string identity = f.string("identity");
    const std::string installKey = f.string("installKey");
    if (!f.ok() || room.empty() || identity.empty())
        return { 400, errorBody(f.ok() ? "room and identity are required" : f.error()) };
    if (!state_.provesRoom(room, installKey))
        return { 403, errorBody("this device does not own the room") };
    state_.noteDrop(room, identity);
    zadivur_server::logLine("room drop asked for "
        + zadivur_server::logQuoted(platform::cutUtf8(identity, 128)) + " in "
        + zadivur_server::logQuoted(room));
    return { 200, R"({"ok":true})" };
}

CloudServer::Reply CloudServer::nudgeRequest(const HttpRequest& request)
{
    if (!accountTokenOk(request.header("x-kovra-account")))
        return { 401, errorBody("account token refused") };
    auto body = bodyObject(request);
    if (!body)
        return { 400, errorBody("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string action = f.string("action");
    if (!f.ok() || action.empty() || !state_.device(deviceId))
        return { 400, errorBody("a known deviceId and an action are required") };
    return { 200, nlohmann::json { { "id", state_.addNudge(deviceId, action, "viewer") } }.dump() };
}

CloudServer::Reply CloudServer::upgrade(
    const HttpRequest& request, QTcpSocket* socket, bool wake, bool& upgraded)
{
    if (!bearerOk(request))
        return { 401, errorBody("unauthorized"), "application/json" };
    PendingLine line;
    line.wake = wake;
    if (wake) {
        line.room
            = zadivur_server::queryValue(zadivur_server::parseQuery(request.rawQuery), "room").value_or("");
        if (!state_.provesRoom(line.room, request.header("x-kovra-install-key")))
            return { 403, errorBody("this device does not own the room") };
    } else if (!accountTokenOk(request.header("x-kovra-account"))) {
        return { 403, errorBody("account token refused") };
    }
    if (!request.isWebSocketUpgrade())
        return { 400, errorBody("expected a WebSocket upgrade") };
    if (request.webSocketHandshakeStatus() != 0)
        return { 400, errorBody("malformed WebSocket handshake") };
    pending_[{ socket->peerAddress().toString(), socket->peerPort() }] = line;
    std::erase(httpSockets_, socket);
    socket->setProperty("kovraUpgraded", true);
    upgraded = true;
    ws_.handleConnection(socket);
    return {};
}

void CloudServer::onWebSocket()
{
    while (QWebSocket* socket = ws_.nextPendingConnection()) {
        socket->setParent(this);
        auto it = pending_.find({ socket->peerAddress().toString(), socket->peerPort() });
        if (it == pending_.end()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        PendingLine line = it->second;
        pending_.erase(it);
        socket->setMaxAllowedIncomingMessageSize(4096);
        socket->setMaxAllowedIncomingFrameSize(4096);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        auto onText = [socket](const QString& text) {
            if (text == QLatin1String("ping"))
                socket->sendTextMessage(QStringLiteral("pong"));
        };
        connect(socket, &QWebSocket::textMessageReceived, socket, onText);
        connect(socket, &QWebSocket::binaryMessageReceived, socket,
            [onText](const QByteArray& data) { onText(QString::fromUtf8(data)); });
        if (line.wake) {
            auto& lines = wakeLines_[line.room];
            std::erase_if(lines, [](const QPointer<QWebSocket>& s) { return !s; });
            lines.push_back(socket);
            socket->sendTextMessage(QStringLiteral("{\"hello\":true}"));
            if (state_.takeHeldWakes(line.room) > 0)
                socket->sendTextMessage(QStringLiteral("{\"wake\":true,\"replay\":true}"));
        } else {
            std::erase_if(rosterLines_, [](const QPointer<QWebSocket>& s) { return !s; });
            rosterLines_.push_back(socket);
            socket->sendTextMessage(
                QString::fromStdString(nlohmann::json { { "hello", true }, { "rev", rosterRev_ } }.dump()));
        }
    }
}

void CloudServer::pushRoster(const std::string& deviceId, const std::string& kind)
{
    ++rosterRev_;
    const QString message = QString::fromStdString(nlohmann::json { { "roster", true },
        { "deviceId", deviceId }, { "kind", kind },
        { "at", nowMs() } }.dump());
    for (auto& line : rosterLines_)
        if (line)
            line->sendTextMessage(message);
}

int CloudServer::wakeLines(const std::string& room) const
{
    auto it = wakeLines_.find(room);
    if (it == wakeLines_.end())
        return 0;
    return int(
        std::count_if(it->second.begin(), it->second.end(), [](const auto& s) { return !s.isNull(); }));
}

int CloudServer::rosterLines() const
{
    return int(
        std::count_if(rosterLines_.begin(), rosterLines_.end(), [](const auto& s) { return !s.isNull(); }));
}

// The feedback service's diagnostics route: keeps the bundle and answers a support code.
CloudServer::Reply CloudServer::diagnosticsUpload(const HttpRequest& request)
{
    if (!bodyObject(request))
        return { 400, errorBody("body must be a JSON object") };
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code = "KD-";
    unsigned char random[6] = {};
    if (RAND_bytes(random, sizeof random) != 1)
        return { 500, errorBody("no randomness") };
    for (const unsigned char byte : random)
        code += alphabet[byte % (sizeof alphabet - 1)];
    diagnostics_.push_back(
        { code, request.header("x-fb-device"), request.header("x-fb-reason"), request.body.toStdString() });
    keepFeedbackBounded();
    return { 200, nlohmann::json { { "code", code } }.dump() };
}

} // namespace kovra::cloud
