#include "app/viewer/connect/help_link.h"

#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/support/json_fields.h"

#include <nlohmann/json.hpp>

namespace kovra::HelpLinkMacAPI {

std::optional<HelpLinkMac> linkFromReply(int status, const QByteArray& body)
{
    if (status != 200)
        return std::nullopt;
    const auto json = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!json.is_object() || json_fields::boolField(json, "ok") != std::optional<bool>(true))
        return std::nullopt;
    const auto helper = json.find("helper");
    if (helper == json.end() || !helper->is_object())
        return std::nullopt;
    const auto code = json_fields::stringField(json, "code");
    const auto recipient = json_fields::stringField(json, "recipientUrl");
    const auto room = json_fields::stringField(json, "room");
    const auto url = json_fields::stringField(*helper, "url");
    const auto token = json_fields::stringField(*helper, "token");
    if (!code || !recipient || !room || !url || !token)
        return std::nullopt;
    return HelpLinkMac { *code, *recipient, *url, *token, *room };
}

std::optional<QUrl> statusUrl(const CloudEndpoints& endpoints, const std::string& code)
{
    // The code comes from the service's reply: escaped as a query value, so it can add no item
    // and change no path.
    const QByteArray value = QUrl::toPercentEncoding(QString::fromStdString(code));
    const auto url = endpoints.pairingUrl("/helpstatus?c=" + value.toStdString());
    if (!url || !url->isValid())
        return std::nullopt;
    return url;
}

QCoro::Task<std::optional<HelpLinkMac>> mint(std::string helper, int ttlMin)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    if (endpoints.bearer.empty())
        co_return std::nullopt;
    const auto url = endpoints.pairingUrl("/helplink");
    if (!url)
        co_return std::nullopt;
    nlohmann::json body { { "ttlMin", ttlMin } };
    if (!helper.empty())
        body["helper"] = helper;
    const auto sending = sendCloudRequest(
        endpoints.jsonRequest(*url, std::chrono::seconds(10)), QByteArray::fromStdString(body.dump()));
    const CloudReply reply = co_await sending;
    co_return linkFromReply(reply.status, reply.body);
}

QCoro::Task<bool> redeemed(std::string code)
{
    const auto url = statusUrl(CloudEndpoints::current(), code);
    if (!url)
        co_return false;
    QNetworkRequest request(*url);
    request.setTransferTimeout(6000);
    const auto sending = sendCloudRequest(request, std::nullopt);
    const CloudReply reply = co_await sending;
    const auto json = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    co_return json_fields::boolField(json, "redeemed").value_or(false);
}

std::optional<QUrl> watchUrl(const HelpLinkMac& link)
{
    return ViewerAPI::relayPageUrl(link.helperURL, link.room, link.helperToken, kWatchTitle, "");
}

} // namespace kovra::HelpLinkMacAPI
