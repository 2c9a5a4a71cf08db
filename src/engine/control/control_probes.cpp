// The cheap probes a viewer sends many times a second: ping, clock, latency probe and its
// statistics, recognised by size and substring before any control decode.
#include "engine/admission/floor.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/streamer/latency_probe.h"

#include <nlohmann/json.hpp>

namespace kovra {

namespace {

constexpr qsizetype probePingMaxBytes = 63;
constexpr qsizetype probeTextMaxBytes = 4095;

bool probeContains(std::string_view text, std::string_view fragment)
{
    return text.find(fragment) != std::string_view::npos;
}

std::optional<nlohmann::json> probeObject(const QByteArray& packet)
{
    auto parsed
        = nlohmann::json::parse(packet.constData(), packet.constData() + packet.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

} // namespace

bool ControlDispatcher::probes(
    const Host& host, const ControlSender& sender, const QByteArray& packet, std::string_view text)
{
    if (packet.size() <= probePingMaxBytes && probeContains(text, R"("t":"ping")"))
        ping(*host, sender, packet, text); // the injector reads pings too: the packet goes on
    if (packet.size() > probeTextMaxBytes || packet.isEmpty() || packet.front() != '{')
        return false;
    if (probeContains(text, R"("t":"clk")")) {
        const double h1 = p_.mediaClockMs();
        clockProbe(*host, sender, packet, h1);
        return true;
    }
    if (probeContains(text, R"("t":"latprobe")")) {
        latencyProbe(host, sender, packet);
        return true;
    }
    if (probeContains(text, R"("t":"latstat")")) {
        latencyStats(*host, sender, packet);
        return true;
    }
    return false;
}

void ControlDispatcher::ping(
    ControlHost& host, const ControlSender& sender, const QByteArray& packet, std::string_view text)
{
    if (probeContains(text, R"("noFrame":true)")) {
        const bool attributed = sender.identity && !sender.identity->empty();
        const std::string name = attributed ? *sender.identity : std::string("a viewer");
        if (host.pushOneFrame()) {
            host.log("ping: " + name + " has no frame yet — re-sent the last captured frame");
        } else {
            host.log("ping: " + name
                + " has no frame yet and this capture has produced none — waking the display and restarting "
                  "capture");
            host.wakeAndRestart(name + " has no frame");
        }
    }
    std::optional<int64_t> nonce;
    if (const auto object = probeObject(packet)) {
        const auto n = object->find("n");
        if (n != object->end() && n->is_number_integer())
            nonce = n->get<int64_t>();
    }
    host.sendPong(nonce);
}

void ControlDispatcher::clockProbe(
    ControlHost& host, const ControlSender& sender, const QByteArray& packet, double h1)
{
    const auto object = probeObject(packet);
    if (!object || !sender.identity || sender.identity->empty())
        return;
    nlohmann::json reply = { { "t", "clk" }, { "h1", h1 } };
    for (const char* key : { "n", "d" }) {
        const auto it = object->find(key);
        if (it != object->end())
            reply[key] = *it;
    }
    auto clock = p_.mediaClockMs;
    host.sendLossy(
        [reply, clock]() mutable {
            reply["h2"] = clock();
            return QByteArray::fromStdString(
                reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        },
        *sender.identity);
}

void ControlDispatcher::latencyProbe(const Host& host, const ControlSender& sender, const QByteArray& packet)
{
    bool on = false;
    if (const auto object = probeObject(packet)) {
        const auto it = object->find("on");
        on = it != object->end() && it->is_boolean() && it->get<bool>();
    }
    const auto holder = p_.floor->holder();
    const bool attributed = sender.identity && !sender.identity->empty();
    if (on && holder && (!attributed || *sender.identity != *holder)) {
        host->log("latprobe: REFUSED from " + (attributed ? *sender.identity : std::string("?"))
            + " (floor holder: " + *holder + ")");
        return;
    }
    std::weak_ptr<ControlHost> weak = host;
    p_.latencyProbe->ask(
        on,
        [weak]() -> uint32_t {
            auto leg = weak.lock();
            return leg ? leg->capturedDisplayID() : 0;
        },
        [weak](const std::string& line) {
            if (auto leg = weak.lock())
                leg->log(line);
        });
}

void ControlDispatcher::latencyStats(ControlHost& host, const ControlSender& sender, const QByteArray& packet)
{
    std::string stats = packet.toStdString();
    if (const auto object = probeObject(packet)) {
        const auto it = object->find("s");
        if (it != object->end() && it->is_string())
            stats = it->get<std::string>();
    }
    const bool attributed = sender.identity && !sender.identity->empty();
    const std::string who = attributed ? *sender.identity : std::string("?");
    logViewerLine(host, who, "latprobe device " + who + ": " + stats);
}

} // namespace kovra
