// The leg's part of a remote unlock: who sent it and whether that one may try, the attempt on the
// unlock's workers, the answer and the host state that follows.
#include "engine/access/kovra_lock_bridge.h"
#include "engine/access/remote_unlock.h"
#include "engine/access/unlock_hold.h"
#include "engine/access/unlock_workers.h"
#include "engine/admission/floor.h"
#include "engine/admission/leg_roster.h"
#include "engine/control/control_msg.h"
#include "engine/displays/curtain.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/publisher.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"

namespace kovra {

namespace {

std::vector<std::string> rosterIdentities()
{
    std::vector<std::string> out;
    for (const auto& viewer : LegRoster::shared().everyone())
        out.push_back(viewer.id);
    return out;
}

} // namespace

void Publisher::handleUnlock(const ControlMsg& msg, const ControlSender& sender)
{
    const std::optional<std::string> who
        = sender.identity && !sender.identity->empty() ? sender.identity : std::nullopt;
    const auto holder = hostFloor().holder();
    const auto roster = rosterIdentities();
    const auto room = viewerIDs();
    const bool allowed = RemoteUnlock::allowed(who, holder, roster, room);
    const bool assist = assistMode(); // a remote-help session never unlocks
    std::weak_ptr<Publisher> weak = std::static_pointer_cast<Publisher>(shared_from_this());
    UnlockHold::shared().setViewers([weak] {
        auto leg = weak.lock();
        return int(RemoteUnlock::viewingDevices(
            rosterIdentities(), leg ? leg->viewerIDs() : std::vector<std::string> {})
                       .size());
    });
    const bool queued = UnlockWorkers::shared().post([box = msg.box, who, allowed, assist, weak,
                                                         legName = legName_] {
        const auto reply
            = RemoteUnlock::shared().handle(box, who.value_or(""), allowed, assist, UnlockNow::current());
        EngineLog::shared().log("unlock[" + legName + "]: attempt from "
            + who.value_or("<unattributable sender>") + " -> " + reply.code + " (hoststate "
            + std::string(HostStates::rawValue(reply.before)) + " -> "
            + std::string(HostStates::rawValue(reply.after)) + (reply.note.empty() ? "" : "; " + reply.note)
            + ")");
        auto payload = reply.payload();
        if (who)
            payload["to"] = *who;
        auto leg = weak.lock();
        if (!leg)
            return;
        leg->outbox_->enqueueControl(payload);
        if (reply.after == reply.before)
            return;
        const auto after = reply.after;
        parlane::Executor::main().post([weak, after] {
            auto leg = weak.lock();
            if (!leg)
                return;
            auto state = HostStates::payload(after, HIDIdle::seconds(), KovraLockBridge::isEngaged(),
                leg->hostStateWatch().secureInput(), Curtain::shared().isUp());
            auto announcements = leg->announcements_;
            parlane::detachedDiscarding([announcements, state](parlane::CancelToken) -> QCoro::Task<void> {
                co_await announcements->sendHostState(state);
            });
        });
    });
    if (!queued) {
        // Too many waiting: answered at once, as a request behind a running one would be.
        auto payload = RemoteUnlock::reply("busy", false, std::nullopt, false).payload();
        if (who)
            payload["to"] = *who;
        outbox_->enqueueControl(payload);
        plog("unlock: request from " + who.value_or("<unattributable sender>")
            + " answered busy: too many waiting");
    }
}

} // namespace kovra
