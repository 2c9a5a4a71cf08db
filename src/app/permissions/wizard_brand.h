// The wizard's colours: the brand the app hands the kit (colour roles as functions of the
// appearance, and a mark) and the brand resolved for one appearance, with the kit's derived roles.
#pragma once

#include "app/host/permission_model.h"

#include <QColor>

namespace kovra {

using VQColorFunction = std::function<QColor(bool dark)>;

struct VQWizardBrand {
    VQColorFunction accent, ink, inkMuted;
    VQColorFunction ground; ///< empty: the platform's window background
    VQColorFunction onAccent, accentText;
    VQViewBuilder mark;
    VQColorFunction panel, panelRaised, inkFaint, line, groundTop; ///< each may be empty

    /// An empty `accentText` stores `accent` in its place.
    VQWizardBrand(VQColorFunction accent, VQColorFunction ink, VQColorFunction inkMuted,
        VQColorFunction ground, VQColorFunction onAccent, VQColorFunction accentText, VQViewBuilder mark,
        VQColorFunction panel = {}, VQColorFunction panelRaised = {}, VQColorFunction inkFaint = {},
        VQColorFunction line = {}, VQColorFunction groundTop = {});

    /// The app's icon drawn square, `size` points on each side, whatever the appearance.
    static VQViewBuilder appIconMark(double size);
};

/// A colour with its opacity multiplied by `factor` (not blended with anything).
QColor withOpacity(QColor colour, double factor);

struct VQResolvedBrand {
    QColor accent, ink, inkMuted;
    std::optional<QColor> ground;
    QColor onAccent, accentText;
    QWidget* mark = nullptr; ///< a new view, owned by whoever places it (none without a mark)
    QColor card;
    std::optional<QColor> cardLine;
    QColor tag, tagInk, quiet;
    std::optional<QColor> groundTop;

    /// Calls every brand function once with `dark` (inkFaint twice when given).
    VQResolvedBrand(const VQWizardBrand& brand, bool dark);
};

} // namespace kovra
