#include "app/viewer/open/tarnwell_registry.h"

#include "app/host/host_controller.h"
#include "app/viewer/model/opening_rules.h"
#include "app/viewer/open/native_session.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <map>
#include <sstream>

namespace kovra::viewer {

namespace {

std::map<std::string, std::weak_ptr<NativeSession>>& boxes()
{
    static std::map<std::string, std::weak_ptr<NativeSession>> map;
    return map;
}

struct Leave {
    std::size_t left = 0;
    std::size_t count = 0;
    bool finished = false;
    std::function<void()> done;
    std::function<void(const std::string&)> log;
    double timeout = 0;
    std::unique_ptr<QTimer> timer;

    void finish(bool inTime)
    {
        if (finished)
            return;
        finished = true;
        timer.reset();
        const auto n = std::to_string(count);
        if (inTime) {
            log("quit: gave back control and left " + n + " session room(s)");
        } else {
            std::ostringstream t;
            t << timeout;
            log("quit: leaving " + n + " session room(s) did not finish in " + t.str()
                + "s; the host clears the seat when the server notices");
        }
        if (auto d = std::move(done))
            d();
    }
};

QCoro::Task<void> leaveOne(std::shared_ptr<parlane::Room> room, std::shared_ptr<Leave> state)
{
    try {
        if (auto local = room->localParticipant()) {
            // Named before the await (g++ 12 loses braced temporaries across a suspension).
            const QByteArray release(R"({"t":"floor","a":"release"})");
            const parlane::DataPublishOptions options(std::nullopt, {}, std::string("control"), true);
            auto sent = local->publish(release, options);
            co_await std::move(sent);
        }
        // Closing the peer connection at once can drop the packet still in the data channel's
        // buffer: a short settle lets it reach the host.
        co_await parlane::taskSleep(0.15);
    } catch (...) {
        // The room is left whatever became of the give-back.
    }
    try {
        co_await room->disconnect();
    } catch (...) {
    }
    if (++state->left == state->count)
        state->finish(true);
}

} // namespace

void TarnwellRegistry::registerSession(const std::shared_ptr<NativeSession>& session, const std::string& key)
{
    // From the first session on, the opening rules see which sessions are live (minimized or
    // behind a tab too), so opening such a device again keeps its quality.
    static const bool lookupInstalled = [] {
        OpeningRules::neighbours().liveNativeSession = [](const std::string& name) {
            const auto live = TarnwellRegistry::session(name);
            return live && live->hasStarted() && !live->hasStopped();
        };
        return true;
    }();
    (void)lookupInstalled;
    auto& map = boxes();
    map[key] = session;
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
}

std::shared_ptr<NativeSession> TarnwellRegistry::session(const std::string& key)
{
    auto& map = boxes();
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<NativeSession>> TarnwellRegistry::live()
{
    std::vector<std::shared_ptr<NativeSession>> out;
    for (const auto& [key, box] : boxes())
        if (auto s = box.lock())
            out.push_back(std::move(s));
    return out;
}

void TarnwellRegistry::leaveRooms(std::vector<std::shared_ptr<parlane::Room>> rooms, double timeoutSeconds,
    std::function<void()> done, std::function<void(const std::string&)> log)
{
    std::erase(rooms, nullptr);
    if (rooms.empty()) {
        if (done)
            done();
        return;
    }
    auto state = std::make_shared<Leave>();
    state->count = rooms.size();
    state->done = std::move(done);
    state->log = std::move(log);
    state->timeout = timeoutSeconds;
    state->timer = std::make_unique<QTimer>();
    state->timer->setSingleShot(true);
    state->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(state->timer.get(), &QTimer::timeout, [weak = std::weak_ptr<Leave>(state)] {
        if (auto s = weak.lock())
            s->finish(false);
    });
    state->timer->start(static_cast<int>(timeoutSeconds * 1000));
    for (auto& room : rooms)
        leaveOne(room, state); // runs on the main loop; each keeps the shared state alive
}

void TarnwellRegistry::leaveAllForQuit(double timeoutSeconds, std::function<void()> done)
{
    std::vector<std::shared_ptr<parlane::Room>> rooms;
    for (const auto& session : live())
        rooms.push_back(session->controller().room());
    leaveRooms(std::move(rooms), timeoutSeconds, std::move(done),
        [](const std::string& line) { logSyncOnQuit(line); });
}

} // namespace kovra::viewer
