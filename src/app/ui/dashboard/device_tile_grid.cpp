#include "app/ui/dashboard/device_tile_grid.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/speed_clock.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/dashboard_tiles.h"
#include "app/ui/dashboard/tile_grid_layout.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/dashboard/tile_slots.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::ui {

using namespace DashboardRules;

namespace {

constexpr int kGridColumns = 4;
constexpr double kGridRowUnit = 41;
constexpr double kGridGap = 10;

QPushButton* gridPlainButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

void styleGridButton(QPushButton* b, double points, QFont::Weight weight, const QColor& colour)
{
    b->setFont(dashFont(points, weight));
    b->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }").arg(colour.name()));
}

/// The background of one lane: a rounded rectangle in the lane's colour at 7.5 %.
class TileLaneFrame : public QWidget {
public:
    TileLaneFrame(QColor colour, QWidget* parent)
        : QWidget(parent)
        , colour_(colour)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(roundedRect(QRectF(rect()), 13), withAlpha(colour_, 0.075));
    }

private:
    QColor colour_;
};

void addDeviceMenuEntries(QMenu* menu, const std::vector<MenuEntry>& entries,
    const std::function<void(const MenuEntry&)>& run, const std::function<void(QMenu*)>& hostMenu)
{
    for (const auto& e : entries) {
        switch (e.kind) {
        case MenuEntry::Kind::divider:
            menu->addSeparator();
            break;
        case MenuEntry::Kind::submenu:
            addDeviceMenuEntries(menu->addMenu(plainTitle(qs(e.title))), e.children, run, hostMenu);
            break;
        case MenuEntry::Kind::item:
            if (e.action == MenuAction::hostProfile) {
                // The host's look submenu brings its own title ("<host> on …").
                if (hostMenu)
                    hostMenu(menu);
                break;
            }
            QAction* a = menu->addAction(plainTitle(qs(e.title)));
            a->setEnabled(e.enabled);
            QObject::connect(a, &QAction::triggered, menu, [run, e] { run(e); });
            break;
        }
    }
}

} // namespace

