#include "app/ui/home/ruvozozud_devices_pane.h"

#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/device_dialogs.h"
#include "app/ui/home/home_style.h"
#include "app/ui/home/ruvozozud_device_card.h"
#include "app/ui/session/reopen_offer.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/viewer_api.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

constexpr int kMinColumn = 240;
constexpr int kColumnGap = 16;

double wallNow()
{
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QString refreshText(bool loading)
{
    return loading ? QStringLiteral("↻ Refreshing…") : QStringLiteral("↻ Refresh");
}

} // namespace

void saveDeviceRename(viewer::ViewerModel& model, const std::string& text, const ViewerDevice& device)
{
    auto saving = DeviceRename::save(text, device, [&model]() { return model.refreshQuietlyTask(); });
    (void)saving; // runs on in the background; the dialog has closed
}

RuvozozudDevicesPane::RuvozozudDevicesPane(
    RuvozozudDeviceKind kind, RuvozozudDevicesParts parts, QWidget* parent)
    : QWidget(parent)
    , kind_(kind)
    , parts_(std::move(parts))
{
    setObjectName(kind == RuvozozudDeviceKind::nearby ? QStringLiteral("homeNearbyPane")
                                                      : QStringLiteral("homeRecentsPane"));
    if (!parts_.now)
        parts_.now = wallNow;
    if (!parts_.confirm)
        parts_.confirm = [this](const QString& question) { return askToRemove(question, this); };
    if (!parts_.saveRename)
        parts_.saveRename = [model = &parts_.model](const std::string& text, const ViewerDevice& device) {
            saveDeviceRename(*model, text, device);
        };
    const DeviceListWords words = deviceListWords(kind, parts_.lan.canWarm());
    auto* body = scrollingPaneBody(this);
    column_ = paneColumn(body);

    auto* header = new QHBoxLayout;
    title_ = paneTitle(QString::fromUtf8(words.header), body);
    header->addWidget(title_);
    header->addStretch(1);
    refresh_ = plainButton(refreshText(false), 12, 500, parts_.theme.scheme().accent2, body);
    refresh_->setObjectName(QStringLiteral("paneRefresh"));
    connect(refresh_, &QPushButton::clicked, this, [this] { parts_.model.refresh(); });
    header->addWidget(refresh_);
    column_->addLayout(header);

    auto& model = parts_.model;
    reopen_ = new UpdateReopenOfferCard(
        parts_.theme, [&model] { model.acceptReopenOffer(); }, [&model] { model.dismissReopenOffer(); },
        body);
    column_->addWidget(reopen_);
    const auto offer = [this](const std::vector<viewer::ViewerModel::ReopenOffer>& offers) {
        std::vector<ViewerDevice> devices;
        for (const auto& offered : offers)
            devices.push_back(offered.device);
        reopen_->setOffer(devices);
    };
    offer(model.reopenOffer.get());
    offerWatch_ = model.reopenOffer.subscribe(offer);

    content_ = new QWidget(body);
    column_->addWidget(content_);
    new QVBoxLayout(content_);
    content_->layout()->setContentsMargins(0, 0, 0, 0);

    clear_ = plainButton(QStringLiteral("Clear recents"), 11, 400, Brand::ink3(), body);
    clear_->setObjectName(QStringLiteral("clearRecents"));
    connect(clear_, &QPushButton::clicked, this, [this] { parts_.recents.clear(); });
    column_->addWidget(clear_, 0, Qt::AlignLeft);
    column_->addStretch(1);

    const auto due = [this](const auto&) { scheduleRebuild(); };
    rosterWatch_ = model.dashboard().devices.subscribe(due);
    connectingWatch_ = model.dashboard().connecting.subscribe(due);
    loadingWatch_ = model.loading.subscribe(due);
    namesWatch_ = parts_.lan.discoveredNames.subscribe(due);
    lanNamesWatch_ = parts_.lan.namesOnLAN.subscribe(due);
    lanIdsWatch_ = parts_.lan.idsOnLAN.subscribe(due);
    connect(&parts_.aliases, &DeviceAliases::changed, this, &RuvozozudDevicesPane::scheduleRebuild);
    connect(&parts_.recents, &RecentSessions::changed, this, &RuvozozudDevicesPane::scheduleRebuild);
    connect(&parts_.theme, &ThemeStore::schemeIDChanged, this, &RuvozozudDevicesPane::scheduleRebuild);
    rebuild();
}

RuvozozudDevicesPane::~RuvozozudDevicesPane() = default;

void RuvozozudDevicesPane::setSearch(const std::string& search)
{
    if (search == search_)
        return;
    search_ = search;
    scheduleRebuild();
}

std::vector<RuvozozudDeviceCard*> RuvozozudDevicesPane::cards() const
{
    std::vector<RuvozozudDeviceCard*> out;
    for (const auto& card : cards_)
        if (card)
            out.push_back(card);
    return out;
}

bool RuvozozudDevicesPane::emptyStateShown() const
{
    return empty_ != nullptr;
}

void RuvozozudDevicesPane::control(const ViewerDevice& device)
{
    // The recent session goes first, whatever the connection then does.
    parts_.recents.record(device.deviceId, DeviceNaming::display(device));
    parts_.model.connect(device, std::nullopt);
}

void RuvozozudDevicesPane::rename(const ViewerDevice& device)
{
    if (renaming_)
        renaming_->close();
    renaming_ = new RenameDialog(device, renameStartText(device, parts_.aliases), parts_.saveRename, this);
    renaming_->open();
}

