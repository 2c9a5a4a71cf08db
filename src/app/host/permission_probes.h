// Reading the privacy grants through the Permissions facility (screen capture and input posting
// from the X server, the rest simulated), the System Settings pane links, and the prompts that ask
// only for what is really missing.
#pragma once

#include "platform/permissions.h"
#include "platform/workspace.h"

#include <memory>
#include <optional>
#include <string>

namespace kovra {

struct VQPermissionProbes {
    /// The pane links. Linux has no System Settings: opening one only reaches the simulated one.
    struct Pane {
        static const std::string accessibility, screenRecording, inputMonitoring, fullDisk, microphone,
            camera, automation, loginItems;
    };

    /// The facility every probe reads (the system's unless a test sets another).
    static std::shared_ptr<platform::Permissions> facility();
    static void setFacility(std::shared_ptr<platform::Permissions> permissions);
    /// The desktop's applications (bundle twins, other windows): X11 unless set.
    static std::shared_ptr<platform::Workspace> desktop();
    static void setDesktop(std::shared_ptr<platform::Workspace> workspace);
    /// Where System Settings runs and its pane links open: always simulated here.
    static std::shared_ptr<platform::SimWorkspace> systemSettings();
    static void setSystemSettings(std::shared_ptr<platform::SimWorkspace> workspace);

    static bool screenRecording();
    static bool accessibility();
    static bool listenEventDenied();
    /// Never true here: Linux has no Full Disk Access, and nothing relies on it.
    static bool fullDiskAccess() { return false; }

    static std::string paneFor(const std::string& url, bool listenDenied, bool accessibilityOn);
    /// The input-posting grant's name: typing and clicking through XTEST.
    static std::string accessibilityPaneName();
    /// The input-listening grant's name: reading the keyboard's and mouse's raw events (XInput 2 on
    /// X, which asks no one for it).
    static std::string inputReadingPaneName();

    // Prompts: each reads its grant first and asks only when it is really missing.
    static void requestScreenRecordingPrompt();
    static void requestAccessibilityPrompt();
    static void requestInputMonitoringPrompt();
};

} // namespace kovra