DeviceTileGrid::DeviceTileGrid(TileGridParts parts, Options options, QWidget* parent)
    : QWidget(parent)
    , parts_(std::move(parts))
    , options_(std::move(options))
{
    confirm = [this](const QString& question) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Remove"), question,
            QMessageBox::Cancel | QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("Remove"));
        box.setDefaultButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ok;
    };

    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    title_ = new SectionLabel(QString(), parts_.theme, this);
    header->addWidget(title_);
    header->addStretch(1);
    reset_ = gridPlainButton(QStringLiteral("Reset"), this);
    reset_->setToolTip(QStringLiteral("Back to the default sizes and slots"));
    connect(reset_, &QPushButton::clicked, this, [this] {
        parts_.tiles.resetArrangement();
        refreshSlots();
    });
    header->addWidget(reset_);
    edit_ = gridPlainButton(QString(), this);
    connect(edit_, &QPushButton::clicked, this, [this] { setEditing(!state_.editingLayout); });
    header->addWidget(edit_);
    outer_->addLayout(header);

    formatRow_ = new QWidget(this);
    auto* formats = new QHBoxLayout(formatRow_);
    formats->setContentsMargins(0, 0, 0, 0);
    formats->setSpacing(6);
    auto* formatLabel = new QLabel(QStringLiteral("FORMAT"), formatRow_);
    QFont ff = dashFont(9, QFont::DemiBold);
    ff.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    formatLabel->setFont(ff);
    formatLabel->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::ink2().name()));
    formats->addWidget(formatLabel);
    const std::pair<TileFormat, QString> names[] = { { TileFormat::grid, QStringLiteral("Grid") },
        { TileFormat::lanes, QStringLiteral("Two lane") }, { TileFormat::list, QStringLiteral("One list") } };
    for (const auto& [format, name] : names) {
        auto* b = gridPlainButton(name, formatRow_);
        connect(b, &QPushButton::clicked, this, [this, format] {
            parts_.tiles.format = format;
            parts_.tiles.persist();
        });
        formats->addWidget(b);
        formatButtons_.push_back(b);
    }
    formats->addStretch(1);
    outer_->addWidget(formatRow_);
    hint_ = new QLabel(
        QStringLiteral("Drag a device into any slot, empty ones included. It stays there until you "
                       "move it. Dropping onto another device swaps the two, so nothing else "
                       "shifts. Click a tile's size button to step through small, medium and large."),
        this);
    hint_->setWordWrap(true);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setFont(dashFont(10.5));
    hint_->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::ink2().name()));
    outer_->addWidget(hint_);
    outer_->addStretch(1);

    deviceWatch_.push_back(parts_.model.devices.subscribe([this](const std::vector<ViewerDevice>& devices) {
        std::set<std::string> ids;
        for (const auto& d : devices)
            ids.insert(d.deviceId);
        if (devices.size() != lastCount_) {
            lastCount_ = devices.size();
            markTilesLaidOut();
        }
        if (ids != lastIds_) {
            lastIds_ = std::move(ids);
            refreshSlots();
        } else {
            scheduleRebuild();
        }
    }));
    connectingWatch_ = parts_.model.connecting.subscribe([this](const auto&) { scheduleRebuild(); });
    multiWatch_ = parts_.model.multiConnecting.subscribe([this](const auto&) { scheduleRebuild(); });
    connect(&parts_.combos, &CombinedTiles::changed, this, [this] {
        if (parts_.combos.tiles().size() != lastComboCount_) {
            lastComboCount_ = parts_.combos.tiles().size();
            refreshSlots();
        } else {
            scheduleRebuild();
        }
    });
    connect(&parts_.tiles, &TileLayoutStore::changed, this, [this] { scheduleRebuild(); });
    connect(&parts_.aliases, &DeviceAliases::changed, this, [this] { scheduleRebuild(); });
    connect(&parts_.theme, &ThemeStore::schemeIDChanged, this, [this] { scheduleRebuild(); });
    for (const auto& d : parts_.model.devices.get())
        lastIds_.insert(d.deviceId);
    lastCount_ = parts_.model.devices->size();
    lastComboCount_ = parts_.combos.tiles().size();
    updateHeader();
}

DeviceTileGrid::~DeviceTileGrid() = default;

std::optional<std::string> DeviceTileGrid::aliasFor(const std::string& id) const
{
    return parts_.aliases.alias(id);
}

std::string DeviceTileGrid::shownName(const ViewerDevice& device) const
{
    return DashboardRules::shownName(device, aliasFor(device.deviceId));
}

std::vector<ViewerDevice> DeviceTileGrid::arrangedDevices() const
{
    return DashboardRules::arrangedDevices(parts_.model.devices.get(), state_.slotLayout);
}

std::optional<ViewerDevice> DeviceTileGrid::deviceForSlot(const std::string& id) const
{
    for (const auto& d : parts_.model.devices.get())
        if (d.deviceId == id)
            return d;
    return std::nullopt;
}

void DeviceTileGrid::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    markTilesLaidOut();
    parts_.tiles.beginSession();
    if (auto pair = togetherPair(arrangedDevices()))
        parts_.combos.migrateAutoPairIfNeeded(pair->first.deviceId, pair->second.deviceId);
    refreshSlots();
}

void DeviceTileGrid::markTilesLaidOut()
{
    const auto& devices = parts_.model.devices.get();
    if (devices.empty())
        return;
    SpeedClock::markOnce("device-tiles-laid-out",
        "device tiles laid out (" + std::to_string(devices.size()) + " devices"
            + (parts_.model.rosterIsCached.get() ? ", cached" : "") + ")");
}

