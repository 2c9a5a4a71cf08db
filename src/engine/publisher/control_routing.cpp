#include "engine/publisher/control_routing.h"

#include "engine/admission/session_admission.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"

#include <QStringDecoder>

#include <array>
#include <ctime>
#include <deque>
#include <mutex>

namespace kovra {

namespace {

/// Words only control messages carry; some must stand as a whole JSON string (or its start).
constexpr std::array<std::string_view, 39> controlWords { "display", "viewAll", "focus", "audio", "listApps",
    "appIcon", "viewport", "listDisplays", "cableDisplay", "openApp", "capture", "Token", "quality", "fps",
    "constantFps", "cursor", "curtain", "laEnded", "roadMode", "\"cal\"", "h265", "claude", "clientScreen",
    "dropViewer", "\"watching\"", "hereIdle", "\"claim\"", "leaseStatus", "leaseYield", "extendScreen",
    "kovraLock", "viewSize", "dmode", "fitScreen", "budget", "tenBit", "chroma444", "\"coh.", "\"unlock\"" };

constexpr qsizetype peekLimit = 511;
constexpr qsizetype clockRequestLimit = 4095;

std::optional<nlohmann::json> jsonObjectOf(const QByteArray& data)
{
    auto parsed = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> textVerbOf(const nlohmann::json& object)
{
    auto t = object.find("t");
    if (t == object.end() || !t->is_string())
        return std::nullopt;
    return t->get<std::string>();
}

bool isValidUtf8(const QByteArray& data)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    [[maybe_unused]] const QString text = decoder.decode(data);
    return !decoder.hasError();
}

/// Stamps the reply's "h2" just before handing it to the room; lossy, to the requester alone.
QCoro::Task<void> publishClockReply(
    std::shared_ptr<parlane::Room> room, std::string requester, nlohmann::json reply)
{
    reply["h2"] = ControlRouting::mediaClockMs();
    std::string text;
    try {
        text = reply.dump();
    } catch (const nlohmann::json::exception&) {
        co_return;
    }
    auto participant = room->localParticipant();
    if (!participant)
        co_return;
    std::vector<parlane::ParticipantIdentity> destinations;
    destinations.emplace_back(requester);
    QByteArray data(text.data(), static_cast<qsizetype>(text.size()));
    parlane::DataPublishOptions options(std::nullopt, std::move(destinations), "control", false);
    try {
        co_await participant->publish(std::move(data), std::move(options));
    } catch (...) {
    }
}

} // namespace

namespace ControlRouting {

bool isControlCandidate(std::string_view text)
{
    for (const auto word : controlWords) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

std::optional<std::string> verbOf(const QByteArray& data)
{
    if (data.size() > peekLimit)
        return std::nullopt;
    auto object = jsonObjectOf(data);
    return object ? textVerbOf(*object) : std::nullopt;
}

bool isWatchingVerb(const QByteArray& data)
{
    return verbOf(data) == "watching";
}

std::optional<Route> controlRouting(const QByteArray& data)
{
    if (!isValidUtf8(data))
        return std::nullopt;
    if (!isControlCandidate(std::string_view(data.constData(), static_cast<size_t>(data.size()))))
        return std::nullopt;
    auto object = jsonObjectOf(data);
    if (!object)
        return std::nullopt;
    auto verb = textVerbOf(*object);
    if (!verb)
        return std::nullopt;
    Route route { *verb, std::nullopt };
    if (auto vid = object->find("vid"); vid != object->end() && !vid->is_null()) {
        if (!vid->is_string())
            return std::nullopt; // a "vid" of another type does not decode
        route.vid = vid->get<std::string>();
    }
    return route;
}

const std::set<std::string, std::less<>>& drivingVerbs()
{
    static const std::set<std::string, std::less<>> verbs { "click", "key", "text", "scroll" };
    return verbs;
}

PacketWake packetWake(const std::optional<std::string>& sender, bool senderNotWatching,
    const QByteArray& packet, bool captureStandby, bool cableParked)
{
    PacketWake wake;
    if (sender && senderNotWatching) {
        const auto verb = verbOf(packet);
        wake.looksAgain = verb && drivingVerbs().contains(*verb);
        // Looking again takes the capture out of standby by itself.
        return wake;
    }
    const bool fromHostLeg = sender && SessionAdmission::isHostLeg(*sender);
    wake.wakeCapture = captureStandby && !cableParked && !fromHostLeg && !isWatchingVerb(packet);
    return wake;
}

double mediaClockMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1'000'000.0;
}

bool isClockRequest(const QByteArray& packet)
{
    return packet.size() <= clockRequestLimit && packet.startsWith('{') && packet.contains("\"t\":\"clk\"");
}

std::optional<nlohmann::json> clockReply(const QByteArray& packet, double h1)
{
    auto request = jsonObjectOf(packet);
    if (!request)
        return std::nullopt;
    nlohmann::json reply = { { "t", "clk" }, { "h1", h1 } };
    for (const char* key : { "n", "d" }) {
        if (auto value = request->find(key); value != request->end())
            reply[key] = *value;
    }
    return reply;
}

void sendClockReply(std::shared_ptr<parlane::Room> room, std::string requester, nlohmann::json reply)
{
    if (!room || requester.empty())
        return;
    parlane::detachedDiscarding(
        [room, requester, reply](parlane::CancelToken) { return publishClockReply(room, requester, reply); });
}

} // namespace ControlRouting

namespace DisplayOps {

namespace {

struct DisplayOpChain {
    std::mutex lock;
    std::deque<std::function<QCoro::Task<void>()>> queued;
    bool running = false;
};

DisplayOpChain& displayOpChain()
{
    static DisplayOpChain* chain = new DisplayOpChain();
    return *chain;
}

QCoro::Task<void> runDisplayOps()
{
    auto& chain = displayOpChain();
    for (;;) {
        std::function<QCoro::Task<void>()> operation;
        {
            std::lock_guard guard(chain.lock);
            if (chain.queued.empty()) {
                chain.running = false;
                co_return;
            }
            operation = std::move(chain.queued.front());
            chain.queued.pop_front();
        }
        // A failing operation delays the next ones but never stops the chain.
        try {
            co_await operation();
        } catch (...) {
        }
    }
}

} // namespace

void displayOp(std::function<QCoro::Task<void>()> operation)
{
    if (!operation)
        return;
    auto& chain = displayOpChain();
    {
        std::lock_guard guard(chain.lock);
        chain.queued.push_back(std::move(operation));
        if (chain.running)
            return;
        chain.running = true;
    }
    parlane::Executor::main().post(
        [] { parlane::detachedDiscarding([](parlane::CancelToken) { return runDisplayOps(); }); });
}

} // namespace DisplayOps

} // namespace kovra
