// Drawing helpers shared by the dashboard's painted widgets: fonts in points, rounded shapes,
// the small glyphs of badges and buttons, and text that is always shown as plain text.
#pragma once

#include "app/shell/shown_texts.h"

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QPainter;

namespace kovra::ui {

QFont dashFont(double points, QFont::Weight weight = QFont::Normal);
QPainterPath roundedRect(const QRectF& rect, double radius);
QColor withAlpha(QColor colour, double alpha);
QString qs(const std::string& text);

/// A rounded rectangle of `radius` filled with `fill()` (read at every paint, so it follows the
/// theme) and outlined with a hairline of Brand.line: the look of cards and field boxes.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(double radius, QColor (*fill)(), QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double radius_;
    QColor (*fill_)();
};
/// A tooltip that shows `text` literally, markup included.
QString plainTooltip(const QString& text);
/// A menu or button title that shows `text` literally ('&' is not a mnemonic).
QString plainTitle(const QString& text);

enum class Glyph { pin, pinFill, ellipsisCircle, swapArrows, plus, stack, spinner };
/// Draws a glyph centred in `box`.
void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& colour, const QColor& second = {});
/// Text on one line in `box`, shrunk down to `minScale` of the font before it is elided. Returns
/// the text as painted ("…" where it was elided); with `noted`, adds it there as painters note
/// their texts (the whole text, cut where it was elided).
QString paintFittedText(QPainter& p, const QRectF& box, const QString& text, QFont font, double minScale,
    Qt::Alignment align, const QColor& colour, std::vector<PaintedText>* noted = nullptr);

} // namespace kovra::ui
