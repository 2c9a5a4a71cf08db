// The corner button that stands in for a hidden ribbon: a click opens the session menu, a drag
// moves it to the corner nearest where it is let go (remembered for every session window).
#pragma once

#include "app/viewer/ribbon/ribbon_menus.h"
#include "platform/defaults.h"

#include <QWidget>

#include <functional>

namespace kovra::ui {

class RibbonDockPuck : public QWidget {
    Q_OBJECT
public:
    explicit RibbonDockPuck(const std::string& deviceName, QWidget* parent = nullptr);
    bool hovering() const { return hovering_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hovering_ = false;
};

/// Fills the session window's content area (transparent to the pointer except on the puck).
class RibbonDock : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 14;
    /// `menu` builds the session menu each time it opens.
    RibbonDock(const std::string& deviceName, platform::Defaults defaults,
        std::function<std::vector<viewer::RibbonMenuRow>()> menu, viewer::RibbonServices services,
        QWidget* parent = nullptr);
    viewer::RibbonDockStore::Corner corner() const { return corner_; }
    RibbonDockPuck* puck() const { return puck_; }
    /// The menu a click opens, built now.
    std::vector<viewer::RibbonMenuRow> menuRows() const { return menu_(); }
    /// A drag of the puck that ends at `pointInDock` (dock coordinates).
    void dragEndedAt(QPointF pointInDock);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void place();
    platform::Defaults defaults_;
    std::function<std::vector<viewer::RibbonMenuRow>()> menu_;
    viewer::RibbonServices services_;
    viewer::RibbonDockStore::Corner corner_;
    RibbonDockPuck* puck_ = nullptr;
    QPoint pressAt_;
    bool dragging_ = false;
};

} // namespace kovra::ui
