#include "app/settings/shell/settings_shell.h"

#include "app/rail/rail_tunnel.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/diag_log.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace kovra::settings {

namespace {

QFont serif(double points, QFont::Weight weight)
{
    QFont font = ui::designFont(points, weight);
    font.setStyleHint(QFont::Serif);
    font.setFamilies({ QStringLiteral("DejaVu Serif"), QStringLiteral("serif") });
    return font;
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Brand::css(colour)));
    return label;
}

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The sidebar's ground: Brand.card at 45 %.
class SidebarGround : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ui::withAlpha(Brand::card(), 0.45));
    }
};

// A hairline between sidebar and column.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent)
        : QWidget(parent)
    {
        setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Brand::line());
    }
};

// A search result's link to its pane: icon, title, chevron, all accent2.
class PaneLink : public QAbstractButton {
public:
    PaneLink(ThemeStore& theme, const SettingsSection& pane, QWidget* parent)
        : QAbstractButton(parent)
        , theme_(theme)
        , pane_(pane)
    {
        setCursor(Qt::PointingHandCursor);
        setText(pane.titleString());
        setAccessibleName(pane.titleString());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF m(ui::designFont(11, QFont::Medium));
        return { int(std::ceil(12 + 4 + m.horizontalAdvance(text()) + 4 + 9)),
            int(std::ceil(m.height() + 2)) };
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = theme_.scheme().accent2;
        const double cy = height() / 2.0;
        ui::RibbonSymbols::paint(p, QRectF(0, cy - 6, 12, 12), qs(pane_.icon), ink);
        p.setFont(ui::designFont(11, QFont::Medium));
        p.setPen(ink);
        const QFontMetricsF m(p.font());
        const double tw = m.horizontalAdvance(text());
        p.drawText(QRectF(16, 0, tw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        ui::RibbonSymbols::paint(
            p, QRectF(16 + tw + 4, cy - 4.5, 9, 9), QStringLiteral("chevron.right"), ink);
    }

private:
    ThemeStore& theme_;
    const SettingsSection& pane_;
};

} // namespace

// ---- SettingsSidebarRow

SettingsSidebarRow::SettingsSidebarRow(ThemeStore& theme, const SettingsSection& section, QWidget* parent)
    : QAbstractButton(parent)
    , theme_(theme)
    , section_(section)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setText(section.titleString());
    setAccessibleName(section.titleString());
    setObjectName(QStringLiteral("pane-") + section.idString());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

void SettingsSidebarRow::setSelected(bool selected)
{
    setChecked(selected); // the selected trait
    update();
}

QSize SettingsSidebarRow::sizeHint() const
{
    const QFontMetricsF m(ui::designFont(13, QFont::DemiBold));
    return { 172, int(std::ceil(std::max(m.height(), 16.0) + 14)) };
}

void SettingsSidebarRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeScheme& scheme = theme_.scheme();
    const bool on = isChecked();
    if (on)
        p.fillPath(ui::roundedRect(QRectF(rect()), 9), ui::withAlpha(scheme.accent, 0.16));
    const double cy = height() / 2.0;
    ui::RibbonSymbols::paint(
        p, QRectF(12 + 9 - 6.5, cy - 6.5, 13, 13), qs(section_.icon), on ? scheme.accent2 : Brand::ink2());
    p.setFont(ui::designFont(13, on ? QFont::DemiBold : QFont::Normal));
    p.setPen(Brand::ink());
    p.drawText(
        QRectF(12 + 18 + 12, 0, width() - 42 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- SettingsHeader

SettingsHeader::SettingsHeader(ThemeStore& theme, const SettingsSection& section, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setObjectName(QStringLiteral("paneHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    auto* tile = new QWidget(this);
    tile->setFixedSize(38, 38);
    row->addWidget(tile, 0, Qt::AlignVCenter);
    auto* icon = new SymbolView(qs(section.icon), 17, theme_.scheme().accent2, QSize(38, 38), tile);
    connect(&theme_, &ThemeStore::schemeIDChanged, icon, [this, icon] {
        icon->setColor(theme_.scheme().accent2);
        update();
    });
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* title = plainLabel(section.titleString(), serif(18, QFont::Medium), Brand::ink(), this);
    title->setObjectName(QStringLiteral("paneTitle"));
    words->addWidget(title);
    auto* sentence = plainLabel(qs(section.sentence), ui::designFont(11.5), Brand::ink2(), this);
    sentence->setWordWrap(true);
    words->addWidget(sentence);
    row->addLayout(words, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SettingsHeader::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto card = ui::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    p.fillPath(card, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(card);
    // The icon tile sits at the card's inset, vertically centred.
    const QRectF tile(12, height() / 2.0 - 19, 38, 38);
    p.fillPath(ui::roundedRect(tile, 10), ui::withAlpha(theme_.scheme().accent, 0.16));
}

// ---- SettingsColumn

SettingsColumn::SettingsColumn(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("settingsColumnGround"));
    outer->setStyleSheet(
        QStringLiteral("#settingsColumnGround { background: %1; }").arg(Brand::css(Brand::bg())));
    auto* lay = new QHBoxLayout(outer);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    page_ = new QWidget(outer);
    page_->setObjectName(QStringLiteral("settingsColumn"));
    page_->setMaximumWidth(640);
    page_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stack_ = new QVBoxLayout(page_);
    stack_->setContentsMargins(24, 24, 24, 24);
    stack_->setSpacing(16);
    // No alignment: the column takes its full 640 (a left-aligned item would shrink to its hint).
    lay->addWidget(page_, 1);
    lay->addStretch(0);
    setWidget(outer);
    // A thin, flat scroll indicator on the dark ground.
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
        " QScrollBar::handle:vertical { background: rgba(255,255,255,0.18); border-radius: 2px; min-height: "
        "24px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    viewport()->setObjectName(QStringLiteral("settingsViewport"));
    viewport()->setStyleSheet(
        QStringLiteral("#settingsViewport { background: %1; }").arg(Brand::css(Brand::bg())));
}

// ---- SettingsSearchShell

SettingsSearchShell::SettingsSearchShell(
    SettingsBlockInputs inputs, Binding<QString> pane, Binding<QString> query, QWidget* parent)
    : QWidget(parent)
    , inputs_(std::move(inputs))
    , pane_(std::move(pane))
    , query_(std::move(query))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new SidebarGround(this);
    sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    sidebar->setFixedWidth(196);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(12, 0, 12, 0);
    side->setSpacing(3);
    auto* title = plainLabel(QStringLiteral("Settings"), serif(22, QFont::Medium), Brand::ink(), sidebar);
    title->setContentsMargins(12, 16, 12, 8);
    side->addWidget(title);
    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(6);
    searchRow->setContentsMargins(0, 0, 0, 8);
    searchRow->addWidget(
        new SymbolView(QStringLiteral("magnifyingglass"), 11, Brand::ink2(), QSize(13, 13), sidebar));
    search_ = new BrandField(inputs_.env.theme, QStringLiteral("Search"), query_, 1, 1, sidebar);
    search_->setObjectName(QStringLiteral("settingsSearch"));
    searchRow->addWidget(search_, 1);
    side->addLayout(searchRow);
    for (const SettingsSection& section : SettingsSection::byTask()) {
        auto* entry = new SettingsSidebarRow(inputs_.env.theme, section, sidebar);
        connect(entry, &QAbstractButton::clicked, this, [this, &section] { pick(section); });
        rows_.push_back(entry);
        side->addWidget(entry);
    }
    side->addStretch(1);
    foot_ = plainLabel(QString(), ui::designFont(10), Brand::ink2(), sidebar);
    foot_->setObjectName(QStringLiteral("buildLabel"));
    foot_->setWordWrap(true);
    foot_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    foot_->setContentsMargins(12, 0, 12, 12);
    side->addWidget(foot_);
    row->addWidget(sidebar);
    row->addWidget(new Hairline(this));
    column_ = new SettingsColumn(this);
    row->addWidget(column_, 1);
}

void SettingsSearchShell::pick(const SettingsSection& section)
{
    // The search is cleared first, so the chosen pane shows at once.
    query_.set(QString());
    search_->sync();
    pane_.set(section.idString());
}

bool SettingsSearchShell::blockPresent(SettingsBlock block) const
{
    // The Rozeruva block shows once the private tunnel has been seen on this computer.
    if (block == SettingsBlock::anywhere)
        return inputs_.defaults.boolValue(rail::kRailSeenKey);
    return blockOnThisDesktop(block);
}

void SettingsSearchShell::clearDetail()
{
    QVBoxLayout* stack = column_->stack();
    while (QLayoutItem* item = stack->takeAt(0)) {
        if (QWidget* w = item->widget())
            retire(w);
        delete item;
    }
    blocks_.clear();
    links_.clear();
    hits_.clear();
    empty_ = nullptr;
    header_ = nullptr;
    shownPane_.reset();
}

void SettingsSearchShell::addBlock(SettingsBlock block, QWidget* host, QVBoxLayout* into)
{
    SettingsBlockView* view = makeBlockView(block, inputs_, host);
    blocks_.push_back(view);
    into->addWidget(view);
}

void SettingsSearchShell::render(const SettingsBindings& b)
{
    const QString query = query_.get();
    const bool searching = isSearching(query);
    const SettingsSection& chosen = SettingsSection::resolve(pane_.get(), SettingsSection::byTask());
    for (SettingsSidebarRow* row : rows_)
        row->setSelected(!searching && row->section().id == chosen.id);
    foot_->setText(b.buildLabel);
    search_->sync();

    QVBoxLayout* stack = column_->stack();
    if (!searching) {
        if (showingResults_ || shownPane_ != chosen.idString()) {
            clearDetail();
            showingResults_ = false;
            header_ = new SettingsHeader(inputs_.env.theme, chosen, column_->page());
            stack->addWidget(header_);
            for (const SettingsBlock block : chosen.blocks)
                addBlock(block, column_->page(), stack);
            stack->addStretch(1);
            shownPane_ = chosen.idString();
            column_->verticalScrollBar()->setValue(0);
        }
    } else {
        const auto hits = settingsSearch(query, SettingsSection::byTask());
        if (!showingResults_ || hits != hits_ || hits.empty()) {
            clearDetail();
            showingResults_ = true;
            hits_ = hits;
            if (hits.empty()) {
                empty_
                    = plainLabel(nothingMatches(query), ui::designFont(13), Brand::ink2(), column_->page());
                empty_->setObjectName(QStringLiteral("nothingMatches"));
                empty_->setWordWrap(true);
                stack->addWidget(empty_);
            }
            for (const SettingsSearchHit& hit : hits) {
                auto* result = new QWidget(column_->page());
                auto* col = new QVBoxLayout(result);
                col->setContentsMargins(0, 0, 0, 0);
                col->setSpacing(4);
                auto* link = new PaneLink(inputs_.env.theme, *hit.pane, result);
                const SettingsSection* pane = hit.pane;
                connect(link, &QAbstractButton::clicked, this, [this, pane] { pick(*pane); });
                links_.push_back(link);
                col->addWidget(link, 0, Qt::AlignLeft);
                addBlock(hit.block, result, col);
                stack->addWidget(result);
            }
            stack->addStretch(1);
        }
    }
    for (SettingsBlockView* view : blocks_) {
        const bool present = blockPresent(view->block());
        view->setVisible(present);
        if (present)
            view->render(b);
    }
    // Once per search: what it shows, for the diagnostics (and whoever waits on the column).
    if (searching && query != loggedQuery_) {
        loggedQuery_ = query;
        DiagLog::shared().log("settings: the search \"" + query.toStdString() + "\" shows "
            + std::to_string(hits_.size()) + " row(s)");
    } else if (!searching) {
        loggedQuery_.clear();
    }
}

// ---- SettingsRoot

SettingsRoot::SettingsRoot(
    SettingsIA, SettingsBlockInputs inputs, Binding<QString> pane, Binding<QString> query, QWidget* parent)
    : QWidget(parent)
{
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    shell_ = new SettingsSearchShell(std::move(inputs), std::move(pane), std::move(query), this);
    lay->addWidget(shell_);
}

} // namespace kovra::settings
