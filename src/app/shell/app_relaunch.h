// Starting the app again: a detached relauncher, started from an argument vector (never a shell
// command line), waits for this process to end and then runs the app's own executable; the app is
// asked to quit shortly after, once the open sessions were saved for the new run. The one relaunch
// every part of the app uses (remote "restart-app", deaf-input self-healing, the permission kit's
// restart).
#pragma once

#include "platform/process_runner.h"

#include <chrono>
#include <functional>
#include <string>

namespace kovra::AppRelaunch {

struct Plan {
    platform::ProcessSpec job;
    /// How long the relauncher waits for this process to end before it starts the app anyway.
    std::chrono::milliseconds waitLimit { 10000 };
    /// How long after starting the relauncher the app is asked to quit.
    std::chrono::milliseconds quitAfter { 1500 };
};

/// This app's executable (/proc/self/exe) with no arguments and this environment plus
/// VQ_BACKGROUND_LAUNCH=1, so the new run knows it is the app's own relaunch.
Plan standardPlan();

/// `plan` as a relaunch starts it: in the background as it is, in the foreground without
/// VQ_BACKGROUND_LAUNCH (the new run then comes to the front, as after a person's Quit and Reopen).
Plan planFor(Plan plan, bool background);

/// Replaces the plan and the quit (the default quit marks it programmatic and quits the
/// application); for tests and for the shell once its quit path exists.
void configure(Plan plan, std::function<void()> quit);

/// The work every relaunch runs on the main thread just before it asks the app to quit (the
/// updater installs its save of the open sessions, so the new run reopens them); replaces the one
/// before, none for nothing.
void setBeforeQuit(std::function<void()> work);

/// Starts the relauncher and schedules the quit, the before-quit work first; logs why. False (and
/// no quit) when the relauncher could not be started.
bool relaunch(const std::string& reason);

/// The same relaunch in the foreground: the new run is not told it is a background relaunch
/// (VQ_BACKGROUND_LAUNCH left out), for a restart the person asked for.
bool relaunchForeground(const std::string& reason);

/// Whether the last quit was asked for by the app itself rather than by the person.
bool quitWasProgrammatic();
/// Marks the coming quit as the app's own (the updater's quit for an install).
void markQuitProgrammatic();

} // namespace kovra::AppRelaunch
