// The agent interface's request handling: parse and admit a request, read its JSON arguments,
// pass an acting request with an operation id through the ledger, route it by method and path
// behind the presence gate, and send every reply through one finish step that stamps the elapsed
// time and the launch id, records the ledger and the audit line. The status, windows and capture
// verbs are here; the element, keyboard, click, document and screen-control verbs plug in with
// `setVerb` (until they do, their paths answer 503 "nothing was done").
#pragma once

#include "engine/agent/agent_audit.h"
#include "engine/agent/agent_http.h"
#include "engine/agent/agent_presence.h"
#include "engine/agent/control_lease.h"
#include "engine/agent/op_ledger.h"
#include "platform/event_poster.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class AgentVerbs {
public:
    using Done = std::function<void(const AgentResponse&)>;
    /// A verb of a later family: its arguments and the target it was routed for.
    using Verb = std::function<AgentResponse(const nlohmann::json& args)>;

    /// What a capture is asked for (after the argument checks).
    struct CaptureAsk {
        std::uint32_t windowId = 0;
        int maxWidth = 1600;
        bool jpeg = false;
        double quality = 0.7;
    };

    struct Services {
        /// The person's switch file, read on every use.
        std::function<nlohmann::json()> switches = [] { return AgentSwitch::read(); };
        std::string switchPath;
        std::string tokenPath;
        /// The launch's token (made and written on first use).
        std::function<std::string()> token;
        /// Seconds since the last input of a person's hands at this computer; none: unreadable.
        std::function<std::optional<double>()> idleSeconds;
        /// The session's lock screen or the host lock is up.
        std::function<bool()> screenLocked;
        std::function<std::optional<platform::DesktopPoint>()> cursor;
        /// The desktop's windows, front first; none when unreadable.
        std::function<std::optional<std::vector<platform::ServerWindow>>()> windows;
        std::function<std::optional<std::uint32_t>()> focusedWindow;
        std::function<std::vector<platform::WorkspaceApp>()> runningApps;
        /// Whether the element verbs reach other programs' controls: empty when the accessibility
        /// bus answers, else why not (a sentence); absent: they do not.
        std::function<std::string()> accessibility;
        /// Takes one still of a window; calls `done` once.
        std::function<void(const CaptureAsk& ask, const Done& done)> capture;
        /// Runs an own-process verb on the main thread within a limit: the verb's reply, or a 503
        /// (never started) or 504 (started, not finished) refusal.
        std::function<AgentResponse(std::chrono::milliseconds limit, std::function<AgentResponse()> verb)>
            onMain;
        ControlLeaseStore* leases = &ControlLeaseStore::shared();
        AgentAudit* audit = nullptr;
        std::int32_t ownPid = 0;
        /// "agentverbs: " lines (standard error by default).
        std::function<void(const std::string&)> log;
        /// Monotonic nanoseconds; the wall clock.
        std::function<std::int64_t()> uptimeNs;
        std::function<std::chrono::system_clock::time_point()> wallNow
            = [] { return std::chrono::system_clock::now(); };
    };

    explicit AgentVerbs(Services services);

    /// Where a reply's bytes go, and what must hear whether they reached the agent (may be empty).
    using ReplyTo = std::function<void(std::string bytes, ReplyDelivered delivered)>;
    /// Serves one complete request; `reply` gets the whole HTTP reply once, maybe later or on
    /// another thread, with the verb's `AgentResponse::delivered`.
    void handle(const std::string& bytes, ReplyTo reply);
    /// The same for a caller that tells nobody of the delivery.
    void handle(const std::string& bytes, std::function<void(std::string)> reply);
    /// Runs one verb; `done` is called once.
    void route(const std::string& method, const std::string& path, const nlohmann::json& args, Done done);
    /// The router without HTTP, admission, ledger, audit or reply additions (the self-test's).
    void routeForSelftest(const std::string& method, const std::string& path, const nlohmann::json& args,
        std::function<void(int status, const nlohmann::json& json)> done);
    /// Plugs a verb in at a path under "/agent/v1/" ("type", "ax/press" …).
    void setVerb(const std::string& verb, Verb run);
    /// A verb whose answer may come later (screen control waits for the person): `done` once.
    using AsyncVerb = std::function<void(const nlohmann::json& args, Done done)>;
    void setAsyncVerb(const std::string& verb, AsyncVerb run);
    /// The lock that keeps acting verbs on one process from overlapping.
    std::shared_ptr<std::mutex> actLock(std::int32_t pid);

    const std::string& launchId() const { return launchId_; }
    OpLedger& ledger() { return ledger_; }

    AgentResponse status();
    AgentResponse windows(const nlohmann::json& args);
    void capture(const nlohmann::json& args, const Done& done);

    /// Refuses a resend from an earlier launch or past its deadline; none to go on.
    static std::optional<AgentResponse> resendRefusal(
        const nlohmann::json& args, const std::string& opId, const std::string& launch, std::int64_t nowMs);
    /// The target application named by "pid", "bundle" or "app" (in that order).
    struct Target {
        std::int32_t pid = 0;
        std::optional<std::string> bundle;
    };
    static std::optional<Target> targetPID(
        const nlohmann::json& args, const std::vector<platform::WorkspaceApp>& apps);
    /// "timeoutMs" within 1.5-10 s; 6 s without it.
    static double actTimeout(const nlohmann::json& args);
    /// JPEG and its quality (0.3-0.95) from "format" and "quality".
    static std::pair<bool, double> captureFormat(const nlohmann::json& args);
    /// The paths whose POST acts on the desktop.
    static const std::set<std::string>& actingPaths();
    static const std::vector<std::string>& verbList();
    static const std::vector<std::string>& featureList();
    /// The ten actions ax/action takes, sorted.
    static const std::vector<std::string>& safeActions();

private:
    void finish(const AgentResponse& response, const std::string& verb, const nlohmann::json& args,
        bool acting, const std::string& path, const std::optional<std::string>& opId, std::int64_t startNs,
        const ReplyTo& reply);
    void acting(const std::string& path, const nlohmann::json& args, const Done& done);
    std::optional<Verb> verbAt(const std::string& verb) const;
    void log(const std::string& line) const;

    Services services_;
    OpLedger ledger_ { 900, 1000, 600 };
    const std::string launchId_;
    const std::int64_t launchedAtNs_;
    mutable std::mutex lock_;
    std::map<std::string, Verb> verbs_;
    std::map<std::string, AsyncVerb> asyncVerbs_;
    std::map<std::int32_t, std::shared_ptr<std::mutex>> actLocks_;
};

} // namespace kovra
