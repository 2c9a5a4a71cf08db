#include "engine/control/display_mode_verb.h"

#include "engine/displays/viewer_display.h"
#include "parlane/support/task_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

constexpr double physicalUserWindow = 120;
constexpr int captureLooks = 8;
constexpr double captureLookGap = 0.3;

std::string sizeOf(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

} // namespace

std::string DisplayModeVerb::message(const std::string& reason)
{
    static const std::pair<const char*, const char*> texts[] = {
        { "noMode", "No screen size was chosen." },
        { "viewerActive", "Somebody is using that computer right now, so it kept its screen size." },
        { "curtain", "That computer's screen is curtained right now, so it kept its screen size." },
        { "virtualDisplay", "That screen was made to fit your device, so it kept its size." },
        { "unknownOp", "That screen-size request was not understood." },
        { "noDisplay", "That screen is not available right now." },
        { "mirrored",
            "That computer is mirroring its screens, so its screen size stays as it is. Turn off mirroring in "
            "System "
            "Settings, Displays, to change it." },
        { "notOffered", "That screen size is no longer on offer. The list has been refreshed." },
        { "failed", "The computer could not switch to that screen size, so it kept its current one." },
    };
    for (const auto& [key, text] : texts) {
        if (reason == key)
            return text;
    }
    return "That screen-size request was not understood.";
}

std::shared_ptr<DisplayModeVerb> DisplayModeVerb::create(Hooks hooks)
{
    return std::shared_ptr<DisplayModeVerb>(new DisplayModeVerb(std::move(hooks)));
}

DisplayModeVerb::DisplayModeVerb(Hooks hooks)
    : hooks_(std::move(hooks))
{
    if (!hooks_.sleep)
        hooks_.sleep = [](double seconds) { return parlane::taskSleep(seconds); };
}

DisplayModeController& DisplayModeVerb::controller() const
{
    return hooks_.controller ? *hooks_.controller : DisplayModeController::shared();
}

void DisplayModeVerb::run(const std::string& op, std::optional<uint32_t> modeID, const std::string& asker)
{
    {
        std::lock_guard guard(lock_);
        requests_.push_back({ op, modeID, asker });
        if (draining_)
            return;
        draining_ = true;
    }
    std::weak_ptr<DisplayModeVerb> weak = weak_from_this();
    parlane::detachedDiscarding([weak](parlane::CancelToken) { return drain(weak); });
}

QCoro::Task<void> DisplayModeVerb::drain(std::weak_ptr<DisplayModeVerb> weak)
{
    for (;;) {
        auto self = weak.lock();
        if (!self)
            co_return;
        Request next;
        {
            std::lock_guard guard(self->lock_);
            if (self->requests_.empty()) {
                self->draining_ = false;
                co_return;
            }
            next = std::move(self->requests_.front());
            self->requests_.pop_front();
        }
        auto handling = self->handle(std::move(next));
        co_await handling;
    }
}

QCoro::Task<void> DisplayModeVerb::idle()
{
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard guard(lock_);
            if (!draining_ && requests_.empty())
                co_return;
        }
        auto wait = parlane::taskSleep(0.01);
        co_await wait;
    }
}

void DisplayModeVerb::refuse(const std::string& asker, const std::string& reason)
{
    hooks_.link.refuse(asker, "dmode", reason, message(reason));
}

void DisplayModeVerb::sendListing(uint32_t display)
{
    const auto listing = controller().listing(display);
    if (hooks_.link.enqueueControl)
        hooks_.link.enqueueControl(listing.json());
}

