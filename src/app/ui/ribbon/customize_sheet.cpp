#include "app/ui/ribbon/customize_sheet.h"

#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"
#include "app/viewer/input/capture_decision.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui {

namespace {

QFont sheetFont(double points, QFont::Weight weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(qRound(points)); // the fixed frames (210-wide field, 340-wide launcher) are in pixels too
    f.setWeight(weight);
    return f;
}

void setInk(QWidget* w, const QColor& colour)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::ButtonText, colour);
    w->setPalette(pal);
}

constexpr const char* kFullHelp
    = "Drag to reorder. The full bar and the small bar each keep their own arrangement. The "
      "device name leads, and full screen and minimize stay in the last two slots.";
// The release chord can be changed: the text names the one installed.
QString smallHelp()
{
    return QString::fromStdString(
        "Drag to reorder. The small bar is also the bar on a left or right edge. Every button "
        "here is yours to keep, drop or move. Customize is always on the bar's right-click "
        "menu, and "
        + viewer::describe(viewer::CaptureDecision::shared().releaseChord()) + " gives your keyboard back.");
}

} // namespace

RibbonCustomizeSheet::RibbonCustomizeSheet(
    viewer::RibbonContext context, viewer::StripOrderStore& store, ThemeStore& theme, QWidget* parent)
    : QDialog(parent)
    , model_(std::move(context), store)
    , theme_(theme)
{
    setObjectName("ribbonCustomize");
    setWindowTitle("Customize the ribbon");
    setWindowModality(Qt::WindowModal);
    setFixedSize(420, 470);
    // Its inks are the brand's, for the brand's dark ground: the sheet paints that ground, its
    // lists and buttons the card's, rather than the style's light grey under light text.
    QPalette ground = palette();
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        ground.setColor(group, QPalette::Window, Brand::bg());
        ground.setColor(group, QPalette::WindowText, Brand::ink());
        ground.setColor(group, QPalette::Base, Brand::card());
        ground.setColor(group, QPalette::AlternateBase, Brand::card());
        ground.setColor(group, QPalette::Text, Brand::ink());
        ground.setColor(group, QPalette::Button, Brand::card());
        ground.setColor(group, QPalette::ButtonText, Brand::ink());
    }
    setPalette(ground);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* title = new QLabel("Customize the ribbon", this);
    title->setFont(sheetFont(15, QFont::DemiBold));
    setInk(title, Brand::ink());
    title->setContentsMargins(18, 16, 18, 0);
    column->addWidget(title);

    auto* picker = new QWidget(this);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(18, 12, 18, 0);
    pickerRow->setSpacing(0);
    fullButton_ = new QPushButton("Full bar", picker);
    smallButton_ = new QPushButton("Small bar", picker);
    auto* group = new QButtonGroup(this);
    for (auto* b : { fullButton_, smallButton_ }) {
        b->setCheckable(true);
        b->setAutoDefault(false);
        group->addButton(b);
        pickerRow->addWidget(b);
    }
    fullButton_->setChecked(true);
    connect(fullButton_, &QPushButton::clicked, this, [this] { showForm(false); });
    connect(smallButton_, &QPushButton::clicked, this, [this] { showForm(true); });
    column->addWidget(picker);

    help_ = new QLabel(this);
    help_->setWordWrap(true);
    help_->setFont(sheetFont(11.5));
    setInk(help_, Brand::ink2());
    help_->setContentsMargins(18, 10, 18, 0);
    column->addWidget(help_);

    auto section = [&](const char* text) {
        auto* label = new QLabel(text, this);
        label->setFont(sheetFont(11, QFont::DemiBold));
        setInk(label, Brand::ink3());
        label->setContentsMargins(18, 10, 18, 4);
        column->addWidget(label);
    };
    section("In the bar");
    bar_ = new QListWidget(this);
    bar_->setDragDropMode(QAbstractItemView::InternalMove);
    bar_->setDefaultDropAction(Qt::MoveAction);
    column->addWidget(bar_, 3);
    connect(bar_->model(), &QAbstractItemModel::rowsMoved, this,
        [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
            model_.reorder(from, to);
            // The moved row's buttons are rebuilt from the stored list (the same order).
            QMetaObject::invokeMethod(
                this, [this] { reload(); }, Qt::QueuedConnection);
        });
    section("In the tray");
    tray_ = new QListWidget(this);
    column->addWidget(tray_, 2);
    everything_ = new QLabel("Everything is in the bar.", this);
    everything_->setFont(sheetFont(11.5));
    setInk(everything_, Brand::ink3());
    everything_->setContentsMargins(18, 4, 18, 4);
    column->addWidget(everything_);

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(18, 14, 18, 14);
    recommended_ = new QPushButton("Use recommended layout", footer);
    recommended_->setAutoDefault(false);
    connect(recommended_, &QPushButton::clicked, this, [this] {
        model_.useRecommended();
        reload();
    });
    auto* done = new QPushButton("Done", footer);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footerRow->addWidget(recommended_);
    footerRow->addStretch(1);
    footerRow->addWidget(done);
    column->addWidget(footer);

    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { reload(); });
    reload();
}

void RibbonCustomizeSheet::showForm(bool compact)
{
    (compact ? smallButton_ : fullButton_)->setChecked(true);
    model_.setShowingCompact(compact);
    reload();
}

void RibbonCustomizeSheet::addRow(QListWidget* list, const std::string& id, bool inBar)
{
    const auto entry = viewer::StripEntries::fromId(id);
    if (!entry)
        return;
    auto* row = new QWidget(list);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(6, 2, 6, 2);
    line->setSpacing(11);
    const QColor tint = theme_.scheme().accent2;
    auto* glyph = new QLabel(row);
    QPixmap pm(44, 44);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        RibbonSymbols::paint(p, QRectF(8, 8, 28, 28), viewer::StripEntries::symbol(*entry), tint);
    }
    pm.setDevicePixelRatio(2);
    glyph->setPixmap(pm);
    glyph->setFixedWidth(22);
    auto* label = new QLabel(viewer::StripEntries::label(*entry), row);
    label->setFont(sheetFont(13));
    setInk(label, Brand::ink());
    line->addWidget(glyph);
    line->addWidget(label);
    line->addStretch(1);
    if (const auto button = model_.rowButton(id, inBar)) {
        auto* b = new QPushButton(QString::fromStdString(*button), row);
        b->setFlat(true);
        b->setAutoDefault(false);
        b->setFont(sheetFont(11.5));
        setInk(b, tint);
        connect(b, &QPushButton::clicked, this, [this, id, inBar] {
            model_.move(id, !inBar);
            reload();
        });
        line->addWidget(b);
    }
    auto* item = new QListWidgetItem(list);
    item->setData(Qt::UserRole, QString::fromStdString(id));
    item->setSizeHint(row->sizeHint());
    list->setItemWidget(item, row);
}

void RibbonCustomizeSheet::reload()
{
    help_->setText(model_.showingCompact() ? smallHelp() : QString::fromUtf8(kFullHelp));
    bar_->clear();
    for (const auto& id : model_.barIDs())
        addRow(bar_, id, true);
    tray_->clear();
    const auto tray = model_.trayIDs();
    for (const auto& id : tray)
        addRow(tray_, id, false);
    tray_->setVisible(!tray.empty());
    everything_->setVisible(tray.empty());
    recommended_->setVisible(model_.offersRecommended());
}

} // namespace kovra::ui
