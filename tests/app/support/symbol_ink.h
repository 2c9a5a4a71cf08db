// How far a symbol's ink reaches when drawn in a square: a theme's title-bar glyph (a 6-pixel
// square in a 16-pixel icon) reads as a dot at a bar item's or a menu row's size.
#pragma once

#include "app/shell/ribbon_symbols.h"

#include <QImage>
#include <QPainter>

#include <algorithm>

namespace kovra::test {

/// The larger side of the box around the pixels (alpha at least half) that the symbol `name`
/// inks when drawn in a `side`-pixel square.
inline int symbolInkSpan(const QString& name, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        ui::RibbonSymbols::paint(p, QRectF(0, 0, side, side), name, QColor(230, 230, 240));
    }
    QRect inked;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (qAlpha(image.pixel(x, y)) >= 128)
                inked |= QRect(x, y, 1, 1);
    return std::max(inked.width(), inked.height());
}

} // namespace kovra::test
