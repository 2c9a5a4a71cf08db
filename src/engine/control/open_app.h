// "openApp": opens a catalogue application (or, when not in the catalogue, an application that
// is already running) and, 0.7 s later, moves the shared capture to the display of its front
// window. Launches go through the workspace's parsed Exec vector, never a shell. No reply.
#pragma once

#include "engine/control/responder_link.h"
#include "engine/input/input_guards.h"
#include "platform/workspace.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class OpenAppResponder {
public:
    struct Hooks {
        ResponderLink link;
        std::shared_ptr<platform::Workspace> workspace;
        /// The catalogue entry a viewer may open for a name (the injector's rule).
        std::function<std::optional<AppCatalogEntry>(const std::string&)> allowedApp;
        std::function<uint32_t()> capturedDisplayID;
        /// Moves the shared capture; throws when it cannot.
        std::function<QCoro::Task<void>(uint32_t display)> switchDisplay;
        std::function<void()> clearFocusOverride;
        std::function<QCoro::Task<void>(std::string reason)> sendDisplays;
        /// The wait before looking for the window.
        double followDelaySeconds = 0.7;
    };

    /// Never throws.
    static QCoro::Task<void> openAppAndFollow(Hooks hooks, std::string name);
};

} // namespace kovra