void DeviceTileGrid::refreshSlots()
{
    std::vector<std::string> present;
    for (const auto& d : parts_.model.devices.get())
        present.push_back(d.deviceId);
    for (const auto& c : parts_.combos.tiles())
        present.push_back(c.id);
    std::vector<std::string> autoOrder;
    for (const auto& d : parts_.tiles.arrange(
             parts_.model.devices.get(), [](const ViewerDevice& d) { return d.deviceId; },
             [](const ViewerDevice& d) { return d.lastSeen; }))
        autoOrder.push_back(d.deviceId);
    for (const auto& c : parts_.combos.tiles())
        autoOrder.push_back(c.id);
    state_.slotLayout = TileSlots::layout(parts_.tiles.slotList, present, autoOrder, kGridColumns);
    scheduleRebuild();
}

void DeviceTileGrid::commitSlots(const SlotList& slotList)
{
    std::vector<std::string> autoOrder;
    for (const auto& d : arrangedDevices())
        autoOrder.push_back(d.deviceId);
    parts_.tiles.slotList = TileSlots::trimmed(slotList);
    parts_.tiles.persist();
    std::vector<std::string> present;
    for (const auto& d : parts_.model.devices.get())
        present.push_back(d.deviceId);
    for (const auto& c : parts_.combos.tiles())
        present.push_back(c.id);
    state_.slotLayout = TileSlots::layout(slotList, present, autoOrder, kGridColumns);
    scheduleRebuild();
}

void DeviceTileGrid::setEditing(bool on)
{
    state_.editingLayout = on;
    updateHeader();
    scheduleRebuild();
}

void DeviceTileGrid::connectTile(const ViewerDevice& device, std::optional<bool> useApple)
{
    if (parts_.model.connecting.get())
        return;
    parts_.tiles.noteOpened(device.deviceId);
    if (parts_.model.opener)
        parts_.model.opener->connect(device, useApple);
}

void DeviceTileGrid::openTogether(const std::vector<ViewerDevice>& devices)
{
    if (parts_.neighbours.recordRecent)
        for (const auto& d : devices)
            parts_.neighbours.recordRecent(d.deviceId, DeviceNaming::display(d));
    if (parts_.model.opener)
        parts_.model.opener->connectTogether(devices, false, true);
}

void DeviceTileGrid::dragStarted(const std::string& id)
{
    inDrag_ = true;
    state_.draggingTile = id;
    updateVisibility();
}

void DeviceTileGrid::dragEnded()
{
    inDrag_ = false;
    state_.draggingTile.reset();
    state_.dropSlot.reset();
    updateVisibility();
    if (rebuildPending_) {
        rebuildPending_ = false;
        scheduleRebuild();
    }
}

void DeviceTileGrid::dropEntered(int slot)
{
    TileSlotDrop { slot, state_.slotLayout }.entered(state_.draggingTile, state_.dropSlot);
    updateVisibility();
}

void DeviceTileGrid::dropExited(int slot)
{
    TileSlotDrop { slot, state_.slotLayout }.exited(state_.dropSlot);
    updateVisibility();
}

bool DeviceTileGrid::dropPerformed(int slot)
{
    const auto result
        = TileSlotDrop { slot, state_.slotLayout }.perform(state_.draggingTile, state_.dropSlot);
    if (result)
        commitSlots(*result);
    updateVisibility();
    return result.has_value();
}

void DeviceTileGrid::hoverEntered(const std::string& id)
{
    state_.hoveredTile = id;
    updateVisibility();
}

void DeviceTileGrid::hoverLeft(const std::string& id)
{
    if (state_.hoveredTile == id)
        state_.hoveredTile.reset();
    updateVisibility();
}

void DeviceTileGrid::togglePin(const std::string& id)
{
    parts_.tiles.togglePin(id);
}

void DeviceTileGrid::cycleSize(const std::string& id, int index)
{
    parts_.tiles.cycleSize(id, index);
}

bool DeviceTileGrid::confirmRemove(const ViewerDevice& device)
{
    const QString question
        = QStringLiteral("Remove %1 from your devices? This computer forgets its pairing, and you "
                         "need to pair again to control it.")
              .arg(qs(shownName(device)));
    if (!confirm || !confirm(question))
        return false;
    if (parts_.model.opener)
        parts_.model.opener->remove(device);
    return true;
}

