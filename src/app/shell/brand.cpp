#include "app/shell/brand.h"

#include "app/shell/theme_store.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kovra {

QString Brand::fontPx(double px)
{
    return QStringLiteral("%1px").arg(qMax(1, qRound(px)));
}

QString Brand::css(const QColor& colour)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF());
}

QColor Brand::bg()
{
    return QColor::fromRgbF(0.043f, 0.047f, 0.063f);
}
QColor Brand::card()
{
    return QColor::fromRgbF(0.082f, 0.09f, 0.122f);
}
QColor Brand::line()
{
    return QColor::fromRgbF(1.f, 1.f, 1.f, 0.08f);
}
QColor Brand::ink()
{
    return QColor::fromRgbF(0.957f, 0.961f, 0.969f);
}
QColor Brand::ink2()
{
    return QColor::fromRgbF(0.659f, 0.675f, 0.722f);
}
QColor Brand::ink3()
{
    return QColor::fromRgbF(0.482f, 0.502f, 0.561f);
}
QColor Brand::ok()
{
    return QColor::fromRgbF(0.204f, 0.827f, 0.604f);
}
QColor Brand::warn()
{
    return QColor::fromRgbF(0.98f, 0.62f, 0.27f);
}

QColor Brand::platformPC(const QString& schemeID)
{
    if (schemeID == QLatin1String("ocean"))
        return QColor::fromRgbF(0.839f, 0.788f, 0.702f);
    return QColor::fromRgbF(0.18f, 0.608f, 1.0f);
}

QColor Brand::platformPC()
{
    return platformPC(ThemeStore::shared().schemeID());
}

QColor Brand::platformPCFill(const QString& schemeID)
{
    return platformPC(schemeID).darker(160);
}

QColor Brand::platformPCFill()
{
    return platformPCFill(ThemeStore::shared().schemeID());
}

double Brand::luminance(const QColor& colour)
{
    if (!colour.isValid())
        return 0;
    const QColor rgb = colour.toRgb();
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double Brand::contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Brand::readableOn(const QColor& ink, const QColor& ground, double least)
{
    const QColor towards = luminance(ground) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
    const QColor from = ink.toRgb();
    // Twenty steps of 5 % reach the far end: every ground has one end with 4.5:1 or more.
    for (int step = 0; step <= 20; ++step) {
        const double t = step / 20.0;
        const QColor mixed = QColor::fromRgbF(float(from.redF() + (towards.redF() - from.redF()) * t),
            float(from.greenF() + (towards.greenF() - from.greenF()) * t),
            float(from.blueF() + (towards.blueF() - from.blueF()) * t), float(from.alphaF()));
        if (contrast(mixed, ground) >= least)
            return mixed;
    }
    return towards;
}

QColor Brand::over(const QColor& top, const QColor& under)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
        float(top.greenF() * a + under.greenF() * (1 - a)), float(top.blueF() * a + under.blueF() * (1 - a)));
}

void Brand::setQuietInk(QWidget* widget, QPalette::ColorRole ground)
{
    QPalette colours = widget->palette();
    const QColor greyed = colours.color(QPalette::Disabled, QPalette::WindowText);
    for (const auto group : { QPalette::Active, QPalette::Inactive })
        colours.setColor(group, QPalette::WindowText, readableOn(greyed, colours.color(group, ground)));
    widget->setPalette(colours);
}

void Brand::setReadableGreyed(QWidget* menu)
{
    QPalette colours = menu->palette();
    // A menu's style paints its rows on the Base or Window ground: the greyed ink reads on both.
    const QColor base = colours.color(QPalette::Disabled, QPalette::Base);
    const QColor window = colours.color(QPalette::Disabled, QPalette::Window);
    for (const auto role : { QPalette::Text, QPalette::WindowText, QPalette::ButtonText }) {
        const QColor greyed = colours.color(QPalette::Disabled, role);
        colours.setColor(QPalette::Disabled, role, readableOn(readableOn(greyed, base), window));
    }
    menu->setPalette(colours);
}

} // namespace kovra
