// The wizard's last page: everything granted, or one plain sentence naming what is still off and
// what that means, and the button that closes the wizard. Keeps no state and writes nothing.
#pragma once

#include "app/permissions/permission_wizard.h"

#include <QWidget>

namespace kovra {

class DoneScreen : public QWidget {
    Q_OBJECT
public:
    /// Takes the mark of `brand` (it places it).
    DoneScreen(const VQResolvedBrand& brand, const VQWizardProduct& product, const GrantMap& granted,
        const std::vector<VQPermission>& permissions, std::function<void()> close, QWidget* parent = nullptr);

    /// The permissions, in order, whose `granted` entry is missing or false.
    static std::vector<VQPermission> outstanding(
        const GrantMap& granted, const std::vector<VQPermission>& permissions);
    /// "a", "a and b", "a, b, and c".
    static std::string englishList(const std::vector<std::string>& names);
    /// The status line for a non-empty outstanding list.
    static std::string stillOffLine(const std::vector<VQPermission>& outstanding, const std::string& product);
    static std::string headline(bool anythingOutstanding);
    static std::string statusLine(
        const std::vector<VQPermission>& outstanding, const VQWizardProduct& product);
    static std::string footnote(const VQWizardProduct& product);
};

} // namespace kovra
