#include "app/viewer/input/tap/tap_policies.h"

#include "app/viewer/input/tap/pressed_keys.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

namespace kovra::viewer {

std::string TapOrder::words(const HookHealth& health)
{
    if (std::holds_alternative<ReceivesKeys>(health))
        return "key presses and modifier keys";
    if (std::holds_alternative<ModifiersOnly>(health))
        return "MODIFIER KEYS ONLY: key presses go around Kovra and act on this computer";
    return "NOT MEASURED (" + std::get<NotMeasured>(health).reason + ")";
}

const std::vector<std::string>& TapOrder::cooperatingExecutableDirs()
{
    static const std::vector<std::string> dirs { "/ScreenWimble.app/Contents/MacOS/" };
    return dirs;
}

TapOrder::HookHealth TapOrder::hookHealth(const std::vector<Entry>& list, int32_t myPid)
{
    if (list.empty())
        return NotMeasured { "the system tap list came back empty" };
    std::vector<const Entry*> ours;
    for (const Entry& e : list)
        if (e.pid == myPid && e.active && e.enabled && (e.watchesKeys || e.watchesFlags))
            ours.push_back(&e);
    if (ours.size() > 1)
        return NotMeasured { std::to_string(ours.size())
            + " Kovra keyboard taps are listed, so none can be told apart" };
    if (ours.empty())
        return NotMeasured { "Kovra's own keyboard tap is not in the system tap list" };
    if (ours.front()->watchesKeys)
        return ReceivesKeys { ours.front()->atHID };
    return ModifiersOnly { ours.front()->atHID };
}

TapOrder::Verdict TapOrder::decide(const std::vector<Entry>& list, int32_t myPid, bool keyboardQuiet,
    const std::map<int32_t, int>& reseatsByRival, bool atHID)
{
    if (list.empty())
        return NotMeasured { "the system tap list came back empty" };
    const std::string point = atHID ? "HID" : "session";
    auto live = [&](const Entry& e) { return e.atHID == atHID && e.active && e.enabled; };
    const auto ours = std::find_if(
        list.begin(), list.end(), [&](const Entry& e) { return e.pid == myPid && live(e) && e.watchesKeys; });
    if (ours == list.end()) {
        const bool flagsOnly = std::any_of(list.begin(), list.end(),
            [&](const Entry& e) { return e.pid == myPid && live(e) && e.watchesFlags; });
        if (flagsOnly)
            return NotMeasured { "the X server gives Kovra's " + point
                + " keyboard hook modifier keys only" };
        return NotMeasured { "Kovra's own " + point + " keyboard tap is not in the system tap list" };
    }
    std::vector<int32_t> rivals;
    for (auto it = list.begin(); it != ours; ++it)
        if (it->pid != myPid && live(*it) && it->watchesKeys && !it->cooperating)
            rivals.push_back(it->pid);
    if (rivals.empty())
        return InFront {};
    const int total = std::accumulate(reseatsByRival.begin(), reseatsByRival.end(), 0,
        [](int sum, const auto& kv) { return sum + kv.second; });
    auto countOf = [&](int32_t pid) {
        const auto it = reseatsByRival.find(pid);
        return it == reseatsByRival.end() ? 0 : it->second;
    };
    const auto open = std::find_if(
        rivals.begin(), rivals.end(), [&](int32_t pid) { return countOf(pid) < maxReseatsPerRival; });
    if (open != rivals.end() && total < maxReseatsPerSession) {
        if (keyboardQuiet)
            return Reseat { *open };
        return WaitForQuiet { *open };
    }
    return HoldOff { rivals.front(), countOf(rivals.front()) };
}

TapOrder::WithheldStep TapOrder::withheldStep(int rebuildsSpent, bool keyboardQuiet)
{
    if (rebuildsSpent <= 0)
        return keyboardQuiet ? WithheldStep::rebuild : WithheldStep::waitForQuiet;
    return WithheldStep::giveUp;
}

bool TapOrder::isCooperating(const std::optional<std::string>& executablePath)
{
    if (!executablePath)
        return false;
    const auto& dirs = cooperatingExecutableDirs();
    return std::any_of(dirs.begin(), dirs.end(),
        [&](const std::string& d) { return executablePath->find(d) != std::string::npos; });
}

TapBudget::TapBudget()
    : TapBudget(Limits {})
{
}

TapBudget::TapBudget(Limits limits)
    : limits_(limits)
    , coolOff_(limits.baseCoolOff)
{
}

TapBudget::Verdict TapBudget::record(double elapsedMs, double now)
{
    char reason[128];
    if (elapsedMs >= limits_.criticalMs) {
        std::snprintf(reason, sizeof reason, "one keystroke took %.0f ms inside Kovra", elapsedMs);
        return trip(now, reason);
    }
    if (elapsedMs >= limits_.slowMs) {
        slowAt_.push_back(now);
        std::erase_if(slowAt_, [&](double t) { return now - t > limits_.window; });
        if (int(slowAt_.size()) >= limits_.slowCount) {
            std::snprintf(reason, sizeof reason, "%d keystrokes took over %.0f ms in %.0f s",
                int(slowAt_.size()), limits_.slowMs, limits_.window);
            return trip(now, reason);
        }
    }
    return {};
}

TapBudget::Verdict TapBudget::trip(double now, std::string reason)
{
    if (lastTripAt_ && now - *lastTripAt_ < limits_.forgiveAfter)
        coolOff_ = std::min(limits_.maxCoolOff, 2 * coolOff_);
    else
        coolOff_ = limits_.baseCoolOff;
    lastTripAt_ = now;
    slowAt_.clear();
    return { true, std::move(reason) };
}

// ---- ModifierHold ----

void ModifierHold::pressed(uint16_t code, uint64_t flags)
{
    dropped_.erase(code);
    if (std::none_of(held_.begin(), held_.end(), [code](const Key& k) { return k.code == code; }))
        held_.push_back({ code, true, flags });
}

std::vector<ModifierHold::Key> ModifierHold::released(uint16_t code, uint64_t flags)
{
    if (dropped_.erase(code))
        return {};
    std::vector<Key> out = std::exchange(held_, {});
    out.push_back({ code, false, flags });
    return out;
}

std::vector<ModifierHold::Key> ModifierHold::goesAcross(uint64_t flags)
{
    std::vector<Key> out = std::exchange(held_, {});
    for (auto it = dropped_.begin(); it != dropped_.end();) {
        const uint64_t bit = PressedKeys::modifierBit(*it);
        if (bit && (flags & bit)) {
            out.push_back({ *it, true, flags & 0x1E0000 });
            it = dropped_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void ModifierHold::keptHere()
{
    for (const Key& k : held_)
        dropped_.insert(k.code);
    held_.clear();
}

void ModifierHold::clear()
{
    held_.clear();
    dropped_.clear();
}

// ---- LockerStandAside ----

bool LockerStandAside::locking()
{
    const bool began = !aside_;
    aside_ = true;
    // A window without the keyboard now is back once it has it.
    windowLeft_ = !windowHasKeyboard_;
    over_ = false;
    ended_ = false;
    return began;
}

void LockerStandAside::lockOver()
{
    if (!aside_)
        return;
    over_ = true;
    settle();
}

void LockerStandAside::windowHasKeyboard(bool has)
{
    windowHasKeyboard_ = has;
    if (!aside_)
        return;
    if (!has)
        windowLeft_ = true;
    settle();
}

void LockerStandAside::settle()
{
    if (aside_ && windowHasKeyboard_ && (windowLeft_ || over_)) {
        aside_ = false;
        ended_ = true;
    }
}

bool LockerStandAside::takeEnded()
{
    return std::exchange(ended_, false);
}

} // namespace kovra::viewer
