// What the ladder remembers about dead rungs: a cable room's quiet time (memory only), cable and
// rail sessions that never connected (30 minutes), rail failures per rail address and room (a day).
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "platform/defaults.h"

#include <QDateTime>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace kovra::ViewerAPI {
namespace {

constexpr double kNeverConnectedWindow = 1800;
constexpr double kRailFailureWindow = 86400;

double wallNow()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// One lock per settings key: the memories are read, changed and written back whole from the
// ladder, the re-probe and the legs' notices.
std::mutex& memoryLock(const std::string& key)
{
    static std::mutex tableLock;
    static std::map<std::string, std::mutex> locks;
    std::lock_guard guard(tableLock);
    return locks[key];
}

// The stored room → seconds dictionary; empty when absent or when any value is not a number.
std::map<std::string, double> readMemory(const std::string& key)
{
    std::map<std::string, double> out;
    const auto stored = platform::Defaults::standard().value(key);
    if (!stored || stored->typeId() != QMetaType::QVariantMap)
        return out;
    const QVariantMap map = stored->toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const int type = it.value().typeId();
        if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong
            && type != QMetaType::Float)
            return {};
        out[it.key().toStdString()] = it.value().toDouble();
    }
    return out;
}

void writeMemory(const std::string& key, const std::map<std::string, double>& memory)
{
    QVariantMap stored;
    for (const auto& [entry, at] : memory)
        stored.insert(QString::fromStdString(entry), at);
    platform::Defaults::standard().setValue(key, stored);
}

void stamp(const std::string& key, const std::string& entry)
{
    std::lock_guard guard(memoryLock(key));
    auto memory = readMemory(key);
    memory[entry] = wallNow();
    writeMemory(key, memory);
}

std::optional<int> ageWithin(const std::string& key, const std::string& entry, double window)
{
    std::lock_guard guard(memoryLock(key));
    const auto memory = readMemory(key);
    auto it = memory.find(entry);
    if (it == memory.end())
        return std::nullopt;
    const double age = wallNow() - it->second;
    if (age < 0 || age >= window)
        return std::nullopt;
    return int(std::floor(age));
}

std::string railEntry(const std::string& room)
{
    return currentRailAddress().value_or("-") + "|" + room;
}

struct QuietTimes {
    std::mutex lock;
    std::map<std::string, std::chrono::steady_clock::time_point> until;
};

QuietTimes& quietTimes()
{
    static QuietTimes times;
    return times;
}

} // namespace

namespace CableMemory {

std::optional<int> quietRemaining(const std::string& room)
{
    QuietTimes& q = quietTimes();
    std::lock_guard guard(q.lock);
    auto it = q.until.find(room);
    if (it == q.until.end())
        return std::nullopt;
    const double left = std::chrono::duration<double>(it->second - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return std::nullopt;
    return std::max(1, int(std::ceil(left)));
}

void setQuietFor(const std::string& room, double seconds)
{
    QuietTimes& q = quietTimes();
    std::lock_guard guard(q.lock);
    q.until[room] = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
}

void note(const std::string& room)
{
    stamp(kNotesKey, room);
}

std::optional<int> recentNeverConnected(const std::string& room)
{
    return ageWithin(kNotesKey, room, kNeverConnectedWindow);
}

} // namespace CableMemory

namespace RailNeverConnected {

void note(const std::string& room)
{
    stamp(kNotesKey, room);
}

std::optional<int> recentNeverConnected(const std::string& room)
{
    return ageWithin(kNotesKey, room, kNeverConnectedWindow);
}

} // namespace RailNeverConnected

namespace RailMemory {

std::optional<int> recentFailure(const std::string& room)
{
    if (!currentRailAddress())
        return std::nullopt;
    return ageWithin(kFailuresKey, railEntry(room), kRailFailureWindow);
}

void noteFailure(const std::string& room)
{
    stamp(kFailuresKey, railEntry(room));
}

void clear(const std::string& room)
{
    std::lock_guard guard(memoryLock(kFailuresKey));
    auto memory = readMemory(kFailuresKey);
    if (memory.erase(railEntry(room)))
        writeMemory(kFailuresKey, memory);
}

QCoro::Task<void> reprobe(std::string room)
{
    const ViewerConnectServices& services = viewerConnectServices();
    const auto url = viewer_http::withQuery(
        "http://" + services.railHost + ":" + std::to_string(services.gatewayPort) + "/rail-token",
        { { "room", room } });
    if (!url)
        co_return;
    const auto sending
        = viewer_http::send(viewer_http::request(*url, std::chrono::milliseconds(2500)), std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    if (reply.status == 200) {
        clear(room);
        DiagLog::shared().log("viewer: the rail answered its background re-probe for " + room
            + " — the next connect tries the rail again");
    } else {
        noteFailure(room);
    }
}

} // namespace RailMemory
} // namespace kovra::ViewerAPI
