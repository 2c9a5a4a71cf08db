// The leg's side of the focus watcher: the hooks that turn its reports into "textFocus", "caret"
// and "caretField" for the leg's viewers, quiet while a person uses this desktop's own input; and
// the presence check that tells a person's hands from remote input.
#include "engine/input/input_clocks.h"
#include "engine/publisher/host_announcements.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/streamer/screen_streamer.h"
#include "platform/input_state.h"

#include <cstdio>

namespace kovra {

namespace {

HostAnnouncements::FrontApp frontAppOf(const FrontAppWatch::Activation& activation)
{
    return { activation.bundleID.value_or(""), activation.name.value_or("") };
}

constexpr double focusLocalActivity = 8; // seconds of a person's own input that silence the notices
constexpr double focusAttributionAge = 5; // seconds a viewer's input names it as the cause

} // namespace

bool Publisher::physicalUserActive(double seconds)
{
    const double now = uptimeSeconds();
    const double lastRemote = KovraActivityClock::lastInput();
    HardwareInputClock::start();
    std::vector<double> idles;
    bool hardware = false;
    if (auto fromHardware = HardwareInputClock::idlesNow()) {
        idles = *fromHardware;
        hardware = true;
    } else if (auto any = platform::secondsSinceUserInput()) {
        idles.assign(5, *any); // all input, remote included
    }
    const double sinceRemote = now - lastRemote;
    const std::string detail = KovraActivityClock::presenceDetail(idles, sinceRemote, hardware);
    {
        std::lock_guard guard(presenceLock_);
        lastPresenceDetail_ = detail;
    }
    const double sinceKeepalive = now - KovraActivityClock::lastKeepalive();
    return KovraActivityClock::personActive(idles, sinceRemote, sinceKeepalive, seconds);
}

std::string Publisher::lastPresenceDetail() const
{
    std::lock_guard guard(presenceLock_);
    return lastPresenceDetail_;
}

std::optional<FocusRect> Publisher::capturedDisplayBounds() const
{
    const auto record = streamer_->displayRecord(streamer_->capturedDisplayID());
    if (!record)
        return std::nullopt;
    return FocusRect { double(record->x), double(record->y), double(record->w), double(record->h) };
}

std::optional<FocusRect> Publisher::normalizedFocusRect(const FocusRect& rect) const
{
    const auto display = capturedDisplayBounds();
    return display ? FocusMessages::normalizedFocusRect(rect, *display) : std::nullopt;
}

std::shared_ptr<FocusWatcher> Publisher::focusWatcher() const
{
    return focusWatcher_;
}

void Publisher::startFocusWatcher()
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    // The front application is announced to viewers whether or not its text focus can be read.
    if (!frontApps_) {
        frontApps_ = options_.frontApps ? options_.frontApps : FrontAppWatch::shared(workspace());
        if (frontApps_)
            frontListener_ = frontApps_->addListener([weak](const FrontAppWatch::Activation& activation) {
                auto leg = weak.lock();
                if (!leg || leg->stopped())
                    return;
                if (leg->focusWatcher_)
                    leg->focusWatcher_->appActivated(activation.processId);
                leg->announcements_->sendFrontApp(frontAppOf(activation));
            });
    }
    if (!options_.accessibility.application || focusWatcher_)
        return;
    if (const auto& unavailable = options_.accessibility.unavailableReason) {
        if (const std::string reason = unavailable(); !reason.empty())
            plog("caret: unavailable on this desktop (" + reason + "); viewers get no caret notices");
    }
    auto watcher = FocusWatcher::create(options_.accessibility);
    FocusWatcher::Hooks hooks;
    hooks.caretWanted = [weak] {
        auto leg = weak.lock();
        return leg && leg->hasViewers() && !leg->physicalUserActive(focusLocalActivity);
    };
    hooks.onTextFocusChange = [weak](bool isText, std::optional<FocusRect> rect, bool secure) {
        if (auto leg = weak.lock())
            leg->textFocusChanged(isText, rect, secure);
    };
    hooks.onCaret = [weak](const FocusRect& caret) {
        if (auto leg = weak.lock())
            leg->caretMoved(caret);
    };
    hooks.onCaretField = [weak](const FocusRect& field) {
        if (auto leg = weak.lock())
            leg->caretFieldOnly(field);
    };
    hooks.now = [] { return uptimeSeconds(); };
    watcher->setHooks(std::move(hooks));
    focusWatcher_ = watcher;
    if (frontApps_)
        if (const auto front = frontApps_->front())
            watcher->appActivated(front->processId);
}

void Publisher::refreshFrontApp()
{
    if (stopped())
        return;
    if (focusWatcher_)
        focusWatcher_->reportAfresh();
    if (frontApps_)
        if (const auto front = frontApps_->front())
            announcements_->sendFrontApp(frontAppOf(*front));
}

void Publisher::textFocusChanged(bool isText, std::optional<FocusRect> rect, bool secure)
{
    if (!hasViewers())
        return;
    const bool active = physicalUserActive(focusLocalActivity);
    const auto field = isText && !active && rect ? normalizedFocusRect(*rect) : std::nullopt;
    plog(FocusMessages::textFocusLine(isText, secure, active, field));
    std::optional<std::string> by;
    if (const auto attr = control_->focusAttribution();
        attr && uptimeSeconds() - attr->second < focusAttributionAge)
        by = attr->first;
    outbox_->enqueueControl(FocusMessages::textFocus(isText, secure, active, by, field));
}

void Publisher::caretMoved(const FocusRect& caret)
{
    if (!hasViewers() || physicalUserActive(focusLocalActivity))
        return;
    const auto display = capturedDisplayBounds();
    const auto message = display ? FocusMessages::caret(caret, *display) : std::nullopt;
    if (!message)
        return;
    outbox_->enqueueControl(*message);
    const double now = uptimeSeconds();
    if (now - lastCaretLogAt_.load() >= 1) {
        lastCaretLogAt_ = now;
        char line[96];
        std::snprintf(line, sizeof line, "caret: sent (%.3f,%.3f) h=%.3f", (*message)["x"].get<double>(),
            (*message)["y"].get<double>(), (*message)["h"].get<double>());
        plog(line);
    }
}

void Publisher::caretFieldOnly(const FocusRect& field)
{
    const auto display = capturedDisplayBounds();
    const auto message = display ? FocusMessages::caretField(field, *display) : std::nullopt;
    if (!message)
        return;
    outbox_->enqueueControl(*message);
    char line[128];
    std::snprintf(line, sizeof line, "caret: no caret placeable, sent the field (%.3f,%.3f,%.3f,%.3f)",
        (*message)["x"].get<double>(), (*message)["y"].get<double>(), (*message)["w"].get<double>(),
        (*message)["h"].get<double>());
    plog(line);
}

} // namespace kovra
