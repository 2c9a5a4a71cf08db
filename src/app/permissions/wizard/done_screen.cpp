#include "app/permissions/wizard/done_screen.h"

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

std::vector<std::string> titlesOf(const std::vector<VQPermission>& permissions)
{
    std::vector<std::string> titles;
    for (const auto& p : permissions)
        titles.push_back(p.title);
    return titles;
}

// A centred paragraph laid out by the balanced wrap, 40 pt in from both sides.
QLayout* balanced(WizardText* text)
{
    auto* box = new QVBoxLayout;
    box->setContentsMargins(40, 0, 40, 0);
    auto* wrap = new VQBalancedWrap;
    wrap->addWidget(text);
    box->addLayout(wrap);
    return box;
}

} // namespace

std::vector<VQPermission> DoneScreen::outstanding(
    const GrantMap& granted, const std::vector<VQPermission>& permissions)
{
    std::vector<VQPermission> off;
    for (const auto& p : permissions) {
        const auto found = granted.find(p.id);
        if (found == granted.end() || !found->second)
            off.push_back(p);
    }
    return off;
}

std::string DoneScreen::englishList(const std::vector<std::string>& names)
{
    if (names.empty())
        return "";
    if (names.size() == 1)
        return names[0];
    if (names.size() == 2)
        return names[0] + " and " + names[1];
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        out += (i ? ", " : "") + names[i];
    return out + ", and " + names.back();
}

std::string DoneScreen::stillOffLine(const std::vector<VQPermission>& off, const std::string& product)
{
    std::vector<VQPermission> required;
    for (const auto& p : off)
        if (!p.isOptional)
            required.push_back(p);
    if (!required.empty()) {
        const std::string pronoun = required.size() == 1 ? "it" : "them";
        return product + " needs " + englishList(titlesOf(required)) + " to work. Go back to turn " + pronoun
            + " on, or turn " + pronoun + " on any time later.";
    }
    const std::string list = englishList(titlesOf(off));
    if (off.size() == 1 && off[0].costOfSkipping) {
        const std::string cost = kit::trimmed(*off[0].costOfSkipping);
        if (!cost.empty())
            return product + " works now. " + list + " is still off. " + cost;
    }
    const bool one = off.size() == 1;
    return product + " works now. " + list + " " + (one ? "is" : "are") + " still off. You can turn "
        + (one ? "it" : "them") + " on any time.";
}

std::string DoneScreen::headline(bool anythingOutstanding)
{
    return anythingOutstanding ? "Ready when you are." : "All set.";
}

std::string DoneScreen::statusLine(const std::vector<VQPermission>& off, const VQWizardProduct& product)
{
    return off.empty() ? product.name + " has everything it needs." : stillOffLine(off, product.name);
}

std::string DoneScreen::footnote(const VQWizardProduct& product)
{
    // This desktop has no privacy pane of its own to change them in.
    return "Change these any time from " + (product.reopenHint ? *product.reopenHint : product.name + " Settings")
        + ".";
}

DoneScreen::DoneScreen(const VQResolvedBrand& brand, const VQWizardProduct& product, const GrantMap& granted,
    const std::vector<VQPermission>& permissions, std::function<void()> close, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kovra.wizard.done"));
    const auto off = outstanding(granted, permissions);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);
    page->addStretch(1);
    if (brand.mark) {
        placeMark(brand.mark, 44);
        brand.mark->setParent(this);
        page->addWidget(brand.mark, 0, Qt::AlignHCenter);
    }
    auto* head = new WizardText(
        q(headline(!off.empty())), wizardFont(24, QFont::DemiBold), brand.ink, Qt::AlignHCenter, this);
    head->setObjectName(QStringLiteral("headline"));
    head->setSingleLine(true);
    page->addWidget(head, 0, Qt::AlignHCenter);
    auto* status = new WizardText(
        q(statusLine(off, product)), wizardFont(13.5), brand.inkMuted, Qt::AlignHCenter, this);
    status->setObjectName(QStringLiteral("status"));
    page->addLayout(balanced(status));
    WizardButton::Look look;
    look.font = wizardFont(13.5, QFont::DemiBold);
    look.ink = brand.onAccent;
    look.fill = brand.accent;
    look.padX = 26;
    look.padY = 9;
    look.radius = 8;
    auto* done = new WizardButton(QStringLiteral("Done"), look, this);
    done->setObjectName(QStringLiteral("kovra.wizard.doneButton"));
    connect(done, &QAbstractButton::clicked, this, [close] {
        if (close)
            close();
    });
    auto* buttonBox = new QVBoxLayout;
    buttonBox->setContentsMargins(0, 4, 0, 0);
    buttonBox->addWidget(done, 0, Qt::AlignHCenter);
    page->addLayout(buttonBox);
    auto* note = new WizardText(q(footnote(product)), wizardFont(11), brand.inkMuted, Qt::AlignHCenter, this);
    note->setObjectName(QStringLiteral("footnote"));
    page->addLayout(balanced(note));
    page->addStretch(1);
}

} // namespace kovra
