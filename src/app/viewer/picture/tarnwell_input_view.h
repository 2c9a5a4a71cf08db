// The transparent view over a session picture: turns the person's clicks, drags, moves, keys,
// scrolls, touches and typed text into input packets for the viewed Mac. Positions are fractions of
// the aspect-fitted picture; key codes are the Mac's virtual key codes from the one key table, with
// Command on Super (or on Ctrl when the person swaps them). Keys the table lacks are never sent as
// a code: typed characters go as text, the rest are dropped and logged once.
#pragma once

#include "app/viewer/picture/input_seat.h"
#include "app/viewer/picture/touch_intent.h"

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class QTimer;
class QTouchEvent;

namespace kovra::viewer {

class Clock;

/// Which physical key is Command.
struct KeyboardRoles {
    bool commandIsCtrl = false; ///< false: Super is Command and Ctrl is Control
    /// The setting "viewer.keys.commandIsCtrl".
    static KeyboardRoles fromDefaults();
};

class TarnwellInputView : public QWidget {
    Q_OBJECT
public:
    /// Mac modifier bits.
    static constexpr std::int64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000,
                                  kCommand = 0x100000, kFunction = 0x800000;
    static constexpr std::int64_t kPointerMask = 0x9E0000, kKeyMask = 0x1E0000;

    TarnwellInputView(TarnwellSeat seat, QWidget* parent = nullptr, const Clock* clock = nullptr);
    ~TarnwellInputView() override;

    void setController(std::weak_ptr<InputSeatController> controller) { controller_ = std::move(controller); }
    void setVideoDims(QSizeF dims) { videoDims_ = dims; }
    void setLiveDims(std::function<std::optional<QSizeF>()> liveDims) { liveDims_ = std::move(liveDims); }
    void setKeyboardRoles(KeyboardRoles roles) { roles_ = roles; }
    /// How the picture under the view is laid (the points map through the same layout).
    void setFitMode(PictureFitMode mode) { fitMode_ = mode; }

    /// Ends a press or drag still open on the wire.
    void releaseIfPressed();
    /// The Mac virtual key code of an X keycode under `roles`; none for keys the table lacks.
    static std::optional<int> macKeyCode(std::uint32_t xKeycode, KeyboardRoles roles);
    /// Mac modifier bits of Qt's modifiers under `roles`.
    static std::int64_t macFlags(Qt::KeyboardModifiers modifiers, KeyboardRoles roles);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Press {
        QPointF local;
        Qt::KeyboardModifiers modifiers;
        int clickCount = 1;
        bool synthesizedFromTouch = false;
        double time = 0;
    };

    std::shared_ptr<InputSeatController> driving() const;
    QSizeF dimsNow();
    std::optional<PictureHit::Point> normalised(QPointF local);
    void send(nlohmann::json packet, bool reliable);
    void notePress(const std::string& reason, const Press& press, std::optional<PictureHit::Point> point);
    void noteHoverDropped();

    void leftDown(const Press& press);
    void leftDragged(const Press& press);
    void leftUp(const Press& press);
    void rightDown(const Press& press);
    void rightDragged(const Press& press);
    void rightUp(const Press& press);
    void pointerMoved(const Press& press);
    void seqDown(const Press& press, PictureHit::Point at, const char* button);
    void seqDragged(const Press& press);
    void seqUp(const Press* press);

    void forwardKey(int code, bool down, std::int64_t flags);
    bool keyEquivalent(QKeyEvent* event, std::optional<int> code, std::int64_t flags);
    void smartPaste(int code, std::int64_t flags);
    void releaseModifiers(const std::string& reason);
    bool modifierKey(int qtKey) const;

    void touchEvent(QTouchEvent* event);
    void performTouch(const std::vector<TouchIntent::Out>& outputs, double time);
    void armTouchHold(double t0);
    void flushScrollAcc();

    TarnwellSeat seat_;
    std::weak_ptr<InputSeatController> controller_;
    const Clock& clock_;
    KeyboardRoles roles_;
    QSizeF videoDims_;
    std::function<std::optional<QSizeF>()> liveDims_;
    PictureFitMode fitMode_ = PictureFitMode::fit;

    std::optional<PictureHit::Point> pressPt_;
    int pressCount_ = 1;
    QPointF pressWin_;
    bool dragging_ = false;
    bool suppressClick_ = false;
    bool seqPressed_ = false;
    const char* seqButton_ = "left";
    double lastMoveAt_ = 0;
    double lastDragAt_ = 0;
    std::optional<PictureHit::Point> lastPointer_;
    int hoverDropped_ = 0;
    double hoverDropLoggedAt_ = 0;
    std::int64_t moveSeq_ = 0;
    std::int64_t lastWireFlags_ = 0;

    // Click counting: Qt reports no click count, so presses close in time and place are counted.
    double lastPressTime_ = -1e9;
    QPointF lastPressLocal_;
    int lastClickCount_ = 0;

    // Command chords go as down and up at once; their own releases stay here.
    std::set<int> swallowedReleases_;
    std::set<std::uint32_t> loggedUnknownKeys_;

    TouchIntent touchIntent_;
    TouchClickOwnership touchOwner_;
    QTimer* touchHold_ = nullptr;
    double touchHoldFrom_ = 0;
    QPointF touchLast_;
    int touchClickCount_ = 1;

    double scrollAccX_ = 0;
    double scrollAccY_ = 0;
    std::optional<std::string> scrollAccPh_;
    QTimer* scrollFlushTimer_ = nullptr;

    static bool loggedInputDrop_;
};

} // namespace kovra::viewer
