#include "app/viewer/open/devices_window.h"

#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/about_window.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/session/remote_revive.h"
#include "app/ui/session/reopen_offer.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "app/viewer/model/viewer_model.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::viewer {

DevicesWindow::DevicesWindow(DashboardModel& model, ViewerModel* viewer, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , relist_(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Your Devices"));
    // The home window stays a window of its own, out of any tab host.
    ui::WindowTabbingGuard::Services guard;
    guard.log = [](const std::string& line) { DiagLog::shared().log(line); };
    new ui::WindowTabbingGuard("kovra-dashboard", std::move(guard), this);
    ui::TileGridParts parts { model_, TileLayoutStore::shared(), CombinedTiles::shared(), AutoStart::shared(),
        DeviceAliases::shared(), ThemeStore::shared(), appDashboardNeighbours() };
    ui::DeviceTileGrid::Options options;
    options.onRevive = [this](const ViewerDevice& device) { askRevive(device); };
    options.onRename = [this](const ViewerDevice& device) { askRename(device); };
    grid_ = new ui::DeviceTileGrid(std::move(parts), std::move(options), this);
    revive_ = std::make_unique<ui::RemoteRevive>(ui::RemoteRevive::standardPorts([&model = model_] {
        if (model.opener)
            model.opener->refreshQuietly();
    }));
    reviveLine_ = new QLabel(this);
    reviveLine_->setTextFormat(Qt::PlainText); // device names are data
    reviveLine_->setWordWrap(true);
    reviveLine_->hide();
    // The flows hold the status map: a flow that outlives the window writes where nobody looks.
    revive_->status()->changed
        = [line = QPointer<QLabel>(reviveLine_), status = std::weak_ptr<ui::ReviveStatus>(revive_->status())](
              const std::string&, const std::optional<std::string>&) {
              const auto map = status.lock();
              if (!line || !map)
                  return;
              QStringList texts;
              for (const auto& [id, text] : map->all())
                  texts << QString::fromStdString(text);
              line->setText(texts.join(QLatin1Char('\n')));
              line->setVisible(!texts.isEmpty());
          };
    errorLine_ = new QLabel(this);
    errorLine_->setTextFormat(Qt::PlainText); // names the device
    errorLine_->setWordWrap(true);
    errorLine_->hide();
    nearby_ = new QLabel(this);
    nearby_->setTextFormat(Qt::PlainText); // advertised names are anyone's
    nearby_->setWordWrap(true);
    nearby_->hide();
    rosterWatch_ = model_.devices.subscribe([this](const auto&) { showNearby(); });
    nearbyWatch_ = LANBrowser::shared().discoveredNames.subscribe([this](const auto&) { showNearby(); });
    showNearby();
    retry_ = new ui::ConnectRetryButton(ThemeStore::shared(), this);
    entry_ = new ui::ConnectEntryCard(ThemeStore::shared(), model_, {}, this);
    if (viewer) {
        const auto show = [this, viewer] {
            const auto& text = viewer->errorText.get();
            errorLine_->setText(QString::fromStdString(text.value_or("")));
            errorLine_->setVisible(text.has_value());
            retry_->setRetry(text && viewer->retryConnect.get()
                    ? std::function<void()>([viewer] { viewer->runRetry(); })
                    : std::function<void()>());
        };
        show();
        errorWatch_ = viewer->errorText.subscribe([show](const auto&) { show(); });
        retryWatch_ = viewer->retryConnect.subscribe([show](const auto&) { show(); });
        reopenCard_ = new ui::UpdateReopenOfferCard(
            ThemeStore::shared(), [viewer] { viewer->acceptReopenOffer(); },
            [viewer] { viewer->dismissReopenOffer(); }, this);
        const auto offer = [this](const std::vector<ViewerModel::ReopenOffer>& offers) {
            std::vector<ViewerDevice> devices;
            for (const auto& offered : offers)
                devices.push_back(offered.device);
            reopenCard_->setOffer(devices);
        };
        offer(viewer->reopenOffer.get());
        help_
            = new ui::HelpSomeoneRow([viewer](const QUrl& address,
                                         const std::string& title) { viewer->watchHelpLink(address, title); },
                this);
        offerWatch_ = viewer->reopenOffer.subscribe(offer);
    }
    openingWatch_ = std::make_unique<ui::OpeningWatch>(ui::watchOpening(model_, [this](bool opening) {
        retry_->setOpening(opening);
        if (reopenCard_)
            reopenCard_->setOpening(opening);
    }));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(grid_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    menuBar_ = new QMenuBar(this);
    menuBar_->setNativeMenuBar(false);
    ui::addAppMenu(
        *menuBar_,
        [this] {
            if (onNewWindow)
                onNewWindow();
        },
        true);
    layout->setMenuBar(menuBar_);
    if (reopenCard_)
        layout->addWidget(reopenCard_);
    layout->addWidget(entry_);
    layout->addWidget(scroll);
    layout->addWidget(reviveLine_);
    layout->addWidget(nearby_);
    if (help_)
        layout->addWidget(help_);
    auto* errorRow = new QHBoxLayout;
    errorRow->addWidget(errorLine_, 1);
    errorRow->addWidget(retry_);
    layout->addLayout(errorRow);
    resize(760, 560);
    relist_->setInterval(std::chrono::minutes(1));
    connect(relist_, &QTimer::timeout, this, [this] {
        if (model_.opener)
            model_.opener->refreshQuietly();
    });
}

DevicesWindow::~DevicesWindow()
{
    revive_->status()->changed = nullptr;
}

void DevicesWindow::showNearby()
{
    const auto names = LANBrowser::shared().unmatchedNames(model_.devices.get());
    QStringList shown;
    for (const auto& name : names)
        shown << QString::fromStdString(name);
    nearby_->setText(QStringLiteral("On this network, not paired: ") + shown.join(QStringLiteral(", ")));
    nearby_->setVisible(!shown.isEmpty());
}

void DevicesWindow::askRevive(const ViewerDevice& device)
{
    if (confirm_)
        confirm_->deleteLater();
    const std::string name = grid_->shownName(device);
    confirm_ = new QMessageBox(QMessageBox::Question, QString::fromStdString(ui::reviveConfirmTitle(device)),
        QString::fromStdString(ui::reviveConfirmMessage(name)), QMessageBox::NoButton, this);
    confirm_->setTextFormat(Qt::PlainText);
    QPushButton* revive = confirm_->addButton(QStringLiteral("Revive"), QMessageBox::AcceptRole);
    confirm_->addButton(QMessageBox::Cancel);
    confirm_->setDefaultButton(revive);
    connect(confirm_, &QMessageBox::finished, this, [this, box = confirm_, revive, device, name] {
        if (box->clickedButton() == revive)
            revive_->start(device, name);
        box->deleteLater();
        if (confirm_ == box)
            confirm_ = nullptr;
    });
    confirm_->open();
}

void DevicesWindow::askRename(const ViewerDevice& device)
{
    bool saved = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Rename device"),
        QStringLiteral("Shown only on this Mac. The device's real name isn't changed."), QLineEdit::Normal,
        QString::fromStdString(grid_->shownName(device)), &saved);
    if (saved)
        DeviceAliases::shared().set(text.toStdString(), device.deviceId);
}

void DevicesWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (model_.opener)
        model_.opener->refreshQuietly();
    relist_->start();
    LANBrowser::shared().start();
}

void DevicesWindow::closeEvent(QCloseEvent* event)
{
    relist_->stop();
    LANBrowser::shared().stop();
    QWidget::closeEvent(event);
    emit closed();
}

} // namespace kovra::viewer
