#include "app/shell/status_item.h"

#include "app/shell/platform_words.h"
#include "platform/native_window_frame.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>

namespace kovra {

QRect StatusItem::anchorFrame(QPoint click) const
{
    const QRect frame = geometry();
    if (frame.isValid() && !frame.isEmpty())
        return frame;
    return QRect(click, QSize(1, 1));
}

namespace {

class TrayStatusItem : public StatusItem {
public:
    TrayStatusItem()
    {
        connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            // The pointer stands in for the click's place: the tray reports none.
            const QPoint at = QCursor::pos();
            if (why == QSystemTrayIcon::Trigger)
                emit clicked(Button::left, at);
            else if (why == QSystemTrayIcon::Context)
                emit clicked(Button::right, at);
        });
    }

    void setIcon(const QIcon& icon) override { tray_.setIcon(icon); }
    QIcon icon() const override { return tray_.icon(); }
    void setToolTip(const QString& text) override { tray_.setToolTip(platformText(text)); }
    void setVisible(bool visible) override { tray_.setVisible(visible); }
    bool isVisible() const override { return tray_.isVisible(); }
    QRect geometry() const override
    {
        // Qt maps an embedded XEmbed icon as if it were a top-level window of its own; the X
        // server knows where the tray put it. (Under StatusNotifierItem there is no such window
        // and Qt's answer, empty, stands.)
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) {
                    if (const auto frame = platform::nativeWindowFrame(widget->winId()))
                        return *frame;
                }
            }
        }
        return tray_.geometry();
    }
    bool onTray() const override { return true; }

private:
    QSystemTrayIcon tray_;
};

} // namespace

std::unique_ptr<StatusItem> StatusItem::makeTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<TrayStatusItem>();
}

} // namespace kovra
