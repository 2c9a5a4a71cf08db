// Still renders of the host panel ("--hero-shot <folder>"): the panel in a fixed presentable state,
// drawn off screen at 2 pixels per point; a blank render is refused.
#pragma once

#include <QImage>
#include <QString>

namespace kovra {

struct HeroShot {
    /// Distinct colours of `image` on a grid of every (W / 160)-th column and (H / 320)-th row.
    static int distinctColors(const QImage& image);
    /// Renders the panel into `outDir`/kovra-panel-hero-dark.png (with KOVRA_HERO_RAILCARD=1 the tunnel
    /// card's two states: rail-card-new-install.png, rail-card-on-private-rail.png); 0 when written.
    static int run(const QString& outDir);
    /// The download page the panel's QR code shows during a render.
    static QString downloadPage();
};

} // namespace kovra
