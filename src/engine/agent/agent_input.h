// The agent's pointer and keyboard verbs. click: aimed at a program (a pid click: synthetic
// press and release sent to its window under the point, the cursor never moves), or at a point
// (a press of the control there when one can stand in for the click, else a raw click through
// the desktop's input, allowed by the presence rule or a screen-control lease, the cursor put
// back after). type and key: synthetic key events sent to the program's window, whatever holds
// the focus; characters the layout lacks get a spare keycode for their chunk of 20 units, given
// back after it. Every event this posts is marked "AGNT". Runs on the request's thread.
#pragma once

#include "engine/agent/agent_elements.h"
#include "engine/agent/click_translate.h"
#include "engine/agent/control_lease.h"
#include "platform/event_poster.h"
#include "platform/window_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class AgentInput {
public:
    struct Services {
        AgentElements* elements = nullptr;
        std::shared_ptr<platform::EventPoster> poster;
        std::shared_ptr<platform::WindowServer> server;
        std::function<std::optional<std::pair<int32_t, std::string>>(const nlohmann::json&)> target;
        std::function<std::optional<double>()> idleSeconds;
        std::function<bool()> screenLocked;
        std::function<nlohmann::json()> switches;
        ControlLeaseStore* leases = nullptr;
        /// The control bar's frame (desktop coordinates) while it shows; moves it to the other edge.
        std::function<std::optional<platform::DesktopRect>()> barFrame;
        std::function<void()> moveBar;
        std::function<std::shared_ptr<std::mutex>(int32_t)> actLock;
        /// Runs an own-window press on the main thread within a limit (503/504 when it did not).
        std::function<AgentResponse(std::chrono::milliseconds, std::function<AgentResponse()>)> onMain;
        std::function<void(const std::string&)> log;
        std::function<ControlLease::Clock::time_point()> wallNow = [] { return ControlLease::Clock::now(); };
        /// False: no event source (a test process).
        bool canPost = true;
    };

    explicit AgentInput(Services services);

    /// The route's click: a pid click when the request names a program, else a point click.
    AgentResponse clickVerb(const nlohmann::json& args);
    AgentResponse pointClick(const nlohmann::json& args);
    AgentResponse pidClick(const nlohmann::json& args);
    AgentResponse click(const nlohmann::json& args);
    AgentResponse type(const nlohmann::json& args);
    AgentResponse key(const nlohmann::json& args);

    /// The point of a request: finite and within ±1e9 on both axes, else none.
    static std::optional<platform::DesktopPoint> point(const nlohmann::json& args);
    /// The flags of modifier names (any case); none when one is not a modifier.
    static std::optional<uint64_t> flags(const std::vector<std::string>& names);
    /// The core modifier bits of a flags word.
    static uint16_t xState(uint64_t flags);
    /// The front-most layer-0 on-screen window of the process containing the point.
    static std::optional<uint32_t> windowAt(
        platform::DesktopPoint at, int32_t pid, const std::vector<platform::ServerWindow>& rows);
    /// The window the process's keys go to: its window holding the focus, else its front-most.
    static std::optional<uint32_t> keyWindow(
        int32_t pid, std::optional<uint32_t> focused, const std::vector<platform::ServerWindow>& rows);
    /// Cuts a text into chunks of at most `units` UTF-16 units, never inside a character.
    static std::vector<std::u32string> chunks(const std::u32string& text, std::size_t units);
    /// A pressable control under the point: its process and element.
    std::optional<std::pair<int32_t, uint64_t>> controlAt(platform::DesktopPoint at);
    ClickTranslate::Link link(uint64_t element);

private:
    std::optional<AgentResponse> press(int32_t pid, uint64_t element, platform::DesktopPoint at,
        ClickTranslate::Via via, const nlohmann::json& args);
    std::string frontmost();
    void mark();

    Services services_;
};

} // namespace kovra
