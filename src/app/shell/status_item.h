// The app's one icon in the desktop's tray: its picture, where it stands and its clicks. The tray
// backend is Qt's tray icon (XEmbed or StatusNotifierItem, whichever the desktop offers); the sim
// stands in where no tray host runs (unit tests).
#pragma once

#include "app/shell/platform_words.h"

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <memory>

namespace kovra {

/// Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    enum class Button { left, right };

    using QObject::QObject;
    ~StatusItem() override = default;

    /// The picture shown in the tray; give it in the sizes trays use, so none is scaled.
    virtual void setIcon(const QIcon& icon) = 0;
    virtual QIcon icon() const = 0;
    /// Shown in this platform's words.
    virtual void setToolTip(const QString& text) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    /// The icon's frame in global screen coordinates (y down); empty where the tray hides it
    /// (StatusNotifierItem).
    virtual QRect geometry() const = 0;
    /// Whether a real tray shows the item (false for the sim).
    virtual bool onTray() const = 0;

    /// Where something hangs from the item after a click at `click`: the icon's frame, or,
    /// where the tray hides it, a 1 × 1 frame at the click.
    QRect anchorFrame(QPoint click) const;

    /// A tray icon over QSystemTrayIcon; null when no tray host runs.
    static std::unique_ptr<StatusItem> makeTray();

signals:
    /// A click on the item; `at` is the pointer's global position then.
    void clicked(kovra::StatusItem::Button button, QPoint at);
};

/// Holds what the app gives it and reports clicks the test makes.
class SimStatusItem : public StatusItem {
    Q_OBJECT
public:
    using StatusItem::StatusItem;
    void setIcon(const QIcon& icon) override { icon_ = icon; }
    QIcon icon() const override { return icon_; }
    void setToolTip(const QString& text) override { toolTip_ = platformText(text); }
    QString toolTip() const { return toolTip_; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    QRect geometry() const override { return geometry_; }
    bool onTray() const override { return false; }

    void setGeometry(const QRect& frame) { geometry_ = frame; }
    /// A click as the tray would report it.
    void click(Button button, QPoint at) { emit clicked(button, at); }

private:
    QIcon icon_;
    QString toolTip_;
    bool visible_ = false;
    QRect geometry_;
};

} // namespace kovra
