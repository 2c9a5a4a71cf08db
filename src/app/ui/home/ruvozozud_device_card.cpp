#include "app/ui/home/ruvozozud_device_card.h"

#include "app/rail/rail_tunnel.h"
#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/home_style.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/apple_host.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

constexpr int kPictureHeight = 96;

QColor badgeColour(LinkBadge badge, const ThemeScheme& scheme)
{
    switch (badge) {
    case LinkBadge::nearby:
        return Brand::ok();
    case LinkBadge::offline:
        return Brand::ink3();
    case LinkBadge::relay:
        break;
    }
    return scheme.accent2;
}

} // namespace

RuvozozudDeviceCard::RuvozozudDeviceCard(ThemeStore& theme, Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , in_(std::move(inputs))
    , words_(deviceCardWords(in_.device, in_.alias, in_.onLAN, in_.now))
{
    setObjectName(QStringLiteral("homeDeviceCard"));
    setMinimumWidth(240);
    const ThemeScheme& scheme = theme_.scheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Picture area: the platform mark on its tint, the platform pill in the corner.
    auto* picture = new QWidget(this);
    picture->setFixedHeight(kPictureHeight);
    auto* pictureGrid = new QGridLayout(picture);
    pictureGrid->setContentsMargins(7, 7, 7, 7);
    auto* pill = new QLabel(words_.pc ? QStringLiteral("▭ PC") : QStringLiteral("⌨ Mac"), picture);
    pill->setTextFormat(Qt::PlainText);
    pill->setStyleSheet(
        QStringLiteral("background: rgba(0,0,0,0.35); border: 0.5px solid %1; border-radius: 8px;"
                       " color: %2; font-size: 9px; font-weight: 700; padding: 2px 6px;")
            .arg(Brand::css(Brand::line()), Brand::css(Brand::ink())));
    pictureGrid->addWidget(pill, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* mark = new PlatformTile(words_.pc, 46, theme_, picture);
    pictureGrid->addWidget(mark, 0, 0, Qt::AlignCenter);
    column->addWidget(picture);

    auto* text = new QWidget(this);
    auto* textColumn = new QVBoxLayout(text);
    textColumn->setContentsMargins(12, 12, 12, 12);
    textColumn->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    title_ = textLabel(QString::fromStdString(words_.title), 14, 600, Brand::ink(), text);
    title_->setObjectName(QStringLiteral("cardTitle"));
    titleRow->addWidget(title_, 1);
    badge_ = new Capsule(QString(), 8.5, text);
    badge_->setObjectName(QStringLiteral("cardBadge"));
    badge_->setLook(QString::fromLatin1(linkBadgeText(words_.badge)), badgeColour(words_.badge, scheme));
    titleRow->addWidget(badge_);
    textColumn->addLayout(titleRow);
    subtitle_ = textLabel(QString::fromStdString(words_.subtitle), 10.5, 400, Brand::ink3(), text);
    subtitle_->setObjectName(QStringLiteral("cardSubtitle"));
    // The title is the device's name (or the person's alias); the subtitle repeats its own name.
    PlatformTextFilter::keepWhole(title_);
    PlatformTextFilter::keepVerbatim(
        subtitle_, { QString::fromStdString(words_.title), QString::fromStdString(in_.device.name) });
    textColumn->addWidget(subtitle_);
    control_ = filledButton(in_.connecting ? QStringLiteral("…") : QStringLiteral("Control"),
        words_.pc ? Brand::platformPCFill() : scheme.accentFill, text);
    control_->setObjectName(QStringLiteral("cardControl"));
    control_->setEnabled(!in_.anyConnecting);
    control_->setMinimumHeight(30);
    connect(control_, &QPushButton::clicked, this, [this] {
        if (in_.onControl)
            in_.onControl();
    });
    textColumn->addWidget(control_);
    column->addWidget(text);
}

QMenu* RuvozozudDeviceCard::makeMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    Brand::setReadableGreyed(menu);
    // The VNC viewer is offered only for a home computer that has greeted as a VNC server there.
    if (!words_.pc && in_.rail && in_.rail->onPrivateRail()
        && viewer::AppleHost::VncProbe::serves(viewerConnectServices().railHost) == true) {
        QAction* engine = menu->addAction(QStringLiteral("Open in VNC Viewer…"));
        const bool up = in_.rail->phase().kind == rail::RailPhase::up;
        engine->setEnabled(up);
        connect(engine, &QAction::triggered, menu, [rail = in_.rail] { rail->openAppleEngine(); });
        if (!up)
            menu->addAction(QStringLiteral("Turn on Kovra Rozeruva (tray) first"))->setEnabled(false);
        menu->addSeparator();
    }
    connect(menu->addAction(QStringLiteral("Rename…")), &QAction::triggered, this, [this] {
        if (in_.onRename)
            in_.onRename();
    });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Remove")), &QAction::triggered, this, [this] {
        if (in_.onRemove)
            in_.onRemove();
    });
    return menu;
}

void RuvozozudDeviceCard::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = makeMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void RuvozozudDeviceCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 14, 14);
    painter.fillPath(shape, Brand::card());
    // The picture area's tint runs from the top-leading corner into the card colour.
    const QColor tint
        = words_.pc ? QColor::fromRgbF(0.12f, 0.35f, 0.62f, 0.45f) : withAlpha(theme_.scheme().accent, 0.22);
    QLinearGradient gradient(box.topLeft(), QPointF(box.right(), box.top() + kPictureHeight));
    gradient.setColorAt(0, tint);
    gradient.setColorAt(1, Brand::card());
    painter.save();
    painter.setClipPath(shape);
    painter.fillRect(QRectF(box.left(), box.top(), box.width(), kPictureHeight), gradient);
    painter.restore();
    painter.setPen(QPen(Brand::line(), 1));
    painter.drawPath(shape);
}

} // namespace kovra::ui::home
