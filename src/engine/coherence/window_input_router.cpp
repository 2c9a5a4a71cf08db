#include "engine/coherence/window_input_router.h"

#include "engine/input/input_clocks.h"
#include "engine/input/input_guards.h"
#include "engine/input/serial_timer_queue.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kovra::coherence {

using platform::InputEvent;
using platform::InputEventType;
using Clock = std::chrono::steady_clock;

namespace {

std::string whole(double v)
{
    if (!std::isfinite(v))
        return "0";
    return std::to_string(int64_t(std::clamp(v, -9e18, 9e18)));
}

std::string pointText(PointD p)
{
    return "(" + whole(p.x) + "," + whole(p.y) + ")";
}

double clampUnit(double v)
{
    if (!(v > 0)) // also not a number
        return 0;
    return std::min(v, 1.0);
}

// A scroll delta in whole pixels, halves away from zero, saturated to the 32-bit range.
int32_t wheelPixels(std::optional<double> delta)
{
    if (!delta || std::isnan(*delta))
        return 0;
    const double r = std::round(*delta);
    return int32_t(std::clamp(
        r, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

WireRect unite(const WireRect& a, const WireRect& b)
{
    const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const double x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return { x0, y0, x1 - x0, y1 - y0 };
}

InputEventType buttonType(InputKind kind, int button)
{
    const bool right = button == 1, middle = button == 2;
    switch (kind) {
    case InputKind::down:
        return right ? InputEventType::rightMouseDown
            : middle ? InputEventType::otherMouseDown
                     : InputEventType::leftMouseDown;
    case InputKind::up:
        return right ? InputEventType::rightMouseUp
            : middle ? InputEventType::otherMouseUp
                     : InputEventType::leftMouseUp;
    case InputKind::drag:
        return right ? InputEventType::rightMouseDragged
            : middle ? InputEventType::otherMouseDragged
                     : InputEventType::leftMouseDragged;
    default:
        return InputEventType::mouseMoved;
    }
}

} // namespace

std::string Delivery::summary() const
{
    if (!delivered)
        return "DROPPED: " + via;
    return "delivered → " + pointText(at) + " pid " + std::to_string(pid) + " via " + via;
}

std::string_view wireName(WindowInputRouter::MouseDelivery delivery)
{
    switch (delivery) {
    case WindowInputRouter::MouseDelivery::pid:
        return "pid";
    case WindowInputRouter::MouseDelivery::pidWindowTagged:
        return "pidWindowTagged";
    default:
        return "hid";
    }
}

WindowInputRouter::FocusPolicy focusPolicyFrom(std::string_view text)
{
    return text == "considerate" || text == "shared" ? WindowInputRouter::FocusPolicy::considerate
                                                     : WindowInputRouter::FocusPolicy::whateverWorks;
}

WindowInputRouter::MouseDelivery mouseDeliveryFrom(std::string_view text)
{
    if (text == "pid")
        return WindowInputRouter::MouseDelivery::pid;
    if (text == "pidWindowTagged")
        return WindowInputRouter::MouseDelivery::pidWindowTagged;
    return WindowInputRouter::MouseDelivery::hid;
}

WindowInputRouter::WindowInputRouter(
    std::shared_ptr<platform::EventPoster> poster, std::shared_ptr<platform::WindowServer> server)
    : poster_(std::move(poster))
    , server_(std::move(server))
{
}

void WindowInputRouter::audit(const std::string& line)
{
    if (onAudit_)
        onAudit_(line);
}

bool WindowInputRouter::isPermitted() const
{
    return poster_ && server_ && poster_->trusted();
}

Delivery WindowInputRouter::handleReporting(const WindowInput& input)
{
    if (!isPermitted())
        return Delivery::dropped("this display offers no input control (XTEST)");
    switch (input.kind) {
    case InputKind::scroll:
        return scroll(input);
    case InputKind::key:
        return key(input);
    case InputKind::text:
        return typeText(input);
    default:
        return mouse(input);
    }
}

std::optional<PointD> WindowInputRouter::pictureMap(double x, double y, const WindowPicture& picture,
    const WireRect& window, const std::vector<WireRect>& children)
{
    if (!(picture.scale > 0) || !(picture.content.w > 0) || !(picture.content.h > 0)
        || !(picture.buffer.w > 0) || !(picture.buffer.h > 0))
        return std::nullopt;
    std::vector<WireRect> candidates { window };
    WireRect all = window;
    for (const auto& child : children) {
        candidates.push_back(unite(window, child));
        all = unite(all, child);
    }
    candidates.push_back(all);
    const double expectedW = picture.content.w / picture.scale;
    const double expectedH = picture.content.h / picture.scale;
    for (const auto& candidate : candidates) {
        if (std::abs(candidate.w - expectedW) <= 4 && std::abs(candidate.h - expectedH) <= 4) {
            const double px
                = std::clamp(x * picture.buffer.w, picture.content.x, picture.content.x + picture.content.w);
            const double py
                = std::clamp(y * picture.buffer.h, picture.content.y, picture.content.y + picture.content.h);
            return PointD { candidate.x + (px - picture.content.x) / picture.scale,
                candidate.y + (py - picture.content.y) / picture.scale };
        }
    }
    return std::nullopt;
}

std::optional<PointD> WindowInputRouter::globalPoint(uint32_t windowID, double x, double y)
{
    const auto frame = providers_.frame ? providers_.frame(windowID) : std::nullopt;
    if (!frame || !(frame->w > 0) || !(frame->h > 0))
        return std::nullopt;
    x = clampUnit(x);
    y = clampUnit(y);
    if (auto picture = providers_.picture ? providers_.picture(windowID) : std::nullopt) {
        const auto children
            = providers_.childFrames ? providers_.childFrames(windowID) : std::vector<WireRect> {};
        if (auto p = pictureMap(x, y, *picture, *frame, children))
            return p;
    }
    return PointD { frame->x + x * frame->w, frame->y + y * frame->h };
}

int WindowInputRouter::nextClickState(uint32_t windowID, int button, PointD at, Clock::time_point now)
{
    const std::string key = std::to_string(windowID) + ":" + std::to_string(button);
    int state = 1;
    std::lock_guard guard(stateLock_);
    if (auto it = lastDown_.find(key); it != lastDown_.end()) {
        const bool inTime = now - it->second.at < doubleClickInterval;
        const bool near = std::abs(at.x - it->second.point.x) < 4 && std::abs(at.y - it->second.point.y) < 4;
        if (inTime && near)
            state = std::min(it->second.state + 1, 3);
    }
    lastDown_[key] = { now, at, state };
    return state;
}

std::optional<int32_t> WindowInputRouter::ownerAt(PointD at)
{
    return server_->processAt(at.x, at.y);
}

std::string WindowInputRouter::raiseFirst(uint32_t windowID, int32_t pid, PointD at)
{
    if (pid == 0) {
        // No process to find at the point: the window holding the focus stands on top.
        if (focusBelongsTo(windowID, 0))
            return "hittable";
        if (policy == FocusPolicy::considerate)
            return "owner at point NOT MEASURED";
        server_->activate(windowID);
        const auto deadline = Clock::now() + std::chrono::milliseconds(600);
        while (Clock::now() < deadline) {
            if (focusBelongsTo(windowID, 0))
                return "raised first";
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return "STILL COVERED by another window after raising";
    }
    const auto owner = ownerAt(at);
    if (!owner)
        return "owner at point NOT MEASURED";
    if (*owner == pid)
        return "hittable";
    if (policy == FocusPolicy::considerate)
        return "STILL COVERED by pid " + std::to_string(*owner) + " (policy considerate: not raising)";
    server_->activate(windowID);
    const auto deadline = Clock::now() + std::chrono::milliseconds(600);
    while (Clock::now() < deadline) {
        if (ownerAt(at) == pid)
            return "raised first";
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const auto now = ownerAt(at);
    return "STILL COVERED by pid " + (now ? std::to_string(*now) : std::string("?")) + " after raising";
}

std::optional<std::string> undeliverableText(const Delivery& delivery)
{
    if (delivery.delivered)
        return std::nullopt;
    if (delivery.via.find("does not have the keyboard focus") != std::string::npos)
        return "Typing does not reach this window: another window keeps the keyboard focus on the host.";
    if (delivery.via.rfind("STILL COVERED", 0) == 0)
        return "Clicks do not reach this window: another window covers it on the host.";
    return std::nullopt;
}

Delivery WindowInputRouter::postPointer(const InputEvent& event, uint32_t windowID, bool raise)
{
    // nullopt: the tracker does not know the window; 0: it knows no process for it.
    const auto known = providers_.pid ? providers_.pid(windowID) : std::nullopt;
    const int32_t owner = known.value_or(0);
    const PointD at { event.location.x, event.location.y };
    if (mouseDelivery != MouseDelivery::hid) {
        if (!known)
            return Delivery::dropped("window " + std::to_string(windowID) + " has no pid in the tracker");
        int type = 6;
        int button = 0;
        switch (event.type) {
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
            type = 4;
            break;
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp:
            type = 5;
            break;
        default:
            break;
        }
        if (event.type == InputEventType::rightMouseDown || event.type == InputEventType::rightMouseUp)
            button = 3;
        else if (event.type == InputEventType::otherMouseDown || event.type == InputEventType::otherMouseUp)
            button = 2;
        else
            button = 1;
        KovraActivityClock::noteInput(event.type, uptimeSeconds());
        if (!server_->sendPointer(windowID, type, at.x, at.y, button))
            return Delivery::dropped("post refused");
        return Delivery::ok(at, owner, std::string(wireName(mouseDelivery)));
    }
    if (PointerYield::shouldYieldPointer([this](const std::string& line) { audit(line); }))
        return Delivery::dropped("yielding the pointer to a ScreenWimble glide");
    if (!known)
        return Delivery::dropped("window " + std::to_string(windowID) + " has no pid in the tracker");
    std::string via = "hid";
    if (raise) {
        const std::string note = raiseFirst(windowID, owner, at);
        if (note.rfind("STILL COVERED", 0) == 0)
            return Delivery::dropped(note);
        if (note != "hittable")
            via += ", " + note;
    }
    KovraActivityClock::noteInput(event.type, uptimeSeconds());
    if (!poster_->post(event, marker))
        return Delivery::dropped("the input event could not be made");
    return Delivery::ok(at, owner, via);
}

Delivery WindowInputRouter::postButton(
    InputKind kind, uint32_t windowID, PointD at, int button, std::optional<uint64_t> modifiers)
{
    InputEvent event;
    event.type = buttonType(kind, button);
    event.location = { at.x, at.y };
    event.flags = modifiers.value_or(0);
    const bool restoring = policy == FocusPolicy::considerate && mouseDelivery == MouseDelivery::hid;
    const std::optional<platform::DesktopPoint> cursor
        = kind == InputKind::down && restoring ? poster_->pointerLocation() : std::nullopt;
    {
        // Detach and release let go of held buttons from other threads.
        std::lock_guard guard(stateLock_);
        if ((kind == InputKind::up || kind == InputKind::drag) && !held_.contains(windowID))
            return Delivery::dropped(std::string(kind == InputKind::up ? "release" : "drag")
                + " with no delivered press: not injected");
        if (kind != InputKind::move) {
            const std::string key = std::to_string(windowID) + ":" + std::to_string(button);
            const auto it = lastDown_.find(key);
            event.clickState = it == lastDown_.end() ? 1 : it->second.state;
        }
        if (kind == InputKind::down || kind == InputKind::drag)
            held_[windowID] = { button, at };
        else if (kind == InputKind::up)
            held_.erase(windowID);
        if (kind == InputKind::down && restoring) {
            if (cursor)
                cursorBeforePress_[windowID] = { cursor->x, cursor->y };
            else
                cursorBeforePress_.erase(windowID);
        }
    }
    if (kind == InputKind::down)
        restoreGeneration_->fetch_add(1);
    auto result = postPointer(event, windowID, kind == InputKind::down);
    std::optional<PointD> saved;
    {
        std::lock_guard guard(stateLock_);
        if (kind == InputKind::down && !result.delivered)
            held_.erase(windowID);
        if (kind == InputKind::up && result.delivered && restoring) {
            if (auto it = cursorBeforePress_.find(windowID); it != cursorBeforePress_.end()) {
                saved = it->second;
                cursorBeforePress_.erase(it);
            }
        }
    }
    if (saved)
        restoreCursor(*saved, at);
    return result;
}

void WindowInputRouter::restoreCursor(PointD saved, PointD upAt)
{
    static SerialTimerQueue queue("coherence.cursor");
    const uint64_t generation = restoreGeneration_->load();
    queue.after(std::chrono::milliseconds(150),
        [poster = poster_, counter = restoreGeneration_, generation, saved, upAt] {
            if (counter->load() != generation)
                return; // a later press
            const auto now = poster->pointerLocation();
            if (!now || std::abs(now->x - upAt.x) > 6 || std::abs(now->y - upAt.y) > 6)
                return; // the person moved it meanwhile
            InputEvent back;
            back.type = InputEventType::mouseMoved;
            back.location = { saved.x, saved.y };
            poster->post(back, marker);
        });
}

Delivery WindowInputRouter::mouse(const WindowInput& input)
{
    const uint32_t id = input.windowID;
    const auto frame = providers_.frame ? providers_.frame(id) : std::nullopt;
    if (!frame)
        return Delivery::dropped(
            "window " + std::to_string(id) + " is not in the tracker (gone, or never tracked)");
    const auto point = globalPoint(id, input.x, input.y);
    if (!point)
        return Delivery::dropped("window " + std::to_string(id) + " has an empty frame in the tracker");
    const int button = int(std::clamp<int64_t>(input.button.value_or(0), 0, 2));
    if (input.kind == InputKind::move) {
        if (hasPending(id))
            return Delivery::dropped("hover while an accessibility-bus press is pending: not injected");
        if (policy == FocusPolicy::considerate)
            return Delivery::dropped(
                "hover not injected under the considerate policy (it would move the host's cursor)");
        return postButton(input.kind, id, *point, button, input.modifiers);
    }
    // A deferred press decides what this down, up or drag means.
    if (auto pending = takePending(id)) {
        if (input.kind == InputKind::drag) {
            auto down = postButton(InputKind::down, id, pending->point, pending->button, std::nullopt);
            if (!down.delivered)
                return Delivery::dropped("press turned into a drag; HID down refused: " + down.summary());
        } else if (input.kind == InputKind::up) {
            if (button != pending->button)
                return Delivery::dropped("ax AXPress " + pending->role + " cancelled: released button "
                    + std::to_string(button) + ", pressed " + std::to_string(pending->button));
            return finishAX(*pending, id, *point);
        }
    }
    if (input.kind == InputKind::down) {
        const int state = nextClickState(id, button, *point, Clock::now());
        if (auto claimed = claimDown(input, *point, button, state, currentGeneration(id)))
            return *claimed;
    }
    return postButton(input.kind, id, *point, button, input.modifiers);
}

Delivery WindowInputRouter::scroll(const WindowInput& input)
{
    const auto point = globalPoint(input.windowID, input.x, input.y);
    if (!point)
        return Delivery::dropped(
            "window " + std::to_string(input.windowID) + " is not in the tracker or has an empty frame");
    InputEvent move;
    move.type = InputEventType::mouseMoved;
    move.location = { point->x, point->y };
    auto moved = postPointer(move, input.windowID, true);
    if (!moved.delivered)
        return moved;
    InputEvent wheel;
    wheel.type = InputEventType::scrollWheel;
    wheel.location = { point->x, point->y };
    wheel.wheelY = wheelPixels(input.dy);
    wheel.wheelX = wheelPixels(input.dx);
    wheel.pixelUnits = true;
    wheel.continuous = true;
    return postPointer(wheel, input.windowID, false);
}

void WindowInputRouter::activateForKeys(uint32_t windowID, int32_t pid)
{
    if (policy == FocusPolicy::considerate)
        return;
    const auto now = Clock::now();
    const bool sameOwner = lastActivatedPID_ == pid && (pid != 0 || lastActivatedWindow_ == windowID);
    if (sameOwner && now - lastActivateAt_ <= std::chrono::seconds(2) && focusBelongsTo(windowID, pid))
        return;
    lastActivatedPID_ = pid;
    lastActivatedWindow_ = windowID;
    lastActivateAt_ = now;
    if (focusBelongsTo(windowID, pid))
        return;
    server_->activate(windowID);
    // The manager grants the focus a moment later.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < deadline && !focusBelongsTo(windowID, pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool WindowInputRouter::focusBelongsTo(uint32_t windowID, int32_t pid)
{
    const auto focused = server_->focusedWindow();
    if (!focused)
        return false;
    if (pid == 0) {
        // No process known: the window stands for its owner, with the dialogs it holds.
        if (*focused == windowID)
            return true;
        const auto w = server_->window(*focused);
        return w && w->transientFor == windowID;
    }
    const auto w = server_->window(*focused);
    return w && w->processId == pid;
}

std::optional<Delivery> WindowInputRouter::keyboardFor(uint32_t windowID, std::optional<int32_t>& pid)
{
    pid = providers_.pid ? providers_.pid(windowID) : std::nullopt;
    if (!pid)
        return Delivery::dropped("window " + std::to_string(windowID) + " has no pid in the tracker");
    activateForKeys(windowID, *pid);
    // X11 posts keys to whoever has the focus: only while that is the window's own process (or,
    // with no process known, the window itself).
    if (!focusBelongsTo(windowID, *pid))
        return Delivery::dropped("window " + std::to_string(windowID) + " does not have the keyboard focus");
    return std::nullopt;
}

Delivery WindowInputRouter::key(const WindowInput& input)
{
    if (!input.keyCode)
        return Delivery::dropped("key packet with no keyCode");
    std::optional<int32_t> pid;
    if (auto refused = keyboardFor(input.windowID, pid))
        return *refused;
    InputEvent event;
    event.type = input.down.value_or(true) ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = *input.keyCode;
    event.flags = input.modifiers.value_or(0);
    KovraActivityClock::noteInput(event.type, uptimeSeconds());
    if (!poster_->post(event, marker))
        return Delivery::dropped("post refused");
    return Delivery::ok({ 0, 0 }, *pid, *pid > 0 ? "pid" : "window");
}

Delivery WindowInputRouter::typeText(const WindowInput& input)
{
    if (!input.text || input.text->empty())
        return Delivery::dropped("text packet with no text");
    std::optional<int32_t> pid;
    if (auto refused = keyboardFor(input.windowID, pid))
        return *refused;
    const QString text = QString::fromStdString(*input.text);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    std::vector<QString> clusters;
    qsizetype start = 0;
    while (graphemes.toNextBoundary() != -1 && clusters.size() < maxTextGraphemes) {
        const qsizetype end = graphemes.position();
        clusters.push_back(text.mid(start, end - start));
        start = end;
    }
    bool failed = false;
    // Chunks of 20 characters, each as presses of its characters while the focus stays.
    for (size_t chunk = 0; chunk < clusters.size(); chunk += 20) {
        if (!focusBelongsTo(input.windowID, *pid)) {
            failed = true;
            break;
        }
        for (size_t i = chunk; i < std::min(clusters.size(), chunk + 20); ++i) {
            for (const char32_t c : clusters[i].toStdU32String()) {
                for (const auto type : { InputEventType::keyDown, InputEventType::keyUp }) {
                    InputEvent event;
                    event.type = type;
                    event.characters = std::u32string(1, c);
                    KovraActivityClock::noteInput(type, uptimeSeconds());
                    if (!poster_->post(event, marker))
                        failed = true;
                }
            }
        }
    }
    if (failed)
        return Delivery::dropped("a chunk failed to post");
    return Delivery::ok({ 0, 0 }, *pid, *pid > 0 ? "pid" : "window");
}

std::optional<std::string> WindowInputRouter::releaseHeld(uint32_t windowID)
{
    {
        std::lock_guard pending(pendingLock_);
        ++attachGeneration_[windowID];
        axPending_.erase(windowID);
    }
    Held held;
    {
        std::lock_guard guard(stateLock_);
        auto it = held_.find(windowID);
        if (it == held_.end())
            return std::nullopt;
        held = it->second;
        held_.erase(it);
    }
    if (!poster_)
        return "held button " + std::to_string(held.button) + " could not be released (no event)";
    InputEvent up;
    up.type = buttonType(InputKind::up, held.button);
    up.location = { held.point.x, held.point.y };
    up.clickState = 1;
    const auto result = postPointer(up, windowID, false);
    return "released held button " + std::to_string(held.button) + " at " + pointText(held.point) + ": "
        + result.summary();
}

bool WindowInputRouter::tracked(uint32_t windowID) const
{
    return providers_.frame && providers_.frame(windowID).has_value();
}

bool WindowInputRouter::setGeometry(uint32_t windowID, const WireRect& frame)
{
    if (!server_ || !tracked(windowID) || !std::isfinite(frame.x) || !std::isfinite(frame.y)
        || !std::isfinite(frame.w) || !std::isfinite(frame.h))
        return false;
    const double w = std::clamp(frame.w, 1.0, 16384.0), h = std::clamp(frame.h, 1.0, 16384.0);
    return server_->moveResize(
        windowID, { std::clamp(frame.x, -16384.0, 16384.0), std::clamp(frame.y, -16384.0, 16384.0), w, h });
}

bool WindowInputRouter::perform(WindowCommand command, uint32_t windowID)
{
    if (!server_ || !tracked(windowID))
        return false;
    switch (command) {
    case WindowCommand::close:
        return server_->close(windowID);
    case WindowCommand::minimize:
        return server_->minimize(windowID);
    case WindowCommand::deminimize:
    case WindowCommand::raise:
        return server_->activate(windowID);
    case WindowCommand::zoom:
        return server_->toggleMaximized(windowID);
    }
    return false;
}

bool WindowInputRouter::isMinimized(uint32_t windowID)
{
    if (!server_)
        return false;
    const auto w = server_->window(windowID);
    return w && w->minimized;
}

} // namespace kovra::coherence