void RuvozozudDevicesPane::remove(const ViewerDevice& device)
{
    const std::string name = parts_.aliases.shownName(device);
    if (parts_.confirm(removeQuestion(name)))
        parts_.model.remove(device);
}

void RuvozozudDevicesPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    parts_.model.refreshQuietly();
}

void RuvozozudDevicesPane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (kind_ == RuvozozudDeviceKind::recents && columnsFor(width()) != columns_)
        scheduleRebuild();
}

int RuvozozudDevicesPane::columnsFor(int width) const
{
    const int inner = std::max(0, width - 48 - 20); // margins and the scroll bar
    return std::max(1, (inner + kColumnGap) / (kMinColumn + kColumnGap));
}

void RuvozozudDevicesPane::scheduleRebuild()
{
    // Never inside a card's own click: the rebuild deletes the cards.
    if (rebuildDue_)
        return;
    rebuildDue_ = true;
    QTimer::singleShot(0, this, [this] {
        if (rebuildDue_)
            rebuild();
    });
}

void RuvozozudDevicesPane::rebuildNow()
{
    if (rebuildDue_)
        rebuild();
}

void RuvozozudDevicesPane::rebuild()
{
    rebuildDue_ = false;
    auto& model = parts_.model;
    const bool loading = model.loading.get();
    refresh_->setText(refreshText(loading));
    refresh_->setEnabled(!loading);
    stylePlain(refresh_, 12, 500, parts_.theme.scheme().accent2);
    clear_->setVisible(kind_ == RuvozozudDeviceKind::recents && !parts_.recents.items().empty());

    auto* layout = static_cast<QVBoxLayout*>(content_->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    cards_.clear();
    nearbyShown_.clear();
    empty_ = nullptr;

    const auto makeEmpty = [&] {
        const DeviceListWords words = deviceListWords(kind_, parts_.lan.canWarm());
        auto* block = new QWidget(content_);
        auto* col = new QVBoxLayout(block);
        col->setContentsMargins(0, 32, 0, 32);
        col->setSpacing(8);
        auto* icon
            = textLabel(kind_ == RuvozozudDeviceKind::nearby ? QStringLiteral("⌁") : QStringLiteral("◷"), 34,
                400, Brand::ink3(), block);
        col->addWidget(icon, 0, Qt::AlignHCenter);
        col->addWidget(textLabel(QString::fromUtf8(words.emptyTitle), 14, 500, Brand::ink(), block), 0,
            Qt::AlignHCenter);
        // A longer reason (why nothing can be found) wraps within the pane instead of widening it.
        auto* subtitle = textLabel(QString::fromUtf8(words.emptySubtitle), 11, 400, Brand::ink2(), block);
        subtitle->setWordWrap(true);
        subtitle->setAlignment(Qt::AlignHCenter);
        col->addWidget(subtitle);
        block->setObjectName(QStringLiteral("emptyState"));
        layout->addWidget(block);
        empty_ = block;
    };

    if (kind_ == RuvozozudDeviceKind::nearby) {
        nearbyShown_ = nearbyNames(parts_.lan.unmatchedNames(model.devices()), search_);
        if (nearbyShown_.empty()) {
            makeEmpty();
            return;
        }
        for (const auto& name : nearbyShown_) {
            auto* row = new CardSurface(14, 12, 0, content_);
            row->setObjectName(QStringLiteral("nearbyRow"));
            auto* line = new QHBoxLayout;
            line->setSpacing(12);
            auto* glyph = textLabel(QStringLiteral("⌁"), 16, 400, Brand::ok(), row);
            glyph->setFixedWidth(26);
            line->addWidget(glyph);
            auto* names = new QVBoxLayout;
            names->setSpacing(1);
            names->addWidget(textLabel(QString::fromStdString(name), 14, 500, Brand::ink(), row));
            names->addWidget(
                textLabel(QStringLiteral("Mac · on this network, not paired"), 11, 400, Brand::ink3(), row));
            line->addLayout(names);
            line->addStretch(1);
            line->addWidget(textLabel(QStringLiteral("Scan its QR to pair"), 11, 400, Brand::ink3(), row));
            row->column()->addLayout(line);
            layout->addWidget(row);
        }
        return;
    }

    const AliasOf alias = [this](const std::string& id) { return parts_.aliases.alias(id); };
    const auto devices = recentDevices(parts_.recents.items(), model.devices(), search_, alias);
    if (devices.empty()) {
        makeEmpty();
        return;
    }
    columns_ = columnsFor(width());
    auto* gridHost = new QWidget(content_);
    auto* grid = new QGridLayout(gridHost);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(kColumnGap);
    grid->setVerticalSpacing(16);
    const auto& connecting = model.dashboard().connecting.get();
    const double now = parts_.now();
    int index = 0;
    for (const auto& device : devices) {
        RuvozozudDeviceCard::Inputs in;
        in.device = device;
        in.alias = parts_.aliases.alias(device.deviceId);
        in.onLAN = parts_.lan.isOnLAN(device);
        in.connecting = connecting && *connecting == device.deviceId;
        in.anyConnecting = connecting.has_value();
        in.onControl = [this, device] { control(device); };
        in.onRename = [this, device] { rename(device); };
        in.onRemove = [this, device] { remove(device); };
        in.rail = parts_.rail;
        in.now = now;
        auto* card = new RuvozozudDeviceCard(parts_.theme, std::move(in), gridHost);
        card->setMaximumWidth(340);
        grid->addWidget(card, index / columns_, index % columns_);
        cards_.push_back(card);
        ++index;
    }
    for (int c = 0; c < columns_; ++c)
        grid->setColumnStretch(c, 1);
    layout->addWidget(gridHost);
}

} // namespace kovra::ui::home
