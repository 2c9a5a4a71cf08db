// Opening the app when the person logs in: an XDG autostart entry ("kovra-desktop.desktop" in
// the autostart folder) reached through the login-item gate, the one-time turn-on when the
// computer starts hosting, and the note that the app turned it on by itself.
#pragma once

#include "app/services/login_item_gate.h"
#include "platform/defaults.h"

#include <QObject>
#include <QString>

#include <optional>

namespace kovra {

/// Whether an autostart entry's text opens the app at login: not hidden, not switched off.
bool autostartEntryEnabled(const QString& text);
/// The entry that starts `program` at login (the path quoted as desktop entries want it).
QString autostartEntry(const QString& program);

/// Main thread only. Every question and change goes through the login-item gate (item mainApp),
/// whose object for it is the autostart entry: a quick local file, read and written in place.
class LaunchAtLogin : public QObject {
    Q_OBJECT
public:
    static constexpr const char* disclosureKey = "kovra.launchAtLogin.disclosurePending";
    static constexpr const char* userChoiceKey = "kovra.launchAtLogin.userChoice";
    static constexpr const char* hostDefaultKey = "kovra.launchAtLogin.hostDefaultApplied";
    static constexpr const char* entryName = "kovra-desktop.desktop";
    /// Set by the autostart entry's command for the launch it makes.
    static constexpr const char* launchMarker = "KOVRA_LAUNCHED_AT_LOGIN";
    /// True when this process was started by the autostart entry; the mark is then removed from
    /// the environment, so the programs this one starts do not inherit it.
    static bool takeLoginLaunchMark();
    /// Whether this process was started by the autostart entry: the mark taken on the first call
    /// (made first thing in main, before any thread reads the environment), kept after.
    static bool launchedAtLogin();

    LaunchAtLogin(LoginItemGate& gate, platform::Defaults settings, QObject* parent = nullptr);
    /// Through the running copy's gate (the user's autostart folder, this program).
    static LaunchAtLogin& shared();

    bool enabled() const { return enabled_; }
    bool needsApproval() const { return needsApproval_; }
    /// This copy may not ask (it is not installed).
    bool unavailable() const { return unavailable_; }
    bool disclosurePending() const { return disclosurePending_; }

    /// Rereads the entry (it may have been changed elsewhere); during the hero shot it shows on.
    void refresh();
    /// The person's choice: writes or removes the entry, then rereads it; stores the choice and
    /// clears the disclosure note. False when this copy may not ask or the entry could not be
    /// changed (the state stays).
    bool set(bool on);
    /// Once per install, when hosting starts: turns the entry on unless the person has chosen,
    /// and keeps the note that it did so.
    void adoptHostDefault();
    /// "Got it": the note goes, here and in the setting.
    void dismissDisclosure();

signals:
    void changed();

private:
    void publish(std::optional<platform::ServiceStatus> status, bool on);

    LoginItemGate& gate_;
    platform::Defaults settings_;
    bool enabled_ = false;
    bool needsApproval_ = false;
    bool unavailable_ = false;
    bool disclosurePending_ = false;
};

} // namespace kovra
