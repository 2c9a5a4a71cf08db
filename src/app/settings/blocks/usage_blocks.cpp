#include "app/settings/blocks/usage_blocks.h"

#include "app/settings/blocks/usage_rows.h"
#include "app/settings/blocks/usage_table.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

QLabel* figure(const std::string& text)
{
    auto* l = blockText(qs(text), 12, QFont::Normal, Brand::ink());
    return l;
}

} // namespace

UsageBlock::UsageBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::yourUsage, inputs, parent)
{
}

std::vector<BlockGroup> UsageBlock::groups() const
{
    return usageRows(b_.usage, b_.usageHidden.get());
}

QString UsageBlock::shownWords() const
{
    const auto& u = b_.usage;
    QString words = QStringLiteral("%1|%2|%3|%4|%5|")
                        .arg(u.sessionsWeek)
                        .arg(u.sessionsMonth)
                        .arg(u.sessionsYear)
                        .arg(u.medianFirstPictureMs ? *u.medianFirstPictureMs : -1)
                        .arg(showAll_ ? 1 : 0);
    for (const auto& r : u.rows)
        words += QStringLiteral("%1:%2:%3:%4:%5;")
                     .arg(qs(r.id), qs(r.label))
                     .arg(r.week)
                     .arg(r.month)
                     .arg(r.year);
    for (const auto& l : u.unused)
        words += qs(l) + QLatin1Char(';');
    return words;
}

void UsageBlock::flipShowAll()
{
    showAll_ = !showAll_;
    rerender();
}

RowControl UsageBlock::control(const BlockRow& row)
{
    const auto hidden = b_.usageHidden;
    if (row.key == "hidden") {
        auto* show = new BrandButton(
            theme(), QStringLiteral("Show"), QStringLiteral("eye"), false, false, [this, hidden] {
                hidden.set(false);
                renderSoon();
            });
        show->setObjectName(QStringLiteral("usageShow"));
        return RowControl::of(show);
    }
    if (row.key == "whatYouUse") {
        auto* hide = new BrandButton(
            theme(), QStringLiteral("Hide"), QStringLiteral("eye.slash"), false, false, [this, hidden] {
                hidden.set(true);
                renderSoon();
            });
        hide->setObjectName(QStringLiteral("usageHide"));
        return RowControl::of(hide);
    }
    if (row.key == "sessionsOpened")
        return RowControl::of(
            figure(sessionsText(b_.usage.sessionsWeek, b_.usage.sessionsMonth, b_.usage.sessionsYear)));
    if (row.key == "firstPicture")
        return RowControl::of(figure(firstPictureText(b_.usage.medianFirstPictureMs)));
    if (row.key == "unused") {
        auto* text = wrappedText(qs(unusedText(b_.usage.unused)), 11.5, QFont::Normal, Brand::ink2());
        text->setObjectName(QStringLiteral("usageUnused"));
        return RowControl::of(padded(text, 14, 10));
    }
    // The table, with its foot while there are more rows than the first ten.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("usageTableHolder"));
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 0, 4);
    v->setSpacing(0);
    const size_t total = b_.usage.rows.size();
    v->addWidget(new UsageTable(theme(), b_.usage.rows, usageVisibleRows(total, showAll_), holder));
    if (const auto foot = usageFootTitle(total, showAll_)) {
        v->addWidget(indentedDivider(holder));
        auto* line = new QWidget(holder);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(14, 8, 14, 8);
        auto* flip = new BrandButton(
            theme(), qs(*foot), std::nullopt, false, false,
            [this] { QTimer::singleShot(0, this, [this] { flipShowAll(); }); }, line);
        flip->setObjectName(QStringLiteral("usageShowAll"));
        h->addWidget(flip);
        h->addStretch(1);
        v->addWidget(line);
    }
    return RowControl::of(holder);
}

SettingsBlockView* makeUsageBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    if (block != SettingsBlock::yourUsage)
        return nullptr;
    return new UsageBlock(inputs, parent);
}

} // namespace kovra::settings
