#include "app/viewer/open/viewer_seats.h"

#include "app/shell/diag_log.h"
#include "platform/defaults.h"

#include <QApplication>

#include <algorithm>

namespace kovra::viewer {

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
    for (const auto& seat : seats_)
        if (seat->view->window() == active)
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
    trace("tap", code, down, flags, seat);
    if (!seat || !seat->deliver)
        return std::nullopt;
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

void ViewerSeats::trace(
    const std::string& source, std::int64_t code, bool down, std::uint64_t flags, const Seat* seat)
{
    if (!log || !platform::Defaults::standard().boolValue("viewer_key_trace"))
        return;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(flags));
    log("keytrace " + source + " code=" + std::to_string(code) + (down ? " down" : " up") + " flags=" + hex
        + " → " + (seat ? seat->label + " seat " + seat->id : std::string("NO KEY SEAT (dropped)")));
}

} // namespace kovra::viewer
