#include "engine/agent/push_sender.h"

#include "engine/agent/agent_session_watch.h"
#include "engine/log/engine_log.h"
#include "parlane/core/network_access.h"
#include "parlane/support/continuation.h"
#include "platform/atomic_file.h"
#include "platform/defaults.h"
#include "platform/paths.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kovra {

namespace {

constexpr const char* kTeamId = "V2PLM8QXT5";
constexpr const char* kDefaultTopic = "com.morvith.kovramymac";
constexpr double kJwtLifetime = 2400; // 40 minutes
constexpr int kRequestTimeoutMs = 60'000;

std::optional<std::string> readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string lastEight(const std::string& token)
{
    return "\u2026" + (token.size() > 8 ? token.substr(token.size() - 8) : token);
}

// A viewer's text in a log line: printable ASCII, at most 64 characters.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (out.size() >= 64)
            break;
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

std::string expandHome(const std::string& path)
{
    if (path == "~")
        return platform::Paths::home().string();
    if (path.rfind("~/", 0) == 0)
        return (platform::Paths::home() / path.substr(2)).string();
    return path;
}

// The main thread's network access: HTTP/2 allowed (the service speaks only that over TLS).
void networkTransport(PushSender::Request request, std::function<void(PushSender::Reply)> done)
{
    parlane::Executor::main().post([request = std::move(request), done = std::move(done)] {
        QNetworkRequest r(QUrl(QString::fromStdString(request.url)));
        r.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        r.setTransferTimeout(kRequestTimeoutMs);
        for (const auto& [name, value] : request.headers)
            r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        QNetworkReply* reply
            = parlane::sharedNetworkManager().post(r, QByteArray::fromStdString(request.body));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
            PushSender::Reply out;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            out.status = status.isValid() ? status.toInt() : -1;
            out.body = reply->readAll().toStdString();
            if (out.status < 0)
                out.error = reply->errorString().toStdString();
            reply->deleteLater();
            done(std::move(out));
        });
    });
}

} // namespace

PushSender& PushSender::shared()
{
    static const std::shared_ptr<PushSender> sender = [] {
        const auto defaults = platform::Defaults::standard();
        Options o;
        o.folder = platform::Paths::sharedConfig();
        if (const auto origin = defaults.string("push.productionOrigin"); origin && !origin->empty())
            o.productionOrigin = *origin;
        if (const auto origin = defaults.string("push.developmentOrigin"); origin && !origin->empty())
            o.developmentOrigin = *origin;
        o.allowPlain = defaults.boolValue("cloud.allowPlainForTests");
        o.transport = networkTransport;
        o.log = [](const std::string& line) { kovra::log(line); };
        return create(std::move(o));
    }();
    return *sender;
}

std::shared_ptr<PushSender> PushSender::create(Options options)
{
    std::shared_ptr<PushSender> sender(new PushSender(std::move(options)));
    std::lock_guard guard(sender->lock_);
    sender->loadConfig();
    sender->loadDevices();
    return sender;
}

PushSender::PushSender(Options options)
    : options_(std::move(options))
{
    if (options_.folder.empty())
        options_.folder = platform::Paths::sharedConfig();
    if (!options_.now)
        options_.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    if (!options_.transport)
        options_.transport = networkTransport;
}

void PushSender::log(const std::string& line) const
{
    if (options_.log)
        options_.log(line);
}

std::string PushSender::deviceFile() const
{
    return (options_.folder / "push-devices.json").string();
}

bool PushSender::isPushToken(const std::string& token)
{
    return token.size() >= 8 && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
}

const std::set<std::string>& PushSender::knownTopics()
{
    static const std::set<std::string> topics { "com.morvith.kovramymac", "com.ostrel.kovradesktop.ios" };
    return topics;
}

std::string PushSender::apnsTopic(
    const std::optional<std::string>& stored, const std::string& fallback, const std::string& pushType)
{
    std::string topic = stored && knownTopics().contains(*stored) ? *stored : fallback;
    if (pushType == "liveactivity")
        topic += ".push-type.liveactivity";
    return topic;
}

