#include "app/viewer/open/viewer_seats.h"

#include "app/shell/diag_log.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "platform/defaults.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <map>

namespace kovra::viewer {

namespace {

// Hidden on purpose inside its window (a tab behind another in its host), not merely not shown yet.
bool hiddenWithin(const QWidget* view, const QWidget* window)
{
    for (const QWidget* w = view; w && w != window; w = w->parentWidget()) {
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return true;
    }
    return false;
}

} // namespace

void ViewerSeats::Seat::deliverGesture(std::int64_t code, bool down, std::uint64_t flags)
{
    ViewerSeats::shared().trace("gesture", code, down, flags, this);
    if (gesture)
        gesture(code, down, flags);
}

bool ViewerSeats::Seat::deliverJSON(const std::string& text)
{
    return json && json(text);
}

ViewerSeats& ViewerSeats::shared()
{
    static ViewerSeats seats;
    return seats;
}

ViewerSeats::ViewerSeats()
    : activeWindow([] { return QApplication::activeWindow(); })
    , log([](const std::string& line) { DiagLog::shared().log(line); })
    , keyUsed([](QWidget* view) { IdleSessionCloser::shared().touch(view); })
{
}

void ViewerSeats::prune()
{
    std::erase_if(seats_, [](const auto& seat) { return !seat->view; });
}

std::string ViewerSeats::add(
    QWidget* view, const std::string& label, KeyDelivery deliver, KeyDelivery gesture, JsonDelivery json)
{
    prune();
    remove(view);
    auto seat = std::make_unique<Seat>();
    seat->id = label + "-" + std::to_string(++next_);
    seat->label = label;
    seat->view = view;
    seat->deliver = std::move(deliver);
    seat->gesture = std::move(gesture);
    seat->json = std::move(json);
    seats_.push_back(std::move(seat));
    if (log)
        log("viewerseats: registered '" + label + "' (" + std::to_string(seats_.size()) + " live)");
    return seats_.back()->id;
}

void ViewerSeats::remove(QWidget* view)
{
    std::erase_if(seats_, [view](const auto& seat) { return !seat->view || seat->view == view; });
}

ViewerSeats::Seat* ViewerSeats::keySeat()
{
    prune();
    QWidget* active = activeWindow ? activeWindow() : nullptr;
    if (!active)
        return nullptr;
    // Tabs of one host share its window: the key seat is the one whose tab is in front.
    for (const auto& seat : seats_)
        if (seat->view->window() == active && !hiddenWithin(seat->view, active))
            return seat.get();
    return nullptr;
}

ViewerSeats::Seat* ViewerSeats::seat(const std::string& id)
{
    for (const auto& seat : seats_)
        if (seat->id == id && seat->view)
            return seat.get();
    return nullptr;
}

std::optional<std::string> ViewerSeats::deliverKey(std::int64_t code, bool down, std::uint64_t flags)
{
    Seat* seat = keySeat();
    trace("key", code, down, flags, seat);
    if (!seat || !seat->deliver)
        return std::nullopt;
    if (down && keyUsed && seat->view)
        keyUsed(seat->view);
    seat->deliver(code, down, flags);
    return seat->id;
}

void ViewerSeats::deliverKeyTo(const std::string& id, std::int64_t code, bool down, std::uint64_t flags)
{
    Seat* target = seat(id);
    trace("owed", code, down, flags, target);
    if (target && target->deliver)
        target->deliver(code, down, flags);
}

bool ViewerSeats::traceOn()
{
    if (!traceOn_) {
        const auto defaults = platform::Defaults::standard();
        traceOn_ = defaults.contains("viewer_key_trace") && defaults.boolValue("viewer_key_trace");
        if (*traceOn_ && log)
            log("viewerseats: WARNING the key trace (viewer_key_trace) is on: every key typed into a session "
                "is "
                "logged, passwords included; diagnostics uploads leave its lines out");
    }
    return *traceOn_;
}

void ViewerSeats::trace(
    const std::string& phase, std::int64_t code, bool down, std::uint64_t flags, const Seat* seat)
{
    if (!log || !traceOn())
        return;
    static const std::map<std::int64_t, const char*> modifiers { { 56, "shiftL" }, { 60, "shiftR" },
        { 59, "ctrlL" }, { 62, "ctrlR" }, { 58, "optL" }, { 61, "optR" }, { 55, "cmdL" }, { 54, "cmdR" } };
    const auto modifier = modifiers.find(code);
    const std::string key = modifier != modifiers.end()
        ? std::string(modifier->second) + "(" + std::to_string(code) + ")"
        : "code=" + std::to_string(code);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags));
    log("keytrace: " + phase + " " + key + (down ? " down" : " up") + " flags=0x" + hex + " -> "
        + (seat ? "remote seat '" + seat->label + "'" : std::string("NO KEY SEAT (dropped)")));
}

std::string ViewerSeats::gateDetail()
{
    prune();
    const auto quoted = [](const QWidget* window) {
        return "'" + window->windowTitle().toStdString() + "' <" + window->metaObject()->className() + ">";
    };
    QWidget* active = activeWindow ? activeWindow() : nullptr;
    std::string out = "keyWindow=" + (active ? quoted(active) : std::string("none"));
    const QString app = QApplication::applicationName();
    out += " frontmost=" + (active && !app.isEmpty() ? app.toStdString() : std::string("none"));
    std::string seats;
    for (const auto& seat : seats_) {
        std::string entry;
        QWidget* window = seat->view->window();
        if (!window || !window->isVisible()) {
            entry = seat->label + "@no-window";
        } else {
            entry = seat->label + "@'" + window->windowTitle().toStdString() + "'#"
                + std::to_string(static_cast<unsigned long long>(window->internalWinId()));
            if (window == active)
                entry += " KEY";
        }
        seats += (seats.empty() ? "" : ", ") + entry;
    }
    return out + " seats=[" + (seats.empty() ? std::string("no seats") : seats) + "]";
}

} // namespace kovra::viewer
