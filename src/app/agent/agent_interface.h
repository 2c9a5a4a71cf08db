// The agent interface as the running app serves it while hosting: the listener on 127.0.0.1
// (port 9786 or "agentwatch.json"'s), the router over this desktop's presence readings, windows
// and window capture, the audit log, and the watch of coding-agent sessions that tells the
// host's viewers through AgentWatch. Started once by the host's start; lives until the process
// ends.
#pragma once

#include "app/agent/agent_listener.h"
#include "engine/agent/agent_docs.h"
#include "engine/agent/agent_elements.h"
#include "engine/agent/agent_input.h"
#include "engine/agent/agent_session_watch.h"
#include "engine/agent/agent_verbs.h"

#include <memory>
#include <mutex>

namespace kovra {

namespace platform {
class EventPoster;
class ScreenCapture;
class ScreenLocker;
class WindowServer;
class Workspace;
} // namespace platform

class AgentInterface {
public:
    static AgentInterface& shared();

    /// Starts the watch, its scan and the listener once (nothing when "agentwatch.json" turns the
    /// watch off). Main thread.
    void start();
    /// The listening port; 0 when not listening.
    std::uint16_t port() const;
    AgentVerbs* verbs() { return verbs_.get(); }
    AgentSessionWatch* watch() { return watch_.get(); }
    AgentElements* elements() { return elements_.get(); }

private:
    AgentInterface() = default;
    std::optional<std::string> frontmostBundle();
    std::vector<platform::WorkspaceApp> runningApps();

    std::mutex lock_;
    bool started_ = false;
    std::shared_ptr<platform::WindowServer> windows_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::ScreenCapture> capture_;
    std::shared_ptr<platform::ScreenLocker> locker_;
    std::shared_ptr<platform::EventPoster> poster_;
    std::mutex desktopLock_; // one desktop reading at a time
    std::unique_ptr<AgentVerbs> verbs_;
    std::function<std::optional<double>()> idle_;
    std::shared_ptr<platform::WindowElements> others_; // other programs, over the accessibility bus
    std::unique_ptr<AgentElements> elements_;
    std::unique_ptr<AgentInput> input_;
    std::unique_ptr<AgentDocs> docs_;
    void plugActingVerbs();
    std::unique_ptr<AgentSessionWatch> watch_;
    std::unique_ptr<AgentListener> listener_;
};

} // namespace kovra
