#include "engine/input/space_switch.h"

#include "engine/input/serial_timer_queue.h"

#include <map>
#include <mutex>
#include <set>

namespace kovra {

namespace {

struct SpaceState {
    std::mutex lock;
    std::map<int32_t, int> opened;
    int generation = 0;
    std::set<int32_t> stuck;
    SpaceSwitch::Backend backend = SpaceSwitch::Backend::windowServer();
};

SpaceState& state()
{
    static SpaceState s;
    return s;
}

constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kOption = 0x80000;
constexpr uint64_t kCommand = 0x100000;

bool closeLocked(int32_t h, std::optional<int> ifGeneration, int retries);

void scheduleClose(int32_t h, int generation, int retries, double delay)
{
    state().backend.after(delay, [h, generation, retries] {
        std::lock_guard lock(state().lock);
        closeLocked(h, generation, retries);
    });
}

bool closeLocked(int32_t h, std::optional<int> ifGeneration, int retries)
{
    auto& s = state();
    const auto it = s.opened.find(h);
    if (it == s.opened.end()) {
        return false;
    }
    if (ifGeneration && *ifGeneration != it->second) {
        return false;
    }
    if (s.backend.setEnabled(h, false)) {
        s.opened.erase(it);
        return true;
    }
    if (retries > 0) {
        scheduleClose(h, it->second, retries - 1, 1.0);
        return true;
    }
    s.opened.erase(it);
    s.stuck.insert(h);
    return true;
}

void closeAllLocked(int retries)
{
    auto& s = state();
    std::set<int32_t> ids = s.stuck;
    for (const auto& [id, g] : s.opened) {
        ids.insert(id);
    }
    for (int32_t id : ids) {
        if (s.backend.setEnabled(id, false)) {
            s.stuck.erase(id);
        } else {
            s.stuck.insert(id);
        }
    }
    s.opened.clear();
    if (!s.stuck.empty() && retries > 0) {
        s.backend.after(1.0, [retries] {
            std::lock_guard lock(state().lock);
            closeAllLocked(retries - 1);
        });
    }
}

} // namespace

SpaceSwitch::Backend SpaceSwitch::Backend::windowServer()
{
    Backend b;
    b.isEnabled = [](int32_t) -> std::optional<bool> { return std::nullopt; };
    b.setEnabled = [](int32_t, bool) { return false; };
    b.binding = [](int32_t) -> std::optional<Binding> { return std::nullopt; };
    b.after = [](double seconds, std::function<void()> work) {
        static SerialTimerQueue queue("kovra.spaces");
        queue.after(std::chrono::duration<double>(seconds), std::move(work));
    };
    return b;
}

std::optional<int32_t> SpaceSwitch::arrowHotKey(int code, uint64_t flags)
{
    if ((flags & (kShift | kControl | kOption | kCommand)) != kControl) {
        return std::nullopt;
    }
    switch (code) {
    case 123:
        return moveLeftASpace;
    case 124:
        return moveRightASpace;
    case 125:
        return applicationWindows;
    default:
        return std::nullopt;
    }
}

bool SpaceSwitch::bindingMatches(int code, uint16_t boundCode, uint32_t boundModifiers)
{
    return boundCode != 0xFFFF && int(boundCode) == code && (boundModifiers & kControl)
        && (boundModifiers & (kShift | kOption | kCommand)) == 0;
}

std::optional<int> SpaceSwitch::workspaceAfter(int32_t hotKey, int current, int count)
{
    int next = current;
    if (hotKey == moveLeftASpace) {
        next = current - 1;
    } else if (hotKey == moveRightASpace) {
        next = current + 1;
    } else {
        return std::nullopt;
    }
    if (next < 0 || next >= count) {
        return std::nullopt;
    }
    return next;
}

std::optional<std::string> SpaceSwitch::handle(int code, uint64_t flags, bool down, bool gesture)
{
    const auto h = arrowHotKey(code, flags);
    if (!h) {
        return std::nullopt;
    }
    const std::string hs = std::to_string(*h);
    auto& s = state();
    std::lock_guard lock(s.lock);
    if (gesture && down) {
        bool turnedOn = false;
        if (!s.opened.count(*h)) {
            const auto enabled = s.backend.isEnabled(*h);
            if (!enabled) {
                return "input: swipe " + hs
                    + " — workspaces not offered by this window manager, nor a shortcut call; key posted as "
                      "is";
            }
            if (*enabled) {
                return std::nullopt; // the person's own shortcut is on
            }
            const auto bound = s.backend.binding(*h);
            if (!bound || !bindingMatches(code, bound->code, bound->modifiers)) {
                return "input: swipe " + hs
                    + " — this computer's shortcut is off and bound to another key; key posted as is";
            }
            if (!s.backend.setEnabled(*h, true)) {
                return "input: swipe " + hs + " — could not turn the shortcut on; key posted as is";
            }
            turnedOn = true;
        }
        s.generation += 1;
        s.opened[*h] = s.generation;
        scheduleClose(*h, s.generation, restoreRetries, holdOpen);
        if (turnedOn) {
            return "input: swipe — this computer has shortcut " + hs
                + " off, so Kovra turned it on for the swipe (Velko 2026-10-29, pick 1A)";
        }
        return std::nullopt;
    }
    if (gesture && !down) {
        const auto it = s.opened.find(*h);
        if (it != s.opened.end()) {
            scheduleClose(*h, it->second, restoreRetries, afterUp);
        }
        return std::nullopt;
    }
    if (down && s.opened.count(*h) && closeLocked(*h, std::nullopt, restoreRetries)) {
        return "input: typed Control-arrow during a swipe's moment: shortcut " + hs
            + " back off first, so the key reaches the app";
    }
    return std::nullopt;
}

void SpaceSwitch::closeAll()
{
    std::lock_guard lock(state().lock);
    closeAllLocked(restoreRetries);
}

bool SpaceSwitch::anyOpen()
{
    std::lock_guard lock(state().lock);
    return !state().opened.empty();
}

std::optional<bool> SpaceSwitch::isEnabled(int32_t id)
{
    std::lock_guard lock(state().lock);
    return state().backend.isEnabled(id);
}

void SpaceSwitch::setBackend(Backend backend)
{
    std::lock_guard lock(state().lock);
    state().backend = std::move(backend);
    state().opened.clear();
    state().stuck.clear();
}

bool SpaceSwitch::isStuckForTest(int32_t id)
{
    std::lock_guard lock(state().lock);
    return state().stuck.count(id) > 0;
}

} // namespace kovra
