// The pointer verbs: move, click, drag, down/dragged/up, scroll and selftest, with the mapping
// of normalised positions onto the streamed display and crop.
#include "engine/input/input_format.h"
#include "engine/input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kovra {

using platform::DesktopPoint;
using platform::DesktopRect;
using platform::InputEvent;
using platform::InputEventType;
namespace fmt = input_format;

namespace {

constexpr auto kPressPause = std::chrono::milliseconds(12);
// Positions and scroll amounts beyond this are refused; click counts are kept to 1...10.
constexpr double kMaxMagnitude = 1e6;
constexpr int64_t kMaxClickCount = 10;

bool inRange(std::optional<double> v)
{
    return !v || (std::isfinite(*v) && std::fabs(*v) <= kMaxMagnitude);
}

int32_t saturated(double v)
{
    if (!std::isfinite(v)) {
        return 0;
    }
    return int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

} // namespace

std::pair<InputInjector::DisplayId, DesktopRect> InputInjector::geometry()
{
    std::pair<DisplayId, DesktopRect> g { poster_ ? poster_->mainDisplay() : 0, DesktopRect { 0, 0, 1, 1 } };
    if (liveGeometry) {
        g = liveGeometry();
    }
    if (const int64_t focus = focusOverride_.load(); focus >= 0) {
        if (DisplayId(focus) != g.first) {
            g.second = DesktopRect { 0, 0, 1, 1 };
        }
        g.first = DisplayId(focus);
    }
    return g;
}

DesktopPoint InputInjector::point(double x, double y, bool frame)
{
    const auto [display, crop] = geometry();
    const DesktopRect bounds
        = (poster_ ? poster_->displayBounds(display) : std::nullopt).value_or(DesktopRect {});
    double nx = x;
    double ny = y;
    if (frame && crop.width > 0 && crop.height > 0) {
        nx = crop.x + x * crop.width;
        ny = crop.y + y * crop.height;
    }
    return { bounds.x + nx * bounds.width, bounds.y + ny * bounds.height };
}

InputInjector::Calibration InputInjector::mapForCalibration(double x, double y, bool frame)
{
    Calibration c;
    const auto [display, crop] = geometry();
    c.point = point(x, y, frame);
    c.display = display;
    c.crop = crop;
    c.bounds = (poster_ ? poster_->displayBounds(display) : std::nullopt).value_or(DesktopRect {});
    return c;
}

void InputInjector::focusDisplay(DisplayId display)
{
    focusOverride_ = int64_t(display);
    const DesktopRect b = (poster_ ? poster_->displayBounds(display) : std::nullopt).value_or(DesktopRect {});
    log("input: focus display " + std::to_string(display) + " bounds " + fmt::decimal(b.width) + "x"
        + fmt::decimal(b.height) + " @ (" + fmt::decimal(b.x) + "," + fmt::decimal(b.y) + ")");
}

bool InputInjector::positionInRange(const InputMsg& m)
{
    if (inRange(m.x) && inRange(m.y)) {
        return true;
    }
    log("input: '" + m.t + "' dropped: position out of range");
    return false;
}

InputEvent InputInjector::mouseEvent(
    InputEventType type, DesktopPoint p, uint64_t flags, int clickState) const
{
    InputEvent e;
    e.type = type;
    e.location = p;
    e.flags = flags;
    e.clickState = clickState;
    return e;
}

std::string InputInjector::pointerLine(const char* verb, const InputMsg& m, DesktopPoint p, int64_t n)
{
    const auto [display, crop] = geometry();
    std::string line = std::string("input: ") + verb + " " + (m.button == "right" ? "right" : "left")
        + " norm(" + fmt::decimal(*m.x) + "," + fmt::decimal(*m.y) + ")" + (m.f == 1 ? " frame" : "") + " → ("
        + std::to_string(fmt::whole(p.x)) + "," + std::to_string(fmt::whole(p.y)) + ") x" + std::to_string(n)
        + " [disp " + std::to_string(display) + " crop " + fmt::fixed(crop.x, 3) + "," + fmt::fixed(crop.y, 3)
        + "," + fmt::fixed(crop.width, 3) + "," + fmt::fixed(crop.height, 3) + "]";
    if (m.flags) {
        line += " flags=" + fmt::hex(*m.flags);
    }
    return line;
}

void InputInjector::doMove(const InputMsg& m)
{
    if (!m.x || !m.y || !positionInRange(m)) {
        return;
    }
    const std::string flagsHex = m.flags ? fmt::hex(*m.flags) : "none";
    const bool carriesFn = m.flags && (*m.flags & fnBit);
    bool updateFn = false;
    if (!m.seq) {
        if (fnKeyHeld_ || carriesFn) {
            log("input: fn-move with no seq: flags " + flagsHex
                + " IGNORED, posted flagless (older viewer contract)");
        }
    } else if (*m.seq <= lastMoveSeq_) {
        if (fnKeyHeld_ || carriesFn) {
            fnHoldMovesDropped_ += 1;
            log("input: fn-move seq=" + std::to_string(*m.seq) + " DROPPED as stale (newest seen "
                + std::to_string(lastMoveSeq_) + ") flags=" + fmt::hex(m.flags.value_or(0)));
        }
        return;
    } else {
        lastMoveSeq_ = *m.seq;
        updateFn = true;
    }
    InputEvent e = mouseEvent(InputEventType::mouseMoved, point(*m.x, *m.y, m.f == 1), heldFlagsWord(), 0);
    if (updateFn && m.flags) {
        const bool fn = (*m.flags & fnBit) != 0;
        setFnHeld(
            fn, (*m.flags & fnBit) | heldFlagsWord(), fn ? "a move carried fn" : "a move carried no fn");
        e.flags = heldFlagsWord() | (fnKeyHeld_ ? fnBit : 0);
        if (fnKeyHeld_) {
            fnHoldMovesPosted_ += 1;
            log("input: fn-move seq=" + std::to_string(*m.seq) + " posted at ("
                + std::to_string(fmt::whole(e.location.x)) + "," + std::to_string(fmt::whole(e.location.y))
                + ") flags=" + fmt::hex(e.flags));
        }
    }
    post(e);
}

void InputInjector::doClick(const InputMsg& m)
{
    if (!m.x || !m.y || !positionInRange(m)) {
        return;
    }
    const DesktopPoint p = point(*m.x, *m.y, m.f == 1);
    const bool right = m.button == "right";
    const int64_t n = std::clamp<int64_t>(m.count.value_or(1), 1, kMaxClickCount);
    log(pointerLine("click", m, p, n));
    if (m.flags) {
        reconcileModifiers(*m.flags, "a click carried the viewer's modifiers");
        armStrandedRelease();
    }
    noteLatchedModifiers("click");
    const uint64_t f = pointerFlags();
    post(mouseEvent(InputEventType::mouseMoved, p, f, 0));
    std::this_thread::sleep_for(kPressPause);
    for (int64_t k = 1; k <= n; ++k) {
        post(
            mouseEvent(right ? InputEventType::rightMouseDown : InputEventType::leftMouseDown, p, f, int(k)));
        std::this_thread::sleep_for(kPressPause);
        post(mouseEvent(right ? InputEventType::rightMouseUp : InputEventType::leftMouseUp, p, f, int(k)));
    }
    noteClickForConsentPrompt(p);
}

void InputInjector::doDrag(const InputMsg& m)
{
    if (!m.x || !m.y || !positionInRange(m)) {
        return;
    }
    const DesktopPoint p = point(*m.x, *m.y, m.f == 1);
    if (m.phase == "begin") {
        dragClickState_ = int(std::clamp<int64_t>(m.count.value_or(1), 1, kMaxClickCount));
        if (m.flags) {
            reconcileModifiers(*m.flags, "a drag began with the viewer's modifiers");
            armStrandedRelease();
        }
        noteLatchedModifiers("drag");
        post(mouseEvent(InputEventType::mouseMoved, p, pointerFlags(), 0));
        std::this_thread::sleep_for(kPressPause);
        post(mouseEvent(InputEventType::leftMouseDown, p, pointerFlags(), dragClickState_));
    } else if (m.phase == "end") {
        post(mouseEvent(InputEventType::leftMouseUp, p, pointerFlags(), dragClickState_));
        dragClickState_ = 1;
    } else {
        post(mouseEvent(InputEventType::leftMouseDragged, p, pointerFlags(), dragClickState_));
    }
}

void InputInjector::doButton(const InputMsg& m)
{
    if (!m.x || !m.y || !positionInRange(m)) {
        return;
    }
    const DesktopPoint p = point(*m.x, *m.y, m.f == 1);
    const bool right = m.button == "right";
    const int64_t n = std::clamp<int64_t>(m.count.value_or(1), 1, 3);
    InputEventType type;
    if (m.t == "down") {
        type = right ? InputEventType::rightMouseDown : InputEventType::leftMouseDown;
    } else if (m.t == "dragged") {
        type = right ? InputEventType::rightMouseDragged : InputEventType::leftMouseDragged;
    } else {
        type = right ? InputEventType::rightMouseUp : InputEventType::leftMouseUp;
    }
    if (m.t != "dragged" && m.flags) {
        reconcileModifiers(*m.flags, "a pointer " + m.t + " carried the viewer's modifiers");
        armStrandedRelease();
    }
    if (m.flags) {
        fnHeld_ = (*m.flags & fnBit) != 0;
    }
    if (m.t == "down") {
        noteLatchedModifiers("press");
        log(pointerLine("down", m, p, n));
        post(mouseEvent(InputEventType::mouseMoved, p, pointerFlags(), 0));
        std::this_thread::sleep_for(kPressPause);
    }
    post(mouseEvent(type, p, pointerFlags(), int(n)));
    if (m.t == "down") {
        noteClickForConsentPrompt(p);
    }
    if (m.t == "up") {
        fnHeld_ = false;
    }
}

void InputInjector::doScroll(const InputMsg& m)
{
    if (!inRange(m.dx) || !inRange(m.dy)) {
        log("input: 'scroll' dropped: amount out of range");
        return;
    }
    const double dx = m.dx.value_or(0);
    const double dy = m.dy.value_or(0);
    InputEvent e;
    e.type = InputEventType::scrollWheel;
    if (m.u != "px") {
        const double ty = dy + scrollAccumY_;
        const double tx = dx + scrollAccumX_;
        const int32_t wx = saturated(std::trunc(tx));
        const int32_t wy = saturated(std::trunc(ty));
        scrollAccumX_ = tx - wx;
        scrollAccumY_ = ty - wy;
        if (wx == 0 && wy == 0) {
            return;
        }
        e.wheelY = wy;
        e.wheelX = wx;
        post(e);
        return;
    }
    e.pixelUnits = true;
    e.continuous = true;
    e.wheelY = saturated(std::round(dy));
    e.wheelX = saturated(std::round(dx));
    const std::string ph = m.ph.value_or("");
    if (ph == "b") {
        e.scrollPhase = 1;
    } else if (ph == "c") {
        e.scrollPhase = 2;
    } else if (ph == "e") {
        e.scrollPhase = 4;
    } else if (ph == "mb") {
        e.momentumPhase = 1;
    } else if (ph == "mc") {
        e.momentumPhase = 2;
    } else if (ph == "me") {
        e.momentumPhase = 3;
    }
    post(e);
}

void InputInjector::doSelftest()
{
    const DesktopPoint p = (poster_ ? poster_->pointerLocation() : std::nullopt).value_or(DesktopPoint {});
    post(mouseEvent(InputEventType::mouseMoved, p, 0, 0));
    log("input: selftest no-op move posted at (" + fmt::decimal(p.x) + "," + fmt::decimal(p.y)
        + ") — needs input control (XTEST) to take effect");
}

} // namespace kovra
