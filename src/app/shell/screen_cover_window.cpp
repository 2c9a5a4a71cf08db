#include "app/shell/screen_cover_window.h"

#include <QScreen>

namespace kovra {

namespace {

Qt::WindowFlags coverFlags(bool takesInput)
{
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint
        | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (!takesInput)
        flags |= Qt::WindowTransparentForInput;
    return flags;
}

} // namespace

ScreenCoverWindow::ScreenCoverWindow(QScreen* screen, const QColor& ground, bool takesInput)
    : QWidget(nullptr, coverFlags(takesInput))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (!takesInput)
        setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette;
    palette.setColor(QPalette::Window, ground);
    setPalette(palette);
    setAutoFillBackground(true);
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
}

} // namespace kovra
