// The wizard's first page: what the product needs from the system and how many, every permission
// with what it is for and whether it is on, and two ways on ("Get Started", "Not now"). A plain
// view of what it is given: no state, no probes, no writes.
#pragma once

#include "app/permissions/permission_wizard.h"

#include <QWidget>

namespace kovra {

class SummaryScreen : public QWidget {
    Q_OBJECT
public:
    /// Takes the mark of `brand` (it places it).
    SummaryScreen(const VQResolvedBrand& brand, const VQWizardProduct& product,
        const std::vector<VQPermission>& permissions, const GrantMap& granted, std::function<void()> start,
        std::function<void()> notNow, QWidget* parent = nullptr);

    /// "zero" … "nine" for 0 to 9, decimal digits otherwise.
    static std::string spelled(int n);
    /// The sentence under the heading (the product's lead, or its name, then the counted need).
    static std::string subtitle(const VQWizardProduct& product, int count);
    /// The line at the foot of the page.
    static std::string footerLine(const VQWizardProduct& product);
};

} // namespace kovra
