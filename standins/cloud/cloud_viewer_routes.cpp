// The routes a viewer calls: device listings by grants and by account, pairing by code (the
// viewer's request and poll, the host's list and answer), nudge status, health and labels.
#include "app/account/device_codes.h"
#include "cloud_server.h"
#include "http_request.h"
#include "server_log.h"
#include "wire_json.h"

#include <QByteArray>
#include <QDateTime>

#include <cctype>

namespace kovra::cloud {
namespace {

using zadivur_server::HttpRequest;
using zadivur_server::WireFields;

std::string routeError(const std::string& text)
{
    return nlohmann::json { { "error", text } }.dump();
}

std::optional<nlohmann::json> jsonBody(const HttpRequest& request)
{
    std::string error;
    return zadivur_server::parseWireObject(request.body.toStdString(), error);
}

std::string queryOf(const HttpRequest& request, const char* name)
{
    return zadivur_server::queryValue(zadivur_server::parseQuery(request.rawQuery), name).value_or("");
}

nlohmann::json deviceRow(const DeviceRecord& d)
{
    nlohmann::json row { { "deviceId", d.deviceId }, { "room", CloudState::roomOf(d.deviceId) },
        { "name", d.name }, { "platform", d.platform.empty() ? "mac" : d.platform },
        { "lastSeen", d.lastSeen }, { "accountPairing", d.accountPairing } };
    if (!d.label.empty())
        row["label"] = d.label;
    // The host's latest LAN hint, so that a viewer on its network finds it without Bonjour.
    if (!d.lanIps.empty()) {
        row["lanIps"] = d.lanIps;
        row["lanPort"] = d.lanPort;
    }
    return row;
}

} // namespace

bool CloudServer::accountOk(const HttpRequest& request) const
{
    return accountTokenOk(request.header("x-kovra-account"));
}

std::optional<CloudServer::Reply> CloudServer::viewerRoute(
    const HttpRequest& request, const QHostAddress& peer)
{
    struct Route {
        const char* method;
        const char* path;
        bool bearer; // host-side pairing calls prove themselves by install key instead
        Reply (CloudServer::*handler)(const HttpRequest&);
    };
    static const Route routes[] = {
        { "POST", "/devices", true, &CloudServer::devicesByGrants },
        { "GET", "/devices", true, &CloudServer::devicesOfAccount },
        { "POST", "/pair/request-code", true, &CloudServer::pairRequestCode },
        { "GET", "/pair/poll", true, &CloudServer::pairPoll },
        { "GET", "/pair/requests", false, &CloudServer::pairRequests },
        { "POST", "/pair/approve", false, &CloudServer::pairApprove },
        { "POST", "/pair/cancel", true, &CloudServer::pairCancel },
        { "GET", "/device/nudge/status", true, &CloudServer::nudgeStatus },
        { "GET", "/device/health", true, &CloudServer::deviceHealth },
        { "POST", "/device/label", true, &CloudServer::deviceLabel },
    };
    bool pathKnown = false;
    for (const Route& r : routes) {
        if (request.path != r.path)
            continue;
        pathKnown = true;
        if (request.method != r.method)
            continue;
        if (r.bearer && !bearerOk(request))
            return Reply { 401, routeError("unauthorized") };
        // Each code lookup says whether a host has that code: the bearer is public, so lookups are
        // what stands between a guesser and the code space.
        if (r.handler == &CloudServer::pairRequestCode && !pairing_.allowTry(peer))
            return Reply { 429, routeError("too many pairing attempts; try again later"), "application/json",
                int(pairing_.limits().tryWindow.count()) };
        return (this->*r.handler)(request);
    }
    if (pathKnown)
        return Reply { 405, routeError("method not allowed") };
    return std::nullopt;
}

CloudServer::Reply CloudServer::devicesByGrants(const HttpRequest& request)
{
    auto body = jsonBody(request);
    if (!body)
        return { 400, routeError("body must be a JSON object") };
    nlohmann::json rows = nlohmann::json::array();
    auto grants = body->find("grants");
    if (grants == body->end() || !grants->is_array())
        return { 400, routeError("\"grants\" must be an array") };
    for (const auto& grant : *grants) {
        if (!grant.is_string())
            continue;
        const auto room = state_.roomOfGrantHash(sha256Hex(grant.get<std::string>()));
        if (const DeviceRecord* d = room ? state_.deviceForRoom(*room) : nullptr)
            rows.push_back(deviceRow(*d));
    }
    return { 200, nlohmann::json { { "devices", rows } }.dump() };
}

CloudServer::Reply CloudServer::devicesOfAccount(const HttpRequest& request)
{
    // The legacy form carries only the build's credential: it lists nothing.
    nlohmann::json rows = nlohmann::json::array();
    if (accountOk(request))
        for (const auto& [id, d] : state_.devices())
            rows.push_back(deviceRow(d));
    return { 200, nlohmann::json { { "devices", rows } }.dump() };
}

CloudServer::Reply CloudServer::pairRequestCode(const HttpRequest& request)
{
    auto body = jsonBody(request);
    if (!body)
        return { 400, routeError("body must be a JSON object") };
    WireFields f(*body);
    const std::string code = f.string("code");
    const std::string name = f.string("name");
    if (!f.ok())
        return { 400, routeError(f.error()) };
    const DeviceRecord* host = deviceForCode(code);
    if (!host)
        return { 404, routeError("no device has that code") };
    const auto rid = pairing_.addRequest(host->deviceId, name, QDateTime::currentSecsSinceEpoch());
    if (!rid)
        return { 429, routeError("too many pairing requests are waiting; try again later"),
            "application/json", int(pairing_.limits().tryWindow.count()) };
    if (settings_.approvePairings) {
        PairRequestRecord& made = *pairing_.request(*rid);
        if (approve(made))
            zadivur_server::logLine("pairing of \"" + made.viewerName + "\" with " + host->name + " ("
                + host->deviceId + ") approved (--approve-pairings)");
    }
    return { 200,
        nlohmann::json { { "rid", *rid }, { "deviceId", host->deviceId }, { "deviceName", host->name } }
            .dump() };
}

const DeviceRecord* CloudServer::deviceForCode(const std::string& code) const
{
    if (const auto offered = pairing_.deviceForCode(code))
        return state_.device(*offered);
    // The viewer sends the code as typed, upper-cased and with anything outside its alphabet gone.
    const auto bare = [](std::string text) {
        std::string out;
        for (const char c : text)
            if (std::isalnum(static_cast<unsigned char>(c)))
                out += char(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string typed = bare(code);
    if (typed.empty())
        return nullptr;
    for (const auto& [id, record] : state_.devices())
        if (bare(account::DeviceIdentity::pairingCode(id)) == typed)
            return &record;
    return nullptr;
}

bool CloudServer::approve(PairRequestRecord& request)
{
    const std::string grant = newGrantText();
    if (!state_.addGrant(grant, CloudState::roomOf(request.deviceId), request.viewerName))
        return false;
    request.status = "approved";
    request.grant = grant;
    pushRoster(request.deviceId, "paired");
    return true;
}

CloudServer::Reply CloudServer::pairPoll(const HttpRequest& request)
{
    pairing_.expire();
    PairRequestRecord* r = pairing_.request(queryOf(request, "rid"));
    if (!r || r->deviceId != queryOf(request, "deviceId"))
        return { 404, routeError("no such request") };
    nlohmann::json answer { { "status", r->status } };
    if (r->status == "approved") {
        answer["grant"] = r->grant;
        if (const DeviceRecord* d = state_.device(r->deviceId))
            answer["device"] = { { "deviceId", d->deviceId }, { "room", CloudState::roomOf(d->deviceId) },
                { "name", d->name }, { "platform", d->platform.empty() ? "mac" : d->platform },
                { "lastSeen", d->lastSeen } };
    }
    return { 200, answer.dump() };
}

CloudServer::Reply CloudServer::pairRequests(const HttpRequest& request)
{
    const std::string deviceId = queryOf(request, "deviceId");
    if (!state_.provesDevice(deviceId, queryOf(request, "installKey")))
        return { 403, routeError("install key does not match this device") };
    pairing_.expire();
    nlohmann::json list = nlohmann::json::array();
    for (const PairRequestRecord& r : pairing_.waiting(deviceId))
        list.push_back({ { "rid", r.rid }, { "name", r.viewerName }, { "ts", r.ts } });
    return { 200, nlohmann::json { { "requests", list } }.dump() };
}

CloudServer::Reply CloudServer::pairApprove(const HttpRequest& request)
{
    auto body = jsonBody(request);
    if (!body)
        return { 400, routeError("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string installKey = f.string("installKey");
    const std::string rid = f.string("rid");
    const bool approve = f.boolean("approve", false);
    if (!f.ok())
        return { 400, routeError(f.error()) };
    if (!state_.provesDevice(deviceId, installKey))
        return { 403, routeError("install key does not match this device") };
    pairing_.expire();
    PairRequestRecord* r = pairing_.request(rid);
    if (!r || r->deviceId != deviceId || r->status != "waiting")
        return { 404, routeError("no such waiting request") };
    if (!approve)
        r->status = "declined";
    else if (!this->approve(*r))
        return { 429, routeError("this host holds as many pairings as it may; remove one first") };
    return { 200, R"({"ok":true})" };
}

// The viewer withdraws its waiting request (its person cancelled the wait): the host no longer
// lists it, and an answer after this admits nobody. The request id is the viewer's proof.
CloudServer::Reply CloudServer::pairCancel(const HttpRequest& request)
{
    auto body = jsonBody(request);
    if (!body)
        return { 400, routeError("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string rid = f.string("rid");
    if (!f.ok())
        return { 400, routeError(f.error()) };
    pairing_.expire();
    PairRequestRecord* r = pairing_.request(rid);
    if (!r || r->deviceId != deviceId || r->status != "waiting")
        return { 404, routeError("no such waiting request") };
    r->status = "cancelled";
    zadivur_server::logLine("pairing request " + rid + " from \"" + r->viewerName + "\" withdrawn by the viewer");
    return { 200, R"({"ok":true})" };
}

CloudServer::Reply CloudServer::nudgeStatus(const HttpRequest& request)
{
    if (!accountOk(request))
        return { 401, routeError("account token refused") };
    const NudgeRecord* n = state_.nudge(queryOf(request, "id"));
    if (!n || n->deviceId != queryOf(request, "deviceId"))
        return { 404, routeError("no such nudge") };
    return { 200, nlohmann::json { { "state", n->state }, { "ok", n->ok }, { "note", n->note } }.dump() };
}

CloudServer::Reply CloudServer::deviceHealth(const HttpRequest& request)
{
    if (!accountOk(request))
        return { 401, routeError("account token refused") };
    const DeviceRecord* d = state_.device(queryOf(request, "deviceId"));
    if (!d)
        return { 404, routeError("no such device") };
    // Reachable while the host has registered or hinted within the last two minutes.
    const bool recent = QDateTime::currentSecsSinceEpoch() - d->lastSeen < 120;
    return { 200, nlohmann::json { { "verdict", recent ? "reachable" : "unreachable" } }.dump() };
}

CloudServer::Reply CloudServer::deviceLabel(const HttpRequest& request)
{
    if (!accountOk(request))
        return { 401, routeError("account token refused") };
    auto body = jsonBody(request);
    if (!body)
        return { 400, routeError("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string label = f.string("label");
    if (!f.ok())
        return { 400, routeError(f.error()) };
    if (!state_.setLabel(deviceId, label))
        return { 404, routeError("no such device") };
    pushRoster(deviceId, "label");
    return { 200, R"({"ok":true})" };
}

} // namespace kovra::cloud
