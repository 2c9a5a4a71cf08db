#include "app/settings/chrome/settings_group.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

// The card's shown children, top to bottom.
QList<QWidget*> shownRows(const QVBoxLayout* rows)
{
    QList<QWidget*> shown;
    for (int i = 0; i < rows->count(); ++i) {
        QWidget* w = rows->itemAt(i)->widget();
        if (w && !w->isHidden())
            shown.append(w);
    }
    return shown;
}

} // namespace

SettingsCard::SettingsCard(QWidget* parent)
    : QWidget(parent)
    , rows_(new QVBoxLayout(this))
{
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int SettingsCard::hairlineCount() const
{
    return std::max<int>(0, int(shownRows(rows_).size()) - 1);
}

void SettingsCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto card = ui::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    p.fillPath(card, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(card);
    // One hairline between each two shown children, in line with the rows' text.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QList<QWidget*> shown = shownRows(rows_);
    for (int i = 1; i < shown.size(); ++i) {
        const int y = shown[i]->geometry().top();
        p.drawLine(QPoint(14, y), QPoint(width() - 1, y));
    }
}

SettingsGroup::SettingsGroup(
    ThemeStore& theme, std::optional<QString> title, std::optional<QString> footnote, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (title) {
        title_ = new SectionLabel(*title, theme_, this);
        title_->setContentsMargins(2, 0, 0, 0);
        column->addWidget(title_);
    }
    card_ = new SettingsCard(this);
    column->addWidget(card_);
    footnote_ = new QLabel(this);
    footnote_->setTextFormat(Qt::PlainText);
    footnote_->setWordWrap(true);
    footnote_->setFont(ui::designFont(11));
    footnote_->setContentsMargins(2, 0, 0, 0);
    const QColor ink2 = Brand::ink2();
    footnote_->setStyleSheet(QStringLiteral("color: rgba(%1,%2,%3,%4); background: transparent;")
                                 .arg(ink2.red())
                                 .arg(ink2.green())
                                 .arg(ink2.blue())
                                 .arg(ink2.alphaF()));
    column->addWidget(footnote_);
    setFootnote(footnote);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SettingsGroup::addRow(QWidget* row)
{
    card_->rows()->addWidget(row);
    card_->update();
}

void SettingsGroup::setFootnote(const std::optional<QString>& footnote)
{
    footnote_->setText(footnote.value_or(QString()));
    footnote_->setVisible(footnote.has_value());
}

} // namespace kovra::settings
