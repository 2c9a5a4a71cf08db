// The cloud stand-in's HTTP routes as anyone on the network reaches them (the bearer ships with
// every copy of the app, so it is in the dictionary): one request through the stand-in's HTTP
// reader, then every plain route of a fresh service with one registered device.
#include "cloud_server.h"
#include "fuzz_input.h"
#include "http_request.h"

#include <QDir>
#include <QHostAddress>
#include <QTemporaryDir>

using namespace kovra::cloud;

namespace {

const std::string kBearer = "fuzzbearer0123456789";

const QTemporaryDir& stateDir()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kovra::fuzz::ensureCoreApplication();
    kovra::fuzz::FuzzInput in(data, size);
    const bool fromLan = in.byte() & 1;
    kovra::zadivur_server::HttpRequestReader reader;
    if (reader.feed(kovra::fuzz::bytes(in.rest()))
        != kovra::zadivur_server::HttpRequestReader::State::Complete)
        return 0;
    const std::string statePath = (stateDir().path() + "/state.json").toStdString();
    {
        CloudSettings settings;
        settings.bearer = kBearer;
        settings.relaySecret = "relay-secret";
        settings.relayUrl = "wss://relay.test";
        CloudServer server(settings, statePath);
        DeviceRecord mac;
        mac.deviceId = "d1";
        mac.installKey = "k1";
        mac.pairing = "p1";
        (void)server.state().registerDevice(mac);
        const auto reply = server.answer(
            reader.request(), fromLan ? QHostAddress("192.168.1.20") : QHostAddress::LocalHost);
        if (reply.status < 100 || reply.status > 599)
            __builtin_trap();
        kovra::fuzz::drainEvents();
    }
    QFile::remove(QString::fromStdString(statePath));
    return 0;
}
