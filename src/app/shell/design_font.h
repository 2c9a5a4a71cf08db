// Font sizes in logical pixels, as the views lay their texts out: a size of 11 is 11 logical pixels
// at any resolution. Qt's point sizes follow the screen's dots per inch, so the size is converted.
#pragma once

#include <QFont>
#include <QGuiApplication>
#include <QPaintDevice>
#include <QScreen>

#include <algorithm>

namespace kovra::ui {

/// The system font at `points` logical pixels (`device` gives the resolution; else the screen's).
inline QFont designFont(
    double points, QFont::Weight weight = QFont::Normal, const QPaintDevice* device = nullptr)
{
    double dpi = 96;
    if (device)
        dpi = device->logicalDpiY();
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
        dpi = screen->logicalDotsPerInchY();
    QFont font;
    font.setPointSizeF(points * 72.0 / std::max(1.0, dpi));
    font.setWeight(weight);
    return font;
}

} // namespace kovra::ui
