#include "app/permissions/wizard/summary_screen.h"

#include "app/permissions/kit_helpers.h"
#include "app/permissions/wizard/wizard_text.h"
#include "app/permissions/wizard/wizard_widgets.h"

#include <QBoxLayout>

namespace kovra {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

bool isGranted(const GrantMap& granted, const std::string& id)
{
    const auto found = granted.find(id);
    return found != granted.end() && found->second;
}

QWidget* permissionRow(const VQResolvedBrand& brand, const VQPermission& p, bool on, QWidget* parent)
{
    auto* row = new WizardPanel(10, brand.card, brand.cardLine, parent);
    row->setObjectName(q("kovra.wizard.row." + p.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 14, 14, 14);
    line->setSpacing(12);
    auto* symbolColumn = new QVBoxLayout;
    symbolColumn->setContentsMargins(0, 1, 0, 0);
    auto* symbol = new SymbolGlyph(on ? WizardSymbol::checkCircleFill : WizardSymbol::circle, 15,
        on ? brand.accentText : brand.quiet, row);
    symbol->setObjectName(QStringLiteral("status"));
    symbolColumn->addWidget(symbol, 0, Qt::AlignTop);
    line->addLayout(symbolColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* title = new WizardText(q(p.title), wizardFont(14, QFont::Medium), brand.ink, Qt::AlignLeft, row);
    title->setObjectName(QStringLiteral("title"));
    titleRow->addWidget(title, 0, Qt::AlignVCenter);
    if (p.isOptional) {
        auto* tag = new WizardCapsule(QStringLiteral("Optional"), wizardFont(10, QFont::Medium), brand.tagInk,
            brand.tag, 6, 2, {}, row);
        tag->setObjectName(QStringLiteral("optional"));
        titleRow->addWidget(tag, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto* benefit = new WizardText(q(p.benefit), wizardFont(12.5), brand.inkMuted, Qt::AlignLeft, row);
    benefit->setObjectName(QStringLiteral("benefit"));
    texts->addWidget(benefit);
    line->addLayout(texts, 1);
    return row;
}

} // namespace

std::string SummaryScreen::spelled(int n)
{
    static const char* const words[]
        = { "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine" };
    return n >= 0 && n <= 9 ? words[n] : std::to_string(n);
}

std::string SummaryScreen::subtitle(const VQWizardProduct& product, int count)
{
    const std::string sentence = count == 1
        ? "needs one permission from macOS. Here is what it is for."
        : "needs " + spelled(count) + " permissions from macOS. Here is what each one is for.";
    const std::string lead = product.summaryLead ? kit::trimmed(*product.summaryLead) : std::string();
    if (!lead.empty())
        return lead + " It " + sentence;
    return product.name + " " + sentence;
}

std::string SummaryScreen::footerLine(const VQWizardProduct& product)
{
    // No desktop settings hold these grants: the product's own place checks them again.
    return "You can check any of these again later from "
        + (product.reopenHint ? *product.reopenHint : product.name + " Settings") + ".";
}

SummaryScreen::SummaryScreen(const VQResolvedBrand& brand, const VQWizardProduct& product,
    const std::vector<VQPermission>& permissions, const GrantMap& granted, std::function<void()> start,
    std::function<void()> notNow, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kovra.wizard.summary"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addSpacerItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* header = new QVBoxLayout;
    header->setContentsMargins(28, 0, 28, 22);
    header->setSpacing(14);
    if (brand.mark) {
        placeMark(brand.mark, 40);
        brand.mark->setParent(this);
        header->addWidget(brand.mark, 0, Qt::AlignLeft);
    }
    auto* title = new WizardText(
        q("Set up " + product.name), wizardFont(26, QFont::DemiBold), brand.ink, Qt::AlignLeft, this);
    title->setObjectName(QStringLiteral("title"));
    header->addWidget(title);
    auto* sub = new WizardText(q(subtitle(product, static_cast<int>(permissions.size()))), wizardFont(14),
        brand.inkMuted, Qt::AlignLeft, this);
    sub->setObjectName(QStringLiteral("subtitle"));
    header->addWidget(sub);
    page->addLayout(header);

    auto* list = new QVBoxLayout;
    list->setContentsMargins(28, 0, 28, 0);
    list->setSpacing(10);
    for (const auto& p : permissions)
        list->addWidget(permissionRow(brand, p, isGranted(granted, p.id), this));
    page->addLayout(list);

    page->addSpacing(28);
    WizardButton::Look look;
    look.font = wizardFont(13.5, QFont::DemiBold);
    look.ink = brand.onAccent;
    look.fill = brand.accent;
    look.padX = 22;
    look.padY = 9;
    look.radius = 8;
    auto* getStarted = new WizardButton(QStringLiteral("Get Started"), look, this);
    getStarted->setObjectName(QStringLiteral("kovra.wizard.getStarted"));
    connect(getStarted, &QAbstractButton::clicked, this, [start] {
        if (start)
            start();
    });
    page->addWidget(getStarted, 0, Qt::AlignHCenter);
    page->addSpacing(12);
    auto* later = new WizardLink(QStringLiteral("Not now"), wizardFont(12), brand.inkMuted, this);
    later->setObjectName(QStringLiteral("kovra.wizard.notNow"));
    connect(later, &QAbstractButton::clicked, this, [notNow] {
        if (notNow)
            notNow();
    });
    page->addWidget(later, 0, Qt::AlignHCenter);
    page->addSpacerItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(28, 0, 28, 16);
    auto* wrap = new VQBalancedWrap;
    auto* line
        = new WizardText(q(footerLine(product)), wizardFont(11), brand.inkMuted, Qt::AlignHCenter, this);
    line->setObjectName(QStringLiteral("footer"));
    wrap->addWidget(line);
    footer->addLayout(wrap);
    page->addLayout(footer);
}

} // namespace kovra
