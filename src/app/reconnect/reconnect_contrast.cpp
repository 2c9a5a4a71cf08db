#include "app/reconnect/reconnect_contrast.h"

#include "app/shell/brand.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace kovra::VQReconnectContrast {

namespace {

constexpr double kThreshold = 4.5;

bool applicationIsDark()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

} // namespace

const QColor& ink()
{
    static const QColor made = QColor::fromRgbF(0.11f, 0.10f, 0.09f, 1.0f);
    return made;
}

QColor resolved(const VQAppearanceColor& color, std::optional<bool> dark)
{
    const QColor& picked = dark.value_or(applicationIsDark()) ? color.dark : color.light;
    return picked.isValid() ? picked.toRgb() : picked;
}

std::optional<double> luminance(const QColor& color)
{
    if (!color.isValid())
        return std::nullopt;
    return Brand::luminance(color);
}

double ratio(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor label(const VQAppearanceColor& fill, std::optional<bool> dark)
{
    const auto l = luminance(resolved(fill, dark));
    const auto inkLuminance = luminance(ink());
    if (!l || !inkLuminance)
        return Qt::white;
    if (ratio(*l, 1.0) >= kThreshold)
        return Qt::white;
    if (ratio(*l, *inkLuminance) >= kThreshold)
        return ink();
    return Qt::black;
}

double achieved(const VQAppearanceColor& fill, std::optional<bool> dark)
{
    const QColor f = resolved(fill, dark);
    const auto a = luminance(f);
    const auto b = luminance(label(f, std::nullopt));
    if (!a || !b)
        return 0;
    return ratio(*a, *b);
}

} // namespace kovra::VQReconnectContrast
