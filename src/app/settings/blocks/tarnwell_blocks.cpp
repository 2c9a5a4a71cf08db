#include "app/settings/blocks/tarnwell_blocks.h"

#include "app/settings/blocks/access_blocks.h"
#include "app/settings/blocks/tarnwell_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

// One item: the app's icon, a name over a detail line, and a button at the end.
QWidget* itemRow(const SettingsBindings& b, const QString& bundleID, const QString& name,
    const std::optional<QString>& detail, BrandButton* button)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(14, 8, 14, 8);
    h->setSpacing(10);
    if (b.appIcon)
        if (QWidget* icon = b.appIcon(bundleID, row))
            h->addWidget(icon);
    auto* words = new QVBoxLayout;
    words->setSpacing(1);
    words->addWidget(blockText(name, 13, QFont::Medium, Brand::ink(), false, false, row));
    if (detail)
        words->addWidget(blockText(*detail, 11, QFont::Normal, Brand::ink2(), false, false, row));
    h->addLayout(words, 1);
    h->addSpacing(8);
    button->setParent(row);
    h->addWidget(button);
    return row;
}

} // namespace

TarnwellIntroBlock::TarnwellIntroBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::tarnwellIntro, inputs, parent)
{
}

std::vector<BlockGroup> TarnwellIntroBlock::groups() const
{
    return { tarnwellIntroRows() };
}

RowControl TarnwellIntroBlock::control(const BlockRow&)
{
    auto* intro = new QWidget;
    intro->setObjectName(QStringLiteral("tarnwellIntro"));
    auto* v = new QVBoxLayout(intro);
    v->setContentsMargins(14, 10, 14, 10);
    v->setSpacing(8);
    const auto texts = tarnwellIntroTexts();
    v->addWidget(wrappedText(qs(texts[0]), 13, QFont::Normal, Brand::ink(), intro));
    v->addWidget(wrappedText(qs(texts[1]), 11.5, QFont::Normal, Brand::ink2(), intro));
    v->addWidget(wrappedText(qs(texts[2]), 11.5, QFont::Normal, Brand::ink2(), intro));
    return RowControl::of(intro);
}

TarnwellShareBlock::TarnwellShareBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::tarnwellShare, inputs, parent)
{
}

std::vector<BlockGroup> TarnwellShareBlock::groups() const
{
    return { tarnwellShareRows(b_.coherenceEnabled.get()) };
}

RowControl TarnwellShareBlock::control(const BlockRow&)
{
    return RowControl::switchOf(redrawing(b_.coherenceEnabled, this));
}

TarnwellHereBlock::TarnwellHereBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::tarnwellHere, inputs, parent)
{
}

std::vector<BlockGroup> TarnwellHereBlock::groups() const
{
    std::vector<PulledWindowLine> windows;
    for (const auto& w : b_.pulledWindows)
        windows.push_back({ w.id.toStdString(), w.appName.toStdString(), w.title.toStdString() });
    std::vector<DockIconLine> icons;
    for (const auto& i : b_.dockIcons)
        icons.push_back({ i.id.toStdString(), i.name.toStdString(),
            i.bundleID ? std::optional<std::string>(i.bundleID->toStdString()) : std::nullopt });
    const auto both = tarnwellHereRows(windows, icons,
        b_.mintFailure ? std::optional<std::string>(b_.mintFailure->toStdString()) : std::nullopt);
    return { both[0], both[1] };
}

QString TarnwellHereBlock::shownWords() const
{
    QString words;
    for (const auto& w : b_.pulledWindows)
        words += w.id + QLatin1Char('|') + w.appName + QLatin1Char('|') + w.title + QLatin1Char('|')
            + w.bundleID;
    for (const auto& i : b_.dockIcons)
        words += i.id + QLatin1Char('|') + i.name + QLatin1Char('|') + i.bundleID.value_or(QString());
    return words;
}

RowControl TarnwellHereBlock::control(const BlockRow& row)
{
    if (row.key == "folder") {
        auto* reveal = new BrandButton(theme(), QStringLiteral("Show in the File Manager"), std::nullopt, false, false,
            b_.actions.revealTarnFolder);
        reveal->setObjectName(QStringLiteral("tarnwellShowFolder"));
        return RowControl::of(reveal);
    }
    for (const auto& w : b_.pulledWindows)
        if (qs(row.key) == QStringLiteral("window:") + w.id) {
            auto* close
                = new BrandButton(theme(), QStringLiteral("Close"), std::nullopt, false, false, w.close);
            close->setObjectName(QStringLiteral("tarnwellCloseWindow"));
            close->setAccessibleName(qs(closeWindowAccessibleName(w.appName.toStdString())));
            return RowControl::of(itemRow(
                b_, w.bundleID, w.appName, w.title.isEmpty() ? std::nullopt : std::optional(w.title), close));
        }
    for (const auto& i : b_.dockIcons)
        if (qs(row.key) == QStringLiteral("icon:") + i.id) {
            auto* remove
                = new BrandButton(theme(), QStringLiteral("Remove"), std::nullopt, false, false, i.remove);
            remove->setObjectName(QStringLiteral("tarnwellRemoveLauncher"));
            remove->setAccessibleName(qs(removeIconAccessibleName(i.name.toStdString())));
            const auto bundle
                = i.bundleID ? std::optional<std::string>(i.bundleID->toStdString()) : std::nullopt;
            return RowControl::of(
                itemRow(b_, i.bundleID.value_or(QString()), i.name, qs(dockIconDetail(bundle)), remove));
        }
    return {};
}

SettingsBlockView* makeTarnwellBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::tarnwellIntro:
        return new TarnwellIntroBlock(inputs, parent);
    case SettingsBlock::tarnwellShare:
        return new TarnwellShareBlock(inputs, parent);
    case SettingsBlock::tarnwellHere:
        return new TarnwellHereBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
