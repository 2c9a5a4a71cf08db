// The one record every settings block draws from: values to show, two-way bindings to edit and
// the window's callbacks. The window builds a fresh record on every change of the stores it
// watches; bindings read and write through to their stores when used. Main thread.
#pragma once

#include "app/journal/usage_summary.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace kovra::settings {

/// Read and write access to a value someone else owns. An empty binding reads T{} and ignores
/// writes.
template <class T> class Binding {
public:
    Binding() = default;
    Binding(std::function<T()> get, std::function<void(const T&)> set)
        : get_(std::move(get))
        , set_(std::move(set))
    {
    }
    /// A binding over a value of its own (tests, previews): writes are kept and read back.
    static Binding held(T initial)
    {
        auto cell = std::make_shared<T>(std::move(initial));
        return Binding([cell] { return *cell; }, [cell](const T& v) { *cell = v; });
    }
    /// A binding that reads `value` and ignores writes.
    static Binding constant(T value)
    {
        return Binding([value] { return value; }, [](const T&) {});
    }

    T get() const { return get_ ? get_() : T {}; }
    void set(const T& value) const
    {
        if (set_)
            set_(value);
    }
    explicit operator bool() const { return bool(get_); }

private:
    std::function<T()> get_;
    std::function<void(const T&)> set_;
};

/// The window's callbacks; each runs on the main thread from a control of a block.
struct SettingsActions {
    std::function<void()> signIn;
    std::function<void()> signOut;
    std::function<void(const QString& schemeID)> chooseScheme;
    std::function<void()> installPending;
    std::function<void()> checkForUpdates;
    std::function<void()> toggleRail;
    std::function<void()> anywhereHelp;
    std::function<void()> openLoginItems;
    std::function<void()> copyDiagnostics;
    std::function<void()> sendDiagnostics;
    std::function<void()> openConsole;
    std::function<void()> sendFeedback;
    std::function<void()> revealTarnFolder;
    /// Fetches the account overview again at once.
    std::function<void()> retryOverview;
};

struct SettingsBindings {
    /// One choice of a picker.
    struct Option {
        QString tag; ///< the value stored when picked
        QString title;
        QString detail; ///< shown under the picker while chosen; empty for none
        bool operator==(const Option&) const = default;
    };
    struct Scheme {
        QString id;
        QString name;
        QColor accent;
        bool operator==(const Scheme&) const = default;
    };
    /// One of the app's own keyboard shortcuts.
    struct Shortcut {
        QString id; ///< "releaseCapture", "toggleLock"
        QString title;
        QString detail;
        QString chord; ///< the current chord, printable
        bool isDefault = true;
        QString defaultChord;
        /// Offers a chord (macOS key code, modifier flags); the refusal message, or none when
        /// the chord was taken.
        std::function<std::optional<QString>(std::int64_t keyCode, std::uint64_t flags)> record;
        /// Puts the default back; the refusal message, or none.
        std::function<std::optional<QString>()> reset;
    };
    /// A Dock launcher made for a torn-off window.
    struct DockIcon {
        QString id; ///< the launcher's path
        QString name;
        std::optional<QString> bundleID;
        std::function<void()> remove;
    };
    /// A remote window shown here as a local window.
    struct PulledWindow {
        QString id; ///< session key, "#", window id
        QString appName;
        QString title;
        QString bundleID;
        std::function<void()> close;
    };

    // Account and appearance.
    std::optional<QString> accountEmail;
    std::optional<QString> accountLapsedEmail;
    QString accountName;
    bool accountBusy = false;
    /// The account overview in words (what the account holds); empty while signed out.
    QString accountOverview;
    /// The overview's last fetch failed ("Try again" shows).
    bool accountOverviewFailed = false;
    std::vector<Scheme> schemes;
    QString activeScheme;
    // Updates.
    Binding<bool> updateMaster;
    Binding<bool> updAutoCheck;
    Binding<bool> updAutoDownload;
    Binding<bool> updAutoInstall;
    QString pendingUpdate;
    QString updateStatus;
    /// This copy's updater runs (it can replace itself and checks); off, its switches say so.
    bool updaterRuns = false;
    // This computer as a host.
    QString hostAddress;
    Binding<bool> lanEnabled;
    Binding<bool> hostShareable;
    Binding<bool> hostIsolated;
    Binding<bool> launchAtLogin;
    bool launchNeedsApproval = false;
    Binding<bool> autoStart;
    Binding<bool> plugInScreen;
    bool plugInAvailable = false;
    std::optional<QString> plugInLastEvent;
    // Sessions.
    Binding<bool> pinnedChrome;
    Binding<bool> sharedClipboard;
    Binding<QString> connectCardStyle;
    std::vector<Option> connectStyles;
    QString localMacName;
    Binding<QString> defaultQuality;
    std::vector<Option> qualityOptions;
    Binding<int> defaultBudget;
    std::vector<int> budgetLadder;
    Binding<bool> defaultConstantFPS;
    // Keyboard.
    Binding<QString> captureLevel;
    std::vector<Option> captureOptions;
    bool captureAbsorbing = false;
    bool accessibilityTrusted = false;
    Binding<bool> captureGestures;
    Binding<QString> dictationSource;
    std::vector<Option> dictationOptions;
    Binding<QString> micSource;
    std::vector<Option> micOptions;
    std::optional<QString> micBlocked;
    Binding<QString> keysThatStayHere;
    QString detectedDictation;
    std::vector<Shortcut> shortcuts;
    // Windows and access.
    Binding<QString> sessionWindows;
    Binding<bool> fullscreenDefault;
    Binding<bool> offerAppleEngine;
    Binding<bool> nativeMacLAN;
    Binding<bool> execEnabled;
    Binding<bool> tunnelEnabled;
    bool railUp = false;
    std::optional<QString> railAddress;
    Binding<bool> coherenceEnabled;
    std::vector<PulledWindow> pulledWindows;
    std::vector<DockIcon> dockIcons;
    std::optional<QString> mintFailure;
    // Help.
    std::optional<QString> supportCode;
    Binding<QString> diagNote;
    bool diagSending = false;
    bool copied = false;
    QString buildLabel;
    // Usage.
    UsageSummary usage;
    Binding<bool> usageHidden;

    SettingsActions actions;
    /// The icon of an app by its bundle identifier, as a new widget under `parent`.
    std::function<QWidget*(const QString& bundleID, QWidget* parent)> appIcon;
};

/// The constant option lists of the record.
const std::vector<SettingsBindings::Option>& connectStyleOptions();
const std::vector<SettingsBindings::Option>& qualityOptionList();
const std::vector<SettingsBindings::Option>& dictationOptionList();
const std::vector<SettingsBindings::Option>& micOptionList();

/// "v" version " (" build ")", then " · " and the shipping date when it is known.
QString buildLabelFor(const QString& version, const QString& build, const QString& shipped);

} // namespace kovra::settings
