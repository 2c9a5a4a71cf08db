// Opening the app when the person logs in: an XDG autostart entry ("kovra-desktop.desktop" in
// the autostart folder), and the one-time note that the app turned it on by itself.
#pragma once

#include "platform/defaults.h"

#include <QObject>
#include <QString>

#include <filesystem>

namespace kovra {

/// Whether an autostart entry's text opens the app at login: not hidden, not switched off.
bool autostartEntryEnabled(const QString& text);
/// The entry that starts `program` at login (the path quoted as desktop entries want it).
QString autostartEntry(const QString& program);

/// Main thread only.
class LaunchAtLogin : public QObject {
    Q_OBJECT
public:
    static constexpr const char* disclosureKey = "kovra.launchAtLogin.disclosurePending";
    static constexpr const char* entryName = "kovra-desktop.desktop";

    /// The entry lives in `autostartFolder`; `program` is what it starts.
    LaunchAtLogin(std::filesystem::path autostartFolder, QString program, platform::Defaults settings,
        QObject* parent = nullptr);
    /// The user's autostart folder ($XDG_CONFIG_HOME/autostart) and this program.
    static LaunchAtLogin& shared();

    bool enabled() const { return enabled_; }
    bool disclosurePending() const { return disclosurePending_; }

    /// Rereads the entry (it may have been changed elsewhere).
    void refresh();
    /// Writes or removes the entry, then rereads it; clears the disclosure note (state and
    /// setting). False when the folder or file could not be changed (the state stays).
    bool set(bool on);
    /// "Got it": the note goes, here and in the setting.
    void dismissDisclosure();

signals:
    void changed();

private:
    std::filesystem::path entryPath() const { return folder_ / entryName; }

    std::filesystem::path folder_;
    QString program_;
    platform::Defaults settings_;
    bool enabled_ = false;
    bool disclosurePending_ = false;
};

} // namespace kovra
