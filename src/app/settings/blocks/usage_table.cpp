#include "app/settings/blocks/usage_table.h"

#include "app/settings/blocks/usage_rows.h"
#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

QLabel* cell(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
    l->setFixedWidth(54);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// A label cut with an ellipsis at its end when the line is too narrow.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget* parent)
        : QLabel(parent)
        , full_(std::move(text))
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QLabel::resizeEvent(e);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    }

private:
    QString full_;
};

} // namespace

QWidget* indentedDivider(QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(14, 0, 0, 0);
    auto* rule = new QFrame(holder);
    rule->setFixedHeight(1);
    rule->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(Brand::line().name(QColor::HexArgb)));
    h->addWidget(rule);
    return holder;
}

UsageTable::UsageTable(
    ThemeStore& theme, const std::vector<UsageSummary::Row>& rows, size_t count, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("usageTable"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* heading = new QWidget(this);
    auto* hh = new QHBoxLayout(heading);
    hh->setContentsMargins(14, 10, 14, 6);
    hh->setSpacing(8);
    QFont headFont = ui::designFont(10.5, QFont::DemiBold, this);
    headFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    const QColor accent2 = theme.scheme().accent2;
    auto* feature = new QLabel(QStringLiteral("Feature"), heading);
    feature->setFont(headFont);
    feature->setStyleSheet(QStringLiteral("color: %1;").arg(accent2.name(QColor::HexArgb)));
    hh->addWidget(feature, 1);
    for (const char* title : { "7 days", "30 days", "Year" })
        hh->addWidget(cell(QString::fromUtf8(title), headFont, accent2, heading));
    column->addWidget(heading);

    QFont rowFont = ui::designFont(12, QFont::Normal, this);
    rowFont.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    for (size_t i = 0; i < std::min(count, rows.size()); ++i) {
        const auto& r = rows[i];
        column->addWidget(indentedDivider(this));
        auto* line = new QWidget(this);
        line->setObjectName(QString::fromStdString("usageRow:" + r.id));
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(14, 6, 14, 6);
        h->setSpacing(8);
        auto* label = new ElidedLabel(QString::fromStdString(r.label), line);
        label->setFont(rowFont);
        label->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::ink().name(QColor::HexArgb)));
        h->addWidget(label, 1);
        std::vector<QString> texts { QString::fromStdString(r.label) };
        for (long long n : { r.week, r.month, r.year }) {
            const QString text = QString::fromStdString(usageCell(n));
            texts.push_back(text);
            h->addWidget(cell(text, rowFont, Brand::ink(), line));
        }
        line->setAccessibleName(QString::fromStdString(usageRowAccessibleName(r)));
        cells_.push_back(std::move(texts));
        column->addWidget(line);
    }
}

std::vector<std::vector<QString>> UsageTable::cells() const
{
    return cells_;
}

} // namespace kovra::settings