void DeviceTileGrid::runDeviceAction(const ViewerDevice& device, const MenuEntry& entry)
{
    const std::string& id = device.deviceId;
    auto& n = parts_.neighbours;
    switch (entry.action) {
    case MenuAction::none:
    case MenuAction::hostProfile:
        break;
    case MenuAction::controlWithKovra:
        connectTile(device, false);
        break;
    case MenuAction::openAppleScreenSharing:
        connectTile(device, true);
        break;
    case MenuAction::toggleAutoStart:
        parts_.autoStart.toggle(id);
        break;
    case MenuAction::toggleKeepConnected:
        if (n.toggleKeepConnected)
            n.toggleKeepConnected(id, DeviceNaming::display(device));
        break;
    case MenuAction::toggleFullScreen:
        if (n.toggleFullScreen)
            n.toggleFullScreen(id);
        break;
    case MenuAction::combineWithDevice:
        parts_.combos.add({ id, entry.target }, std::nullopt);
        refreshSlots();
        break;
    case MenuAction::combineIntoTile:
        parts_.combos.copyAdding(entry.target, id);
        refreshSlots();
        break;
    case MenuAction::toggleArrange:
        setEditing(!state_.editingLayout);
        break;
    case MenuAction::moveToSlot:
        if (auto moved = TileSlots::drop(id, entry.slot, state_.slotLayout))
            commitSlots(*moved);
        break;
    case MenuAction::setSize:
        parts_.tiles.sizes[id] = entry.size;
        parts_.tiles.sizesChanged();
        break;
    case MenuAction::togglePin:
        parts_.tiles.togglePin(id);
        break;
    case MenuAction::revive:
        if (options_.onRevive)
            options_.onRevive(device);
        break;
    case MenuAction::rename:
        if (options_.onRename)
            options_.onRename(device);
        break;
    case MenuAction::refreshName:
        parts_.aliases.set(std::nullopt, id);
        break;
    case MenuAction::remove:
        confirmRemove(device);
        break;
    }
}

void DeviceTileGrid::showDeviceMenu(
    const ViewerDevice& device, int slot, TileSize size, const QPoint& globalPos)
{
    auto& n = parts_.neighbours;
    DeviceMenuState ms;
    ms.editingLayout = state_.editingLayout;
    ms.slotLayout = state_.slotLayout;
    ms.devices = parts_.model.devices.get();
    ms.combos = parts_.combos.tiles();
    ms.autoStarts = parts_.autoStart.deviceIds.contains(device.deviceId);
    ms.keepsConnected = n.keepsConnected && n.keepsConnected(device.deviceId);
    ms.opensFullScreen = n.opensFullScreen && n.opensFullScreen(device.deviceId);
    ms.fullScreenForAll = n.fullScreenForAll && n.fullScreenForAll();
    ms.pinned = parts_.tiles.pinned.contains(device.deviceId);
    ms.appleHostKnown = n.appleHost && n.appleHost(device).has_value();
    ms.nameOf = [this](const ViewerDevice& d) { return shownName(d); };
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    addDeviceMenuEntries(
        menu, deviceMenu(device, slot, size, aliasFor(device.deviceId), ms),
        [this, device](const MenuEntry& e) { runDeviceAction(device, e); },
        [this, device](QMenu* host) {
            if (parts_.neighbours.fillHostMenu)
                parts_.neighbours.fillHostMenu(device, host);
        });
    menu->popup(globalPos);
}

