#include "engine/displays/fit_state.h"

#include "engine/admission/session_admission.h"
#include "engine/displays/viewer_display.h"
#include "engine/displays/window_layout.h"
#include "engine/log/engine_log.h"
#include "parlane/support/task_helpers.h"

#include <utility>

namespace kovra {
namespace {

const char* screenName(FitState::Kind kind)
{
    switch (kind) {
    case FitState::Kind::extra:
        return "Kovra Extra Screen";
    case FitState::Kind::own:
        return "Kovra Screen";
    case FitState::Kind::fit:
        break;
    }
    return "Kovra Fit Screen";
}

} // namespace

const char* FitState::verbOf(Kind kind)
{
    switch (kind) {
    case Kind::extra:
        return "extendScreen";
    case Kind::own:
        return "clientScreen";
    case Kind::fit:
        break;
    }
    return "fitScreen";
}

const char* FitState::wordsOf(Kind kind)
{
    switch (kind) {
    case Kind::extra:
        return "extra screen";
    case Kind::own:
        return "own screen";
    case Kind::fit:
        break;
    }
    return "fit screen";
}

FitState& FitState::shared()
{
    static FitState screens;
    return screens;
}

void FitState::useDisplays(std::shared_ptr<platform::VirtualDisplays> displays)
{
    ViewerDisplay::release();
    {
        std::lock_guard guard(lock_);
        displays_ = std::move(displays);
        holder_.reset();
    }
    installProvider();
}

std::shared_ptr<platform::VirtualDisplays> FitState::displays()
{
    bool made = false;
    std::shared_ptr<platform::VirtualDisplays> facility;
    {
        std::lock_guard guard(lock_);
        if (!displays_) {
            displays_ = std::make_shared<platform::SimVirtualDisplays>();
            made = true;
        }
        facility = displays_;
    }
    if (made)
        installProvider();
    return facility;
}

void FitState::useWorkspace(std::shared_ptr<platform::Workspace> workspace)
{
    std::lock_guard guard(lock_);
    workspace_ = std::move(workspace);
}

std::shared_ptr<platform::Workspace> FitState::workspace() const
{
    std::lock_guard guard(lock_);
    return workspace_;
}

void FitState::installProvider()
{
    std::shared_ptr<platform::VirtualDisplays> facility;
    {
        std::lock_guard guard(lock_);
        facility = displays_;
    }
    if (facility)
        ViewerDisplay::setProvider(ViewerDisplay::providerOver(facility));
}

void FitState::setReturnCallbacks(ReturnCallbacks callbacks)
{
    std::lock_guard guard(lock_);
    returnCallbacks_ = std::move(callbacks);
}

FitState::ReturnCallbacks FitState::returnCallbacks() const
{
    std::lock_guard guard(lock_);
    return returnCallbacks_;
}

void FitState::setReturnWatch(parlane::TaskHandle<void> watch)
{
    parlane::TaskHandle<void> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(returnWatch_, std::move(watch));
    }
    previous.cancel();
}

void FitState::putScreenBack(
    const std::string& reason, const Log& log, std::function<void(const Released&)> done)
{
    displayOp(
        [this, reason, log, done]() -> QCoro::Task<void> {
            auto releasing = releaseHeldRecord(reason, log);
            const auto released = co_await releasing;
            if (released && done)
                done(*released);
        },
        "put back");
}

bool FitState::displaysCameBack(const Released& released)
{
    if (released.home == ViewerDisplay::HomeRestore::changed)
        return true;
    return !released.permanent && released.onScreens;
}

void FitState::noteOnScreens(const void* leg)
{
    std::lock_guard guard(lock_);
    if (holder_ && holder_->leg == leg)
        holder_->onScreens = true;
}

void FitState::keepFitScreen(const Log& log)
{
    {
        std::lock_guard guard(policy.fitPolicyLock);
        policy.returnKept = true;
    }
    log("fitScreen: the person at this computer chose Keep it; this fit screen stays until the session ends");
}

void FitState::setLog(Log log)
{
    std::lock_guard guard(lock_);
    log_ = std::move(log);
}

std::chrono::milliseconds FitState::operationBound() const
{
    std::lock_guard guard(lock_);
    return operationBound_;
}

void FitState::setOperationBound(std::chrono::milliseconds bound)
{
    std::lock_guard guard(lock_);
    operationBound_ = bound;
}

