// Redeeming pairings: a host's pairing secret (its pairing id is what arrives) and account
// ownership mint a viewer grant for the host's room.
#include "cloud_server.h"
#include "http_request.h"
#include "wire_json.h"

namespace kovra::cloud {
namespace {

using zadivur_server::HttpRequest;
using zadivur_server::WireFields;

std::string pairError(const std::string& text)
{
    return nlohmann::json { { "error", text } }.dump();
}

nlohmann::json grantAnswer(const std::string& grant, const DeviceRecord& d)
{
    return { { "grant", grant },
        { "device",
            { { "deviceId", d.deviceId }, { "name", d.name },
                { "platform", d.platform.empty() ? "mac" : d.platform },
                { "room", CloudState::roomOf(d.deviceId) } } } };
}

} // namespace

std::optional<CloudServer::Reply> CloudServer::pairingRoute(const HttpRequest& request)
{
    struct Route {
        const char* path;
        Reply (CloudServer::*handler)(const HttpRequest&);
    };
    static const Route routes[] = {
        { "/pair/redeem", &CloudServer::pairRedeem },
        { "/pair/account", &CloudServer::pairAccount },
    };
    for (const Route& r : routes) {
        if (request.path != r.path)
            continue;
        if (request.method != "POST")
            return Reply { 405, pairError("method not allowed") };
        if (!bearerOk(request))
            return Reply { 401, pairError("unauthorized") };
        return (this->*r.handler)(request);
    }
    return std::nullopt;
}

CloudServer::Reply CloudServer::pairRedeem(const HttpRequest& request)
{
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body)
        return { 400, pairError("body must be a JSON object") };
    WireFields f(*body);
    const std::string pairing = f.string("pairing");
    // The redeeming viewer's own name (optional), kept on the grant as the account road keeps it.
    const std::string viewerName = f.string("viewerName");
    if (!f.ok() || pairing.empty())
        return { 400, pairError(f.ok() ? "\"pairing\" is required" : f.error()) };
    // A host that has not registered its pairing id yet (offline since it made the link): the
    // viewer queues the secret and asks again later.
    // Each lookup says whether a host has that pairing id: limited like the code lookups, on the
    // same counts.
    if (!pairing_.allowTry(peer_))
        return { 429, pairError("too many pairing attempts; try again later"), "application/json",
            int(pairing_.limits().tryWindow.count()) };
    const DeviceRecord* host = state_.deviceForPairing(pairing);
    if (!host)
        return { 404, pairError("no host has that pairing") };
    return grantFor(*host, viewerName);
}

CloudServer::Reply CloudServer::grantFor(const DeviceRecord& host, const std::string& viewerName)
{
    const std::string grant = newGrantText();
    if (!state_.addGrant(grant, CloudState::roomOf(host.deviceId), viewerName))
        return { 429, pairError("this host holds as many pairings as it may; remove one on the host first") };
    pushRoster(host.deviceId, "paired");
    return { 200, grantAnswer(grant, host).dump() };
}

CloudServer::Reply CloudServer::pairAccount(const HttpRequest& request)
{
    if (!accountOk(request))
        return { 401, pairError("account token refused") };
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body)
        return { 400, pairError("body must be a JSON object") };
    WireFields f(*body);
    const std::string deviceId = f.string("deviceId");
    const std::string viewerId = f.string("viewerId");
    const std::string viewerName = f.string("viewerName");
    if (!f.ok() || deviceId.empty() || viewerId.empty())
        return { 400, pairError(f.ok() ? "\"deviceId\" and \"viewerId\" are required" : f.error()) };
    const DeviceRecord* host = state_.device(deviceId);
    if (!host)
        return { 404, pairError("this account does not own that device") };
    if (!host->accountPairing)
        return { 403, pairError("the device's owner has account pairing off") };
    // The grant keeps the viewer's name: its registered device's, else the one it gave.
    const DeviceRecord* viewer = state_.device(viewerId);
    return grantFor(*host, viewer && !viewer->name.empty() ? viewer->name : viewerName);
}

} // namespace kovra::cloud
