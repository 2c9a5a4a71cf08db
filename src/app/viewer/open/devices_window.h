// The least "Your Devices" window: the dashboard's tile grid over the app's shared stores, its
// roster listed from the pairing service when shown and every minute after, and a tile's click
// opening a session window through the viewer's opener, a tile's rename giving the device a name
// on this Mac and its revive restarting the app on that device (after a confirmation), with the
// revive's progress written under the grid. The full dashboard window takes its place.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"

#include <QWidget>

#include <memory>

class QLabel;
class QMessageBox;
class QTimer;

namespace kovra::ui {
class DeviceTileGrid;
class RemoteRevive;
} // namespace kovra::ui

namespace kovra::viewer {

class DevicesWindow : public QWidget {
    Q_OBJECT
public:
    /// `model.opener` opens the sessions; the model outlives the window.
    explicit DevicesWindow(DashboardModel& model, QWidget* parent = nullptr);
    ~DevicesWindow() override;

    ui::DeviceTileGrid* grid() const { return grid_; }
    /// The confirmation before a revive (open while asked), and the revive's progress line.
    void askRevive(const ViewerDevice& device);
    QMessageBox* reviveConfirmation() const { return confirm_; }
    QLabel* reviveLine() const { return reviveLine_; }
    ui::RemoteRevive& revive() { return *revive_; }
    void askRename(const ViewerDevice& device);

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    DashboardModel& model_;
    ui::DeviceTileGrid* grid_;
    QTimer* relist_;
    QLabel* reviveLine_;
    QMessageBox* confirm_ = nullptr;
    std::unique_ptr<ui::RemoteRevive> revive_;
};

} // namespace kovra::viewer