void DeviceTileGrid::showComboMenu(const CombinedTile& tile, int index, const QPoint& globalPos)
{
    ComboMenuState ms;
    ms.editingLayout = state_.editingLayout;
    ms.devices = parts_.model.devices.get();
    ms.size = parts_.tiles.size(tile.id, index);
    ms.pinned = parts_.tiles.pinned.contains(tile.id);
    ms.nameOf = [this](const ViewerDevice& d) { return shownName(d); };
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    std::function<void(QMenu*, const std::vector<ComboEntry>&)> fill = [&](QMenu* m, const auto& entries) {
        for (const auto& e : entries) {
            if (e.kind == MenuEntry::Kind::divider) {
                m->addSeparator();
                continue;
            }
            if (e.kind == MenuEntry::Kind::submenu) {
                fill(m->addMenu(plainTitle(qs(e.title))), e.children);
                continue;
            }
            QAction* a = m->addAction(plainTitle(qs(e.title)));
            connect(a, &QAction::triggered, this, [this, tile, e] {
                const auto members = comboMembers(tile, parts_.model.devices.get());
                switch (e.action) {
                case ComboAction::none:
                    break;
                case ComboAction::openAll:
                    openTogether(members);
                    break;
                case ComboAction::rename:
                    state_.renamingCombo = tile.id;
                    state_.comboNameDraft = tile.name.value_or(comboTitle(
                        tile, parts_.model.devices.get(), [this](const auto& d) { return shownName(d); }));
                    renameCombo();
                    break;
                case ComboAction::combineWith:
                    parts_.combos.copyAdding(tile.id, e.target);
                    refreshSlots();
                    break;
                case ComboAction::newWithout:
                    parts_.combos.copyRemoving(tile.id, e.target);
                    refreshSlots();
                    break;
                case ComboAction::setSize:
                    parts_.tiles.sizes[tile.id] = e.size;
                    parts_.tiles.sizesChanged();
                    break;
                case ComboAction::togglePin:
                    parts_.tiles.togglePin(tile.id);
                    break;
                case ComboAction::toggleArrange:
                    setEditing(!state_.editingLayout);
                    break;
                case ComboAction::remove:
                    parts_.combos.remove(tile.id);
                    refreshSlots();
                    break;
                }
            });
        }
    };
    fill(menu, comboMenu(tile, ms));
    menu->popup(globalPos);
}

void DeviceTileGrid::showTogetherMenu(const QPoint& globalPos)
{
    const auto devices = parts_.model.devices.get();
    if (devices.size() < 3)
        return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("Open all %1 devices").arg(devices.size())), &QAction::triggered,
        this, [this, devices] { openTogether(devices); });
    menu->popup(globalPos);
}

void DeviceTileGrid::renameCombo()
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Name this tile"));
    auto* column = new QVBoxLayout(dialog);
    auto* message = new QLabel(QStringLiteral("Clearing the name puts the device names back."), dialog);
    message->setTextFormat(Qt::PlainText);
    column->addWidget(message);
    auto* field = new QLineEdit(qs(state_.comboNameDraft), dialog);
    field->setPlaceholderText(QStringLiteral("Name"));
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    auto* names = buttons->addButton(QStringLiteral("Use the device names"), QDialogButtonBox::ActionRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    column->addWidget(buttons);
    connect(field, &QLineEdit::textChanged, this,
        [this](const QString& t) { state_.comboNameDraft = t.toStdString(); });
    connect(save, &QPushButton::clicked, dialog, [this, dialog] {
        if (state_.renamingCombo)
            parts_.combos.rename(*state_.renamingCombo, state_.comboNameDraft);
        dialog->accept();
    });
    connect(names, &QPushButton::clicked, dialog, [this, dialog] {
        if (state_.renamingCombo)
            parts_.combos.rename(*state_.renamingCombo, std::nullopt);
        dialog->accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(dialog, &QDialog::finished, this, [this] { state_.renamingCombo.reset(); });
    dialog->setObjectName(QStringLiteral("comboNamingAlert"));
    dialog->open();
}

void DeviceTileGrid::updateHeader()
{
    const ThemeScheme& scheme = parts_.theme.scheme();
    const bool editing = state_.editingLayout;
    if (editing)
        title_->setText(QStringLiteral("ARRANGE YOUR DEVICES"));
    else
        title_->setText(options_.hostProvidesTitle ? QString() : QStringLiteral("YOUR DEVICES"));
    title_->setVisible(!title_->text().isEmpty());
    reset_->setVisible(editing);
    styleGridButton(reset_, 11, QFont::Normal, Brand::ink2());
    edit_->setText(editing ? QStringLiteral("Done") : QStringLiteral("Edit"));
    edit_->setToolTip(editing ? QStringLiteral("Finish arranging")
                              : QStringLiteral("Resize, pin and rearrange your devices"));
    styleGridButton(edit_, 11, QFont::DemiBold, editing ? scheme.accent2 : Brand::ink2());
    formatRow_->setVisible(editing);
    hint_->setVisible(editing);
    const TileFormat formats[] = { TileFormat::grid, TileFormat::lanes, TileFormat::list };
    for (std::size_t i = 0; i < formatButtons_.size(); ++i) {
        const bool current = parts_.tiles.format == formats[i];
        styleGridButton(formatButtons_[i], 11, current ? QFont::DemiBold : QFont::Normal,
            current ? scheme.accent2 : Brand::ink2());
    }
}

void DeviceTileGrid::scheduleRebuild()
{
    if (inDrag_) {
        rebuildPending_ = true;
        return;
    }
    if (rebuildPending_)
        return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (inDrag_)
            return; // dragEnded() schedules it again
        rebuildPending_ = false;
        rebuild();
    });
}

