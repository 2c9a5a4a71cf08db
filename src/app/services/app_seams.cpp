#include "app/services/app_seams.h"

#include "app/account/prefs_sync.h"
#include "app/shell/diag_log.h"

namespace kovra {

AppSeams& AppSeams::shared()
{
    static AppSeams seams;
    return seams;
}

AppSeams::AppSeams()
{
    reset();
}

void AppSeams::record(const std::string& call)
{
    recorded_.push_back(call);
    DiagLog::shared().log("seam: " + call + " (not built yet)");
}

void AppSeams::reset()
{
    openUpdateCard = [this] { record("update card: open"); };
    checkForUpdates = [this](bool interactive) {
        record(std::string("updater: check now") + (interactive ? " (interactive)" : ""));
    };
    updateHeld = [] { return false; };
    armUpdateWhenIdle = [this](const std::string& reason) { record("updater: arm when idle (" + reason + ")"); };
    showUpdatedToast = [this](const QString& app, const QString& version, const QString& notes) {
        record("updater: updated notice " + app.toStdString() + " " + version.toStdString() + " "
            + notes.toStdString());
    };
    presentPermissionWizardIfNeeded = [this](double settle) {
        record("permission wizard: present if needed after " + QString::number(settle).toStdString() + " s");
    };
    presentPermissionWizard = [this](bool activate) {
        record(std::string("permission wizard: present") + (activate ? " (activate)" : ""));
    };
    requestScreenRecording = [this] { record("permissions: ask for screen recording"); };
    requestAccessibility = [this] { record("permissions: ask for accessibility"); };
    reconnectTookTheMove = [] { return false; };
    openSettings = [this] { record("settings window: open"); };
    engageHostLock = [this](const std::string& by) { record("host lock: engage by " + by); };
    armReachabilityNotice = [this](bool autoStart) {
        record(std::string("reachability notice: arm (autostart ") + (autoStart ? "on" : "off") + ")");
    };
    // The account's preferences are real: pulled, not recorded.
    pullPreferences = [] {
        auto pulling = PrefsSync::pull();
        (void)pulling;
    };
}

} // namespace kovra
