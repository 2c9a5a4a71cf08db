#include "app/ui/bar/device_faces_view.h"

#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/shell_drawings.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui {

namespace {

void clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Hidden at once: until its deletion it would be painted where it last stood, out of the
        // layout and under the new rows.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

std::string stateLine(const ViewerDevice& d, const DeviceFaces::OnLAN& onLAN)
{
    return onLAN && onLAN(d) ? "On this network" : d.lastSeenLabel();
}

// A row's platform mark, `size` points high in a frame `frame` wide, as the row button's icon: in
// the platform's own colour for a device on this network, greyed otherwise.
QIcon platformIcon(const ViewerDevice& d, const DeviceFaces::OnLAN& onLAN, qreal size, int frame, qreal dpr)
{
    const bool here = onLAN && onLAN(d);
    PlatformMark mark(DeviceFaces::isPC(d), size, here ? std::nullopt : std::optional<QColor>(Brand::ink3()));
    const QSize box(frame, mark.sizeHint().height());
    QPixmap pixmap(box * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    mark.render(&pixmap, QPoint((frame - mark.width()) / 2, 0), QRegion(), QWidget::DrawChildren);
    return QIcon(pixmap);
}

// A mode pill's symbol, drawn `side` points square in the pills' ink.
QIcon facetIcon(KovraFacet facet, int side, qreal dpr)
{
    QPixmap pixmap(QSize(side, side) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    RibbonSymbols::paint(
        painter, QRectF(0, 0, side, side), QString::fromStdString(KovraFacets::symbol(facet)), Brand::ink2());
    return QIcon(pixmap);
}

} // namespace

FacetSwitcher::FacetSwitcher(FacetStore& store, QWidget* parent)
    : QWidget(parent)
    , store_(store)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(4);
    for (const KovraFacet facet : KovraFacets::ordered) {
        auto* pill = new QPushButton(QString::fromStdString(KovraFacets::title(facet)), this);
        pill->setFlat(true);
        pill->setCheckable(true);
        pill->setIcon(facetIcon(facet, 14, devicePixelRatioF()));
        pill->setIconSize(QSize(14, 14));
        // "Command" names this picker's command mode here, not the other keyboard's key.
        if (facet == KovraFacet::command)
            PlatformTextFilter::keepVerbatim(pill, { pill->text() });
        connect(pill, &QPushButton::clicked, this, [this, facet] { store_.select(facet); });
        row->addWidget(pill);
        pills_.push_back(pill);
    }
    setToolTip(QStringLiteral("Kovra Desktop Modes: choose how the device picker works"));
    connect(&store_, &FacetStore::changed, this, &FacetSwitcher::refresh);
    refresh();
}

QPushButton* FacetSwitcher::pill(KovraFacet facet) const
{
    return pills_[static_cast<std::size_t>(facet)];
}

void FacetSwitcher::refresh()
{
    for (const KovraFacet facet : KovraFacets::ordered) {
        const bool selected = store_.selected() == facet;
        QPushButton* p = pill(facet);
        p->setChecked(selected);
        p->setAccessibleName(QString::fromStdString(KovraFacets::accessibilityLabel(facet, selected)));
    }
}

SimpleDeviceFace::SimpleDeviceFace(
    DeviceFaceInputs inputs, std::function<void()> onOtherDevices, QWidget* parent)
    : QWidget(parent)
    , inputs_(std::move(inputs))
    , onOtherDevices_(std::move(onOtherDevices))
    , layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(24, 0, 24, 0);
    layout_->setSpacing(16);
    rebuild();
}

void SimpleDeviceFace::setInputs(DeviceFaceInputs inputs)
{
    inputs_ = std::move(inputs);
    rebuild();
}

std::optional<std::string> SimpleDeviceFace::primaryId() const
{
    const auto index = DeviceFaces::primaryIndex(inputs_.devices, pickedId_, inputs_.onLAN);
    if (!index)
        return std::nullopt;
    return inputs_.devices[*index].deviceId;
}

