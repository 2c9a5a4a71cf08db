#include "app/permissions/wizard_brand.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace kovra {

VQWizardBrand::VQWizardBrand(VQColorFunction accent, VQColorFunction ink, VQColorFunction inkMuted,
    VQColorFunction ground, VQColorFunction onAccent, VQColorFunction accentText, VQViewBuilder mark,
    VQColorFunction panel, VQColorFunction panelRaised, VQColorFunction inkFaint, VQColorFunction line,
    VQColorFunction groundTop)
    : accent(std::move(accent))
    , ink(std::move(ink))
    , inkMuted(std::move(inkMuted))
    , ground(std::move(ground))
    , onAccent(std::move(onAccent))
    , accentText(accentText ? std::move(accentText) : this->accent)
    , mark(std::move(mark))
    , panel(std::move(panel))
    , panelRaised(std::move(panelRaised))
    , inkFaint(std::move(inkFaint))
    , line(std::move(line))
    , groundTop(std::move(groundTop))
{
}

namespace {

// The app's icon (share/icons/…/kovra-desktop.svg) painted, for desktops that cannot load it:
// a blue rounded square with a white screen, its stand and a play mark.
QPixmap paintedAppIcon(int pixels)
{
    QPixmap picture(pixels, pixels);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels / 128.0, pixels / 128.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2f, 0x5b, 0xd3));
    painter.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
    QPen white(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    painter.setPen(white);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(22, 30, 84, 56), 7, 7);
    painter.drawLine(QPointF(50, 100), QPointF(78, 100));
    painter.drawLine(QPointF(64, 86), QPointF(64, 100));
    QPainterPath play(QPointF(52, 50));
    play.lineTo(66, 58);
    play.lineTo(52, 66);
    play.closeSubpath();
    painter.fillPath(play, Qt::white);
    return picture;
}

} // namespace

VQViewBuilder VQWizardBrand::appIconMark(double size)
{
    return [size](bool) -> QWidget* {
        QIcon icon = QApplication::instance() ? QApplication::windowIcon() : QIcon();
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("kovra-desktop"));
        const int side = static_cast<int>(size);
        auto* label = new QLabel;
        label->setFixedSize(side, side);
        label->setAlignment(Qt::AlignCenter);
        label->setScaledContents(true);
        const QPixmap drawn = icon.isNull() ? QPixmap() : icon.pixmap(side * 2, side * 2);
        label->setPixmap(drawn.isNull() ? paintedAppIcon(side * 2) : drawn);
        return label;
    };
}

QColor withOpacity(QColor colour, double factor)
{
    colour.setAlphaF(static_cast<float>(colour.alphaF() * factor));
    return colour;
}

VQResolvedBrand::VQResolvedBrand(const VQWizardBrand& b, bool dark)
    : accent(b.accent(dark))
    , ink(b.ink(dark))
    , inkMuted(b.inkMuted(dark))
    , ground(b.ground ? std::optional(b.ground(dark)) : std::nullopt)
    , onAccent(b.onAccent(dark))
    , accentText(b.accentText(dark))
    , mark(b.mark ? b.mark(dark) : nullptr)
    , card(b.panel ? b.panel(dark) : withOpacity(b.inkMuted(dark), 0.06))
    , cardLine(b.line ? std::optional(b.line(dark)) : std::nullopt)
    , tag(b.panelRaised ? b.panelRaised(dark) : withOpacity(b.inkMuted(dark), 0.14))
    , tagInk(b.inkFaint ? b.inkFaint(dark) : b.inkMuted(dark))
    , quiet(b.inkFaint ? b.inkFaint(dark) : withOpacity(b.inkMuted(dark), 0.5))
    , groundTop(b.groundTop ? std::optional(b.groundTop(dark)) : std::nullopt)
{
}

} // namespace kovra
