#include "app/viewer/connect/viewer_answers.h"

#include "app/viewer/connect/host_addresses.h"
#include "app/viewer/support/json_fields.h"

#include <cstdint>

namespace kovra::ViewerAPI {

std::optional<GatewayMint> readGatewayMint(int status, const QByteArray& body)
{
    if (status != 200)
        return std::nullopt;
    const auto answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    auto url = json_fields::stringField(answer, "url");
    auto token = json_fields::stringField(answer, "token");
    if (!url || !token || url->empty() || token->empty())
        return std::nullopt;
    return GatewayMint { std::move(*url), std::move(*token) };
}

std::optional<ViewerDevice> readDeviceRow(const nlohmann::json& row)
{
    const auto id = json_fields::stringField(row, "deviceId");
    if (!id || id->empty())
        return std::nullopt;
    ViewerDevice d;
    d.deviceId = *id;
    d.room = json_fields::stringField(row, "room").value_or("");
    if (d.room.empty())
        d.room = "kovra-" + *id;
    d.name = json_fields::stringField(row, "name").value_or(*id);
    d.platform = json_fields::stringField(row, "platform").value_or("mac");
    d.lastSeen = json_fields::numberField(row, "lastSeen").value_or(0);
    d.accountPairing = json_fields::boolField(row, "accountPairing").value_or(false);
    if (auto label = json_fields::stringField(row, "label")) {
        const std::string trimmed = trimmedText(*label);
        if (!trimmed.empty())
            d.label = trimmed;
    }
    // The LAN addresses the host published to the service: the LAN leg probes them when Bonjour
    // does not know the host (no daemon, another subnet).
    if (auto hint = row.find("lanIps"); hint != row.end()) {
        d.lanIps = HostAddresses::fromHint(*hint);
        if (d.lanIps)
            if (auto port = row.find("lanPort"); port != row.end() && port->is_number_integer()
                && port->get<int64_t>() > 0 && port->get<int64_t>() <= 65535)
                d.lanPort = int(port->get<int64_t>());
    }
    return d;
}

std::vector<IncomingPair> readIncomingPairs(const nlohmann::json& answer)
{
    const auto list = answer.is_object() ? answer.find("requests") : answer.end();
    if (!answer.is_object() || list == answer.end() || !list->is_array())
        return {};
    std::vector<IncomingPair> out;
    for (const auto& item : *list) {
        if (!item.is_object())
            return {};
        const auto rid = json_fields::stringField(item, "rid");
        if (!rid)
            continue;
        out.push_back(IncomingPair { *rid, json_fields::stringField(item, "name").value_or("A new device"),
            json_fields::numberField(item, "ts").value_or(0) });
    }
    return out;
}

} // namespace kovra::ViewerAPI
