// The settings window's content: holds the window's view state, watches the stores it serves,
// builds a fresh SettingsBindings record on every change and hands it to the shell, opens on the
// remembered pane ("settings.pane", or KOVRA_SETTINGS_PANE at the first showing), records each pane
// visit in the usage journal, and applies a few changes to the running services at once. Main
// thread.
#pragma once

#include "app/journal/usage_summary.h"
#include "app/settings/settings_bindings.h"
#include "app/settings/settings_ia.h"
#include "platform/defaults.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace kovra {
class AppPresence;
class HostController;
class KovraShortcuts;
class LaunchAtLogin;
class ThemeStore;
namespace account {
class AccountSession;
}
namespace rail {
class RailTunnel;
}
namespace viewer::teleport {
class TarnwellOpenWindows;
}
} // namespace kovra

namespace kovra::settings {

class SettingsRoot;
class SettingsTips;

/// What the window reads and calls outside itself. `live()` is the running app's; tests give
/// their own. A null store or an unset function leaves its part out.
struct SettingsServices {
    HostController* host = nullptr;
    account::AccountSession* account = nullptr;
    ThemeStore* theme = nullptr;
    LaunchAtLogin* launch = nullptr;
    AppPresence* presence = nullptr;
    rail::RailTunnel* rail = nullptr;
    KovraShortcuts* shortcuts = nullptr;
    viewer::teleport::TarnwellOpenWindows* openWindows = nullptr;
    platform::Defaults defaults = platform::Defaults::standard();
    /// A usage journal event (no value, no leg).
    std::function<void(const std::string& id)> recordUsage;
    /// Asks the journal for a summary; the completion runs on the main thread.
    std::function<void(std::function<void(const UsageSummary&)>)> usageSummary;
    /// One sentence for the diagnostics log (ring and engine log).
    std::function<void(const QString& line)> log;
    /// Shares a chosen scheme with the account.
    std::function<void(const QString& schemeID)> pushTheme;
    /// KOVRA_SETTINGS_PANE as the process environment holds it.
    std::function<std::optional<QString>()> environmentPane;
    std::function<bool()> accessibilityTrusted;
    /// Opens a link or a file with the desktop's default program.
    std::function<void(const QString& url)> openUrl;
    /// The running services a change reaches.
    std::function<void()> applyPlugInScreen;
    std::function<void(const QString& level)> applyCaptureLevel;
    std::function<void()> syncGestures;
    /// Hands the rows to the key capture; the number of chords it keeps.
    std::function<int(const std::vector<std::string>& rows)> applyKeysThatStayHere;
    std::function<void()> showFeedback;
    std::function<void()> installPending;
    std::function<void(bool interactive)> checkForUpdates;
    std::function<void(const QString& text)> copyText;
    /// The line about the dictation app's shortcuts found on this computer.
    std::function<QString()> dictationLine;
    /// The engine log's file (opened by "Open Console").
    std::function<std::string()> consoleLogPath;

    /// The running app's: its shared stores around `host`, and every function below.
    static SettingsServices live(HostController* host);
    /// Only the functions (journal, log, account push, the running services), no stores.
    static SettingsServices functions();
};

/// The app's presence controller, set by the launch (none in tests and command-line runs).
AppPresence*& settingsPresence();

/// The window's view state: what it keeps for the life of its content.
struct SettingsViewState {
    QString detectedDictation;
    QString keysThatStayHere;
    QString defaultQuality;
    int defaultBudget = 0;
    bool defaultConstantFPS = false;
    bool showFeedback = false;
    QString diagNote;
    bool copied = false;
    QString query;
    std::vector<SettingsBindings::DockIcon> mintedIcons;
    std::optional<QString> mintFailure;
    UsageSummary usageSummary;
};

/// The id of the pane whose visit was recorded last while the window is on screen.
struct SettingsPaneNoter {
    std::optional<QString> last;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(SettingsServices services, bool embedded, QWidget* parent = nullptr);
    ~SettingsView() override;

    bool embedded() const { return embedded_; }
    SettingsRoot* root() const { return root_; }
    SettingsTips& tips() const { return *tips_; }
    const SettingsViewState& state() const { return state_; }
    const SettingsServices& services() const { return services_; }

    /// The record as the stores stand now.
    SettingsBindings liveBindings();
    /// Builds a new record and renders every shown block (coalesced: at most once per turn of
    /// the event loop; now() does it at once).
    void refresh();
    void refreshNow();

    /// The stored pane id ("settings.pane", default "account"); writing it shows that pane and
    /// records a visit.
    QString paneRaw() const;
    void setPane(const QString& id);
    void setQuery(const QString& query);

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend struct SettingsActionsMaker;
    void appear();
    void noteSettingsPane();
    void refreshUsage();
    void chooseScheme(const QString& id);
    void flashCopied();
    void readWatched();
    void applyChanges();
    SettingsActions makeActions();
    std::vector<SettingsBindings::Shortcut> makeShortcuts();
    void log(const QString& line) const;
    Binding<bool> storedBool(const char* key, bool fallback);
    Binding<QString> storedString(const char* key, const QString& fallback);

    SettingsServices services_;
    bool embedded_;
    SettingsTips* tips_;
    SettingsRoot* root_ = nullptr;
    SettingsViewState state_;
    SettingsPaneNoter paneNoter_;
    QTimer* poll_;
    bool refreshQueued_ = false;
    /// The watched values as last seen, so a change handler runs only on a change.
    struct Watched {
        bool plugInScreen = false;
        QString defaultQuality;
        int defaultBudget = 0;
        bool defaultConstantFPS = false;
        QString captureLevel;
        bool captureGestures = true;
        QString dictationSource;
        QString keysThatStayHere;
        QString paneRaw;
        bool operator==(const Watched&) const = default;
    };
    std::optional<Watched> watched_;
};

/// Splits a keys-that-stay text at commas, trims spaces and tabs, drops empty pieces.
std::vector<std::string> keysThatStayRows(const QString& text);

} // namespace kovra::settings
