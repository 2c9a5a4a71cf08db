#include "app/viewer/open/devices_window.h"

#include "app/shell/theme_store.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/viewer/connect/viewer_device.h"

#include <QCloseEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::viewer {

DevicesWindow::DevicesWindow(DashboardModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , relist_(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Your Devices"));
    ui::TileGridParts parts { model_, TileLayoutStore::shared(), CombinedTiles::shared(), AutoStart::shared(),
        DeviceAliases::shared(), ThemeStore::shared(), appDashboardNeighbours() };
    grid_ = new ui::DeviceTileGrid(std::move(parts), {}, this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(grid_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->addWidget(scroll);
    resize(760, 560);
    relist_->setInterval(std::chrono::minutes(1));
    connect(relist_, &QTimer::timeout, this, [this] {
        if (model_.opener)
            model_.opener->refreshQuietly();
    });
}

DevicesWindow::~DevicesWindow() = default;

void DevicesWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (model_.opener)
        model_.opener->refreshQuietly();
    relist_->start();
}

void DevicesWindow::closeEvent(QCloseEvent* event)
{
    relist_->stop();
    QWidget::closeEvent(event);
    emit closed();
}

} // namespace kovra::viewer
