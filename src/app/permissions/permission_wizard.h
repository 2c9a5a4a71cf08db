// The permission wizard kit's driver: its configuration (product, brand, permissions, hooks),
// the decision whether the wizard is needed (skips, settle windows after a login or a re-grant),
// presenting it, the fresh-process check that tells a grant only a new process sees from a missing
// one, the bounded automatic restart, and the prompts. Main thread unless said otherwise.
#pragma once

#include "app/host/permission_model.h"
#include "app/permissions/drag/drag_companion.h"
#include "app/permissions/wizard_brand.h"

#include <map>
#include <set>

namespace kovra {

using GrantMap = std::map<std::string, bool>;

struct VQPermissionWizard {
    // ---- configuration
    static inline VQWizardProduct product {};
    static inline std::optional<VQWizardBrand> brand {};
    static inline std::vector<VQPermission> permissions {};
    static inline double contentHeight = 700;
    static inline std::function<void(const std::string&)> onDecision {};
    /// Asks a fresh copy what each permission reads there (off the main thread); none: no answer.
    static inline std::function<std::optional<GrantMap>()> freshProcessGrants {};
    /// Restarts the app; true when the restart is under way.
    static inline std::function<bool()> restartThisProcess {};
    static constexpr const char* permissionCheckFlag = "--permission-check";
    static bool armed() { return freshProcessGrants && restartThisProcess; }
    /// The process was started only to answer a command-line question of the kit.
    static bool isCLIQuestion();
    /// Writes one decision line: the system log ("VQPermissionWizard: " + line) and onDecision.
    static void decision(const std::string& line);

    // ---- the world the driver reads; tests replace these (manual clock, recorded relaunch)
    struct World {
        std::function<double()> now; ///< seconds since 1970
        std::function<double()> uptime; ///< seconds since boot
        std::function<double()> launchDate; ///< when this run started, seconds since 1970
        std::function<void(double seconds, std::function<void()>)> schedule; ///< later on the main thread
        std::function<void(std::function<void()>)> background; ///< on a worker thread
        std::function<void(std::function<void()>)> onMain; ///< on the main thread, later
        std::function<std::vector<std::string>()> arguments; ///< the argument vector, program included
        std::function<std::optional<std::string>(const std::string&)> environment;
        std::function<bool()> appActive;
        std::function<bool(const std::filesystem::path&)> installed; ///< the installed-copy rule
        /// Builds or brings forward the wizard window (activate or front without focus); false when
        /// none could be shown. `close` ends it.
        std::function<void(bool activate)> showWindow;
        std::function<bool()> windowOpen;
        std::function<void()> closeWindow;
        std::function<void()> hideDragHelper;
        /// Replaces the app's relauncher for relaunchApp (tests); empty: the app's own.
        std::function<void(bool background)> relaunch;
    };
    static World& world();
    /// Back to the process's own world.
    static void resetWorld();

    // ---- skip records
    static std::set<std::string> skippedIDs();
    static void markSkipped(const std::string& id);
    static void skipOutstanding(const GrantMap& granted);

    // ---- driver
    static inline std::set<std::string> priorGranted {};
    static inline std::optional<std::string> priorRecordWriter {};
    static inline double loginUptimeSeconds = 600.0;
    static inline double loginSettleSeconds = 180.0;
    static inline double regrantSettleSeconds = 15.0;
    enum class Presentation { activate, frontWithoutFocus };
    static Presentation presentation(bool activate)
    {
        return activate ? Presentation::activate : Presentation::frontWithoutFocus;
    }
    /// A wizard window is open (kit-internal).
    static inline bool windowStored = false;

    static void configure(
        VQWizardProduct product, VQWizardBrand brand, std::vector<VQPermission> permissions, bool writeState);
    static void presentIfNeeded(double settle);
    static void present(bool activate);
    static void presentUnlessStale(const std::vector<std::string>& outstanding);
    static void close();
    /// The window's close handling: hides the drag helper, writes the state file once per close.
    static void windowDidClose();
    static void decideAndPresent(std::optional<double> settleUntil, double settleStarted);

    static double settleWindow(double uptime);
    static bool shouldSettleBeforePresenting(
        const std::vector<std::string>& outstandingIDs, const std::set<std::string>& previouslyGranted);
    static double settleRecheckDelay(double elapsed);
    /// Linux: an installed copy (`installedCopy`) whose parent is init (1) or the user's systemd
    /// (`parentIsUserManager`), or VQ_WIZARD_ANY_LAUNCH=1.
    static bool launchedAsApp(bool installedCopy, int parentPID, bool parentIsUserManager,
        const std::map<std::string, std::string>& environment);
    /// Whether `pid` is the user's service manager ("systemd --user").
    static bool isUserServiceManager(int pid);
    /// The window height for a visible screen height (none: no screen).
    static double windowHeight(std::optional<double> visibleHeight);

