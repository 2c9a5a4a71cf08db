#include "engine/publisher/publisher_fit.h"

#include "engine/displays/curtain.h"
#include "engine/displays/road_displays.h"
#include "engine/displays/viewer_display.h"
#include "engine/displays/window_layout.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>

namespace kovra {
namespace {

// Each other online display and the one it mirrors ("12→0" when none).
std::string mirrorReadBack(uint32_t display)
{
    auto config = ViewerDisplay::configuration();
    std::string out;
    for (uint32_t d : config->onlineDisplays().value_or(std::vector<uint32_t> {})) {
        if (d == display)
            continue;
        out += (out.empty() ? "" : ", ") + std::to_string(d) + "→" + std::to_string(config->mirrorOf(d));
    }
    return out.empty() ? "no other display" : out;
}

} // namespace

std::shared_ptr<PublisherFit> PublisherFit::create(Hooks hooks)
{
    return std::shared_ptr<PublisherFit>(new PublisherFit(std::move(hooks)));
}

PublisherFit::PublisherFit(Hooks hooks)
    : hooks_(std::move(hooks))
{
    if (!hooks_.log)
        hooks_.log = [](const std::string&) {};
}

FitState& PublisherFit::state() const
{
    return hooks_.state ? *hooks_.state : FitState::shared();
}

bool PublisherFit::fitActive() const
{
    return state().holds(key(), FitState::Kind::fit);
}

QCoro::Task<std::optional<DisplayInfo>> PublisherFit::capturable(uint32_t display)
{
    if (display == 0 || !hooks_.streamer)
        co_return std::nullopt;
    std::vector<DisplayInfo> listed;
    hooks_.streamer->forgetCachedContent(); // the display was just made
    try {
        auto listing = hooks_.streamer->listDisplays();
        listed = co_await listing;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    for (const auto& d : listed)
        if (d.id == display)
            co_return d;
    co_return std::nullopt;
}

QCoro::Task<bool> PublisherFit::switchCapture(uint32_t display, std::string& failure)
{
    try {
        auto switching = hooks_.streamer->switchDisplay(display);
        co_await switching;
    } catch (const std::exception& e) {
        failure = e.what();
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> PublisherFit::adoptClientScreen(
    ViewerDisplay::Plan plan, std::string asker, FitState::Kind kind)
{
    auto& fit = state();
    const auto log = hooks_.log;
    const std::string verb = FitState::verbOf(kind);
    // The screen held before goes first, with its own steps (the capture back where it was).
    if (const auto held = fit.holder()) {
        const std::string reason = held->leg != key() ? "a new screen was asked for on another path"
            : held->kind == kind                      ? "a new size was asked for"
                                 : std::string("the ") + FitState::wordsOf(kind) + " takes its place";
        auto releasing = fit.releaseScreen(held->leg, reason, log);
        co_await releasing;
    }
    const uint32_t old = hooks_.streamer ? hooks_.streamer->capturedDisplayID() : 0;
    const int64_t generation = ++generation_;
    const auto modes = ViewerDisplay::snapshotModes(0);
    if (!fit.adopt(key(), hooks_.legName, plan, asker, log, kind, weak_from_this()))
        co_return false;
    const uint32_t display = ViewerDisplay::activeID();

    // The viewer's picture is the new screen wherever the capture can show it.
    auto probing = capturable(display);
    const auto shown = co_await probing;
    std::optional<DisplayInfo> before;
    if (shown && kind == FitState::Kind::fit) {
        auto reading = capturable(old);
        before = co_await reading;
    }
    if (shown) {
        std::string failure;
        auto switching = switchCapture(display, failure);
        if (!co_await switching) {
            log("clientScreen: created display " + std::to_string(display)
                + " but capture could not switch to it (" + failure + ") — removing it again");
            fit.release(key(), "capture could not switch to it", log);
            if (old != 0) {
                std::string ignored;
                auto back = switchCapture(old, ignored);
                co_await back;
                if (hooks_.clearFocusOverride)
                    hooks_.clearFocusOverride();
            }
            co_return false;
        }
        if (hooks_.clearFocusOverride)
            hooks_.clearFocusOverride();
        fit.noteOnScreens(key());
        log(verb + ": capture moved onto display " + std::to_string(display));
        if (hooks_.sendDisplays) {
            auto telling = hooks_.sendDisplays("update");
            co_await telling;
        }
    } else {
        log(verb + ": display " + std::to_string(display)
            + " is on the simulated display layer, which the capture cannot show; capture stays on display "
            + std::to_string(old));
    }
    // Never one of our own screens: a release switches the capture back to it.
    if (displayBefore_ == 0 && old != 0 && old != display && !ViewerDisplay::isKovraDisplay(old))
        displayBefore_ = old;

    switch (kind) {
    case FitState::Kind::fit: {
        if (hooks_.physicalUserActive && hooks_.physicalUserActive(120))
            log("fitScreen: building with someone at this computer ("
                + (hooks_.presenceDetail ? hooks_.presenceDetail() : std::string())
                + "); the welcome-back offer is their way back");
        if (ViewerDisplay::isPermanent()) {
            if (const auto p = ViewerDisplay::provider(); p && p->rememberHome)
                p->rememberHome(uint32_t(plan.pixelW), uint32_t(plan.pixelH), uint32_t(plan.hz), plan.hiDPI);
        }
        auto folding = RoadDisplays::consolidateOffMain(display);
        co_await folding;
        // X cannot mirror the panels into a monitor that has no output: the person's windows go
        // onto the fit screen instead, so the viewer sees them there; their saved frames bring
        // them back at the release.
        if (auto ws = fit.workspace(); ws && shown && before) {
            const auto rect = [](const DisplayInfo& d) {
                return platform::CaptureRect { double(d.x), double(d.y), double(d.w), double(d.h) };
            };
            const int moved = WindowLayout::moveOntoBlocking(*ws, rect(*before), rect(*shown));
            log("fitScreen: " + std::to_string(moved) + " window(s) moved onto the fit screen");
        }
        log("fitScreen: display " + std::to_string(display) + " up — " + plan.sizeText() + " px, "
            + std::to_string(plan.pointW()) + "x" + std::to_string(plan.pointH()) + " pt, "
            + (plan.hiDPI ? "2x" : "1x") + "; the displays now mirror it (read back: " + mirrorReadBack(display)
            + ")");
        break;
    }
    case FitState::Kind::extra: {
        Curtain::shared().drop("the session ended");
        // A display server may still move the other screens once the new one settles: one more
        // look 3 s later, unless a later build or release came first.
        const std::weak_ptr<PublisherFit> weak = weak_from_this();
        parlane::detachedDiscarding([weak, generation, modes](parlane::CancelToken) -> QCoro::Task<void> {
            try {
                auto settling = parlane::taskSleep(3.0);
                co_await settling;
            } catch (const std::exception&) {
                // a cut sleep still looks
            }
            auto self = weak.lock();
            if (!self || self->generation() != generation)
                co_return;
            if (const auto guarded
                = ViewerDisplay::restoreModes(modes, "the 3 seconds after the extra screen appeared");
                !guarded.empty())
                self->hooks_.log("extendScreen: " + guarded);
        });
        break;
    }
    case FitState::Kind::own:
        Curtain::shared().setOperatorName(
            hooks_.curtainName ? hooks_.curtainName(asker) : Curtain::humanize(asker));
        Curtain::shared().raise();
        break;
    }
    co_return true;
}

QCoro::Task<void> PublisherFit::tellViewers()
{
    if (hooks_.clearFocusOverride)
        hooks_.clearFocusOverride(); // input maps to the captured display again
    if (hooks_.sendDisplays) {
        auto telling = hooks_.sendDisplays("update");
        co_await telling;
    }
}

QCoro::Task<bool> PublisherFit::releaseClientScreen(std::string reason)
{
    auto releasing = state().releaseScreen(key(), std::move(reason), hooks_.log);
    co_return co_await releasing;
}

QCoro::Task<void> PublisherFit::unwinding(FitState::Released released)
{
    if (released.kind == FitState::Kind::fit) {
        auto unfolding = RoadDisplays::restoreOffMain();
        co_await unfolding;
        hooks_.log("fitScreen: displays unmirrored — " + released.reason);
    }
    Curtain::shared().drop("the session ended");
}

QCoro::Task<void> PublisherFit::released(FitState::Released released)
{
    ++generation_;
    if (hooks_.streamer)
        hooks_.streamer->forgetCachedContent(); // the display list changed
    const auto log = hooks_.log;
    const std::string display = std::to_string(released.displayId);
    if (released.permanent) {
        displayBefore_ = 0;
        if (released.home != ViewerDisplay::HomeRestore::changed)
            co_return;
        // Back at this machine's own size: the capture starts again on it at that size.
        const std::string kept = "clientScreen: display " + display
            + " kept and put back at this computer's own size in place — " + released.reason;
        std::string failure;
        auto switching = switchCapture(released.displayId, failure);
        if (co_await switching) {
            auto telling = tellViewers();
            co_await telling;
        } else {
            log("clientScreen: display " + display
                + " is back at this computer's own size but capture did not restart on it: " + failure);
        }
        log(kept);
        co_return;
    }
    const uint32_t before = displayBefore_.exchange(0);
    const std::string done = "clientScreen: display " + display + " released — " + released.reason;
    if (before == 0 || !hooks_.streamer || hooks_.streamer->capturedDisplayID() == before) {
        log(done);
        co_return;
    }
    std::string failure;
    auto switching = switchCapture(before, failure);
    if (co_await switching) {
        auto telling = tellViewers();
        co_await telling;
    } else {
        log("clientScreen: released display " + display + " but could not switch capture back to "
            + std::to_string(before) + ": " + failure);
    }
    log(done);
}

} // namespace kovra
