#include "app/viewer/picture/tarnwell_input_view.h"

#include "app/shell/diag_log.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/picture/printf_text.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "platform/mac_key_codes.h"
#include "platform/posted_event_ledger.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTimer>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>

namespace kovra::viewer {

bool TarnwellInputView::loggedInputDrop_ = false;

namespace {

// The Command chords that stay on this Mac unless the capture level absorbs: Q, W, H, comma.
const std::set<int> kMacReserved { 12, 13, 4, 43 };
constexpr int kVKeyV = 9;
constexpr std::size_t kPasteTextLimit = 60000;

// X keycodes of the keys whose roles swap when Ctrl is Command.
constexpr std::uint32_t kXControlL = 37, kXControlR = 105, kXSuperL = 133, kXSuperR = 134;

void diag(const std::string& line)
{
    DiagLog::shared().log(line);
}

int clampCount(int n)
{
    return std::clamp(n, 1, 3);
}

const char* boolWord(bool b)
{
    return b ? "true" : "false";
}

// A click the system made from a touch on the screen (not from a mouse or trackpad).
bool fromTouchScreen(const QMouseEvent* e)
{
    return e->device() && e->device()->type() == QInputDevice::DeviceType::TouchScreen;
}

} // namespace

std::string TarnwellSeat::description() const
{
    if (const auto* w = std::get_if<Window>(&kind))
        return "window " + std::to_string(w->id);
    return "desk";
}

KeyboardRoles KeyboardRoles::fromDefaults()
{
    return { platform::Defaults::standard().boolValue("viewer.keys.commandIsCtrl") };
}

TarnwellInputView::TarnwellInputView(TarnwellSeat seat, QWidget* parent, const Clock* clock)
    : QWidget(parent)
    , seat_(seat)
    , clock_(clock ? *clock : Clock::system())
    , roles_(KeyboardRoles::fromDefaults())
    , moveSeq_(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
                   .count())
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

TarnwellInputView::~TarnwellInputView() = default;

std::optional<int> TarnwellInputView::macKeyCode(std::uint32_t xKeycode, KeyboardRoles roles)
{
    if (roles.commandIsCtrl) {
        switch (xKeycode) {
        case kXControlL:
            return 55;
        case kXControlR:
            return 54;
        case kXSuperL:
            return 59;
        case kXSuperR:
            return 62;
        default:
            break;
        }
    }
    if (xKeycode > 255)
        return std::nullopt;
    const auto code = platform::macCodeForXKeycode(static_cast<std::uint8_t>(xKeycode));
    if (!code)
        return std::nullopt;
    return int(*code);
}

std::int64_t TarnwellInputView::macFlags(Qt::KeyboardModifiers m, KeyboardRoles roles)
{
    std::int64_t flags = 0;
    if (m & Qt::ShiftModifier)
        flags |= kShift;
    if (m & Qt::AltModifier)
        flags |= kOption;
    const bool ctrl = m & Qt::ControlModifier;
    const bool super = m & Qt::MetaModifier;
    if (roles.commandIsCtrl) {
        if (ctrl)
            flags |= kCommand;
        if (super)
            flags |= kControl;
    } else {
        if (super)
            flags |= kCommand;
        if (ctrl)
            flags |= kControl;
    }
    return flags;
}

std::shared_ptr<InputSeatController> TarnwellInputView::driving() const
{
    auto c = controller_.lock();
    return c && c->controlOn() ? c : nullptr;
}

QSizeF TarnwellInputView::dimsNow()
{
    if (liveDims_)
        if (const auto live = liveDims_(); live && live->width() > 0 && live->height() > 0) {
            if (*live != videoDims_)
                videoDims_ = *live;
            return *live;
        }
    return videoDims_;
}

std::optional<PictureHit::Point> TarnwellInputView::normalised(QPointF local)
{
    const auto dims = dimsNow();
    return PictureHit::norm({ local.x(), local.y() }, { double(width()), double(height()) },
        { dims.width(), dims.height() }, fitMode_);
}

void TarnwellInputView::send(nlohmann::json packet, bool reliable)
{
    if (packet.contains("x") && packet.contains("y") && packet["x"].is_number() && packet["y"].is_number()
        && packet.value("t", "") != "scroll")
        lastPointer_ = PictureHit::Point { packet["x"].get<double>(), packet["y"].get<double>() };
    const auto c = controller_.lock();
    if (!c)
        return;
    if (const auto* w = std::get_if<TarnwellSeat::Window>(&seat_.kind)) {
        c->sendWindowInput(packet, w->id, lastPointer_);
        return;
    }
    if (!c->appSwitcherIntercept(packet))
        c->transmit(packet, reliable);
}

void TarnwellInputView::notePress(
    const std::string& reason, const Press& press, std::optional<PictureHit::Point> point)
{
    std::string line = "tarnwell: press " + reason + " → " + seat_.description();
    if (point)
        line += printfText(" norm(%.3f,%.3f)", point->x, point->y);
    const bool key = window() && window()->isActiveWindow();
    line += " count " + std::to_string(press.clickCount) + " key " + boolWord(key) + " active "
        + boolWord(QGuiApplication::applicationState() == Qt::ApplicationActive);
    diag(line);
}

void TarnwellInputView::noteHoverDropped()
{
    ++hoverDropped_;
    const double now = clock_.uptime();
    if (now - hoverDropLoggedAt_ >= 30) {
        diag("tarnwell: hover gate held " + std::to_string(hoverDropped_)
            + " pointer moves on this computer (window not key, or Kovra not the active app)");
        hoverDropLoggedAt_ = now;
        hoverDropped_ = 0;
    }
}

bool TarnwellInputView::event(QEvent* e)
{
    switch (e->type()) {
    case QEvent::ShortcutOverride: {
        // While driving, chords go to the viewed Mac rather than this app's shortcuts, except the
        // ones that stay here.
        auto* key = static_cast<QKeyEvent*>(e);
        if (driving()) {
            const auto code = macKeyCode(key->nativeScanCode(), roles_);
            const auto flags = macFlags(key->modifiers(), roles_);
            const auto c = controller_.lock();
            const bool reserved
                = ((flags & kCommand) && code && !c->captureAbsorbing() && kMacReserved.count(*code) > 0)
                || (code && isFullScreenChord(*code, std::uint64_t(flags)));
            if (!reserved) {
                e->accept();
                return true;
            }
        }
        break;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        touchEvent(static_cast<QTouchEvent*>(e));
        return true;
    default:
        break;
    }
    return QWidget::event(e);
}

// ---- pointer ----

void TarnwellInputView::mousePressEvent(QMouseEvent* e)
{
    const double now = clock_.uptime();
    // Counted on the events' own time stamps, as the window system orders them.
    const double stamp = double(e->timestamp()) / 1000.0;
    const QPointF local = e->position();
    const auto* hints = QGuiApplication::styleHints();
    const double interval = hints->mouseDoubleClickInterval() / 1000.0;
    const double slop = hints->mouseDoubleClickDistance();
    if (stamp - lastPressTime_ <= interval && (local - lastPressLocal_).manhattanLength() <= slop)
        lastClickCount_ = std::min(lastClickCount_ + 1, 3);
    else
        lastClickCount_ = 1;
    lastPressTime_ = stamp;
    lastPressLocal_ = local;
    Press press { local, e->modifiers(), lastClickCount_, fromTouchScreen(e), now };
    if (e->button() == Qt::LeftButton)
        leftDown(press);
    else if (e->button() == Qt::RightButton)
        rightDown(press);
    e->accept();
}

void TarnwellInputView::mouseMoveEvent(QMouseEvent* e)
{
    Press press { e->position(), e->modifiers(), pressCount_, fromTouchScreen(e), clock_.uptime() };
    if (e->buttons() & Qt::LeftButton)
        leftDragged(press);
    else if (e->buttons() & Qt::RightButton)
        rightDragged(press);
    else
        pointerMoved(press);
}

void TarnwellInputView::mouseReleaseEvent(QMouseEvent* e)
{
    Press press { e->position(), e->modifiers(), lastClickCount_, fromTouchScreen(e), clock_.uptime() };
    if (e->button() == Qt::LeftButton)
        leftUp(press);
    else if (e->button() == Qt::RightButton)
        rightUp(press);
}

void TarnwellInputView::leftDown(const Press& press)
{
    if (press.synthesizedFromTouch && !touchOwner_.acceptSystemClick(true, false, press.time))
        return;
    setFocus(Qt::MouseFocusReason);
    suppressClick_ = false;
    dragging_ = false;
    const auto point = normalised(press.local);
    if (!point) {
        const auto dims = dimsNow();
        notePress(
            printfText("dropped: outside the picture (at %.0f,%.0f in a %.0fx%.0f view; picture %.0fx%.0f)",
                press.local.x(), press.local.y(), double(width()), double(height()), dims.width(),
                dims.height()),
            press, std::nullopt);
        return;
    }
    const auto c = driving();
    if (!c) {
        notePress("dropped: cannot drive", press, point);
        if (auto any = controller_.lock())
            any->noteInputSwallowed();
        return;
    }
    const bool seq = c->hostCapable("pointerSeq");
    notePress(seq ? "sent as down" : "held for the click on release", press, point);
    pressPt_ = point;
    pressWin_ = mapTo(window(), press.local);
    pressCount_ = clampCount(press.clickCount);
    if (seq)
        seqDown(press, *point, "left");
}

void TarnwellInputView::seqDown(const Press& press, PictureHit::Point at, const char* button)
{
    seqPressed_ = true;
    seqButton_ = button;
    send({ { "t", "down" }, { "x", at.x }, { "y", at.y }, { "button", button },
             { "count", clampCount(pressCount_) },
             { "flags", macFlags(press.modifiers, roles_) & kPointerMask } },
        true);
}

void TarnwellInputView::leftDragged(const Press& press)
{
    if (press.synthesizedFromTouch && touchOwner_.owner != TouchClickOwnership::Owner::systemClicks)
        return;
    if (!driving() || !pressPt_)
        return;
    if (seqPressed_) {
        seqDragged(press);
        return;
    }
    if (!dragging_) {
        const QPointF win = mapTo(window(), press.local);
        const QPointF d = win - pressWin_;
        if (d.x() * d.x() + d.y() * d.y() < 9)
            return;
        dragging_ = true;
        send({ { "t", "drag" }, { "phase", "begin" }, { "x", pressPt_->x }, { "y", pressPt_->y },
                 { "count", pressCount_ }, { "flags", macFlags(press.modifiers, roles_) & kPointerMask } },
            true);
    }
    const double now = clock_.uptime();
    if (now - lastDragAt_ >= 0.016) {
        lastDragAt_ = now;
        if (const auto point = normalised(press.local))
            send({ { "t", "drag" }, { "x", point->x }, { "y", point->y }, { "count", pressCount_ } }, false);
    }
}

void TarnwellInputView::seqDragged(const Press& press)
{
    const double now = clock_.uptime();
    if (now - lastDragAt_ < 0.016)
        return;
    lastDragAt_ = now;
    if (const auto point = normalised(press.local))
        send({ { "t", "dragged" }, { "x", point->x }, { "y", point->y }, { "button", seqButton_ },
                 { "count", clampCount(pressCount_) } },
            false);
}

void TarnwellInputView::leftUp(const Press& press)
{
    if (press.synthesizedFromTouch && !touchOwner_.acceptSystemClick(false, true, press.time))
        return;
    if (!pressPt_)
        return;
    if (seqPressed_) {
        seqUp(&press);
    } else if (dragging_) {
        dragging_ = false;
        suppressClick_ = true;
        const auto at = normalised(press.local).value_or(*pressPt_);
        send({ { "t", "drag" }, { "phase", "end" }, { "x", at.x }, { "y", at.y }, { "count", pressCount_ } },
            true);
    } else {
        const auto at = normalised(press.local);
        if (at && driving() && !suppressClick_)
            send({ { "t", "click" }, { "x", at->x }, { "y", at->y }, { "button", "left" },
                     { "count", press.clickCount >= 2 ? 2 : 1 },
                     { "flags", macFlags(press.modifiers, roles_) & kPointerMask } },
                true);
        else
            suppressClick_ = false;
    }
    pressPt_.reset();
}

void TarnwellInputView::seqUp(const Press* press)
{
    seqPressed_ = false;
    std::optional<PictureHit::Point> at;
    if (press)
        at = normalised(press->local);
    if (!at)
        at = pressPt_;
    const auto point = at.value_or(PictureHit::Point {});
    nlohmann::json packet { { "t", "up" }, { "x", point.x }, { "y", point.y }, { "button", seqButton_ },
        { "count", clampCount(pressCount_) } };
    if (press)
        packet["flags"] = macFlags(press->modifiers, roles_) & kPointerMask;
    send(std::move(packet), true);
}

void TarnwellInputView::rightDown(const Press& press)
{
    const auto point = normalised(press.local);
    const auto c = driving();
    if (point && !c)
        if (auto any = controller_.lock())
            any->noteInputSwallowed();
    if (c && point && c->hostCapable("pointerSeq")) {
        setFocus(Qt::MouseFocusReason);
        pressPt_ = point;
        pressCount_ = clampCount(press.clickCount);
        seqDown(press, *point, "right");
    }
}

void TarnwellInputView::rightDragged(const Press& press)
{
    if (seqPressed_ && driving())
        seqDragged(press);
}

void TarnwellInputView::rightUp(const Press& press)
{
    if (seqPressed_) {
        seqUp(&press);
        pressPt_.reset();
        return;
    }
    const auto point = normalised(press.local);
    if (point && driving())
        send({ { "t", "click" }, { "x", point->x }, { "y", point->y }, { "button", "right" }, { "count", 1 },
                 { "flags", macFlags(press.modifiers, roles_) & kPointerMask } },
            true);
}

void TarnwellInputView::pointerMoved(const Press& press)
{
    if (QGuiApplication::applicationState() != Qt::ApplicationActive || !window()
        || !window()->isActiveWindow()) {
        noteHoverDropped();
        return;
    }
    if (!driving())
        return;
    const auto point = normalised(press.local);
    if (!point)
        return;
    const double now = clock_.uptime();
    if (now - lastMoveAt_ < 0.033)
        return;
    lastMoveAt_ = now;
    lastWireFlags_ = macFlags(press.modifiers, roles_) & kPointerMask;
    ++moveSeq_;
    send({ { "t", "move" }, { "x", point->x }, { "y", point->y }, { "flags", lastWireFlags_ },
             { "seq", moveSeq_ } },
        false);
}

// ---- keys ----

bool TarnwellInputView::modifierKey(int qtKey) const
{
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

void TarnwellInputView::forwardKey(int code, bool down, std::int64_t flags)
{
    send({ { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags & kKeyMask } }, true);
}

namespace {

// Whether the key grab handed this key back to the desktop as one kept on this computer (a
// screenshot chord, a dictation key): it lands here only when no binding of the desktop took it,
// and then it is nobody's, never the session's.
bool keptHereByGrab(const QKeyEvent* e, bool press)
{
    return platform::PostedEventLedger::shared().claimMarked(platform::kKeptHereMarker,
        press ? platform::LedgerKind::keyPress : platform::LedgerKind::keyRelease, e->nativeScanCode(),
        platform::LedgerReader::sessionWindow);
}

// Whether a chord that reached this window itself is one the capture rules keep on this computer
// (with the key grab off, or at a level that does not take it): no binding of this desktop took
// it, and it is not the host's either.
bool keptHereByRule(int code, std::int64_t flags)
{
    return localReason(CaptureDecision::shared().snapshot(), code, std::uint64_t(flags)).has_value();
}

} // namespace

void TarnwellInputView::keyPressEvent(QKeyEvent* e)
{
    const auto flags = macFlags(e->modifiers(), roles_);
    if (modifierKey(e->key())) {
        // Modifiers travel in the flags of the packets that follow; the keyboard here has no Fn.
        lastWireFlags_ = flags & kPointerMask;
        if (!driving())
            QWidget::keyPressEvent(e);
        return;
    }
    const auto c = driving();
    const auto code = macKeyCode(e->nativeScanCode(), roles_);
    if (keptHereByGrab(e, true)) {
        // Its release, too, whether the grab hands it back or the desktop delivers it.
        if (code)
            swallowedReleases_.insert(*code);
        return;
    }
    if (!c) {
        if (!loggedInputDrop_) {
            loggedInputDrop_ = true;
            const auto any = controller_.lock();
            diag("tarnwell-input: key DROPPED, canDrive=false controller=" + std::string(any ? "set" : "none")
                + " seat=" + seat_.description() + " floorKnown=" + boolWord(any && any->floorKnown())
                + " controlOn=" + boolWord(any && any->controlOn()) + " videoDims="
                + std::to_string(int(videoDims_.width())) + "x" + std::to_string(int(videoDims_.height())));
        }
        if (auto any = controller_.lock())
            any->noteInputSwallowed();
        QWidget::keyPressEvent(e);
        return;
    }
    if (code && keptHereByRule(*code, flags)) {
        swallowedReleases_.insert(*code);
        return;
    }
    if ((flags & kCommand) && keyEquivalent(e, code, flags))
        return;
    if (!code) {
        const QString text = e->text();
        const bool printable = !text.isEmpty() && text.at(0).isPrint() && !(flags & (kCommand | kControl));
        if (printable) {
            // A character the key table has no key for (a remapped or composed key): it goes as
            // text, like input-method text, rather than as a wrong key code.
            send({ { "t", "text" }, { "s", text.toStdString() } }, true);
            return;
        }
        if (loggedUnknownKeys_.insert(e->nativeScanCode()).second)
            diag(printfText(
                "tarnwell-input: X keycode %u (Qt key 0x%x) has no wire key code; the key is dropped",
                e->nativeScanCode(), unsigned(e->key())));
        return;
    }
    forwardKey(*code, true, flags);
}

void TarnwellInputView::keyReleaseEvent(QKeyEvent* e)
{
    if (modifierKey(e->key())) {
        lastWireFlags_ = macFlags(e->modifiers(), roles_) & kPointerMask;
        if (!driving())
            QWidget::keyReleaseEvent(e);
        return;
    }
    const auto code = macKeyCode(e->nativeScanCode(), roles_);
    if (keptHereByGrab(e, false)) {
        if (code)
            swallowedReleases_.erase(*code);
        return;
    }
    if (!driving()) {
        QWidget::keyReleaseEvent(e);
        return;
    }
    if (!code)
        return;
    if (e->isAutoRepeat())
        return; // a held key repeats as presses only
    if (swallowedReleases_.erase(*code) > 0)
        return;
    forwardKey(*code, false, macFlags(e->modifiers(), roles_));
}

bool TarnwellInputView::keyEquivalent(QKeyEvent* e, std::optional<int> code, std::int64_t flags)
{
    const auto c = driving();
    const bool absorbing = c && c->captureAbsorbing();
    if (code
        && ((!absorbing && kMacReserved.count(*code)) || isFullScreenChord(*code, std::uint64_t(flags)))) {
        e->ignore(); // stays on this Mac: its menus and shortcuts
        return true;
    }
    if (!code)
        return false;
    swallowedReleases_.insert(*code);
    // Command-V, with Shift or not and no other modifier, takes the smart paste.
    if (*code == kVKeyV && ((flags | kShift) & ~std::int64_t(0xFFFF)) == (kCommand | kShift)) {
        smartPaste(*code, flags);
        return true;
    }
    forwardKey(*code, true, flags);
    forwardKey(*code, false, flags);
    return true;
}

void TarnwellInputView::smartPaste(int code, std::int64_t flags)
{
    const auto c = driving();
    if (!c)
        return;
    const auto outcome = c->smartPaste();
    auto chord = [this, code, flags] {
        forwardKey(code, true, flags);
        forwardKey(code, false, flags);
    };
    if (!outcome || *outcome == InputSeatController::SmartPaste::remoteIsNewer) {
        chord();
        return;
    }
    if (*outcome == InputSeatController::SmartPaste::pushed) {
        // The pushed clipboard lands on the far Mac a moment before the chord that pastes it.
        QPointer<TarnwellInputView> self(this);
        QTimer::singleShot(30, this, [self, chord] {
            if (self)
                chord();
        });
        return;
    }
    if (c->imagePushRefused()) {
        diag("controller ⌘V → remote, native seat: an image push was refused, so the chord is SWALLOWED "
             "rather "
             "than pasting the remote's own clipboard");
        return;
    }
    QString text = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
    text.truncate(kPasteTextLimit);
    if (!text.isEmpty()) {
        diag("controller ⌘V → remote, native seat: push refused, forwarding " + std::to_string(text.size())
            + " characters as text rather than a chord that would paste the remote's own clipboard");
        send({ { "t", "text" }, { "s", text.toStdString() } }, true);
        return;
    }
    diag("controller ⌘V → remote, native seat: push refused and nothing local to send as text, so the chord "
         "goes "
         "as before");
    chord();
}

void TarnwellInputView::inputMethodEvent(QInputMethodEvent* e)
{
    const QString text = e->commitString();
    if (!text.isEmpty() && driving()) {
        diag("controller insertText -> remote, native seat: " + std::to_string(text.size())
            + " character(s), forwardNoKeyEvent");
        send({ { "t", "text" }, { "s", text.toStdString() } }, true);
    }
    e->accept();
}

QVariant TarnwellInputView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // No marked text is kept; input-method panels open at the view's top-left corner.
    switch (query) {
    case Qt::ImCursorRectangle:
        return QRect(0, 0, 1, 1);
    case Qt::ImEnabled:
        return true;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        return QString();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0;
    default:
        return QWidget::inputMethodQuery(query);
    }
}

// ---- focus and window changes ----

void TarnwellInputView::releaseIfPressed()
{
    if (seqPressed_) {
        seqUp(nullptr);
        pressPt_.reset();
        dragging_ = false;
    } else if (dragging_) {
        const auto at = pressPt_.value_or(PictureHit::Point {});
        send({ { "t", "drag" }, { "phase", "end" }, { "x", at.x }, { "y", at.y } }, true);
        dragging_ = false;
        pressPt_.reset();
    } else {
        pressPt_.reset();
    }
}

void TarnwellInputView::releaseModifiers(const std::string& reason)
{
    lastWireFlags_ = 0;
    swallowedReleases_.clear();
    if (driving()) {
        send({ { "t", "releaseModifiers" } }, true);
        diag("tarnwell: asked the host to release held modifiers (" + reason + ")");
    }
}

void TarnwellInputView::focusInEvent(QFocusEvent* e)
{
    QWidget::focusInEvent(e);
}

void TarnwellInputView::focusOutEvent(QFocusEvent* e)
{
    releaseModifiers("seat lost the keyboard focus");
    QWidget::focusOutEvent(e);
}

void TarnwellInputView::hideEvent(QHideEvent* e)
{
    releaseIfPressed();
    releaseModifiers("seat left its window");
    QWidget::hideEvent(e);
}

// ---- scrolling ----

void TarnwellInputView::wheelEvent(QWheelEvent* e)
{
    e->accept();
    const auto phase = e->phase();
    const auto c = driving();
    if (!c) {
        if (phase == Qt::ScrollBegin)
            if (auto any = controller_.lock())
                any->noteInputSwallowed();
        return;
    }
    // A phase means a trackpad gesture, whose deltas are precise even when zero (its end).
    const bool precise = !e->pixelDelta().isNull() || phase != Qt::NoScrollPhase;
    if (!precise) {
        // A line-based wheel: one notch is 120 eighths of a degree, one line.
        const QPointF lines = QPointF(e->angleDelta()) / 120.0;
        flushScrollAcc();
        send({ { "t", "scroll" }, { "dx", lines.x() }, { "dy", lines.y() } }, true);
        return;
    }
    const QPointF d = e->pixelDelta();
    std::optional<std::string> word;
    switch (phase) {
    case Qt::ScrollBegin:
        word = "b";
        break;
    case Qt::ScrollUpdate:
        word = "c";
        break;
    case Qt::ScrollEnd:
        word = "e";
        break;
    case Qt::ScrollMomentum:
        word = "mc";
        break;
    case Qt::NoScrollPhase:
        break;
    }
    if (word == "c" || word == "mc") {
        if (!scrollAccPh_ || scrollAccPh_ != word)
            flushScrollAcc();
        scrollAccPh_ = word;
        scrollAccX_ += d.x();
        scrollAccY_ += d.y();
        if (!scrollFlushTimer_) {
            scrollFlushTimer_ = new QTimer(this);
            scrollFlushTimer_->setSingleShot(true);
            connect(scrollFlushTimer_, &QTimer::timeout, this, [this] { flushScrollAcc(); });
            scrollFlushTimer_->start(16);
        }
        return;
    }
    flushScrollAcc();
    nlohmann::json packet { { "t", "scroll" }, { "dx", d.x() }, { "dy", d.y() }, { "u", "px" } };
    if (word)
        packet["ph"] = *word;
    send(std::move(packet), true);
}

void TarnwellInputView::flushScrollAcc()
{
    if (scrollFlushTimer_) {
        scrollFlushTimer_->stop();
        scrollFlushTimer_->deleteLater();
        scrollFlushTimer_ = nullptr;
    }
    if ((scrollAccX_ == 0 && scrollAccY_ == 0) || !scrollAccPh_) {
        scrollAccPh_.reset();
        return;
    }
    send({ { "t", "scroll" }, { "dx", scrollAccX_ }, { "dy", scrollAccY_ }, { "u", "px" },
             { "ph", *scrollAccPh_ } },
        true);
    scrollAccX_ = 0;
    scrollAccY_ = 0;
    scrollAccPh_.reset();
}

// ---- touches ----

void TarnwellInputView::touchEvent(QTouchEvent* e)
{
    e->accept();
    if (e->device() && e->device()->type() != QInputDevice::DeviceType::TouchScreen)
        return; // trackpad touches are the system's gestures, not presses
    const double time = double(e->timestamp()) / 1000.0;
    std::vector<QPointF> touching;
    std::optional<QPointF> released;
    for (const auto& p : e->points()) {
        if (p.state() == QEventPoint::Released) {
            if (!released)
                released = p.position();
        } else {
            touching.push_back(p.position());
        }
    }
    const int fingers = int(touching.size());
    const auto toPoint = [](QPointF p) { return TouchPoint { p.x(), p.y() }; };
    switch (e->type()) {
    case QEvent::TouchBegin: {
        if (!touchIntent_.active() && !touchOwner_.touchesBegan())
            return;
        if (!touching.empty())
            touchLast_ = touching.front();
        performTouch(touchIntent_.began(fingers, toPoint(touchLast_), time), time);
        if (fingers == 1)
            armTouchHold(time);
        else if (touchHold_)
            touchHold_->stop();
        return;
    }
    case QEvent::TouchUpdate: {
        if (touchOwner_.owner != TouchClickOwnership::Owner::touches)
            return;
        if (touching.empty() && !released)
            return;
        if (!touching.empty()) {
            touchLast_ = touching.front();
            if (fingers > 1 && touchIntent_.active()) {
                // A second finger landing arrives as an update here.
                if (touchHold_)
                    touchHold_->stop();
                performTouch(touchIntent_.began(fingers, toPoint(touchLast_), time), time);
                return;
            }
            const auto outputs = touchIntent_.moved(fingers, toPoint(touchLast_), time);
            if (!outputs.empty() && touchHold_)
                touchHold_->stop();
            performTouch(outputs, time);
        }
        return;
    }
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        if (touchOwner_.owner != TouchClickOwnership::Owner::touches)
            return;
        if (touchHold_)
            touchHold_->stop();
        const bool cancelled = e->type() == QEvent::TouchCancel;
        const QPointF at = released.value_or(touchLast_);
        performTouch(touchIntent_.ended(toPoint(at), time, cancelled), time);
        touchOwner_.touchesEnded(time);
        return;
    }
    default:
        return;
    }
}

void TarnwellInputView::performTouch(const std::vector<TouchIntent::Out>& outputs, double time)
{
    for (const auto& out : outputs) {
        const QPointF at(out.at.x, out.at.y);
        switch (out.kind) {
        case TouchIntent::Out::Kind::down: {
            touchClickCount_ = out.clicks;
            diag("tarnwell: screen touch → press (count " + std::to_string(out.clicks) + ")");
            leftDown(Press { at, QGuiApplication::keyboardModifiers(), touchClickCount_, false, time });
            break;
        }
        case TouchIntent::Out::Kind::drag:
            leftDragged(Press { at, QGuiApplication::keyboardModifiers(), touchClickCount_, false, time });
            break;
        case TouchIntent::Out::Kind::up:
            leftUp(Press { at, QGuiApplication::keyboardModifiers(), touchClickCount_, false, time });
            break;
        }
    }
}

void TarnwellInputView::armTouchHold(double t0)
{
    if (!touchHold_) {
        touchHold_ = new QTimer(this);
        touchHold_->setSingleShot(true);
        connect(touchHold_, &QTimer::timeout, this, [this] {
            const double at = touchHoldFrom_ + TouchIntent::holdDelay;
            performTouch(touchIntent_.held(at), at);
        });
    }
    touchHoldFrom_ = t0;
    touchHold_->start(int(TouchIntent::holdDelay * 1000));
}

} // namespace kovra::viewer
