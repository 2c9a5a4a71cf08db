#include "app/host/viewing_devices.h"

#include "app/shell/diag_log.h"
#include "app/shell/platform_words.h"
#include "engine/admission/leg_roster.h"
#include "platform/defaults.h"
#include "platform/thread_handover.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <mutex>

namespace kovra {

// The roster calls from the threads its legs report on; the list may go first, so the callback
// reaches it only through this, under its lock.
struct ViewingDevices::Feed {
    std::mutex lock;
    ViewingDevices* target = nullptr;
};

std::pair<std::string, std::string> ViewingDevice::kind(const std::string& identity)
{
    auto starts = [&](const char* prefix) { return identity.rfind(prefix, 0) == 0; };
    if (starts("ios-viewer"))
        return { "iPhone or iPad", "iphone" };
    if (starts("lan-viewer") || starts("mac-viewer"))
        return { "A computer", "laptopcomputer" };
    if (starts("web"))
        return { "A web browser", "globe" };
    if (starts("qa-"))
        return { "A test run", "testtube.2" };
    return { "Another device", "display" };
}

std::string ViewingDevice::duration(std::chrono::system_clock::time_point now) const
{
    if (!since)
        return {};
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *since).count();
    if (minutes < 1)
        return "just now";
    if (minutes < 60)
        return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " hr";
}

std::string ViewingDevice::pathOf(const std::string& leg, bool loopbackOnly)
{
    if (leg == "relay")
        return "Internet";
    if (leg == "lan" && loopbackOnly)
        return "This computer";
    return "Home network";
}

ViewingDevices::ViewingDevices(Roster roster, bool loopbackOnly)
    : roster_(std::move(roster))
    , loopbackOnly_(loopbackOnly)
{
}

ViewingDevices::~ViewingDevices()
{
    if (feed_) {
        std::lock_guard guard(feed_->lock);
        feed_->target = nullptr;
    }
}

std::unique_ptr<ViewingDevices> ViewingDevices::fedBy(LegRoster& roster, bool loopbackOnly)
{
    Roster services;
    services.firstSeen = [&roster](const std::string& identity) {
        std::optional<std::chrono::system_clock::time_point> since;
        if (const auto seconds = roster.firstSeen(identity))
            since = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(*seconds)));
        return since;
    };
    services.drop = [&roster](std::string identity) {
        return roster.drop(std::move(identity), LegRoster::hostDisconnectNotice());
    };
    auto model = std::make_unique<ViewingDevices>(std::move(services), loopbackOnly);
    model->feed_ = std::make_shared<Feed>();
    model->feed_->target = model.get();
    auto toInfo = [](const std::vector<LegViewer>& viewers) {
        std::vector<LegViewerInfo> rows;
        rows.reserve(viewers.size());
        for (const auto& v : viewers)
            rows.push_back({ v.id, v.name, v.leg });
        return rows;
    };
    std::weak_ptr<Feed> weak = model->feed_;
    roster.setOnChange([weak, toInfo](const std::vector<LegViewer>& viewers) {
        auto feed = weak.lock();
        if (!feed)
            return;
        std::lock_guard guard(feed->lock);
        if (feed->target)
            feed->target->rosterChanged(toInfo(viewers));
    });
    model->rosterChanged(toInfo(roster.everyone()));
    return model;
}

ViewingDevices& ViewingDevices::shared()
{
    // Lives as long as the process, as the roster does.
    // The host reads the same setting to bind its listeners.
    static ViewingDevices* model
        = fedBy(LegRoster::shared(), platform::Defaults::standard().boolValue("host.loopbackOnly")).release();
    return *model;
}

void ViewingDevices::rosterChanged(const std::vector<LegViewerInfo>& viewers)
{
    std::vector<ViewingDevice> rows;
    for (const auto& v : viewers) {
        ViewingDevice d;
        d.id = v.id;
        const auto [title, symbol] = ViewingDevice::kind(v.id);
        d.title = v.name.empty() ? title : v.name;
        d.symbol = symbol;
        d.path = ViewingDevice::pathOf(v.leg, loopbackOnly_);
        d.since = roster_.firstSeen ? roster_.firstSeen(v.id) : std::nullopt;
        rows.push_back(std::move(d));
    }
    QPointer<ViewingDevices> self(this);
    QMetaObject::invokeMethod(this, platform::handedOver([self, rows] {
        if (!self)
            return;
        self->devices_ = rows;
        self->lastError_.reset();
        emit self->changed();
    }));
}

