// The session bar detached from its window: a small frameless tool window that stays on top,
// never takes focus, is moved by its grip, remembers where the person put it (per session) and
// is always pulled fully back onto a screen. It closes with its session window.
#pragma once

#include "platform/defaults.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::ui {

/// The handle that moves the panel: three short lines, upright in a column, turned in a row.
class DetachedBarGrip : public QWidget {
    Q_OBJECT
public:
    explicit DetachedBarGrip(bool vertical, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool vertical_;
};

/// Wraps the bar with its grip before it, in a column or a row, 2 points apart.
QWidget* withDetachedGrip(QWidget* bar, bool vertical);

/// The panel and its placement. Main thread only.
class DetachedBarController : public QObject {
    Q_OBJECT
public:
    struct Screens {
        /// Usable areas of the attached screens, in global coordinates.
        std::function<std::vector<QRectF>()> areas;
        /// Index of the main screen in `areas`.
        std::function<int()> main;
    };
    static Screens systemScreens();

    DetachedBarController(std::string key, QWidget* content,
        platform::Defaults defaults = platform::Defaults::standard(), Screens screens = systemScreens());
    ~DetachedBarController() override;

    QWidget* panel() const { return panel_; }
    void place();
    void rescue();
    /// The content changed: one fit on the next turn of the event loop, however many calls.
    void contentChanged();
    /// Fits the panel to its content now (keeping its top-left corner), then rescues.
    void fit();
    void close();
    bool closed() const { return closed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void moveBy(const QPointF& origin);

    std::string key_;
    platform::Defaults defaults_;
    Screens screens_;
    QPointer<QWidget> panel_;
    bool fitQueued_ = false;
    bool adjusting_ = false;
    bool closed_ = false;
    /// Where this controller last moved the panel: the window system's report of it is no person's move.
    std::optional<QPoint> expected_;
};

} // namespace kovra::ui
