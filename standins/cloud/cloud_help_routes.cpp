// Help links: a person mints a link ("/helplink"), the recipient opens it ("/h/<code>": a page that
// carries the share credentials of the link's room) and the person asks whether it was opened
// ("/helpstatus"). The watching side's token may only subscribe, so the watch is view-only.
#include "access_token.h"
#include "cloud_server.h"
#include "http_request.h"
#include "platform/utf8_cut.h"
#include "wire_json.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <map>

namespace kovra::cloud {
namespace {

using zadivur_server::HttpRequest;
using zadivur_server::WireFields;

constexpr int64_t kMaxTtlMinutes = 24 * 60;
constexpr std::size_t kHelperNameBytes = 80;

std::string helpError(const std::string& text)
{
    return nlohmann::json { { "error", text } }.dump();
}

std::string newHelpCode()
{
    // Ten characters of an alphabet without look-alikes: short enough to read aloud.
    static constexpr char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string code;
    for (int i = 0; i < 10; ++i)
        code += alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))];
    return code;
}

// Markup characters as entities (text) or JSON escapes (inside the script).
std::string escaped(const std::string& text, bool script)
{
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += script ? "\\u003c" : "&lt;";
        else if (c == '>')
            out += script ? "\\u003e" : "&gt;";
        else if (c == '&')
            out += script ? "\\u0026" : "&amp;";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string CloudServer::helpToken(const std::string& room, const std::string& identity, bool share) const
{
    zadivur_server::AccessClaims claims;
    claims.issuer = settings_.relayKey;
    claims.identity = identity;
    claims.name = identity;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    claims.notBefore = now - 10;
    claims.expiresAt = now + 3600;
    claims.video.room = room;
    claims.video.roomJoin = true;
    // The recipient shares and sees nothing; the helper watches and can send nothing.
    claims.video.canPublish = share;
    claims.video.canSubscribe = !share;
    claims.video.canPublishData = false;
    return zadivur_server::mintAccessToken(claims, settings_.relaySecret);
}

std::optional<CloudServer::Reply> CloudServer::helpRoute(const HttpRequest& request, const QHostAddress& peer)
{
    if (request.path == "/helplink") {
        if (request.method != "POST")
            return Reply { 405, helpError("method not allowed") };
        if (!bearerOk(request))
            return Reply { 401, helpError("unauthorized") };
        if (helpLinkStatus != 0)
            return Reply { helpLinkStatus, helpLinkBody.empty() ? helpError("refused") : helpLinkBody };
        return helpLinkMint(request, peer);
    }
    if (request.path == "/helpstatus") {
        if (request.method != "GET")
            return Reply { 405, helpError("method not allowed") };
        const auto code = zadivur_server::queryValue(zadivur_server::parseQuery(request.rawQuery), "c");
        const HelpLink* link = code ? liveHelpLink(*code) : nullptr;
        if (!link)
            return Reply { 404, nlohmann::json { { "redeemed", false } }.dump() };
        return Reply { 200, nlohmann::json { { "redeemed", link->opened } }.dump() };
    }
    if (request.path.starts_with("/h/")) {
        if (request.method != "GET")
            return Reply { 405, helpError("method not allowed") };
        HelpLink* link = liveHelpLink(request.path.substr(3));
        if (!link)
            return Reply { 410, helpError("this help link has expired or does not exist") };
        link->opened = true;
        const nlohmann::json share { { "url", settings_.relayUrl }, { "room", link->room },
            { "token", helpToken(link->room, "recipient-" + link->code, true) }, { "helper", link->helper } };
        return Reply { 200,
            "<!doctype html><title>Share your screen</title><p>Tap Share: "
                + (link->helper.empty() ? std::string("someone") : escaped(link->helper, false))
                + " will see your screen, and can't control it.</p>\n<script>window.__kovraShare = "
                + escaped(share.dump(), true) + ";</script>\n",
            "text/html; charset=utf-8" };
    }
    return std::nullopt;
}

CloudServer::Reply CloudServer::helpLinkMint(const HttpRequest& request, const QHostAddress& peer)
{
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body)
        return { 400, helpError("body must be a JSON object") };
    WireFields f(*body);
    const int64_t ttl = f.integer("ttlMin", 1, kMaxTtlMinutes, 15);
    const std::string helper = f.string("helper");
    if (!f.ok())
        return { 400, helpError(f.error()) };
    // The bearer is public, so every caller counts as anyone: one caller's mints push out only its
    // own links, and a service full of live links makes room for a caller holding fewer by dropping
    // the oldest link of whoever holds the most. A person's one link is never dropped for anyone;
    // a newcomer is refused only while every caller holds one link at most.
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    std::erase_if(helpLinks_, [&](const HelpLink& link) { return now >= link.expiresAt; });
    const std::string caller = callerKey(peer);
    const auto own = [&](const HelpLink& link) { return link.caller == caller; };
    if (settings_.helpLinksPerCaller == 0)
        return { 429, helpError("help links are off"), "application/json", 60 };
    while (size_t(std::ranges::count_if(helpLinks_, own)) >= settings_.helpLinksPerCaller)
        helpLinks_.erase(std::ranges::find_if(helpLinks_, own));
    if (helpLinks_.size() >= settings_.helpLinksHeld) {
        const auto giver = helpLinkToGiveWay(caller);
        if (!giver)
            return { 503, helpError("too many help links are live; try again later"), "application/json",
                60 };
        helpLinks_.erase(helpLinks_.begin() + std::ptrdiff_t(*giver));
    }
    HelpLink link;
    link.code = newHelpCode();
    link.room = "help-" + link.code;
    link.helper = platform::cutUtf8(helper, kHelperNameBytes);
    link.expiresAt = now + ttl * 60;
    link.caller = caller;
    std::string host = request.header("host");
    if (host.empty())
        host = "127.0.0.1:" + std::to_string(port());
    const std::string recipientUrl = (tls_.isListening() ? "https://" : "http://") + host + "/h/" + link.code;
    const nlohmann::json answer { { "ok", true }, { "code", link.code }, { "recipientUrl", recipientUrl },
        { "room", link.room },
        { "helper",
            { { "url", settings_.relayUrl },
                { "token", helpToken(link.room, "helper-" + link.code, false) } } } };
    helpLinks_.push_back(std::move(link));
    return { 200, answer.dump() };
}