std::string ViewingDevices::headline() const
{
    if (devices_.empty())
        return {};
    if (devices_.size() == 1)
        return devices_[0].title + " connected";
    return std::to_string(devices_.size()) + " devices connected";
}

void ViewingDevices::disconnect(const std::string& identity)
{
    drop(identity);
}

void ViewingDevices::disconnectAll()
{
    for (const auto& d : std::vector<ViewingDevice>(devices_))
        drop(d.id);
}

QCoro::Task<void> ViewingDevices::drop(std::string identity)
{
    QPointer<ViewingDevices> self(this);
    std::optional<std::string> outcome = std::string("notPresent");
    if (roster_.drop)
        outcome = co_await roster_.drop(identity);
    DiagLog::shared().log(
        "viewing devices: disconnect " + identity + " from the menu → " + outcome.value_or("accepted"));
    if (self && outcome) {
        self->lastError_ = "That device could not be disconnected. Try again in a moment.";
        emit self->changed();
    }
}

namespace {

QStyle::StandardPixmap symbolIcon(const std::string& symbol)
{
    if (symbol == "globe")
        return QStyle::SP_DriveNetIcon;
    if (symbol == "testtube.2")
        return QStyle::SP_FileDialogDetailedView;
    return QStyle::SP_ComputerIcon;
}

} // namespace

ViewingDevicesList::ViewingDevicesList(ViewingDevices& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , layout_(new QVBoxLayout(this))
{
    layout_->setSpacing(8);
    layout_->setContentsMargins(0, 0, 0, 0);
    connect(&model_, &ViewingDevices::changed, this, &ViewingDevicesList::rebuild);
    rebuild();
}

void ViewingDevicesList::rebuild()
{
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        else if (QLayout* l = item->layout())
            l->deleteLater();
        delete item;
    }
    const auto& devices = model_.devices();
    setVisible(!devices.empty());
    if (devices.empty())
        return;
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(platformText(QStringLiteral("Viewing this computer")).toUpper());
    label->setObjectName(QStringLiteral("sectionLabel"));
    headerRow->addWidget(label);
    headerRow->addStretch();
    if (devices.size() >= 2) {
        auto* all = new QPushButton(QStringLiteral("Disconnect all"));
        all->setFlat(true);
        all->setToolTip(QStringLiteral("Disconnect every device viewing this computer. Each one can reconnect."));
        connect(all, &QPushButton::clicked, this, [this] { model_.disconnectAll(); });
        headerRow->addWidget(all);
    }
    layout_->addWidget(header);
    const auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < devices.size(); ++i) {
        const ViewingDevice& d = devices[i];
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        // The symbol's name stays its accessible name; the style's nearest icon stands for it.
        auto* symbol = new QLabel;
        symbol->setObjectName(QStringLiteral("symbol"));
        symbol->setAccessibleName(QString::fromStdString(d.symbol));
        symbol->setPixmap(style()->standardIcon(symbolIcon(d.symbol)).pixmap(18, 18));
        symbol->setFixedWidth(22);
        line->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        // A device's name is as long as its person made it, and its path line as long as its
        // words: both wrap in the row's room (they ask for no width of their own), so the row
        // never pushes Disconnect out of the panel and the whole name shows.
        auto* title = new QLabel(QString::fromStdString(d.title));
        title->setObjectName(QStringLiteral("deviceName"));
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        texts->addWidget(title);
        std::string detail = d.path;
        if (const std::string duration = d.duration(now); !duration.empty())
            detail += (detail.empty() ? "" : " · ") + duration;
        auto* path = new QLabel(QString::fromStdString(detail));
        path->setWordWrap(true);
        texts->addWidget(path);
        line->addLayout(texts, 1);
        auto* button = new QPushButton(QStringLiteral("Disconnect"));
        button->setFlat(true);
        button->setAccessibleName(QString::fromStdString("Disconnect " + d.title));
        const std::string id = d.id;
        connect(button, &QPushButton::clicked, this, [this, id] { model_.disconnect(id); });
        line->addWidget(button);
        layout_->addWidget(row);
        if (i + 1 < devices.size()) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.5);"));
            layout_->addWidget(divider);
        }
    }
    if (const auto& error = model_.lastError()) {
        auto* text = new QLabel(QString::fromStdString(*error));
        text->setObjectName(QStringLiteral("error"));
        layout_->addWidget(text);
    }
}

} // namespace kovra
