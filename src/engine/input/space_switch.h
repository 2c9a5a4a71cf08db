// Swipes between workspaces arrive as gesture-marked Control-arrow keys. Where the window manager
// offers workspaces, the injector moves one workspace left or right itself (`workspaceAfter`).
// Otherwise, where the desktop has the matching shortcut switched off, it is turned on for the
// moment of the swipe and off again right after. This desktop offers no call to read or switch
// such shortcuts, so the default backend answers "unavailable"; tests script a backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

struct SpaceSwitch {
    static constexpr int32_t moveLeftASpace = 79;
    static constexpr int32_t moveRightASpace = 81;
    static constexpr int32_t applicationWindows = 33;
    static constexpr double holdOpen = 0.6;
    static constexpr double afterUp = 0.05;
    static constexpr int restoreRetries = 3;

    struct Binding {
        uint16_t code = 0;
        uint32_t modifiers = 0;
    };
    struct Backend {
        std::function<std::optional<bool>(int32_t)> isEnabled;
        std::function<bool(int32_t, bool)> setEnabled;
        std::function<std::optional<Binding>(int32_t)> binding;
        /// Schedules the work `seconds` from now; never runs it before returning.
        std::function<void(double seconds, std::function<void()> work)> after;
        /// The desktop's own backend (no shortcut calls here: every call is unavailable).
        static Backend windowServer();
    };

    /// For every key event of the "key" verb, before it is posted; a line to log, or nullopt.
    static std::optional<std::string> handle(int code, uint64_t flags, bool down, bool gesture);
    static void closeAll();
    static bool anyOpen();
    static std::optional<bool> isEnabled(int32_t id);

    static std::optional<int32_t> arrowHotKey(int code, uint64_t flags);
    static bool bindingMatches(int code, uint16_t boundCode, uint32_t boundModifiers);
    /// The workspace a Control-Left or Control-Right swipe (`arrowHotKey`) shows, one step from
    /// `current` of `count`; nullopt for another hot key or past the first or last workspace.
    static std::optional<int> workspaceAfter(int32_t hotKey, int current, int count);

    /// Replaces the backend and forgets every held and stuck shortcut (tests).
    static void setBackend(Backend backend);
    static bool isStuckForTest(int32_t id);
};

} // namespace kovra