void FitState::displayOp(std::function<QCoro::Task<void>()> body, std::string label)
{
    {
        std::lock_guard guard(lock_);
        ops_.push_back(Op { std::move(body), std::move(label) });
        if (draining_)
            return;
        draining_ = true;
    }
    parlane::detachedDiscarding([this](parlane::CancelToken) { return drain(); });
}

QCoro::Task<void> FitState::drain()
{
    for (;;) {
        Op op;
        std::chrono::milliseconds bound {};
        Log log;
        {
            std::lock_guard guard(lock_);
            if (ops_.empty()) {
                draining_ = false;
                co_return;
            }
            op = std::move(ops_.front());
            ops_.pop_front();
            bound = operationBound_;
            log = log_;
        }
        try {
            // A hung display switch or a provider that never answers is left running on its own;
            // later builds and releases do not wait for it.
            auto running = parlane::withTimeout(
                bound, [body = op.body](parlane::CancelToken) { return body(); }, {}, op.label);
            co_await running;
        } catch (const parlane::ParlaneError& error) {
            if (error.type() == parlane::ParlaneErrorType::timedOut) {
                const std::string line = "displays: " + op.label + " still running after "
                    + std::to_string(bound.count() / 1000) + "s; the next display operation goes ahead";
                if (log)
                    log(line);
                else
                    kovra::log(line);
            }
        } catch (const std::exception&) {
            // A failed operation ends itself; the next one still runs.
        }
    }
}

void FitState::displayOpAfterDepartures(
    std::function<bool()> pending, std::function<QCoro::Task<void>()> body, const Log& log)
{
    if (!pending || !pending()) {
        displayOp(std::move(body), "fit build");
        return;
    }
    parlane::detachedDiscarding([this, pending, body, log](parlane::CancelToken) -> QCoro::Task<void> {
        auto waiting = awaitDepartures(pending, log);
        co_await waiting;
        displayOp(body, "fit build");
    });
}

QCoro::Task<void> FitState::awaitDepartures(std::function<bool()> pending, Log log)
{
    const double limit = FitAskPolicy::departingGrace;
    if (!pending())
        co_return;
    log("fitScreen: waiting up to " + std::to_string(int(limit))
        + "s for a viewer this computer is removing to leave "
          "before building");
    const auto start = std::chrono::steady_clock::now();
    bool still = true;
    while (still && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limit)) {
        try {
            auto sleeping = parlane::taskSleep(0.25);
            co_await sleeping;
        } catch (const std::exception&) {
            // an interrupted sleep counts as done
        }
        still = pending();
    }
    log(std::string("fitScreen: done waiting (")
        + (still ? "still listed; the strict checks decide" : "it left") + ")");
}

QCoro::Task<void> FitState::idle()
{
    for (int i = 0; i < 4000; ++i) {
        {
            std::lock_guard guard(lock_);
            if (!draining_ && ops_.empty())
                co_return;
        }
        co_await parlane::taskSleep(0.005);
    }
}

std::optional<FitState::Holding> FitState::holder() const
{
    std::optional<Holding> held;
    {
        std::lock_guard guard(lock_);
        if (holder_)
            held = Holding { holder_->leg, holder_->legName, holder_->owner, {}, 0, holder_->kind };
    }
    // The display and its plan are the adopted display's own record.
    if (held) {
        held->plan = ViewerDisplay::activePlan().value_or(ViewerDisplay::Plan {});
        held->displayId = ViewerDisplay::activeID();
    }
    return held;
}

std::optional<FitState::Holding> FitState::holderForDeviceOf(
    const std::string& identity, MacSeatRegistry& seats) const
{
    const auto held = holder();
    if (!held || held->owner.empty())
        return std::nullopt;
    if (SessionAdmission::viewingDeviceKey(held->owner, seats)
        != SessionAdmission::viewingDeviceKey(identity, seats))
        return std::nullopt;
    return held;
}

bool FitState::holds(const void* leg, Kind kind) const
{
    std::lock_guard guard(lock_);
    return holder_ && holder_->leg == leg && holder_->kind == kind;
}