bool DeviceTileGrid::togetherShows() const
{
    return !state_.editingLayout && !options_.hostProvidesTogether && parts_.combos.tiles().empty()
        && togetherPair(arrangedDevices()).has_value();
}

void DeviceTileGrid::rebuild()
{
    updateHeader();
    if (arrangement_) {
        arrangement_->hide();
        arrangement_->deleteLater();
    }
    auto* host = new QWidget(this);
    host->setObjectName(QStringLiteral("tileArrangement"));
    if (parts_.tiles.format == TileFormat::grid) {
        buildGrid(host);
    } else {
        auto* column = new QVBoxLayout(host);
        column->setContentsMargins(0, 0, 0, 0);
        if (parts_.tiles.format == TileFormat::list)
            buildList(host, column);
        else
            buildLanes(host, column);
    }
    arrangement_ = host;
    outer_->insertWidget(outer_->count() - 1, host);
    updateVisibility();
    emit rebuilt();
}

void DeviceTileGrid::buildGrid(QWidget* host)
{
    auto* grid = new TileGridLayout(kGridColumns, kGridRowUnit, kGridGap, host);
    const auto& slotList = state_.slotLayout;
    int lastOccupied = -1;
    for (int s = 0; s < static_cast<int>(slotList.size()); ++s)
        if (slotList[static_cast<std::size_t>(s)])
            lastOccupied = s;
    int occupied = 0;
    for (int s = 0; s < static_cast<int>(slotList.size()); ++s) {
        const auto& entry = slotList[static_cast<std::size_t>(s)];
        const int i = occupied;
        if (entry)
            ++occupied;
        if (entry && isComboTileId(*entry))
            if (auto combo = parts_.combos.tile(*entry)) {
                grid->addWidget(
                    new ComboTileView(*this, *combo, i, s, host), tileSpan(parts_.tiles.size(*entry, i)));
                continue;
            }
        if (entry)
            if (auto device = deviceForSlot(*entry)) {
                grid->addWidget(
                    new DeviceTileView(*this, *device, i, s, host), tileSpan(parts_.tiles.size(*entry, i)));
                continue;
            }
        auto* empty = new EmptySlotView(*this, s, host);
        empty->setProperty("trailing", s > lastOccupied);
        grid->addWidget(empty, kEmptySlotSpan);
    }
    if (togetherShows()) {
        const auto pair = *togetherPair(arrangedDevices());
        grid->addWidget(new TogetherTileView(*this, pair.first, pair.second, host), kTogetherTileSpan);
    }
}

