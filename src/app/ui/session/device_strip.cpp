#include "app/ui/session/device_strip.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/session_windows_mode.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/model/apple_host.h"
#include "app/viewer/model/opening_rules.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>

namespace kovra::ui {

namespace {

constexpr int kTabsShown = 4;

/// One tab: a dot and the name, in a capsule while active.
class DeviceTab : public QAbstractButton {
public:
    DeviceTab(const QString& label, bool active, QColor dot, QColor accent, QColor ink, QWidget* parent)
        : QAbstractButton(parent)
        , active_(active)
        , dot_(dot)
        , accent_(accent)
        , ink_(ink)
    {
        setText(label);
        setCursor(active ? Qt::ArrowCursor : Qt::PointingHandCursor);
        setFont(dashFont(11.5, active ? QFont::DemiBold : QFont::Normal));
    }
    QSize sizeHint() const override
    {
        const int text = fontMetrics().horizontalAdvance(text_()) + 1;
        return { std::min(150, 9 + 6 + 5 + text + 9), std::max(fontMetrics().height(), 6) + 8 };
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (active_)
            p.fillPath(roundedRect(box, box.height() / 2), withAlpha(accent_, 0.16));
        const double d = active_ ? 6 : 5;
        p.setPen(Qt::NoPen);
        p.setBrush(dot_);
        p.drawEllipse(QRectF(9, (height() - d) / 2, d, d));
        p.setPen(ink_);
        p.setFont(font());
        const QRectF textBox(9 + 6 + 5, 0, width() - 9 - 6 - 5 - 9, height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
            fontMetrics().elidedText(text_(), Qt::ElideRight, int(textBox.width())));
    }

private:
    QString text_() const { return text(); }
    bool active_;
    QColor dot_, accent_, ink_;
};

QLabel* nameLabel(const std::string& name, double points, int maxWidth, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // a device name is data
    label->setFont(dashFont(points, QFont::DemiBold));
    label->setMaximumWidth(maxWidth);
    label->setText(label->fontMetrics().elidedText(QString::fromStdString(name), Qt::ElideRight, maxWidth));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Brand::ink());
    label->setPalette(palette);
    return label;
}

} // namespace

DeviceStripPlan planDeviceStrip(bool compact, BarForm form, const std::string& winMode, bool hasHostColour,
    const std::vector<ViewerDevice>& others)
{
    DeviceStripPlan plan;
    const bool small = compact || form == BarForm::medium;
    const bool tabs = isTabsMode(winMode);
    plan.dot = hasHostColour && (small || tabs);
    if (small) {
        plan.form = DeviceStripPlan::Form::name;
        plan.namePoints = 10.5;
        plan.nameMaxWidth = 140;
    } else if (!tabs) {
        plan.form = others.empty() ? DeviceStripPlan::Form::name : DeviceStripPlan::Form::nameWithMenu;
        plan.shown = others;
    } else {
        plan.form = DeviceStripPlan::Form::tabs;
        const size_t cut = std::min<size_t>(others.size(), kTabsShown);
        plan.shown.assign(others.begin(), others.begin() + long(cut));
        if (others.size() > size_t(kTabsShown))
            plan.more.assign(others.begin() + kTabsShown, others.end());
    }
    return plan;
}

std::vector<ViewerDevice> otherDevices(
    const std::vector<ViewerDevice>& listed, const std::optional<std::string>& deviceId)
{
    std::vector<ViewerDevice> out;
    for (const auto& device : listed)
        if (!deviceId || device.deviceId != *deviceId)
            out.push_back(device);
    return out;
}

SessionRequest deviceRequest(const ViewerDevice& device, const std::string& url,
    const std::optional<std::string>& screenSharingAddress)
{
    SessionRequest request;
    request.deviceId = device.deviceId;
    request.name = DeviceNaming::display(device);
    request.url = url;
    request.appleHost = screenSharingAddress;
    request.isPC = QString::fromStdString(device.platform).toLower() == QLatin1String("windows");
    request.autoStarted = false;
    return request;
}

DeviceOpenPorts standardDeviceOpenPorts()
{
    DeviceOpenPorts ports;
    ports.personAsked = [](const std::vector<std::string>& ids) { viewer::OpeningRules::personAsked(ids); };
    ports.beginFreshSession = [](const std::string& deviceId, const std::string& name) {
        viewer::OpeningRules::beginFreshSession(deviceId, name);
    };
    ports.connectURL = [](ViewerDevice device) -> QCoro::Task<std::optional<std::string>> {
        auto walking = ViewerAPI::connectURLWithVerdict(std::move(device), true);
        const auto result = co_await walking;
        if (!result.url)
            co_return std::nullopt;
        co_return viewer_http::absolute(*result.url);
    };
    ports.screenSharingAddress
        = [](const ViewerDevice& device) { return viewer::AppleHost::forDevice(device); };
    ports.listDevices = []() -> QCoro::Task<std::vector<ViewerDevice>> {
        auto listing = ViewerAPI::devicesWithEvidence();
        auto listed = co_await listing;
        co_return std::move(listed.devices);
    };
    return ports;
}

QCoro::Task<void> openDevice(std::shared_ptr<const DeviceOpenPorts> ports, ViewerDevice device)
{
    if (ports->personAsked)
        ports->personAsked({ device.deviceId });
    if (!ports->connectURL)
        co_return;
    auto walking = ports->connectURL(device);
    const auto url = co_await walking;
    if (!url)
        co_return; // no leg answered: nothing opens, nothing is shown
    if (ports->sessionWillOpen)
        ports->sessionWillOpen();
    const SessionRequest request = deviceRequest(
        device, *url, ports->screenSharingAddress ? ports->screenSharingAddress(device) : std::nullopt);
    if (ports->beginFreshSession)
        ports->beginFreshSession(request.deviceId, request.name);
    if (ports->openWindow)
        ports->openWindow(request);
}