bool FitState::adopt(const void* leg, const std::string& legName, const ViewerDisplay::Plan& plan,
    const std::string& owner, const Log& log, Kind kind, std::weak_ptr<LegSide> side)
{
    displays(); // the provider is installed with the facility
    {
        std::lock_guard guard(policy.fitPolicyLock);
        policy.earlyAsk.clear();
        if (kind == Kind::fit)
            policy.returnKept = false;
    }
    const std::string verb = FitState::verbOf(kind);
    const std::string words = FitState::wordsOf(kind);
    // A first extra screen is placed even where it already sits; a rebuilt one keeps its side.
    const auto old = holder();
    const bool extraWasUp = old && old->kind == Kind::extra;
    if (old && old->leg != leg)
        release(old->leg, "another leg builds the " + words, log);
    else if (old)
        release(
            leg, old->kind == kind ? "a new size was asked for" : "the " + words + " takes its place", log);
    // The machine's own screens as they are before a display is made; put back after each change.
    const auto modes = ViewerDisplay::snapshotModes(0);
    const uint32_t id = ViewerDisplay::adopt(plan, screenName(kind));
    std::vector<WindowLayout::Saved> frames;
    if (auto ws = workspace(); ws && id != 0 && kind == Kind::fit)
        frames = WindowLayout::snapshotBlocking(*ws);
    const size_t framesSaved = frames.size();
    if (id == 0) {
        log(verb + ": could not build the " + plan.sizeText() + " " + words + " for " + owner);
        return false;
    }
    {
        std::lock_guard guard(lock_);
        holder_ = Held { leg, legName, owner, kind, modes, std::move(frames), std::move(side) };
    }
    log(verb + ": built the " + plan.sizeText() + " " + words + " for " + owner + " (display "
        + std::to_string(id) + "): " + plan.reason);
    if (const auto guarded = ViewerDisplay::restoreModes(modes, "the build"); !guarded.empty())
        log(verb + ": " + guarded);
    if (kind == Kind::fit && workspace())
        log(verb + ": saved " + std::to_string(framesSaved) + " window frame(s) to put back afterwards");
    if (kind == Kind::extra)
        log(verb + ": " + ViewerDisplay::placeExtend(id, !extraWasUp));
    return true;
}

std::optional<FitState::Held> FitState::take(const void* leg)
{
    std::optional<Held> was;
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->leg != leg)
        return was;
    {
        std::lock_guard early(policy.fitPolicyLock);
        policy.earlyAsk.clear();
    }
    returnWatch_.cancel();
    returnWatch_ = {};
    was.swap(holder_);
    inTransit_ = false;
    ++transitGeneration_;
    return was;
}

FitState::Released FitState::putBack(
    const Held& was, const std::string& reason, const Log& log, bool guardModes)
{
    const auto plan = ViewerDisplay::activePlan().value_or(ViewerDisplay::Plan {});
    Released released { was.kind, was.owner, ViewerDisplay::activeID(), reason,
        ViewerDisplay::isPermanent() };
    released.onScreens = was.onScreens;
    ViewerDisplay::release();
    const std::string verb = FitState::verbOf(was.kind);
    if (released.permanent) {
        const std::string kept = "clientScreen: display " + std::to_string(released.displayId);
        // A fit keeps the viewer's shape; another screen goes back to this machine's own size.
        const auto p = ViewerDisplay::provider();
        released.home = was.kind == Kind::fit || !p || !p->restoreHome ? ViewerDisplay::HomeRestore::unchanged
                                                                       : p->restoreHome();
        switch (released.home) {
        case ViewerDisplay::HomeRestore::unchanged:
            log(kept + " kept: it is this computer's permanent screen, nothing was torn down — " + reason);
            break;
        case ViewerDisplay::HomeRestore::changed:
            break; // the leg says so once its capture is back on it
        case ViewerDisplay::HomeRestore::failed:
            log(kept
                + " kept, but it could NOT be put back at this computer's own size and still has the last "
                  "viewer's shape; the next desktop viewer's ask sizes it — "
                + reason);
            break;
        }
        return released;
    }
    log(verb + ": put back the " + plan.sizeText() + " " + FitState::wordsOf(was.kind) + " of " + was.owner
        + " (" + reason + ")");
    if (guardModes)
        guardModesAfterRemoval(was, log);
    return released;
}

void FitState::guardModesAfterRemoval(const Held& was, const Log& log)
{
    if (const auto guarded = ViewerDisplay::restoreModes(was.modes, "the release"); !guarded.empty())
        log(std::string(FitState::verbOf(was.kind)) + ": " + guarded);
}

