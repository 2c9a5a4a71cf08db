#include "engine/publisher/speed_probes.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kovra {

namespace {

std::optional<nlohmann::json> probePacketObject(const QByteArray& packet)
{
    auto parsed
        = nlohmann::json::parse(packet.constData(), packet.constData() + packet.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<int64_t> probeInteger(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
        return INT64_MAX;
    return it->get<int64_t>();
}

double probeWallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

SpeedProbes::SpeedProbes(std::shared_ptr<ControlOutbox> outbox, std::function<void(const std::string&)> log,
    std::function<double()> clock)
    : outbox_(std::move(outbox))
    , log_(std::move(log))
    , clock_(clock ? std::move(clock) : probeWallClock)
{
}

bool SpeedProbes::isLastPart(int64_t i, int64_t n)
{
    // In 128 bits: n - 1 at the lowest 64-bit value must not wrap.
    return static_cast<__int128>(i) == static_cast<__int128>(n) - 1;
}

std::optional<SpeedProbes::DownRequest> SpeedProbes::parseDown(const QByteArray& packet)
{
    const auto object = probePacketObject(packet);
    if (!object)
        return std::nullopt;
    const auto t = object->find("t");
    const auto id = object->find("id");
    if (t == object->end() || !t->is_string() || t->get<std::string>() != "speedprobeDown"
        || id == object->end() || !id->is_string())
        return std::nullopt;
    DownRequest request;
    request.id = id->get<std::string>();
    request.parts = std::clamp<int64_t>(probeInteger(*object, "n").value_or(defaultParts), 1, maxParts);
    request.padBytes
        = std::clamp<int64_t>(probeInteger(*object, "size").value_or(defaultPadBytes), 1, maxPadBytes);
    return request;
}

nlohmann::json SpeedProbes::pong(const PongFacts& facts, std::optional<int64_t> nonce)
{
    nlohmann::json message { { "t", "pong" }, { "standby", facts.standby },
        { "capFps", std::isfinite(facts.capFps) ? facts.capFps : 0.0 }, { "stalled", facts.stalled },
        { "viewers", facts.viewers },
        { "sinceFrame", std::isfinite(facts.sinceFrame) ? facts.sinceFrame : -1.0 } };
    if (nonce)
        message["n"] = *nonce;
    return message;
}

void SpeedProbes::handleUp(const QByteArray& packet)
{
    const auto object = probePacketObject(packet);
    if (!object)
        return;
    const auto idIt = object->find("id");
    const auto i = probeInteger(*object, "i");
    const auto n = probeInteger(*object, "n");
    if (idIt == object->end() || !idIt->is_string() || !i || !n)
        return;
    const std::string id = idIt->get<std::string>();
    const double now = clock_();
    UpBurst burst;
    {
        std::lock_guard guard(lock_);
        if (!up_ || up_->id != id)
            up_ = UpBurst { id, now, 0 };
        ++up_->got;
        burst = *up_;
        if (!isLastPart(*i, *n))
            return;
        up_.reset();
    }
    const auto spanMs = static_cast<int64_t>(std::round((now - burst.first) * 1000.0));
    log_("speed probe up " + id + ": " + std::to_string(burst.got) + " of " + std::to_string(*n)
        + " parts, first to last " + std::to_string(spanMs) + " ms");
    outbox_->enqueueControl(
        { { "t", "speedprobeAck" }, { "id", id }, { "n", *n }, { "got", burst.got }, { "spanMs", spanMs } });
}

void SpeedProbes::handleDown(const QByteArray& packet, const std::optional<std::string>& sender)
{
    const auto request = parseDown(packet);
    if (!request)
        return;
    const std::string key = sender.value_or("");
    const auto waiting = outbox_->pending();
    if (waiting >= backlogLimit) {
        log_("speed probe down " + request->id + ": refused — " + std::to_string(waiting)
            + " messages already wait on the control outbox");
        return;
    }
    auto burst = std::make_shared<int>(0);
    {
        std::lock_guard guard(lock_);
        for (auto it = downInFlight_.begin(); it != downInFlight_.end();)
            it = it->second.expired() ? downInFlight_.erase(it) : std::next(it);
        if (downInFlight_.count(key)) {
            // Each request would otherwise queue up to 2.9 MB from one small packet.
            log_("speed probe down " + request->id + ": refused — the previous burst for "
                + (key.empty() ? std::string("an unattributed sender") : key) + " is still being sent");
            return;
        }
        downInFlight_[key] = burst;
    }
    const std::string pad(static_cast<size_t>(request->padBytes), 'x');
    for (int64_t i = 0; i < request->parts; ++i) {
        nlohmann::json part { { "t", "speedprobeDn" }, { "id", request->id }, { "i", i },
            { "n", request->parts }, { "pad", pad } };
        std::string text;
        try {
            text = part.dump();
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        outbox_->enqueueHeld(QByteArray(text.data(), qsizetype(text.size())), burst);
    }
    log_("speed probe down " + request->id + ": " + std::to_string(request->parts) + " parts of "
        + std::to_string(request->padBytes) + " bytes queued on the control outbox");
}

} // namespace kovra