void SimpleDeviceFace::rebuild()
{
    clearLayout(layout_);
    big_ = toggle_ = dashboard_ = nullptr;
    tile_ = nullptr;
    rows_.clear();
    layout_->addStretch(1);
    const auto index = DeviceFaces::primaryIndex(inputs_.devices, pickedId_, inputs_.onLAN);
    if (!index) {
        layout_->addWidget(
            new QLabel(QStringLiteral("No devices to open from here yet"), this), 0, Qt::AlignHCenter);
        layout_->addWidget(
            new QLabel(QStringLiteral("Switch to Dashboard to sign in or pair a device."), this), 0,
            Qt::AlignHCenter);
        dashboard_ = new QPushButton(QStringLiteral("Go to Dashboard"), this);
        dashboard_->setFlat(true);
        connect(dashboard_, &QPushButton::clicked, this, [this] {
            if (onOtherDevices_)
                onOtherDevices_();
        });
        layout_->addWidget(dashboard_, 0, Qt::AlignHCenter);
        layout_->addStretch(1);
        return;
    }
    const ViewerDevice primary = inputs_.devices[*index];
    const QString name = QString::fromStdString(DeviceFaces::displayName(primary, inputs_.alias));
    tile_ = new PlatformTile(DeviceFaces::isPC(primary), 96, this);
    layout_->addWidget(tile_, 0, Qt::AlignHCenter);
    layout_->addWidget(new QLabel(name, this), 0, Qt::AlignHCenter);
    layout_->addWidget(
        new QLabel(QString::fromStdString(stateLine(primary, inputs_.onLAN)), this), 0, Qt::AlignHCenter);
    const bool openingThis = inputs_.connecting == primary.deviceId;
    big_ = new QPushButton(openingThis ? QStringLiteral("…") : QStringLiteral("Control ") + name, this);
    big_->setMaximumWidth(340);
    big_->setEnabled(!inputs_.connecting);
    connect(big_, &QPushButton::clicked, this, [this, primary] {
        if (inputs_.onControl)
            inputs_.onControl(primary);
    });
    layout_->addWidget(big_, 0, Qt::AlignHCenter);
    if (inputs_.devices.size() >= 2) {
        toggle_ = new QPushButton(
            picking_ ? QStringLiteral("Hide other devices ▴") : QStringLiteral("Other devices ▾"), this);
        toggle_->setFlat(true);
        connect(toggle_, &QPushButton::clicked, this, [this] {
            picking_ = !picking_;
            QMetaObject::invokeMethod(
                this, [this] { rebuild(); }, Qt::QueuedConnection);
        });
        layout_->addWidget(toggle_, 0, Qt::AlignHCenter);
        if (picking_)
            for (const auto& d : inputs_.devices) {
                if (d.deviceId == primary.deviceId)
                    continue;
                auto* row = new QPushButton(
                    QString::fromStdString(DeviceFaces::displayName(d, inputs_.alias)), this);
                row->setMaximumWidth(340);
                row->setIcon(platformIcon(d, inputs_.onLAN, 14, 20, devicePixelRatioF()));
                row->setIconSize(QSize(20, 15));
                connect(row, &QPushButton::clicked, this, [this, id = d.deviceId] {
                    pickedId_ = id;
                    picking_ = false;
                    QMetaObject::invokeMethod(
                        this, [this] { rebuild(); }, Qt::QueuedConnection);
                });
                layout_->addWidget(row, 0, Qt::AlignHCenter);
                rows_.push_back(row);
            }
    }
    layout_->addStretch(1);
}

CommandDeviceFace::CommandDeviceFace(DeviceFaceInputs inputs, QWidget* parent)
    : QWidget(parent)
    , inputs_(std::move(inputs))
    , field_(new QLineEdit(this))
    , message_(new QLabel(this))
    , list_(new QVBoxLayout)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    field_->setPlaceholderText(QStringLiteral("Type a device name…"));
    column->addWidget(field_);
    column->addWidget(new QLabel(QStringLiteral("DEVICES"), this));
    column->addLayout(list_);
    column->addWidget(message_);
    column->addStretch(1);
    connect(field_, &QLineEdit::textChanged, this, &CommandDeviceFace::rebuild);
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        const auto rows
            = DeviceFaces::commandRows(inputs_.devices, field_->text().toStdString(), inputs_.alias);
        if (const auto chosen = DeviceFaces::commandSubmit(rows, inputs_.connecting.has_value());
            chosen && inputs_.onControl)
            inputs_.onControl(*chosen);
    });
    rebuild();
}

void CommandDeviceFace::setInputs(DeviceFaceInputs inputs)
{
    inputs_ = std::move(inputs);
    rebuild();
}

QString CommandDeviceFace::message() const
{
    return message_->isHidden() ? QString() : message_->text();
}

void CommandDeviceFace::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

void CommandDeviceFace::rebuild()
{
    clearLayout(list_);
    rows_.clear();
    const std::string query = field_->text().toStdString();
    const auto rows = DeviceFaces::commandRows(inputs_.devices, query, inputs_.alias);
    message_->setVisible(rows.empty());
    message_->setText(QString::fromStdString(DeviceFaces::emptyCommandMessage(query)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ViewerDevice& d = rows[i];
        QString text = QString::fromStdString(DeviceFaces::displayName(d, inputs_.alias) + "\n"
            + (DeviceFaces::isPC(d) ? "Windows" : "Mac") + " · " + stateLine(d, inputs_.onLAN));
        if (inputs_.connecting == d.deviceId)
            text += QStringLiteral("  …");
        else if (i == 0)
            text += QStringLiteral("  ↵");
        auto* row = new QPushButton(text, this);
        row->setFlat(true);
        row->setIcon(platformIcon(d, inputs_.onLAN, 15, 22, devicePixelRatioF()));
        row->setIconSize(QSize(22, 16));
        row->setEnabled(!inputs_.connecting);
        connect(row, &QPushButton::clicked, this, [this, d] {
            if (inputs_.onControl)
                inputs_.onControl(d);
        });
        list_->addWidget(row);
        rows_.push_back(row);
    }
}

} // namespace kovra::ui
