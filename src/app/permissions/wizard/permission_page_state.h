// What a permission page shows and does, as pure rules over one record: the page's inputs, its own
// state (asked, waited seconds, restarting, a fresh check in flight) and what it read of the world
// when it was built (the relaunch mark, cleared legacy grants, System Settings' restart, other copies
// of the app). The page widget builds from these answers only.
#pragma once

#include "app/host/permission_model.h"

#include <set>

namespace kovra {

struct PermissionPageState {
    // ---- inputs
    std::string productName;
    std::string bundleDisplayName;
    VQPermission permission;
    int index = 0;
    int total = 0;
    bool isGranted = false;
    bool isTickedDead = false;
    bool forcedDidAsk = false;
    bool forcedRelaunched = false;
    bool forcedLegacyNotice = false;
    // ---- the page's own state
    bool didAskState = false;
    int waitedSeconds = 0;
    bool restarting = false;
    bool freshInFlight = false;
    // ---- read from the world when built
    bool relaunchTried = false;
    std::optional<std::string> service; ///< the privacy service of the permission's pane
    std::set<std::string> clearedServices;
    bool wouldQuitNow = false;
    std::optional<double> restartedAt;
    std::optional<std::string> plusLine;
    std::vector<std::string> twinNames; ///< other copies' names that differ from the product's
    std::vector<std::string> listedNames; ///< the names this copy is listed under
    std::string paneTitle;
    bool hasDialogImage = false;
    bool hasFreshHook = false;

    static constexpr const char* relaunchTriedKey = "VQPermWizard.relaunchTried.";

    bool asked() const { return didAskState || forcedDidAsk; }
    bool legacyCleared() const;

    // ---- page texts
    std::string stepText() const;
    std::optional<std::string> settingsRestartLine() const;
    /// The line above the rows to tick (1 row; each one you want; both / all N).
    static std::string rowsHeadline(const VQPermission& permission, const std::string& productName);
    bool rowsPlain() const;
    std::optional<std::string> rowNote() const;
    bool showsRowsBlock() const { return !rowsPlain() || rowNote().has_value(); }
    std::optional<std::string> legacyNotice() const;
    bool showsRepairCallout() const { return !isGranted && isTickedDead; }
    /// The repair callout's explanation after a relaunch was tried (else the relaunch advice).
    bool repairAfterRelaunch() const { return forcedRelaunched || relaunchTried; }
    std::string repairAdvice() const;
    std::vector<std::string> repairSteps() const;
    bool showsGuidance() const { return !isGranted && !isTickedDead; }
    /// The restart line inside the guidance block.
    std::optional<std::string> guidanceRestartLine() const;

    // ---- the actions area
    std::string primaryLabel() const;
    bool isWaiting() const;
    std::string primaryAccessibilityLabel() const;
    bool showsQuitAndReopen() const;
    std::string waitLine() const;
    std::string skipLabel() const { return permission.isOptional ? "Skip" : "Skip for now"; }
    enum class Status { granted, hint, waiting };
    Status status() const;
    /// The status line's plain text (the waiting status without its link).
    std::string statusText() const;
    bool showsDragGuide() const;
    /// What the primary button does now.
    enum class Press { continueOn, relaunch, openPane };
    Press press() const;
    /// A wait tick counts (and may check a fresh copy) only while the page shows its waiting
    /// status after a press: never before the first one, and never once the grant is here.
    bool tickCounts() const { return asked() && status() == Status::waiting; }
    /// The fresh-process check is due after a counted tick (never for a granted permission: each
    /// check starts a new copy of the app).
    bool freshCheckDue() const;
};

} // namespace kovra
