#include "app/host/lan_grant.h"

#include "app/host/attempt_window.h"
#include "app/host/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace kovra::LanGrant {

AttemptWindow& checkLimit()
{
    static AttemptWindow window(10, std::chrono::seconds(60));
    return window;
}

QCoro::Task<bool> verify(std::string hash, std::string room, std::string from)
{
    const std::string gh = QString::fromStdString(hash).trimmed().toLower().toStdString();
    const bool wellFormed = gh.size() == 64 && gh.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!wellFormed)
        co_return false;
    if (!checkLimit().allow(from)) {
        DiagLog::shared().log("webviewer: /lan-token rate-limited for " + from
            + " — more than 10 grant checks within 60 s; refusing until the minute has passed");
        co_return false;
    }
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/grant/check");
    if (!url)
        co_return false;
    const QByteArray body
        = QByteArray::fromStdString(nlohmann::json { { "gh", gh }, { "room", room } }.dump());
    const CloudReply reply
        = co_await sendCloudRequest(endpoints.jsonRequest(*url, std::chrono::milliseconds(2500)), body);
    if (reply.status != 200)
        co_return false;
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (!answer.is_object())
        co_return false;
    const auto ok = answer.find("ok");
    co_return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

} // namespace kovra::LanGrant