nlohmann::json PushSender::alertPayload(const AgentStateEvent& event)
{
    const bool needs = event.state == AgentStateEvent::State::needsInput;
    const std::string title = event.app + (needs ? " needs you" : " finished");
    const std::string body = !event.detail.empty() ? event.detail
        : needs                                    ? "Waiting for your input."
                                                   : "Tap to see the result.";
    return { { "aps",
                 { { "alert", { { "title", title }, { "body", body } } }, { "sound", "default" },
                     { "interruption-level", "time-sensitive" }, { "thread-id", "agent-" + event.bundle } } },
        { "agent",
            { { "state", AgentSessionWatch::rawValue(event.state) }, { "app", event.app },
                { "bundle", event.bundle }, { "detail", event.detail } } } };
}

nlohmann::json PushSender::liveActivityPayload(const AgentStateEvent& event, int64_t now)
{
    const bool needs = event.state == AgentStateEvent::State::needsInput;
    return { { "aps",
        { { "timestamp", now }, { "event", event.state == AgentStateEvent::State::done ? "end" : "update" },
            { "content-state",
                { { "state", AgentSessionWatch::rawValue(event.state) }, { "app", event.app },
                    { "bundle", event.bundle }, { "detail", event.detail }, { "since", now } } },
            { "relevance-score", needs ? 100 : 50 } } } };
}

// ---- settings and the device file (lock held) ----

void PushSender::loadConfig()
{
    const auto folder = options_.folder;
    const auto settingsFile = folder / "apns.json";
    std::error_code error;
    if (!std::filesystem::exists(settingsFile, error)) {
        std::vector<std::string> keys;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 12 && name.rfind("AuthKey_", 0) == 0 && name.ends_with(".p8"))
                keys.push_back(name);
        }
        if (keys.empty())
            return;
        std::sort(keys.begin(), keys.end());
        const std::string& file = keys.front();
        const nlohmann::json made { { "keyId", file.substr(8, file.size() - 11) }, { "teamId", kTeamId },
            { "keyPath", (folder / file).string() } };
        if (!platform::writeFileAtomically(settingsFile, made.dump(2) + "\n"))
            return;
    }
    const auto text = readText(settingsFile);
    const auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!json.is_object())
        return;
    for (const char* key : { "keyId", "teamId", "keyPath" })
        if (!json.contains(key) || !json[key].is_string())
            return;
    Config c;
    c.keyId = json["keyId"].get<std::string>();
    c.teamId = json["teamId"].get<std::string>();
    c.keyPath = expandHome(json["keyPath"].get<std::string>());
    c.bundleId = json.contains("bundleId") && json["bundleId"].is_string()
        ? json["bundleId"].get<std::string>()
        : kDefaultTopic;
    c.sandbox = json.contains("sandbox") && json["sandbox"].is_boolean() && json["sandbox"].get<bool>();
    const auto pem = readText(c.keyPath);
    auto key = pem ? platform::crypto::P256SigningKey::fromPem(*pem) : std::nullopt;
    if (!key) {
        log("push: apns.json present but key unreadable at " + c.keyPath);
        return;
    }
    log("push: APNs configured (key " + c.keyId + ", " + (c.sandbox ? "sandbox" : "production") + ")");
    config_ = std::move(c);
    signingKey_ = std::move(key);
}

void PushSender::loadDevices()
{
    const auto text = readText(deviceFile());
    const auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!json.is_object())
        return;
    const auto tokens = [](const nlohmann::json& map) {
        PushTokens out;
        if (!map.is_object())
            return out;
        for (const auto& [token, record] : map.items()) {
            if (!record.is_object())
                continue;
            PushRecord r;
            for (const auto& [key, value] : record.items())
                if (value.is_string())
                    r[key] = value.get<std::string>();
            out[token] = std::move(r);
        }
        return out;
    };
    devices_ = tokens(json.value("push", nlohmann::json::object()));
    laTokens_ = tokens(json.value("la", nlohmann::json::object()));
}

void PushSender::saveDevicesLocked()
{
    const nlohmann::json file { { "push", devices_ }, { "la", laTokens_ } };
    // Owner-only, never through a link; a failure leaves the previous file.
    platform::writeFileAtomically(deviceFile(), file.dump(2) + "\n");
}

