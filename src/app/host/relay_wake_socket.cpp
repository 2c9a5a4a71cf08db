#include "app/host/relay_wake_socket.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QUrlQuery>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

void log(const std::string& text)
{
    DiagLog::shared().log(text);
}

} // namespace

RelayWakeSocket::RelayWakeSocket(std::string room, Timings timings)
    : room_(std::move(room))
    , line_("relay-park: wake line ",
          { timings.ping, timings.stale, timings.firstBackoff, timings.maxBackoff, timings.openTimeout })
{
    line_.wanted = [this] { return wanted_; };
    line_.request = [this] { return request(); };
    line_.onConnected = [this] {
        line_.resetBackoff();
        log("relay-park: wake line open for " + room_);
    };
    line_.onMessage = [this](const nlohmann::json& object) { handle(object); };
    line_.onPinged = [this] {
        if (onHealthChanged)
            onHealthChanged(healthy());
    };
    line_.onDown = [this] { setOpen(false); };
}

RelayWakeSocket::~RelayWakeSocket()
{
    onHealthChanged = nullptr;
    onWake = nullptr;
    stop();
}

bool RelayWakeSocket::healthy() const
{
    return open_ && line_.answered();
}

void RelayWakeSocket::start()
{
    if (wanted_)
        return;
    wanted_ = true;
    line_.connectLine();
}

std::optional<QNetworkRequest> RelayWakeSocket::request() const
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("room"), QString::fromStdString(room_));
    const auto url = endpoints.socketUrl("/relay/wake?" + query.toString(QUrl::FullyEncoded).toStdString());
    if (!url)
        return std::nullopt;
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader(
        "X-Kovra-Install-Key", QByteArray::fromStdString(deviceCredentialsSource()().installKey));
    return request;
}

void RelayWakeSocket::handle(const nlohmann::json& object)
{
    if (CloudLine::isTrue(object, "hello"))
        setOpen(true);
    if (CloudLine::isTrue(object, "wake")) {
        const bool replay = CloudLine::isTrue(object, "replay");
        log(std::string("relay-park: wake received")
            + (replay ? " (replayed: a viewer asked while the line was reconnecting)" : ""));
        if (onWake)
            onWake(replay);
    }
}

void RelayWakeSocket::setOpen(bool open)
{
    const bool before = healthy();
    open_ = open;
    const bool after = healthy();
    if (before != after && onHealthChanged)
        onHealthChanged(after);
}

void RelayWakeSocket::stop()
{
    wanted_ = false;
    line_.close();
}

} // namespace kovra
