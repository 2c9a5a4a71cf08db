// The wizard window's content: which page shows (summary, one page per permission, done), the
// live grant state read every second and whenever the app comes to the front, the one relaunch that
// makes a fresh input grant take effect, the ground and the footer with "Back". Built from a
// configuration and forced inputs it draws offscreen too (window shots, "--permission-shot").
#pragma once

#include "app/permissions/permission_wizard.h"

#include <QTimer>
#include <QWidget>

class QVBoxLayout;

namespace kovra {

class PermissionScreen;

class VQPermissionWizardView : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        VQWizardBrand brand;
        VQWizardProduct product {};
        std::vector<VQPermission> permissions {};
        std::function<void()> onClose {};
        std::optional<int> initialStep {};
        /// Answers for the ids it holds instead of the live probes (and no relaunch rule).
        std::optional<GrantMap> forcedGrants {};
        bool forcedDidAsk = false;
        /// Answers the ticked-but-not-honoured question for every permission not granted.
        std::optional<std::set<std::string>> forcedTickedDead {};
        bool forcedRelaunched = false;
        bool forcedLegacyNotice = false;
    };
    /// The least size the content allows (points).
    static constexpr int minimumWidth = 620;
    static constexpr int minimumHeight = 560;
    static constexpr int defaultWidth = 660;

    /// `dark`: the appearance the pages are drawn in.
    VQPermissionWizardView(Inputs inputs, bool dark, QWidget* parent = nullptr);

    int step() const { return step_; }
    const GrantMap& granted() const { return granted_; }
    const std::map<std::string, bool>& tickedDead() const { return tickedDead_; }
    bool dark() const { return dark_; }
    /// The page shown now (summary, permission or done).
    QWidget* page() const { return page_; }
    /// The permission page shown now, if any.
    PermissionScreen* permissionPage() const;

    /// What showing the view does: the initial step, then a refresh. Runs once on the first show;
    /// an offscreen render without a show calls it itself.
    void appear();
    /// Reads every permission again (see the class comment).
    void refresh();
    void advance();
    int firstOutstanding() const;
    void back();
    void setStep(int step);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showPage();
    bool footerShown() const;
    /// The brand's colours now, as one text (a theme change shows as a new text).
    std::string brandKey() const;

    Inputs inputs_;
    bool dark_;
    int step_ = -1;
    GrantMap granted_;
    std::map<std::string, bool> tickedDead_;
    bool sawListenDeny_ = false;
    bool appeared_ = false;
    QTimer ticker_;
    QVBoxLayout* column_ = nullptr;
    QWidget* page_ = nullptr;
    int pageStep_ = -2;
    std::string brandKey_;
    QWidget* footer_ = nullptr;
};

} // namespace kovra