PushRecord PushSender::recordFor(const std::string& env, const std::optional<std::string>& topic,
    const std::string& room, const std::string& viewer) const
{
    PushRecord record { { "env", env }, { "seen", PushTenancy::isoTime(options_.now()) }, { "room", room },
        { "viewer", viewer } };
    if (topic && knownTopics().contains(*topic))
        record["topic"] = *topic;
    return record;
}

// ---- registrations ----

void PushSender::setHostRoom(const std::string& room)
{
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        changed = hostRoom_ != room;
        hostRoom_ = room;
    }
    if (changed)
        log("push: host room is '" + room + "' (tokens from other rooms will not be pushed)");
}

void PushSender::registerDevice(const std::string& token, const std::string& env,
    const std::optional<std::string>& topic, const std::string& room, const std::string& viewer)
{
    if (!isPushToken(token)) {
        log("push: a device token from '" + shown(viewer) + "' is not hexadecimal; ignored");
        return;
    }
    bool note = false;
    {
        std::lock_guard guard(lock_);
        const auto it = devices_.find(token);
        note = it == devices_.end() || !it->second.contains("room") || it->second.at("room") != room;
        devices_[token] = recordFor(env, topic, room, viewer);
        saveDevicesLocked();
    }
    if (note)
        log("push: registered device token " + lastEight(token) + " (" + shown(env) + ") room '" + room
            + "' viewer '" + shown(viewer) + "'");
}

void PushSender::registerLiveActivity(const std::string& token, const std::string& env,
    const std::optional<std::string>& topic, const std::string& room, const std::string& viewer)
{
    if (!isPushToken(token)) {
        log("push: a live-activity token from '" + shown(viewer) + "' is not hexadecimal; ignored");
        return;
    }
    {
        std::lock_guard guard(lock_);
        laTokens_ = PushTokens { { token, recordFor(env, topic, room, viewer) } };
        saveDevicesLocked();
    }
    log("push: live-activity token updated " + lastEight(token) + " room '" + room + "'");
}

void PushSender::endLiveActivity()
{
    std::lock_guard guard(lock_);
    laTokens_.clear();
    saveDevicesLocked();
}

// ---- pushes ----

bool PushSender::configured()
{
    std::lock_guard guard(lock_);
    if (!config_ || !signingKey_)
        loadConfig();
    return config_ && signingKey_;
}

void PushSender::pushAgentEvent(const AgentStateEvent& event)
{
    if (!configured())
        return;
    const auto payload = alertPayload(event);
    PushTokens all;
    std::string room;
    {
        std::lock_guard guard(lock_);
        all = devices_;
        room = hostRoom_;
    }
    const double now = options_.now();
    const auto eligible = PushTenancy::eligible(all, room, now);
    if (eligible.size() < all.size()) {
        std::string withheld;
        for (const auto& [token, info] : all) {
            if (eligible.contains(token))
                continue;
            withheld += (withheld.empty() ? "" : ", ") + lastEight(token) + " ("
                + PushTenancy::reason(PushTenancy::check(info, room, now)) + ")";
        }
        log("push: " + std::to_string(eligible.size()) + "/" + std::to_string(all.size())
            + " devices eligible; withheld from " + withheld);
    }
    bool sandbox = false;
    {
        std::lock_guard guard(lock_);
        sandbox = config_ && config_->sandbox;
    }
    for (const auto& [token, info] : eligible) {
        const auto env = info.find("env");
        const auto topic = info.find("topic");
        send(payload, token, "alert", sandbox || (env != info.end() && env->second == "dev"),
            topic != info.end() ? std::optional<std::string>(topic->second) : std::nullopt);
    }
    pushLiveActivityUpdate(event);
}