    // ---- fresh-process check and restart
    enum class StaleVerdict { restart, present };
    static void enableFreshProcessCheck();
    /// The fresh copy's answer: one compact sorted JSON line on standard output; the status.
    static int runPermissionCheckCLI();
    static std::optional<GrantMap> askFreshChild(double timeout);
    /// The answer in a fresh copy's standard output: its last line beginning with "{".
    static std::optional<GrantMap> parseFreshAnswer(const std::string& output);
    static StaleVerdict staleVerdict(const std::vector<std::string>& outstandingIDs,
        const std::optional<GrantMap>& fresh, int recentRestarts, int limit);
    static std::set<std::string> restartOptedOut();
    static bool restartEligible(const std::vector<std::string>& outstandingIDs,
        const std::set<std::string>& optedOut, const std::set<std::string>& didNotHold);
    static bool restartOrPresent(const std::vector<std::string>& outstanding,
        const std::optional<GrantMap>& fresh, bool presentOtherwise);
    static bool shouldAutoRelaunch(bool sawDeny, bool denyNow, bool probeOK, bool alreadyTried)
    {
        return sawDeny && !denyNow && !probeOK && !alreadyTried;
    }
    /// Starts the app again through the app's relauncher (in the background) and quits this run.
    static bool restartInBackground();
    /// The same relaunch for the window's "Restart Kovra", in the foreground or background.
    static void relaunchApp(bool background);

    struct StaleRecheck {
        static constexpr double interval = 30;
        static inline std::optional<double> lastAsk {};
        static inline bool asking = false;
        static bool due(bool capable, std::optional<double> lastAsk, double now);
        static void tick(bool capable, double now, const std::function<void(const std::string&)>& log);
    };
    struct StaleRestarts {
        static inline std::optional<std::filesystem::path> fileURLOverride {};
        static std::filesystem::path fileURL();
        static std::vector<double> recent(double now);
        static void record(double now);
    };
    struct RestartSurvival {
        static void recordPending(const std::vector<std::string>& ids, double now);
        static void settle(const std::vector<std::string>& stillOutstanding, double now);
        static void forgive(const std::vector<std::string>& heldIDs);
        static std::set<std::string> didNotHold();
    };

    // ---- prompts
    enum class AccessibilityAsk { nothing, askFresh, restart, prompt };
    static std::optional<std::string> permissionID(const std::string& pane);
    static void askFresh(const std::string& pane, std::function<void(std::optional<bool>)> completion);
    static void askOnlyWhenMissing(
        const std::string& pane, std::function<bool()> silent, std::function<void()> prompt);
    static bool restartForUnseen(const std::string& pane);
    static AccessibilityAsk askDecision(bool silent, std::optional<bool> fresh, bool freshAvailable);
    /// Opens a pane link in the simulated System Settings.
    static void openPane(const std::string& url);

    // ---- drag companion, command-line answers, window shots (drag/, cli/)
    /// Shows the drag helper for `permission` once a brand is configured.
    static void showDragCompanion(const VQPermission& permission, VQDragCompanion::Mode mode);
    /// The way to the app in the "+" button's file picker.
    static std::string pickerPath(const std::string& bundle, const std::string& home);
    /// "Not in the list? Click + under it and choose …" for drag-capable permissions.
    static std::optional<std::string> plusLine(const VQPermission& permission, const std::string& bundlePath);
    /// "--permission-lint" (with "--selftest" or "--drag-demo"); `arguments` is the whole vector.
    static int runLintCLI(const std::vector<std::string>& arguments);
    /// The drag helper run live, one JSON line a second; ends the process (9, 2, 0 or 3).
    static int runDragDemo(const std::string& paneName, const std::vector<std::string>& arguments);
    /// Every page and the drag card rendered into `outDir`, with a fit report.
    static int runWindowshotCLI(const std::string& outDir);
    /// The stale-grant self-test; `forceFail` hands its foreground-relaunch case the background
    /// plan, so that case must fail ("--force-fail": proof that a failing case is seen).
    static bool staleSelftest(bool forceFail = false);
};

/// Texts joined with `separator`.
std::string joined(const std::vector<std::string>& items, const std::string& separator);

} // namespace kovra
