// The application's entry: early launch switches, single instance, the launch work, links,
// presence and the quit work, in the order the rest of the app relies on.
#pragma once

#include "app/shell/launch_sequence.h"
#include "app/shell/launch_switches.h"
#include "app/shell/link_router.h"
#include "app/shell/quit_sequence.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kovra {

class AppPresence;
class SingleInstance;
class StallWatch;

/// Settings carried over once from the app's former identifier.
struct LegacyCarry {
    int count = 0;
    QString legacyID;
};

/// One per process; built by the program's main, filled by the parts of the app (switch jobs,
/// launch and quit steps, link handlers), then run.
class AppShell {
public:
    struct Identity {
        QString programName = QStringLiteral("kovra-desktop");
        QString displayName = QStringLiteral("Kovra Desktop");
        QString version;
        QString build;
    };

    explicit AppShell(Identity identity);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    LaunchSwitches& switches() { return switches_; }
    LaunchSequence& launch() { return launch_; }
    /// Exist once run() has made the application object.
    QuitSequence* quit() { return quit_; }
    LinkRouter* links() { return links_; }
    AppPresence* presence() { return presence_; }
    QuitGate& quitGate() { return quitGate_; }

    /// A person's quit (menu, tray): refused with a log line while a gate says no, else the
    /// application quits (running the quit work). Returns whether it quits.
    bool requestQuit();

    /// Called right after the application object exists, before the launch work: the place to
    /// fill quit steps and link handlers.
    std::function<void(AppShell&)> onApplicationReady;
    /// Adds work that ends what a part of the app holds (its role's sessions and windows) while
    /// every other part of the process still lives. The steps run once, in the order added: right
    /// after the quit work when the application is about to quit, or when the X server goes away
    /// (Qt's xcb plugin then calls exit(), which runs no quit work, only the static destructors).
    /// Nothing the steps end is left for a static's destructor.
    void addEndStep(std::function<void()> step);
    /// Runs the end steps now (once; later calls do nothing). Main thread.
    void end(const QString& why);
    /// Reads the installation's identity once, before any service starts.
    std::function<void()> readIdentity;
    /// Carries settings over from the former app identifier; once per installation.
    std::function<std::optional<LegacyCarry>()> carryLegacySettings;

    /// Runs the application; returns the process status.
    int run(int argc, char** argv);
    /// True while a switch's job runs for a later launch that handed its run over: the job must
    /// not end this process (its windows close on their own instead).
    bool handingOver() const { return handingOver_; }

    /// Writes a line to the diagnostics log (ring and engine log).
    static void log(const QString& line);

private:
    void installShellSwitches();
    void fillShellSteps(const QStringList& arguments);
    int runSwitch(const LaunchSwitch& sw, const QStringList& arguments, int argc, char** argv);
    /// Says why the line was refused (standard error, and a window where there is a screen).
    int refuseLine(const LaunchRefusal& refused, int argc, char** argv);
    /// Runs a later launch's person's run (--open, --devices) in this copy.
    void runHandedOver(const QStringList& arguments);

    Identity identity_;
    bool handingOver_ = false;
    LaunchSwitches switches_;
    LaunchSequence launch_;
    QuitGate quitGate_;
    QuitSequence* quit_ = nullptr;
    LinkRouter* links_ = nullptr;
    AppPresence* presence_ = nullptr;
    SingleInstance* instance_ = nullptr;
    std::unique_ptr<StallWatch> stallWatch_;
    std::vector<std::function<void()>> endSteps_;
    bool ended_ = false;
};

} // namespace kovra