void PushSender::pushLiveActivityUpdate(const AgentStateEvent& event)
{
    PushTokens tokens;
    std::string room;
    bool sandbox = false;
    {
        std::lock_guard guard(lock_);
        if (!config_ || !signingKey_)
            return;
        tokens = laTokens_;
        room = hostRoom_;
        sandbox = config_->sandbox;
    }
    const double now = options_.now();
    const auto eligible = PushTenancy::eligible(tokens, room, now);
    if (eligible.empty())
        return;
    const auto payload = liveActivityPayload(event, static_cast<int64_t>(std::floor(now)));
    for (const auto& [token, info] : eligible) {
        const auto env = info.find("env");
        const auto topic = info.find("topic");
        send(payload, token, "liveactivity", sandbox || (env != info.end() && env->second == "dev"),
            topic != info.end() ? std::optional<std::string>(topic->second) : std::nullopt);
    }
}

std::optional<std::string> PushSender::mintJWT()
{
    std::lock_guard guard(lock_);
    const double now = options_.now();
    if (jwt_ && now - jwt_->second < kJwtLifetime)
        return jwt_->first;
    if (!config_ || !signingKey_)
        return std::nullopt;
    using platform::crypto::base64Url;
    const nlohmann::json header { { "alg", "ES256" }, { "kid", config_->keyId } };
    const nlohmann::json claims { { "iss", config_->teamId },
        { "iat", static_cast<int64_t>(std::floor(now)) } };
    const std::string input = base64Url(header.dump()) + "." + base64Url(claims.dump());
    const auto signature = signingKey_->signRaw(input);
    if (!signature)
        return std::nullopt;
    jwt_ = std::make_pair(input + "." + base64Url(*signature), now);
    return jwt_->first;
}

void PushSender::send(const nlohmann::json& payload, const std::string& token, const std::string& pushType,
    bool sandbox, const std::optional<std::string>& topic)
{
    const auto jwt = mintJWT();
    if (!jwt)
        return;
    std::string fallback;
    {
        std::lock_guard guard(lock_);
        fallback = config_ ? config_->bundleId : kDefaultTopic;
    }
    const std::string origin = sandbox ? options_.developmentOrigin : options_.productionOrigin;
    const QUrl url(QString::fromStdString(origin));
    const bool secure = url.scheme() == QLatin1String("https");
    if (!url.isValid() || url.host().isEmpty()
        || !(secure || (options_.allowPlain && url.scheme() == "http"))) {
        bool first = false;
        {
            std::lock_guard guard(lock_);
            first = refusedOrigin_ != origin;
            refusedOrigin_ = origin;
        }
        // The provider token never travels unencrypted.
        if (first)
            log("push: the push service's origin '" + shown(origin) + "' is not https; nothing is sent");
        return;
    }
    Request request;
    request.url = origin + "/3/device/" + token;
    request.headers = { { "authorization", "bearer " + *jwt },
        { "apns-topic", apnsTopic(topic, fallback, pushType) }, { "apns-push-type", pushType },
        { "apns-priority", "10" }, { "content-type", "application/json" } };
    request.body = payload.dump();
    const std::weak_ptr<PushSender> weak = weak_from_this();
    options_.transport(std::move(request), [weak, token, pushType](Reply reply) {
        if (auto sender = weak.lock())
            sender->handleReply(reply, token, pushType);
    });
}

void PushSender::handleReply(const Reply& reply, const std::string& token, const std::string& pushType)
{
    if (reply.status == 200)
        return;
    std::string text = !reply.body.empty() ? reply.body : !reply.error.empty() ? reply.error : "?";
    if (text.size() > 300)
        text = text.substr(0, 300);
    log("push: APNs " + pushType + " \u2192 " + lastEight(token) + " HTTP " + std::to_string(reply.status)
        + " " + text);
    if (reply.status == 410 || text.find("BadDeviceToken") != std::string::npos) {
        std::lock_guard guard(lock_);
        devices_.erase(token);
        laTokens_.erase(token);
        saveDevicesLocked();
    }
}

PushTokens PushSender::devices() const
{
    std::lock_guard guard(lock_);
    return devices_;
}

PushTokens PushSender::liveActivities() const
{
    std::lock_guard guard(lock_);
    return laTokens_;
}

std::string PushSender::hostRoom() const
{
    std::lock_guard guard(lock_);
    return hostRoom_;
}

} // namespace kovra
