// A window that covers one screen: frameless, override-redirect (no window manager frames, moves
// or stacks it), above other windows, never focused or activated, opaque in its ground colour.
// The host lock's covers and the curtain are made of these. Main thread.
#pragma once

#include <QColor>
#include <QWidget>

class QScreen;

namespace kovra {

class ScreenCoverWindow : public QWidget {
    Q_OBJECT
public:
    /// `takesInput` false: presses and moves go through to the windows below.
    ScreenCoverWindow(QScreen* screen, const QColor& ground, bool takesInput);
};

} // namespace kovra
