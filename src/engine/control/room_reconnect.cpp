#include "engine/control/room_reconnect.h"

#include "engine/control/control_host.h"
#include "parlane/core/room.h"

namespace kovra {

parlane::ConnectOptions RoomReconnect::options(
    std::vector<parlane::IceServerRef> extraIceServers, bool gatherOnce)
{
    const parlane::ConnectOptions d;
    return parlane::ConnectOptions(d.autoSubscribe(), d.reconnectAttempts(), d.reconnectAttemptDelay(),
        d.reconnectMaxDelay(), d.socketConnectTimeoutInterval(), d.primaryTransportConnectTimeout(),
        d.publisherTransportConnectTimeout(), d.iceServers(), std::move(extraIceServers), gatherOnce,
        d.iceTransportPolicy(), d.isDscpEnabled(), d.enableMicrophone(), d.protocolVersion(),
        d.clientProtocol());
}

QCoro::Task<void> RoomReconnect::run(std::shared_ptr<ControlHost> leg, std::string url, std::string token)
{
    auto room = leg->room();
    if (!room)
        co_return;
    leg->log("reconnectRoom → " + url + " (capture stays live)");
    co_await room->disconnect();
    leg->resetConnectionState();
    auto options = leg->reconnectOptions();
    if (!options)
        options = RoomReconnect::options({}, true); // a host gathers once unless its leg says otherwise
    // The call's arguments are built outside the await (g++ 12 may destroy temporaries in one twice).
    auto connecting = room->connect(url, token, *options, std::nullopt);
    co_await std::move(connecting);
    const auto name = room->name();
    leg->log("reconnected room '" + name.value_or("?") + "'");
    leg->roomRejoined(name.value_or(""));
}

} // namespace kovra
