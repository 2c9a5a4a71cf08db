// A dashboard over settings files of its own: the stores, a roster, a recording opener and the grid.
#pragma once

#include "app/shell/theme_store.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/viewer/connect/viewer_device.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <memory>

namespace kovra::test {

struct RecordingOpener : SessionOpener {
    struct Open {
        std::string id;
        std::optional<bool> useApple;
    };
    std::vector<Open> opened;
    std::vector<std::vector<std::string>> together;
    std::vector<std::string> links;
    std::vector<std::string> removed;
    int refreshes = 0;
    std::vector<std::string> paired;

    void connect(const ViewerDevice& device, std::optional<bool> useApple) override
    {
        opened.push_back({ device.deviceId, useApple });
    }
    void connectTogether(const std::vector<ViewerDevice>& devices, bool, bool) override
    {
        std::vector<std::string> ids;
        for (const auto& d : devices)
            ids.push_back(d.deviceId);
        together.push_back(ids);
    }
    void connectLink(const std::string& text, bool) override { links.push_back(text); }
    void remove(const ViewerDevice& device) override { removed.push_back(device.deviceId); }
    void refreshQuietly() override { ++refreshes; }
    void connectPaired(const ViewerDevice& device) override { paired.push_back(device.deviceId); }
};

inline ViewerDevice dashDevice(std::string id, std::string name, std::string platform = "mac")
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    return d;
}

/// Lets queued rebuilds and deferred deletions run.
inline void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class DashboardFixture {
public:
    explicit DashboardFixture(std::vector<ViewerDevice> roster)
        : defaults(std::filesystem::path(QDir(home.path()).filePath("dash.ini").toStdString()))
        , theme(defaults)
        , tiles(defaults)
        , combos(defaults)
        , autoStart(defaults)
    {
        model.devices.set(std::move(roster));
        model.opener = &opener;
    }

    ui::DeviceTileGrid& makeGrid(
        ui::DeviceTileGrid::Options options = {}, DashboardNeighbours neighbours = {})
    {
        grid = std::make_unique<ui::DeviceTileGrid>(
            ui::TileGridParts { model, tiles, combos, autoStart, aliases, theme, std::move(neighbours) },
            options);
        grid->resize(400, 700);
        grid->show();
        settle();
        return *grid;
    }

    TempHome home;
    platform::Defaults defaults;
    ThemeStore theme;
    TileLayoutStore tiles;
    CombinedTiles combos;
    AutoStart autoStart;
    DeviceAliases aliases;
    DashboardModel model;
    RecordingOpener opener;
    std::unique_ptr<ui::DeviceTileGrid> grid;
};

/// Renders a widget onto black so translucent fills have a defined result.
inline QImage renderOnBlack(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    if (const QString dir = qEnvironmentVariable("KOVRA_TEST_GRAB_DIR"); !dir.isEmpty()) {
        static int n = 0;
        image.save(QDir(dir).filePath(
            QStringLiteral("dash-%1-%2.png").arg(++n).arg(widget.metaObject()->className())));
    }
    return image;
}

inline bool hasColour(const QImage& image, const QColor& colour, int tolerance = 10)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance
                && std::abs(c.green() - colour.green()) <= tolerance
                && std::abs(c.blue() - colour.blue()) <= tolerance)
                return true;
        }
    return false;
}

} // namespace kovra::test
