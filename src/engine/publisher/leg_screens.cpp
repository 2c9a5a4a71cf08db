#include "engine/publisher/leg_screens.h"

#include "engine/admission/session_admission.h"
#include "engine/displays/viewer_display.h"
#include "engine/displays/window_layout.h"
#include "parlane/support/task_helpers.h"

#include <utility>

namespace kovra {
namespace {

// How each kind of screen is named in the log and to the display server.
const char* screenVerb(LegScreens::Kind kind)
{
    switch (kind) {
    case LegScreens::Kind::extra:
        return "extendScreen";
    case LegScreens::Kind::own:
        return "clientScreen";
    case LegScreens::Kind::fit:
        break;
    }
    return "fitScreen";
}

const char* screenWords(LegScreens::Kind kind)
{
    switch (kind) {
    case LegScreens::Kind::extra:
        return "extra screen";
    case LegScreens::Kind::own:
        return "own screen";
    case LegScreens::Kind::fit:
        break;
    }
    return "fit screen";
}

const char* screenName(LegScreens::Kind kind)
{
    switch (kind) {
    case LegScreens::Kind::extra:
        return "Kovra Extra Screen";
    case LegScreens::Kind::own:
        return "Kovra Screen";
    case LegScreens::Kind::fit:
        break;
    }
    return "Kovra Fit Screen";
}

} // namespace

LegScreens& LegScreens::shared()
{
    static LegScreens screens;
    return screens;
}

void LegScreens::useDisplays(std::shared_ptr<platform::VirtualDisplays> displays)
{
    ViewerDisplay::release();
    {
        std::lock_guard guard(lock_);
        displays_ = std::move(displays);
        holder_.reset();
    }
    installProvider();
}

std::shared_ptr<platform::VirtualDisplays> LegScreens::displays()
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

void LegScreens::useWorkspace(std::shared_ptr<platform::Workspace> workspace)
{
    std::lock_guard guard(lock_);
    workspace_ = std::move(workspace);
}

std::shared_ptr<platform::Workspace> LegScreens::workspace() const
{
    std::lock_guard guard(lock_);
    return workspace_;
}

void LegScreens::installProvider()
{
    std::shared_ptr<platform::VirtualDisplays> facility;
    {
        std::lock_guard guard(lock_);
        facility = displays_;
    }
    if (facility)
        ViewerDisplay::setProvider(ViewerDisplay::providerOver(facility));
}

void LegScreens::displayOp(std::function<QCoro::Task<void>()> body)
{
    {
        std::lock_guard guard(lock_);
        ops_.push_back(std::move(body));
        if (draining_)
            return;
        draining_ = true;
    }
    parlane::detachedDiscarding([this](parlane::CancelToken) { return drain(); });
}

QCoro::Task<void> LegScreens::drain()
{
    for (;;) {
        std::function<QCoro::Task<void>()> body;
        {
            std::lock_guard guard(lock_);
            if (ops_.empty()) {
                draining_ = false;
                co_return;
            }
            body = std::move(ops_.front());
            ops_.pop_front();
        }
        try {
            co_await body();
        } catch (const std::exception&) {
            // A failed operation ends itself; the next one still runs.
        }
    }
}

QCoro::Task<void> LegScreens::idle()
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

std::optional<LegScreens::Holding> LegScreens::holder() const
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

std::optional<LegScreens::Holding> LegScreens::holderForDeviceOf(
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

bool LegScreens::holds(const void* leg) const
{
    std::lock_guard guard(lock_);
    return holder_ && holder_->leg == leg;
}

bool LegScreens::holds(const void* leg, Kind kind) const
{
    std::lock_guard guard(lock_);
    return holder_ && holder_->leg == leg && holder_->kind == kind;
}

bool LegScreens::adopt(const void* leg, const std::string& legName, const ViewerDisplay::Plan& plan,
    const std::string& owner, const Log& log, Kind kind)
{
    displays(); // the provider is installed with the facility
    const std::string verb = screenVerb(kind);
    const std::string words = screenWords(kind);
    if (auto old = holder(); old && old->leg != leg)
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
    if (id == 0) {
        log(verb + ": could not build the " + plan.sizeText() + " " + words + " for " + owner);
        return false;
    }
    {
        std::lock_guard guard(lock_);
        holder_ = Held { leg, legName, owner, kind, modes, std::move(frames) };
    }
    log(verb + ": built the " + plan.sizeText() + " " + words + " for " + owner + " (display "
        + std::to_string(id) + "): " + plan.reason);
    if (const auto guarded = ViewerDisplay::restoreModes(modes, "the build"); !guarded.empty())
        log(verb + ": " + guarded);
    if (kind == Kind::extra)
        log(verb + ": " + ViewerDisplay::placeExtend(id, true));
    return true;
}

bool LegScreens::release(const void* leg, const std::string& reason, const Log& log)
{
    std::optional<Held> was;
    {
        std::lock_guard guard(lock_);
        if (!holder_ || holder_->leg != leg)
            return false;
        was.swap(holder_);
        inTransit_ = false;
        ++transitGeneration_;
    }
    const auto plan = ViewerDisplay::activePlan().value_or(ViewerDisplay::Plan {});
    ViewerDisplay::release();
    log(std::string(screenVerb(was->kind)) + ": put back the " + plan.sizeText() + " "
        + screenWords(was->kind) + " of " + was->owner + " (" + reason + ")");
    if (const auto guarded = ViewerDisplay::restoreModes(was->modes, "the release"); !guarded.empty())
        log(std::string(screenVerb(was->kind)) + ": " + guarded);
    if (auto ws = workspace(); ws && !was->frames.empty()) {
        // Off the caller's thread; the counts are logged when the windows are back.
        const size_t count = was->frames.size();
        const std::string verb = screenVerb(was->kind);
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

std::optional<uint64_t> LegScreens::holdForSeatMove(const std::string& leaver)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || holder_->owner != leaver || inTransit_)
        return std::nullopt;
    inTransit_ = true;
    return ++transitGeneration_;
}

std::optional<LegScreens::Transit> LegScreens::transit() const
{
    std::lock_guard guard(lock_);
    if (!holder_ || !inTransit_)
        return std::nullopt;
    return Transit { holder_->owner, transitGeneration_ };
}

std::optional<std::string> LegScreens::claimTransit(const std::string& joiner, uint64_t generation)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || !inTransit_ || transitGeneration_ != generation)
        return std::nullopt;
    inTransit_ = false;
    ++transitGeneration_;
    return std::exchange(holder_->owner, joiner);
}

bool LegScreens::expireTransit(uint64_t generation)
{
    std::lock_guard guard(lock_);
    if (!holder_ || holder_->kind != Kind::fit || !inTransit_ || transitGeneration_ != generation)
        return false;
    inTransit_ = false;
    ++transitGeneration_;
    return true;
}

std::chrono::milliseconds LegScreens::seatMoveGrace() const
{
    std::lock_guard guard(lock_);
    return seatMoveGrace_;
}

void LegScreens::setSeatMoveGrace(std::chrono::milliseconds grace)
{
    std::lock_guard guard(lock_);
    seatMoveGrace_ = grace;
}

} // namespace kovra