QCoro::Task<void> DisplayModeVerb::handle(Request request)
{
    const uint32_t display = hooks_.capturedDisplayID ? hooks_.capturedDisplayID() : 0;
    const auto& link = hooks_.link;
    if (request.op == "list") {
        sendListing(display);
        co_return;
    }
    if (request.op == "restore") {
        const auto outcome = controller().restore("the viewer asked for its original size");
        auto finishing = finish(outcome, request.asker, true);
        co_await finishing;
        co_return;
    }
    if (request.op != "set") {
        link.plog("dmode: ignored — unknown op '" + request.op + "'");
        refuse(request.asker, "unknownOp");
        co_return;
    }
    if (!request.modeID) {
        link.plog("dmode: set ignored — no `id` (the rung id from the last dmodes reply)");
        refuse(request.asker, "noMode");
        co_return;
    }
    if (hooks_.physicalUserActive && hooks_.physicalUserActive(physicalUserWindow)) {
        link.plog("dmode: set DECLINED — physical user active at this computer within 120s (ask again once it is "
                  "unattended)");
        refuse(request.asker, "viewerActive");
        co_return;
    }
    if (hooks_.curtainUp && hooks_.curtainUp()) {
        link.plog("dmode: set DECLINED — the curtain is up and does not re-fit to a new mode");
        refuse(request.asker, "curtain");
        co_return;
    }
    const uint32_t adoptedId = ViewerDisplay::activeID();
    if (adoptedId != 0 && adoptedId == display) {
        link.plog("dmode: set DECLINED — display " + std::to_string(display)
            + " is the screen made for a viewer, not one of the computer's own");
        refuse(request.asker, "virtualDisplay");
        co_return;
    }
    std::optional<std::string> owner;
    if (!request.asker.empty())
        owner = request.asker;
    const auto outcome = controller().set(*request.modeID, display, owner);
    auto finishing = finish(outcome, request.asker, true);
    co_await finishing;
}

QCoro::Task<void> DisplayModeVerb::finish(
    DisplayModeController::Outcome outcome, std::optional<std::string> asker, bool refreshCapture)
{
    using Kind = DisplayModeController::Outcome::Kind;
    if (outcome.kind == Kind::changed || outcome.kind == Kind::restored) {
        if (refreshCapture) {
            auto rearm = refreshCaptureForNewMode(outcome.to);
            co_await rearm;
        } else if (hooks_.forgetListing) {
            hooks_.forgetListing();
        }
    } else if (outcome.kind == Kind::refused) {
        const std::string reason = DisplayModeController::refusalName(outcome.refusal);
        hooks_.link.plog("dmode: REFUSED (" + reason + ") — " + outcome.text);
        if (asker)
            refuse(*asker, reason);
    }
    sendListing(hooks_.capturedDisplayID ? hooks_.capturedDisplayID() : 0);
}

QCoro::Task<void> DisplayModeVerb::refreshCaptureForNewMode(DisplayModeDescriptor expected)
{
    const uint32_t display = hooks_.capturedDisplayID ? hooks_.capturedDisplayID() : 0;
    bool confirmed = false;
    for (int attempt = 0; attempt < captureLooks; ++attempt) {
        if (hooks_.forgetListing)
            hooks_.forgetListing();
        std::optional<std::vector<platform::DisplayInfo>> listed;
        if (hooks_.listDisplays) {
            auto listing = hooks_.listDisplays();
            listed = co_await listing;
        }
        if (listed) {
            const auto it = std::find_if(listed->begin(), listed->end(),
                [&](const platform::DisplayInfo& d) { return d.displayId == display; });
            if (it != listed->end() && it->width == expected.width && it->height == expected.height) {
                hooks_.link.plog("dmode: the capture reports " + sizeOf(expected.width, expected.height)
                    + "; restarting capture on display " + std::to_string(display));
                confirmed = true;
                break;
            }
        }
        auto pause = hooks_.sleep(captureLookGap);
        co_await pause;
    }
    if (!confirmed)
        hooks_.link.plog(
            "dmode: the capture still reports another size after 2.4s; restarting capture anyway "
            "(new size NOT confirmed)");
    if (hooks_.restartCapture) {
        auto restarting = hooks_.restartCapture();
        co_await restarting;
    }
    if (hooks_.clearFocusOverride)
        hooks_.clearFocusOverride();
    if (hooks_.sendDisplays) {
        auto sending = hooks_.sendDisplays("update");
        co_await sending;
    }
}

QCoro::Task<void> DisplayModeVerb::afterDeparture(std::optional<std::string> leaver, bool macEmpty)
{
    auto& c = controller();
    if (!c.isChanged())
        co_return;
    if (macEmpty) {
        const auto outcome = c.restore("the last viewer left");
        auto finishing = finish(outcome, std::nullopt, false);
        co_await finishing;
        co_return;
    }
    if (!leaver)
        co_return;
    const auto everyone = hooks_.everyViewer ? hooks_.everyViewer() : std::vector<std::string> {};
    if (std::find(everyone.begin(), everyone.end(), *leaver) != everyone.end())
        co_return; // it only moved to another leg
    const auto outcome = c.viewerLeft(*leaver, *leaver + ", who asked for it, left");
    auto finishing = finish(outcome, std::nullopt, true);
    co_await finishing;
}

} // namespace kovra
