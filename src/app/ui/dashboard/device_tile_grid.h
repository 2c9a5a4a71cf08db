// "Your devices": the person's devices and combined tiles as tiles in slots (grid), in two lanes
// (Macs and Windows PCs) or in one list. Tiles keep their slot until moved by drag and drop or
// from their menu; a click opens a session through the dashboard's opener.
#pragma once

#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "app/viewer/dashboard/dashboard_model.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "app/viewer/support/viewer_clock.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra {
class DeviceAliases;
class ThemeStore;
} // namespace kovra

namespace kovra::ui {

class TileGridLayout;

/// The grid's state that tiles and menus read and write.
struct TileGridState {
    bool editingLayout = false;
    std::optional<std::string> draggingTile;
    std::optional<std::string> hoveredTile;
    std::optional<int> dropSlot;
    SlotList slotLayout;
    std::optional<std::string> renamingCombo;
    std::string comboNameDraft;
};

/// The stores and neighbours one grid works with; the app passes the shared ones.
struct TileGridParts {
    DashboardModel& model;
    TileLayoutStore& tiles;
    CombinedTiles& combos;
    AutoStart& autoStart;
    DeviceAliases& aliases;
    ThemeStore& theme;
    DashboardNeighbours neighbours;
    const viewer::Clock& clock = viewer::Clock::system();
};

class DeviceTileGrid : public QWidget {
    Q_OBJECT
public:
    struct Options {
        bool hostProvidesTogether = false;
        bool hostProvidesTitle = false;
        std::function<void(const ViewerDevice&)> onRename;
        std::function<void(const ViewerDevice&)> onRevive;
    };
    DeviceTileGrid(TileGridParts parts, Options options, QWidget* parent = nullptr);
    ~DeviceTileGrid() override;

    const TileGridState& state() const { return state_; }
    std::vector<ViewerDevice> arrangedDevices() const;
    std::optional<ViewerDevice> deviceForSlot(const std::string& id) const;
    std::string shownName(const ViewerDevice& device) const;

    void refreshSlots();
    void commitSlots(const SlotList& slotList);
    void setEditing(bool on);
    /// Opens one device from its tile (nothing while a session is being opened).
    void connectTile(const ViewerDevice& device, std::optional<bool> useApple);
    /// Opens a session window on each device.
    void openTogether(const std::vector<ViewerDevice>& devices);
    void markTilesLaidOut();

    // Tile events (from the tile widgets).
    void dragStarted(const std::string& id);
    void dragEnded();
    void dropEntered(int slot);
    void dropExited(int slot);
    bool dropPerformed(int slot);
    void hoverEntered(const std::string& id);
    void hoverLeft(const std::string& id);
    void togglePin(const std::string& id);
    void cycleSize(const std::string& id, int index);
    void showDeviceMenu(const ViewerDevice& device, int slot, TileSize size, const QPoint& globalPos);
    void showComboMenu(const CombinedTile& tile, int index, const QPoint& globalPos);
    void showTogetherMenu(const QPoint& globalPos);
    /// Runs one entry of a device's menu (the menu's action).
    void runDeviceAction(const ViewerDevice& device, const DashboardRules::MenuEntry& entry);
    /// Asks before forgetting a device; true when the person confirmed and the opener was asked.
    bool confirmRemove(const ViewerDevice& device);
    /// Replaces the confirmation question (tests answer it).
    std::function<bool(const QString& question)> confirm;

    TileLayoutStore& tiles() { return parts_.tiles; }
    DashboardModel& model() { return parts_.model; }
    ThemeStore& theme() { return parts_.theme; }
    const DashboardNeighbours& neighbours() const { return parts_.neighbours; }
    const viewer::Clock& clock() const { return parts_.clock; }
    std::optional<std::string> aliasFor(const std::string& id) const;

signals:
    /// The tiles were laid out again (slot layout, format or arrange mode changed).
    void rebuilt();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void scheduleRebuild();
    void updateHeader();
    void updateVisibility();
    void renameCombo();
    void buildGrid(QWidget* host);
    void buildList(QWidget* host, QVBoxLayout* column);
    void buildLanes(QWidget* host, QVBoxLayout* column);
    void addComboRows(QWidget* host, QVBoxLayout* column, int after);
    bool togetherShows() const;

    TileGridParts parts_;
    Options options_;
    TileGridState state_;
    QLabel* title_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* edit_ = nullptr;
    QWidget* formatRow_ = nullptr;
    std::vector<QPushButton*> formatButtons_;
    QLabel* hint_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    QPointer<QWidget> arrangement_;
    bool inDrag_ = false;
    bool rebuildPending_ = false;
    std::vector<viewer::Published<std::vector<ViewerDevice>>::Subscription> deviceWatch_;
    viewer::Published<std::optional<std::string>>::Subscription connectingWatch_;
    viewer::Published<std::set<std::string>>::Subscription multiWatch_;
    std::set<std::string> lastIds_;
    std::size_t lastCount_ = 0;
    std::size_t lastComboCount_ = 0;
};

} // namespace kovra::ui
