// The label colour for a button filled with the app's accent: white, else a warm near-black ink,
// else black, whichever first reaches a contrast ratio of 4.5 (WCAG 2, normal text).
#pragma once

#include <QColor>

#include <optional>

namespace kovra {

/// A colour that may read differently in the light and the dark appearance.
struct VQAppearanceColor {
    QColor light;
    QColor dark;
    VQAppearanceColor(QColor both) // NOLINT(google-explicit-constructor): a plain colour reads alike
        : light(both)
        , dark(both)
    {
    }
    VQAppearanceColor(QColor inLight, QColor inDark)
        : light(std::move(inLight))
        , dark(std::move(inDark))
    {
    }
};

namespace VQReconnectContrast {

/// sRGB 0.11, 0.10, 0.09.
const QColor& ink();
/// The colour as it reads in the asked appearance (none: the application's current one), in sRGB;
/// an invalid colour stays invalid.
QColor resolved(const VQAppearanceColor& color, std::optional<bool> dark);
/// Relative luminance (sRGB), none for a colour without an sRGB form.
std::optional<double> luminance(const QColor& color);
/// (max + 0.05) / (min + 0.05).
double ratio(double a, double b);
/// White, ink() or black for a label on `fill`.
QColor label(const VQAppearanceColor& fill, std::optional<bool> dark);
/// The ratio label() attains on that fill; 0 when a luminance is missing.
double achieved(const VQAppearanceColor& fill, std::optional<bool> dark);

} // namespace VQReconnectContrast

} // namespace kovra
