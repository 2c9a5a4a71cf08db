#include "app/ui/home/ruvozozud_all_devices_pane.h"

#include "app/host/host_controller.h"
#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/device_dialogs.h"
#include "app/ui/home/home_style.h"
#include "app/ui/session/remote_revive.h"
#include "app/ui/session/reopen_offer.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/dashboard/combined_tiles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kovra::ui::home {

RuvozozudAllDevicesPane::RuvozozudAllDevicesPane(RuvozozudAllDevicesParts parts, QWidget* parent)
    : QWidget(parent)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("homeDevicesPane"));
    auto& d = parts_.devices;
    if (!d.saveRename)
        d.saveRename = [model = &d.model](const std::string& text, const ViewerDevice& device) {
            saveDeviceRename(*model, text, device);
        };
    auto& model = d.model;
    const ThemeScheme& scheme = d.theme.scheme();
    auto* body = scrollingPaneBody(this);
    auto* column = paneColumn(body);

    auto* header = new QHBoxLayout;
    header->addWidget(paneTitle(QStringLiteral("Your Devices"), body));
    header->addStretch(1);
    refresh_ = plainButton(QStringLiteral("↻ Refresh"), 12, 500, scheme.accent2, body);
    refresh_->setObjectName(QStringLiteral("paneRefresh"));
    connect(refresh_, &QPushButton::clicked, this, [&model] { model.refresh(); });
    header->addWidget(refresh_);
    column->addLayout(header);

    auto* errorCard = new CardSurface(14, 12, 0, body);
    errorRow_ = errorCard;
    auto* errorLine = new QHBoxLayout;
    errorLine->setSpacing(8);
    // A mark every font has: a circled "i" is in none of the usual ones and shows as an empty box.
    errorLine->addWidget(textLabel(QStringLiteral("!"), 13, 700, Brand::warn(), errorCard));
    errorText_ = textLabel(QString(), 12, 400, Brand::ink2(), errorCard);
    errorText_->setObjectName(QStringLiteral("rosterError"));
    errorText_->setWordWrap(true);
    errorLine->addWidget(errorText_, 1);
    retry_ = new ConnectRetryButton(d.theme, errorCard);
    errorLine->addWidget(retry_);
    errorCard->column()->addLayout(errorLine);
    column->addWidget(errorRow_);

    reopen_ = new UpdateReopenOfferCard(
        d.theme, [&model] { model.acceptReopenOffer(); }, [&model] { model.dismissReopenOffer(); }, body);
    column->addWidget(reopen_);

    band_ = new ThisMacBand(
        parts_.host, d.theme, QString::fromStdString(parts_.computerName),
        [this] {
            if (parts_.onOpenThisMac)
                parts_.onOpenThisMac();
        },
        body);
    column->addWidget(band_);

    auto* nothing = new CardSurface(14, 14, 8, body);
    nothing_ = nothing;
    nothing_->setObjectName(QStringLiteral("nothingMatches"));
    nothingTitle_ = textLabel(QString(), 14, 500, Brand::ink(), nothing);
    nothing->column()->addWidget(nothingTitle_);
    nothing->column()->addWidget(
        textLabel(QStringLiteral("Try part of a device's name."), 12, 400, Brand::ink2(), nothing));
    column->addWidget(nothing_);

    guide_ = new HostInstallGuide(parts_.host, d.theme, parts_.guide, body);
    column->addWidget(guide_);

    combineRow_ = new QWidget(body);
    auto* combineLine = new QHBoxLayout(combineRow_);
    combineLine->setContentsMargins(0, 0, 0, 0);
    combineLine->addStretch(1);
    combine_ = plainButton(QStringLiteral("+ Combine devices"), 12, 500, scheme.accent2, combineRow_);
    combine_->setObjectName(QStringLiteral("combineDevices"));
    combine_->setToolTip(
        QStringLiteral("Make one tile that opens several machines at once. Rename it, choose which "
                       "devices are in it, and size it like any other tile."));
    connect(combine_, &QPushButton::clicked, this, [this] {
        if (plan_.together)
            parts_.combos.add(
                { plan_.together->first.deviceId, plan_.together->second.deviceId }, std::nullopt);
    });
    combineLine->addWidget(combine_);
    column->addWidget(combineRow_);

    DeviceTileGrid::Options options;
    options.hostProvidesTitle = true;
    options.hostProvidesTogether = true;
    options.onRename = [this](const ViewerDevice& device) { rename(device); };
    options.onRevive = [this](const ViewerDevice& device) { askRevive(device); };
    grid_ = new DeviceTileGrid(TileGridParts { model.dashboard(), parts_.tiles, parts_.combos,
                                   parts_.autoStart, d.aliases, d.theme, parts_.neighbours },
        std::move(options), body);
    column->addWidget(grid_);
    revive_
        = std::make_unique<RemoteRevive>(RemoteRevive::standardPorts([&model] { model.refreshQuietly(); }));
    reviveLine_ = textLabel(QString(), 12, 400, Brand::ink2(), body);
    reviveLine_->setObjectName(QStringLiteral("reviveLine"));
    reviveLine_->setWordWrap(true);
    reviveLine_->hide();
    // The flows hold the status map: a flow that outlives the pane writes where nobody looks.
    revive_->status()->changed
        = [line = QPointer<QLabel>(reviveLine_), status = std::weak_ptr<ReviveStatus>(revive_->status())](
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
    column->addWidget(reviveLine_);

    entry_ = new ConnectEntryCard(d.theme, model.dashboard(), {}, body);
    column->addWidget(entry_);
    help_ = new HelpSomeoneRow(
        [&model](const QUrl& address, const std::string& name) {
            model.sessionName.set(name);
            model.session.set(address.toString(QUrl::FullyEncoded).toStdString());
        },
        body);
    column->addWidget(help_);
    column->addStretch(1);

    openingWatch_ = std::make_unique<OpeningWatch>(watchOpening(model.dashboard(), [this](bool opening) {
        retry_->setOpening(opening);
        reopen_->setOpening(opening);
    }));
    const auto changed = [this](const auto&) { refresh(); };
    rosterWatch_ = model.dashboard().devices.subscribe(changed);
    loadingWatch_ = model.loading.subscribe(changed);
    errorWatch_ = model.errorText.subscribe(changed);
    retryWatch_ = model.retryConnect.subscribe(changed);
    offerWatch_ = model.reopenOffer.subscribe(changed);
    lanWatch_ = d.lan.namesOnLAN.subscribe(changed);
    connect(&d.aliases, &DeviceAliases::changed, this, &RuvozozudAllDevicesPane::refresh);
    connect(&d.recents, &RecentSessions::changed, this, &RuvozozudAllDevicesPane::refresh);
    connect(&d.theme, &ThemeStore::schemeIDChanged, this, &RuvozozudAllDevicesPane::refresh);
    refresh();
}