void DeviceTileGrid::buildList(QWidget* host, QVBoxLayout* column)
{
    column->setSpacing(10);
    const auto arranged = arrangedDevices();
    for (int p = 0; p < static_cast<int>(arranged.size()); ++p) {
        const auto& d = arranged[static_cast<std::size_t>(p)];
        const auto at
            = std::find(state_.slotLayout.begin(), state_.slotLayout.end(), std::optional(d.deviceId));
        const int slot = at == state_.slotLayout.end() ? p : static_cast<int>(at - state_.slotLayout.begin());
        auto* tile = new DeviceTileView(*this, d, p, slot, host);
        tile->setFixedHeight(tileRowHeight(tile->size()));
        column->addWidget(tile);
    }
    addComboRows(host, column, static_cast<int>(arranged.size()));
    if (togetherShows()) {
        const auto pair = *togetherPair(arranged);
        auto* together = new TogetherTileView(*this, pair.first, pair.second, host);
        together->setFixedHeight(92);
        column->addWidget(together);
    }
}

void DeviceTileGrid::addComboRows(QWidget* host, QVBoxLayout* column, int after)
{
    const auto& combos = parts_.combos.tiles();
    for (int q = 0; q < static_cast<int>(combos.size()); ++q) {
        const auto& c = combos[static_cast<std::size_t>(q)];
        const auto at = std::find(state_.slotLayout.begin(), state_.slotLayout.end(), std::optional(c.id));
        const int slot
            = at == state_.slotLayout.end() ? after + q : static_cast<int>(at - state_.slotLayout.begin());
        auto* tile = new ComboTileView(*this, c, after + q, slot, host);
        tile->setFixedHeight(92);
        column->addWidget(tile);
    }
}

void DeviceTileGrid::buildLanes(QWidget* host, QVBoxLayout* column)
{
    column->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    const auto arranged = arrangedDevices();
    for (bool pcLane : { false, true }) {
        auto* lane = new TileLaneFrame(
            pcLane ? Brand::platformPC(parts_.theme.schemeID()) : parts_.theme.scheme().accent, host);
        auto* laneColumn = new QVBoxLayout(lane);
        laneColumn->setContentsMargins(10, 10, 10, 10);
        laneColumn->setSpacing(8);
        laneColumn->addWidget(new SectionLabel(
            pcLane ? QStringLiteral("Windows PCs") : QStringLiteral("Your Macs"), parts_.theme, lane));
        bool any = false;
        for (int p = 0; p < static_cast<int>(arranged.size()); ++p) {
            const auto& d = arranged[static_cast<std::size_t>(p)];
            if (isPC(d) != pcLane)
                continue;
            any = true;
            const auto at
                = std::find(state_.slotLayout.begin(), state_.slotLayout.end(), std::optional(d.deviceId));
            const int slot
                = at == state_.slotLayout.end() ? p : static_cast<int>(at - state_.slotLayout.begin());
            auto* tile = new DeviceTileView(*this, d, p, slot, lane);
            tile->setFixedHeight(tileRowHeight(tile->size()));
            laneColumn->addWidget(tile);
        }
        if (!any) {
            auto* none = new QLabel(QStringLiteral("None yet"), lane);
            none->setFont(dashFont(11));
            none->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::ink2().name()));
            laneColumn->addWidget(none);
        }
        laneColumn->addStretch(1);
        row->addWidget(lane, 1, Qt::AlignTop);
    }
    column->addLayout(row);
    addComboRows(host, column, static_cast<int>(arranged.size()));
}

void DeviceTileGrid::updateVisibility()
{
    if (!arrangement_)
        return;
    const bool showTrailing = state_.editingLayout || state_.draggingTile;
    for (auto* empty : arrangement_->findChildren<EmptySlotView*>())
        if (empty->property("trailing").toBool())
            empty->setVisible(showTrailing);
    for (auto* w : arrangement_->findChildren<QWidget*>())
        w->update();
}

} // namespace kovra::ui
