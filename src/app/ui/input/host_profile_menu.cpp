#include "app/ui/input/host_profile_menu.h"

#include "app/viewer/input/device_display_name.h"
#include "app/viewer/input/host_look.h"

#include <QActionGroup>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace kovra::ui {

namespace {

QIcon swatchIcon(const viewer::HostPalette::Swatch& swatch, bool current)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = QColor::fromRgbF(
        static_cast<float>(swatch.red), static_cast<float>(swatch.green), static_cast<float>(swatch.blue));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(1, 1, 14, 14));
    if (current) {
        painter.setPen(QPen(Qt::white, 2));
        painter.drawLine(QPointF(4.5, 8.5), QPointF(7, 11));
        painter.drawLine(QPointF(7, 11), QPointF(11.5, 5));
    }
    return QIcon(pixmap);
}

} // namespace

QString menuText(const std::string& text)
{
    return QString::fromStdString(text).replace(u'&', QStringLiteral("&&"));
}

HostProfileMenu::HostProfileMenu(std::string deviceId, std::string hostName,
    std::optional<std::string> localName, platform::Defaults defaults,
    std::function<void(const std::string&)> log, QWidget* parent)
    : QMenu(parent)
    , deviceId_(std::move(deviceId))
    , hostName_(std::move(hostName))
    , defaults_(std::move(defaults))
    , log_(std::move(log))
{
    const std::string shortName = viewer::DeviceDisplayName::shortName(hostName_, localName);
    setTitle(menuText(shortName + " on This Mac"));
    lock_ = addAction(menuText("Lock Keyboard When I View " + shortName + " Full Screen"));
    lock_->setCheckable(true);
    banners_ = addAction(QStringLiteral("Hold This Mac's Banners While Locked"));
    banners_->setCheckable(true);
    addSeparator();
    colors_ = addMenu(menuText("Color for " + shortName));
    edge_ = addAction(QStringLiteral("Show the Host Color Edge"));
    edge_->setCheckable(true);

    connect(lock_, &QAction::triggered, this, [this](bool on) {
        viewer::HostProfile::setLockOnFullScreen(deviceId_, on, defaults_);
        viewer::HostProfile::bumpRepaint(defaults_);
        if (log_)
            log_("hostlock: " + hostName_ + " full-screen lock set " + (on ? "on" : "off"));
        refresh();
    });
    connect(banners_, &QAction::triggered, this, [this](bool on) {
        viewer::HostProfile::setQuietBanners(deviceId_, on, defaults_);
        viewer::HostProfile::bumpRepaint(defaults_);
        refresh();
    });
    connect(
        edge_, &QAction::triggered, this, [this](bool on) { defaults_.setBool("kovra.host.edge.on", on); });

    const std::optional<int> own = viewer::isPlainDeviceId(deviceId_)
        ? std::optional<int>(viewer::HostPalette::ownIndex(deviceId_))
        : std::nullopt;
    for (int i = 0; i < static_cast<int>(viewer::HostPalette::swatches.size()); ++i) {
        const auto& swatch = viewer::HostPalette::swatches[static_cast<std::size_t>(i)];
        QString title = QString::fromUtf8(swatch.name.data(), static_cast<qsizetype>(swatch.name.size()));
        if (own == i)
            title += QStringLiteral(" (its own)");
        QAction* item = colors_->addAction(title);
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, i, own] {
            // The host's own colour is never stored: without a pick it keeps following the id.
            viewer::HostPalette::setPick(
                own == i ? std::nullopt : std::optional<int>(i), deviceId_, defaults_);
            viewer::HostProfile::bumpRepaint(defaults_);
            refresh();
        });
        swatchItems_.push_back(item);
    }
    refresh();
}

void HostProfileMenu::refresh()
{
    const std::optional<std::string> id
        = deviceId_.empty() ? std::nullopt : std::optional<std::string>(deviceId_);
    const bool lockOn = viewer::HostProfile::lockOnFullScreen(id, defaults_);
    lock_->setChecked(lockOn);
    banners_->setChecked(viewer::HostProfile::quietBanners(id, defaults_));
    banners_->setEnabled(lockOn && !deviceId_.empty());
    edge_->setChecked(viewer::HostProfile::edgeOn(defaults_));

    const auto current = viewer::HostPalette::index(id, defaults_);
    for (int i = 0; i < static_cast<int>(swatchItems_.size()); ++i) {
        QAction* item = swatchItems_[static_cast<std::size_t>(i)];
        item->setChecked(current == i);
        item->setIcon(swatchIcon(viewer::HostPalette::swatches[static_cast<std::size_t>(i)], current == i));
    }
}

} // namespace kovra::ui
