// Window shots: every wizard page in both appearances and the drag card in its three states,
// rendered off screen to PNG files, with a report of whether each page's content fits its window.
// Each frame waits a bounded time; a frame that does not settle is reported as not rendered.
#pragma once

#include "app/permissions/permission_wizard.h"

#include <QImage>

namespace kovra {

struct VQWindowShots {
    /// One wizard page in one state.
    struct Shot {
        std::string name;
        int step = -1; ///< -1 summary, 0..N-1 a permission's page, N the finish page
        std::set<std::string> granted;
        bool waiting = false;
        bool legacyCleared = false;
    };
    /// The forced inputs a page is built with.
    struct PageInputs {
        int step = -1;
        GrantMap forcedGrants;
        bool forcedDidAsk = false;
        std::set<std::string> forcedTickedDead;
        bool forcedRelaunched = false;
        bool forcedLegacyNotice = false;
    };
    /// Builds the wizard's content for a shot in place of the wizard window's own view (tests);
    /// a builder that gives none leaves the frame out.
    static inline std::function<QWidget*(const PageInputs&, bool dark)> pageBuilder {};
    /// A page that is still busy sets this dynamic property to true until it has settled.
    static constexpr const char* settlingProperty = "vqSettling";
    /// How long a frame may take to settle after its first slice, and to render at all.
    static inline double settleLimit = 3.0;
    static inline double frameLimit = 15.0;

    static std::vector<Shot> shots(
        const VQWizardProduct& product, const std::vector<VQPermission>& permissions);
    /// VQ_WINDOWSHOT_HEIGHT read in full as a finite number, else `configured`.
    static double height(const std::optional<std::string>& variable, double configured);
    /// The fit text of a frame and whether it runs past the fold.
    static std::string fitText(QWidget* root, double deficit, bool& pastFold);
    /// The longest pane title of the permissions (the earlier one on a tie).
    static std::string longestPaneTitle(const std::vector<VQPermission>& permissions);
    static int run(const std::string& outDir);
};

} // namespace kovra
