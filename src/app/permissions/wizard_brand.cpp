#include "app/permissions/wizard_brand.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>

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
        label->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(side * 2, side * 2));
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
