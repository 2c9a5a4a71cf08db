// The least "Your Devices" window: the dashboard's tile grid over the app's shared stores, its
// roster listed from the pairing service when shown and every minute after, and a tile's click
// opening a session window through the viewer's opener. The full dashboard window takes its place.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"

#include <QWidget>

class QTimer;

namespace kovra::ui {
class DeviceTileGrid;
}

namespace kovra::viewer {

class DevicesWindow : public QWidget {
    Q_OBJECT
public:
    /// `model.opener` opens the sessions; the model outlives the window.
    explicit DevicesWindow(DashboardModel& model, QWidget* parent = nullptr);
    ~DevicesWindow() override;

    ui::DeviceTileGrid* grid() const { return grid_; }

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    DashboardModel& model_;
    ui::DeviceTileGrid* grid_;
    QTimer* relist_;
};

} // namespace kovra::viewer
