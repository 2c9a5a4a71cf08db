// The element verbs of the agent interface: ax/find (a bounded depth-first search of one
// program's element tree, windows first, menus last), ax/press, ax/set and ax/action (an element
// by path, by index or by a ranked pick that refuses to guess), the menu verb (a command by its
// titles from the menu bar down), the wait for the program to answer again after acting, and
// the guards every acting verb shares: the app's own Access switches (identifiers beginning
// "kovra.access.") change only by the person's own click, checked on the main thread. Runs on
// the request's thread; reads of this app's own tree run on the main thread (the router hops).
#pragma once

#include "engine/agent/agent_http.h"
#include "engine/agent/ax_node.h"
#include "engine/agent/electron_ax.h"
#include "platform/window_elements.h"
#include "platform/window_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class AgentElements {
public:
    static constexpr const char* accessPrefix = "kovra.access.";
    static const std::string& accessSwitchText();
    static const std::string& accessSwitchUnconfirmedText();
    static const std::string& noGrantText();
    static const std::string& noAppText();

    /// Why an act failed, in words a person can act on: `what` is the element ("AXSlider
    /// \"Volume\"", "menu item File > Export…"), `action` the action performed or, with `set`,
    /// the attribute that was to take that text; `code` one of the WindowElements outcomes.
    static std::string failureText(
        int code, const std::string& what, const std::string& action, const std::optional<std::string>& set);
    /// "AXSlider \"Volume\"": the role and the name a reply shows for an element.
    static std::string elementText(const AXNode& node);

    /// What a set did, its value read back afterwards: whether the program holds another value
    /// than the one sent (a slider keeps 100 of "1e9") and a sentence saying so; none when it
    /// holds the value sent (numbers compared as numbers, "40.0" is 40) or shows none (a password
    /// field's text is never read).
    struct SetOutcome {
        bool adjusted = false;
        std::string note;
    };
    static SetOutcome setOutcome(const std::string& asked, const std::string& now);

    struct Services {
        std::shared_ptr<platform::WindowElements> elements;
        std::shared_ptr<ElectronAX> electron;
        int32_t ownPid = 0;
        /// The target of a request ("pid", "bundle", "app"): process id and bundle id.
        std::function<std::optional<std::pair<int32_t, std::string>>(const nlohmann::json&)> target;
        /// The bundle id of the program in front ("" when none).
        std::function<std::string()> frontmostBundle;
        /// The switch file's "auditNames".
        std::function<bool()> auditNames;
        /// The desktop's windows, front first; none when unreadable.
        std::function<std::optional<std::vector<platform::ServerWindow>>()> windows;
        /// Runs work on the main thread within a limit; false when it did not run to its end.
        std::function<bool(std::chrono::milliseconds, std::function<void()>)> onMain;
        std::function<void(const std::string&)> log;
        std::function<void(double seconds)> sleep;
        std::function<std::int64_t()> uptimeNs;
        /// How long the wait for a program to answer again may take (seconds).
        double settleBudget = 6;
    };

    explicit AgentElements(Services services);

    struct Found {
        AXNode node;
        uint64_t element = 0;
    };
    struct SearchResult {
        std::vector<Found> found;
        int visited = 0;
        bool truncated = false;
        int unreadable = 0;
    };
    struct SearchAsk {
        std::optional<std::string> role;
        std::optional<std::string> label;
        long long limit = 50;
        AXRules::Scope scope = AXRules::Scope::all;
        bool interactive = false;
        bool text = false;
        std::set<std::string> roles;
        bool markFocus = false;
        int maxNodes = 6000;
        double budget = 8;
        int untilBest = 0;
    };

    AgentResponse axFind(const nlohmann::json& args);
    /// ax/press (no text, "AXPress"), ax/set (the text, "AXPress"), ax/action (no text, the action).
    AgentResponse axAct(
        const nlohmann::json& args, const std::optional<std::string>& set, const std::string& action);
    AgentResponse menu(const nlohmann::json& args);

    SearchResult search(int32_t pid, const SearchAsk& ask);
    /// The node of an element and whether it answered.
    std::pair<AXNode, bool> read(uint64_t element, const std::vector<int>& path,
        std::vector<uint64_t>* children, std::optional<std::int64_t> deadlineNs);
    std::optional<uint64_t> elementAt(int32_t pid, const std::vector<int>& path);
    /// Whether the program answers again within the budget, and how long that took.
    std::pair<long long, bool> settle(int32_t pid, double budget);
    nlohmann::json settleFields(const nlohmann::json& args, int32_t pid);
    /// Opens a program for reading: the Electron switch and its pause.
    std::optional<uint64_t> open(int32_t pid);

    std::optional<std::string> accessSwitchRefusal(int32_t pid, std::optional<uint64_t> element);
    std::optional<std::string> focusedAccessSwitchRefusal(int32_t pid);
    std::vector<std::string> identifierChain(uint64_t element, int depth);
    static bool isAccessSwitch(const std::vector<std::string>& identifiers);
    static std::optional<bool> boolValue(const std::string& text);
    /// The frames of this app's own elements whose identifier has the Access prefix (main thread).
    std::vector<platform::CaptureRect> accessSwitchFrames(int maxNodes);
    /// The refusal for a point: unconfirmed when the frames could not be read.
    static std::optional<std::string> accessSwitchPointDecision(
        double x, double y, const std::optional<std::vector<platform::CaptureRect>>& frames);
    /// Whether a window of this process contains the point (true when the list is unreadable).
    bool ownWindowContains(double x, double y);
    /// The geometric guard: a refusal when the point lies on one of this app's Access switches.
    std::optional<std::string> accessSwitchAtPoint(double x, double y);
    /// Search budget (seconds, 0.5-30, 8 without) and value length (200-20000) of a request.
    static double searchBudget(const nlohmann::json& args);
    static int maxValue(const nlohmann::json& args);
    /// The status of a failed element call: 422 for the seven "cannot" codes, else 500.
    static int statusForError(int code);

    const Services& services() const { return services_; }

private:
    void walk(uint64_t element, std::vector<int>& path, int depth, const SearchAsk& ask,
        std::int64_t deadline, SearchResult& result, int& best, std::vector<uint64_t>& ancestors);
    std::string readRole(uint64_t element);
    std::string readTitle(uint64_t element);
    bool pastNs(std::optional<std::int64_t> deadline) const;
    /// The refusal before any element verb: no grant (with the backend's reason), no such
    /// program, or a program whose tree cannot be read; none when the verb may go on.
    std::optional<AgentResponse> refusalFor(int32_t pid, bool found);
    std::string loggedName(const AXNode& node) const;

    Services services_;
};

} // namespace kovra