DeviceStrip::DeviceStrip(
    ThemeStore& theme, Facts facts, std::shared_ptr<const DeviceOpenPorts> ports, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , facts_(std::move(facts))
    , ports_(std::move(ports))
    , row_(new QHBoxLayout(this))
{
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(3);
    rebuild();
}

DeviceStrip::~DeviceStrip()
{
    *alive_ = false;
}

void DeviceStrip::setOtherDevices(std::vector<ViewerDevice> devices)
{
    others_ = std::move(devices);
    rebuild();
}

void DeviceStrip::setPictureLost(bool lost)
{
    if (facts_.pictureLost == lost)
        return;
    facts_.pictureLost = lost;
    rebuild();
}

std::optional<QColor> DeviceStrip::dotColour() const
{
    // The host's colour is a mark of which host, but lit it reads as "it answers": it stays lit only
    // while the picture arrives.
    std::optional<QColor> lit;
    if (plan_.form == DeviceStripPlan::Form::tabs)
        lit = facts_.hostColour.value_or(theme_.scheme().accent);
    else if (plan_.dot)
        lit = facts_.hostColour;
    if (lit && facts_.pictureLost)
        return Brand::ink3();
    return lit;
}

void DeviceStrip::choose(const ViewerDevice& device)
{
    if (!ports_)
        return;
    // Each press its own task; nothing stops two from running at once.
    auto opening = openDevice(ports_, device);
    (void)opening;
}

std::vector<QWidget*> DeviceStrip::buttons() const
{
    std::vector<QWidget*> out;
    for (int i = 0; i < row_->count(); ++i)
        if (auto* w = row_->itemAt(i)->widget(); w && (qobject_cast<QAbstractButton*>(w)))
            out.push_back(w);
    return out;
}

void DeviceStrip::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!ports_ || !ports_->listDevices)
        return;
    // Listed again each time the strip comes on screen; the strip may be gone by the answer.
    auto loading = [](std::shared_ptr<const DeviceOpenPorts> ports, std::shared_ptr<bool> alive,
                       DeviceStrip* strip, std::optional<std::string> id) -> QCoro::Task<void> {
        auto listing = ports->listDevices();
        const auto listed = co_await listing;
        if (!*alive)
            co_return;
        strip->setOtherDevices(otherDevices(listed, id));
    }(ports_, alive_, this, facts_.deviceId);
    (void)loading;
}

void DeviceStrip::rebuild()
{
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    plan_ = planDeviceStrip(
        facts_.compact, facts_.form, facts_.winMode, facts_.hostColour.has_value(), others_);
    const ThemeScheme& scheme = theme_.scheme();
    if (plan_.dot) {
        auto* dot = new QLabel(this);
        QPixmap pixmap(12, 12);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(dotColour().value_or(*facts_.hostColour));
        p.drawEllipse(QRectF(0, 0, 6, 6));
        p.end();
        dot->setPixmap(pixmap);
        dot->setContentsMargins(0, 0, 2, 0);
        row_->addWidget(dot);
    }
    const auto menuButton = [this](const QString& symbolText, int width, const QColor& colour,
                                const QString& tip, const std::vector<ViewerDevice>& devices) {
        auto* button = new QToolButton(this);
        button->setText(symbolText);
        button->setAutoRaise(true);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        button->setFixedSize(width, 22);
        button->setToolTip(plainTooltip(tip));
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, colour);
        button->setPalette(palette);
        auto* menu = new QMenu(button);
        for (const auto& device : devices) {
            QAction* item = menu->addAction(
                plainTitle(QString::fromStdString(DeviceAliases::shared().shownName(device))));
            connect(item, &QAction::triggered, this, [this, device] { choose(device); });
        }
        button->setMenu(menu);
        row_->addWidget(button);
    };
    switch (plan_.form) {
    case DeviceStripPlan::Form::name:
        row_->addWidget(nameLabel(facts_.name, plan_.namePoints, plan_.nameMaxWidth, this));
        break;
    case DeviceStripPlan::Form::nameWithMenu:
        row_->addWidget(nameLabel(facts_.name, plan_.namePoints, plan_.nameMaxWidth, this));
        menuButton(QStringLiteral("+"), 22, scheme.accent2,
            QStringLiteral("Open another device as a new tab"), plan_.shown);
        break;
    case DeviceStripPlan::Form::tabs: {
        auto* mine = new DeviceTab(QString::fromStdString(facts_.name), true,
            dotColour().value_or(scheme.accent), scheme.accent, scheme.accent2, this);
        mine->setToolTip(QStringLiteral("This session"));
        mine->setEnabled(false);
        row_->addWidget(mine);
        for (const auto& device : plan_.shown) {
            const QString shown = QString::fromStdString(DeviceAliases::shared().shownName(device));
            auto* tab = new DeviceTab(shown, false, Brand::ink3(), scheme.accent, Brand::ink2(), this);
            tab->setToolTip(
                plainTooltip(QStringLiteral("Open ") + shown + QStringLiteral(" in its own window")));
            connect(tab, &QAbstractButton::clicked, this, [this, device] { choose(device); });
            row_->addWidget(tab);
        }
        if (!plan_.more.empty())
            menuButton(QStringLiteral("…"), 18, Brand::ink2(), QStringLiteral("More devices"), plan_.more);
        break;
    }
    }
}

} // namespace kovra::ui
