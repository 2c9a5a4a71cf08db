#include "app/ui/menubar/hero_shot.h"

#include "app/host/host_controller.h"
#include "app/rail/rail_tunnel.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"

#include <QDir>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <set>

namespace kovra {

QString HeroShot::downloadPage()
{
    return QStringLiteral("https://kovradesktop.app/download");
}

int HeroShot::distinctColors(const QImage& image)
{
    const int w = image.width();
    const int h = image.height();
    const int xStep = w >= 160 ? w / 160 : 1;
    const int yStep = h >= 320 ? h / 320 : 1;
    std::set<QRgb> keys;
    for (int y = 0; y < h; y += yStep) {
        for (int x = 0; x < w; x += xStep)
            keys.insert(image.pixel(x, y) & 0xffffff);
    }
    return static_cast<int>(keys.size());
}

namespace {

// One dark render of the panel into `outDir`/`name`.png; false when blank or not written.
bool render(HostController& host, const platform::Defaults& scratch, bool railCard, const QString& outDir,
    const QString& name)
{
    HostPanelParts parts;
    parts.settings = scratch;
    parts.fixedQrText = HeroShot::downloadPage();
    if (railCard) {
        parts.rail = &rail::RailTunnel::shared();
        parts.alwaysShowRailCard = true;
    }
    HostPanel panel(host, ThemeStore::shared(), std::move(parts));
    panel.refreshOnShow();
    panel.setAttribute(Qt::WA_DontShowOnScreen);
    panel.resize(panel.sizeHint()); // all of it: a window's adjustSize stops at the screen
    panel.show();
    // Layout settles, then the panel is drawn.
    QEventLoop settle;
    QTimer::singleShot(600, &settle, &QEventLoop::quit);
    settle.exec();
    panel.resize(panel.sizeHint()); // all of it: a window's adjustSize stops at the screen

    const QSize points = panel.size();
    QImage image(points * 2, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    panel.render(&image);
    const int colours = HeroShot::distinctColors(image);
    if (colours < 64) {
        std::fprintf(stderr, "hero-shot: dark drew only %d colors; refusing a blank frame\n", colours);
        return false;
    }
    const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
    if (!image.save(path, "PNG"))
        return false;
    std::printf("hero-shot: wrote %s (%dx%d, %d colors)\n", qUtf8Printable(path), image.width(),
        image.height(), colours);
    std::fflush(stdout);
    return true;
}

} // namespace

int HeroShot::run(const QString& outDir)
{
    QDir().mkpath(outDir);
    ThemeStore::shared().select(QStringLiteral("kovra"));
    // The panel reads and writes a scratch store, never the person's settings.
    const QString scratchPath = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/KovraDesktop/kovra.hero-shot.scratch.ini");
    platform::Defaults scratch(std::filesystem::path(scratchPath.toStdString()));
    HostController::Services services(scratch);
    services.log = [](const std::string&) {};
    services.quitLog = services.log;
    services.heroShotActive = true; // both grants and a LAN address, nothing probed
    HostController host(std::move(services));
    host.setPublishing(true);
    host.setStatus("Ready");

    // The rail-card mode renders the tunnel card's two states instead.
    if (qgetenv("KOVRA_HERO_RAILCARD") == "1") {
        auto& tunnel = rail::RailTunnel::shared();
        tunnel.setOnPrivateRailForRender(false);
        const bool fresh = render(host, scratch, true, outDir, QStringLiteral("rail-card-new-install"));
        tunnel.setOnPrivateRailForRender(true);
        const bool seen = render(host, scratch, true, outDir, QStringLiteral("rail-card-on-private-rail"));
        return fresh && seen ? 0 : 1;
    }
    return render(host, scratch, false, outDir, QStringLiteral("kovra-panel-hero-dark")) ? 0 : 1;
}

} // namespace kovra