bool FitState::release(const void* leg, const std::string& reason, const Log& log)
{
    auto was = take(leg);
    if (!was)
        return false;
    const auto released = putBack(*was, reason, log);
    if (auto ws = workspace(); ws && !was->frames.empty() && !released.permanent) {
        // Off the caller's thread; the counts are logged when the windows are back.
        const size_t count = was->frames.size();
        const std::string verb = FitState::verbOf(was->kind);
        parlane::detachedDiscarding([ws, frames = std::move(was->frames), count, verb, log](
                                        parlane::CancelToken) -> QCoro::Task<void> {
            auto putting = WindowLayout::restore(ws, frames);
            const auto back = co_await putting;
            log(verb + ": windows put back: " + std::to_string(back.moved) + " moved, "
                + std::to_string(back.missing) + " not found, "
                + std::to_string(int(count) - back.moved - back.missing) + " already in place");
        });
    }
    return true;
}

QCoro::Task<bool> FitState::releaseScreen(const void* leg, std::string reason, Log log)
{
    auto releasing = releaseScreenRecord(leg, std::move(reason), std::move(log));
    co_return (co_await releasing).has_value();
}

QCoro::Task<std::optional<FitState::Released>> FitState::releaseScreenRecord(
    const void* leg, std::string reason, Log log)
{
    auto was = take(leg);
    if (!was)
        co_return std::nullopt;
    const auto side = was->side.lock();
    Released notice { was->kind, was->owner, ViewerDisplay::activeID(), reason,
        ViewerDisplay::isPermanent() };
    notice.onScreens = was->onScreens;
    if (side) {
        auto unwinding = side->unwinding(notice);
        co_await unwinding;
    }
    const auto released = putBack(*was, reason, log, false);
    if (!released.permanent) {
        // The display server moves and resizes the other screens for a while after a display
        // goes: their modes are judged once that has settled (a cut pause still judges them).
        try {
            auto settling = parlane::taskSleep(kRemovalSettleSeconds);
            co_await settling;
        } catch (const std::exception&) {
        }
        guardModesAfterRemoval(*was, log);
    }
    // A permanent screen keeps the viewer's arrangement: its windows are where that viewer left them.
    if (auto ws = workspace(); ws && !was->frames.empty() && !released.permanent) {
        const int count = int(was->frames.size());
        auto putting = WindowLayout::restore(ws, std::move(was->frames));
        const auto back = co_await putting;
        log(std::string(FitState::verbOf(was->kind)) + ": windows put back: " + std::to_string(back.moved)
            + " moved, " + std::to_string(back.missing) + " not found, "
            + std::to_string(count - back.moved - back.missing) + " already in place");
    }
    if (side) {
        auto after = side->released(released);
        co_await after;
    }
    co_return released;
}

QCoro::Task<bool> FitState::releaseHeld(std::string reason, Log log)
{
    auto releasing = releaseHeldRecord(std::move(reason), std::move(log));
    co_return (co_await releasing).has_value();
}

QCoro::Task<std::optional<FitState::Released>> FitState::releaseHeldRecord(std::string reason, Log log)
{
    const auto held = holder();
    if (!held)
        co_return std::nullopt;
    auto releasing = releaseScreenRecord(held->leg, std::move(reason), std::move(log));
    co_return co_await releasing;
}

std::optional<uint64_t> FitState::holdForSeatMove(const std::string& leaver)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || holder_->owner != leaver || inTransit_)
        return std::nullopt;
    inTransit_ = true;
    return ++transitGeneration_;
}

std::optional<FitState::Transit> FitState::transit() const
{
    std::lock_guard guard(lock_);
    if (!holder_ || !inTransit_)
        return std::nullopt;
    return Transit { holder_->owner, transitGeneration_ };
}

std::optional<std::string> FitState::claimTransit(const std::string& joiner, uint64_t generation)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || !inTransit_ || transitGeneration_ != generation)
        return std::nullopt;
    inTransit_ = false;
    ++transitGeneration_;
    return std::exchange(holder_->owner, joiner);
}

bool FitState::expireTransit(uint64_t generation)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || !inTransit_ || transitGeneration_ != generation)
        return false;
    inTransit_ = false;
    ++transitGeneration_;
    return true;
}

std::chrono::milliseconds FitState::seatMoveGrace() const
{
    std::lock_guard guard(lock_);
    return seatMoveGrace_;
}

void FitState::setSeatMoveGrace(std::chrono::milliseconds grace)
{
    std::lock_guard guard(lock_);
    seatMoveGrace_ = grace;
}

} // namespace kovra
