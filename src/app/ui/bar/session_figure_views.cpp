#include "app/ui/bar/session_figure_views.h"

#include "app/shell/brand.h"

#include <QHBoxLayout>
#include <QMenu>

namespace kovra::ui {

TransportChipButton::TransportChipButton(std::function<TransportChipFacts()> facts, bool compact,
    std::function<void()> switchToCable, QWidget* parent)
    : QToolButton(parent)
    , facts_(std::move(facts))
    , compact_(compact)
    , switchToCable_(std::move(switchToCable))
    , menu_(new QMenu(this))
{
    setAutoRaise(true);
    // The leg's word in the soft light ink over the dark bar.
    QPalette ink = palette();
    ink.setColor(QPalette::ButtonText, Brand::ink2());
    ink.setColor(QPalette::WindowText, Brand::ink2());
    setPalette(ink);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &TransportChipButton::refresh);
    refresh();
}

void TransportChipButton::setCompact(bool compact)
{
    if (compact_ == compact)
        return;
    compact_ = compact;
    refresh();
}

void TransportChipButton::refresh()
{
    view_ = TransportChip::view(facts_(), compact_);
    setText(QString::fromStdString(view_.label.empty() ? view_.symbol : view_.label));
    setToolTip(QString::fromStdString(view_.help));
    setAccessibleName(QString::fromStdString(view_.accessibility));
    menu_->clear();
    Brand::setReadableGreyed(menu_);
    using Row = TransportChipView::ActionRow;
    if (view_.action == Row::button) {
        QAction* action = menu_->addAction(QString::fromStdString(view_.buttonTitle));
        action->setEnabled(view_.buttonEnabled);
        connect(action, &QAction::triggered, this, [this] {
            if (switchToCable_)
                switchToCable_();
        });
    } else if (view_.action != Row::none) {
        menu_->addAction(QString::fromStdString(view_.buttonTitle))->setEnabled(false);
    }
    for (std::size_t i = 0; i < view_.menuTexts.size(); ++i) {
        if (view_.action != Row::none && i + 1 == view_.menuTexts.size())
            menu_->addSeparator();
        menu_->addAction(QString::fromStdString(view_.menuTexts[i]))->setEnabled(false);
    }
}

RebuildBadgeLabel::RebuildBadgeLabel(std::string room, bool compact, RebuildLedger& ledger, QWidget* parent)
    : QLabel(parent)
    , room_(std::move(room))
    , ledger_(ledger)
{
    setCompact(compact);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(255,255,255,18); border: 1px solid %2;"
                                 " border-radius: 9px; }")
                      .arg(Brand::ink().name(), Brand::line().name(QColor::HexArgb)));
    watch_ = ledger_.byDevice.subscribe([this](const auto&) { refresh(); });
    refresh();
}

void RebuildBadgeLabel::setCompact(bool compact)
{
    setContentsMargins(compact ? 5 : 7, 3, compact ? 5 : 7, 3);
}

void RebuildBadgeLabel::refresh()
{
    const auto it = ledger_.byDevice->find(room_);
    if (it == ledger_.byDevice->end() || it->second.total() <= 0) {
        hide();
        return;
    }
    setText(QStringLiteral("⟳ %1").arg(it->second.total()));
    setToolTip(QString::fromStdString(it->second.help()));
    setAccessibleName(QString::fromStdString(it->second.summary()));
    show();
}

HealthStripWidget::HealthStripWidget(QWidget* parent)
    : QWidget(parent)
    , label_(new QLabel(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->addWidget(label_);
    layout->addStretch(1);
    setFixedHeight(22);
    label_->setTextFormat(Qt::PlainText);
    QFont font = label_->font();
    font.setPointSizeF(11);
    label_->setFont(font);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, Brand::ink2());
    label_->setPalette(palette);
    setFigures(HealthFigures());
}

void HealthStripWidget::setFigures(const HealthFigures& figures)
{
    QStringList fields;
    for (const auto& f : HealthStrip::fields(figures))
        fields << QString::fromStdString(f);
    label_->setText(fields.join(QStringLiteral(" · ")));
}

QString HealthStripWidget::text() const
{
    return label_->text();
}

} // namespace kovra::ui
