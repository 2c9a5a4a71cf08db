// What the person sees of screen control: the consent panel (440 wide, as tall as its texts need,
// 206 at least) asking whether an agent may use the mouse and keyboard, and the control bar
// (720 × 40) with Stop while an agent holds a lease. Both are frameless tool windows at the top of
// the first screen, above other windows, never taking the focus; their buttons
// (`PersonOnlyButton`) offer no accessibility action and remember the mouse press and release that
// clicked them, so screen control can tell a person's click. Main thread.
#pragma once

#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace kovra {

namespace ScreenControlStyle {
QColor accent();
QColor ground();
QColor edge();
QColor ink();
QColor muted();
QColor faint();
/// "KOVRA" in heavy 11 pt accent letters, spaced.
QLabel* wordmark(QWidget* parent = nullptr);
/// "89 s left", "2 min left" (seconds / 60 rounded half away from zero from 90 s on).
QString minutes(long long seconds);
} // namespace ScreenControlStyle

/// A pill button only a person's click can press: no accessibility action.
class PersonOnlyButton : public QPushButton {
    Q_OBJECT
public:
    explicit PersonOnlyButton(const QString& title, bool primary, QWidget* parent = nullptr);
    bool primary = false;
    /// The title's size in pixels (the screen's points).
    int pixels = 13;
    void setPixels(int size);
    /// The mouse release being handled now (set only while `clicked` is emitted), with the X
    /// server time of the press it ends.
    struct Release {
        Qt::MouseButton button = Qt::NoButton;
        std::uint32_t xTime = 0;
        std::optional<std::uint32_t> pressXTime;
        bool inside = false;
    };
    std::optional<Release> current() const { return current_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::optional<Release> current_;
    std::optional<std::uint32_t> pressXTime_; // of the left press that went down on it
};

/// Installs the accessibility factory that gives PersonOnlyButton no actions (once).
void installPersonOnlyAccessibility();

/// Says that any program of the session can answer it; `notice` tells the person a click came too
/// soon (`showTooSoon`), that another window lies over the panel (`showCovered`), that a program
/// moved the pointer onto it (`showPointerMoved`), changed the pointing device (`showDeviceChanged`)
/// or hides the pointer (`showCursorHidden`).
class ConsentView : public QWidget {
public:
    ConsentView(const QString& requester, const QString& reason, int minutes, QWidget* parent = nullptr);
    void setCountdown(long long seconds);
    void showTooSoon();
    void showCovered();
    void showPointerMoved();
    void showDeviceChanged();
    void showCursorHidden();
    PersonOnlyButton* allow = nullptr;
    PersonOnlyButton* deny = nullptr;
    QLabel* countdown = nullptr;
    QLabel* notice = nullptr;

protected:
    void paintEvent(QPaintEvent*) override;
};

/// The bar is 720 wide where the screen has room, narrower on a narrower screen (Stop stays at its
/// right end; the hint goes first, then the status elides).
class ControlBarView : public QWidget {
public:
    explicit ControlBarView(const QString& requester, QWidget* parent = nullptr);
    void update(const QString& requester, long long secondsLeft);
    void startPulse();
    void showReturned(const QString& text);
    /// The width at which the status and the hint both show whole.
    int wholeWidth() const;
    PersonOnlyButton* stop = nullptr;
    QLabel* status = nullptr;
    QWidget* dot = nullptr;
    QLabel* hint = nullptr;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void layOut();
    QPropertyAnimation* pulse_ = nullptr;
    QString shown_; // the status's whole text
    bool returned_ = false;
};

/// The requester as it named itself (its words simplified), "An agent" when it gave none.
QString agentName(const QString& requester);
/// The consent panel's title: agentName + " would like to use your mouse and keyboard".
QString consentTitle(const QString& requester);
/// The control bar's status: agentName + " is in control · " + the time left.
QString controlBarStatus(const QString& requester, long long secondsLeft);
/// A frameless, never-focused tool window of `size` at the top (or bottom) edge of the first
/// screen's available area, inset by `edgeInset` (narrowed to fit within the insets).
QWidget* floatingPanel(QSize size, int edgeInset, bool bottom);
/// Where floatingPanel puts a panel within an area (y down): centred, no wider than the area less
/// `edgeInset` on each side.
QRect floatingFrame(const QRect& area, QSize size, int edgeInset, bool bottom);

} // namespace kovra
