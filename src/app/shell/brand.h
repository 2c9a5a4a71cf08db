// The product's fixed colours; only the PC platform colour follows the colour scheme.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QWidget;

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

    /// WCAG's relative luminance of `colour` (sRGB; an invalid colour has 0).
    static double luminance(const QColor& colour);
    /// WCAG's contrast ratio of two colours, 1 to 21.
    static double contrast(const QColor& a, const QColor& b);
    /// `ink`, blended towards white on a dark `ground` (black on a light one) until it reaches
    /// `least` against it: a tint that stays readable as text.
    static QColor readableOn(const QColor& ink, const QColor& ground, double least = 4.5);
    /// `top` laid over an opaque `under` at its alpha: the colour the two show together.
    static QColor over(const QColor& top, const QColor& under);
    /// Gives an enabled `widget` the style's greyed ink for a secondary line, made readable on its
    /// palette's `ground`: a quiet line a person still reads (a disabled label is not read).
    static void setQuietInk(QWidget* widget, QPalette::ColorRole ground = QPalette::Window);
    /// Gives `menu` a greyed ink that reads 4.5:1 on its rows' ground: its caption rows (disabled
    /// rows that explain) are read by the person, and a command that is off shares their grey.
    static void setReadableGreyed(QWidget* menu);
};

} // namespace kovra