std::optional<size_t> CloudServer::helpLinkToGiveWay(const std::string& caller) const
{
    std::map<std::string, size_t> held;
    for (const HelpLink& link : helpLinks_)
        ++held[link.caller];
    const size_t mine = held.contains(caller) ? held[caller] : 0;
    const auto most = std::ranges::max_element(held, {}, [](const auto& entry) { return entry.second; });
    if (most == held.end() || most->second < 2 || most->second <= mine + 1)
        return std::nullopt;
    // Links are kept in the order they were made: the first of that caller's is its oldest.
    for (size_t i = 0; i < helpLinks_.size(); ++i)
        if (helpLinks_[i].caller == most->first)
            return i;
    return std::nullopt;
}

CloudServer::HelpLink* CloudServer::liveHelpLink(const std::string& code)
{
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    for (HelpLink& link : helpLinks_)
        if (link.code == code && now < link.expiresAt)
            return &link;
    return nullptr;
}

bool CloudServer::markHelpLinkOpened(const std::string& code)
{
    HelpLink* link = liveHelpLink(code);
    if (link)
        link->opened = true;
    return link != nullptr;
}

std::optional<CloudServer::HelpLinkView> CloudServer::helpLink(const std::string& code) const
{
    for (const HelpLink& link : helpLinks_)
        if (link.code == code)
            return HelpLinkView { link.room, link.helper, link.opened,
                helpToken(link.room, "recipient-" + link.code, true) };
    return std::nullopt;
}

} // namespace kovra::cloud
