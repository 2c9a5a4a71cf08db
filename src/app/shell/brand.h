// The product's fixed colours; only the PC platform colour follows the colour scheme.
#pragma once

#include <QColor>
#include <QString>

namespace kovra {

/// Fixed sRGB colours, made once.
struct Brand {
    /// `colour` as a style-sheet value: "rgba(r,g,b,alpha)".
    static QString css(const QColor& colour);
    /// `px` as a style-sheet font size, rounded to whole pixels ("13px" for 12.5): a style sheet
    /// drops a fractional pixel size and leaves the default font in its place.
    static QString fontPx(double px);
    static QColor bg();
    static QColor card();
    static QColor line(); ///< white at 8 %
    static QColor ink();
    static QColor ink2();
    static QColor ink3();
    static QColor ok();
    static QColor warn();
    /// The PC colour under `schemeID` (sand under "ocean", where blue would read as the accent).
    static QColor platformPC(const QString& schemeID);
    /// The PC colour under the current scheme of ThemeStore::shared().
    static QColor platformPC();
    /// Fill of a PC's "Control" button.
    static QColor platformPCFill(const QString& schemeID);
    static QColor platformPCFill();
};

} // namespace kovra