RuvozozudAllDevicesPane::~RuvozozudAllDevicesPane()
{
    revive_->status()->changed = nullptr;
}

void RuvozozudAllDevicesPane::askRevive(const ViewerDevice& device)
{
    if (confirm_)
        confirm_->deleteLater();
    const std::string name = grid_->shownName(device);
    confirm_ = new QMessageBox(QMessageBox::Question, QString::fromStdString(reviveConfirmTitle(device)),
        QString::fromStdString(reviveConfirmMessage(name)), QMessageBox::NoButton, this);
    confirm_->setTextFormat(Qt::PlainText);
    QPushButton* go = confirm_->addButton(QStringLiteral("Revive"), QMessageBox::AcceptRole);
    confirm_->addButton(QMessageBox::Cancel);
    confirm_->setDefaultButton(go);
    connect(confirm_, &QMessageBox::finished, this, [this, box = confirm_, go, device, name] {
        if (box->clickedButton() == go)
            revive_->start(device, name);
        box->deleteLater();
        if (confirm_ == box)
            confirm_ = nullptr;
    });
    confirm_->open();
}

void RuvozozudAllDevicesPane::setSearch(const std::string& search)
{
    if (search == search_)
        return;
    search_ = search;
    refresh();
}

void RuvozozudAllDevicesPane::accountChanged()
{
    refresh();
}

void RuvozozudAllDevicesPane::rename(const ViewerDevice& device)
{
    if (renaming_)
        renaming_->close();
    auto& d = parts_.devices;
    renaming_ = new RenameDialog(device, renameStartText(device, d.aliases), d.saveRename, this);
    renaming_->open();
}

void RuvozozudAllDevicesPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
    // Each time the pane comes back, the roster is read again without the loading state (a fetch
    // already under way is joined, not repeated).
    parts_.devices.model.refreshQuietly();
}

void RuvozozudAllDevicesPane::refresh()
{
    auto& d = parts_.devices;
    auto& model = d.model;
    AllDevicesInputs in;
    in.roster = model.devices();
    in.search = search_;
    in.loading = model.loading.get();
    in.recents = d.recents.items();
    in.alias = [&aliases = d.aliases](const std::string& id) { return aliases.alias(id); };
    in.computerName = parts_.computerName;
    plan_ = planAllDevices(in);

    const ThemeScheme& scheme = d.theme.scheme();
    refresh_->setText(in.loading ? QStringLiteral("↻ Refreshing…") : QStringLiteral("↻ Refresh"));
    refresh_->setEnabled(!in.loading);
    stylePlain(refresh_, 12, 500, scheme.accent2);
    stylePlain(combine_, 12, 500, scheme.accent2);

    const auto& error = model.errorText.get();
    errorText_->setText(QString::fromStdString(error.value_or("")));
    errorRow_->setVisible(error.has_value());
    retry_->setRetry(error && model.retryConnect.get() ? std::function<void()>([&model] { model.runRetry(); })
                                                       : std::function<void()>());
    std::vector<ViewerDevice> offered;
    for (const auto& offer : model.reopenOffer.get())
        offered.push_back(offer.device);
    reopen_->setOffer(offered);

    band_->setVisible(plan_.thisMac);
    using Main = AllDevicesPlan::Main;
    nothing_->setVisible(plan_.main == Main::nothingMatches);
    nothingTitle_->setText(QStringLiteral("Nothing matches “%1”").arg(QString::fromStdString(search_)));
    guide_->setVisible(plan_.main == Main::installGuide);
    if (plan_.main == Main::installGuide)
        guide_->refresh();
    combineRow_->setVisible(plan_.combineRow);
    grid_->setVisible(plan_.main == Main::grid);
}

} // namespace kovra::ui::home
