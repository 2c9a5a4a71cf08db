// Pure policies of the system key tap: its health and place among the display's key grabs
// (TapOrder), the time budget of its decision per keystroke (TapBudget), the modifier presses it
// holds back until a key shows whose they are (ModifierHold) and its stepping aside for this
// desktop's screen locker (LockerStandAside). The web seat's text insertion gate is
// app/viewer/web/seat_rules.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kovra::viewer {

struct TapOrder {
    /// One row of the tap list, in list order (earlier rows see keys first).
    struct Entry {
        int32_t pid = 0;
        bool atHID = false; ///< takes every key (keyboard grab) rather than chords
        bool active = true; ///< filters (false: listens only)
        bool enabled = true;
        bool watchesKeys = false;
        bool cooperating = false;
        bool watchesFlags = false;
    };

    struct ReceivesKeys {
        bool atHID = false;
        bool operator==(const ReceivesKeys&) const = default;
    };
    struct ModifiersOnly {
        bool atHID = false;
        bool operator==(const ModifiersOnly&) const = default;
    };
    struct NotMeasured {
        std::string reason;
        bool operator==(const NotMeasured&) const = default;
    };
    using HookHealth = std::variant<ReceivesKeys, ModifiersOnly, NotMeasured>;
    static std::string words(const HookHealth& health);

    enum class WithheldStep { rebuild, waitForQuiet, giveUp };

    struct Reseat {
        int32_t rivalPid = 0;
        bool operator==(const Reseat&) const = default;
    };
    struct WaitForQuiet {
        int32_t rivalPid = 0;
        bool operator==(const WaitForQuiet&) const = default;
    };
    struct HoldOff {
        int32_t rivalPid = 0;
        int reseatsAgainstIt = 0;
        bool operator==(const HoldOff&) const = default;
    };
    struct InFront {
        bool operator==(const InFront&) const = default;
    };
    using Verdict = std::variant<Reseat, WaitForQuiet, HoldOff, NotMeasured, InFront>;

    static constexpr int maxWithheldRebuilds = 1;
    static constexpr int maxReseatsPerRival = 3;
    static constexpr int maxReseatsPerSession = 9;
    static const std::vector<std::string>& cooperatingExecutableDirs();

    static HookHealth hookHealth(const std::vector<Entry>& list, int32_t myPid);
    static Verdict decide(const std::vector<Entry>& list, int32_t myPid, bool keyboardQuiet,
        const std::map<int32_t, int>& reseatsByRival, bool atHID);
    static WithheldStep withheldStep(int rebuildsSpent, bool keyboardQuiet);
    static bool isCooperating(const std::optional<std::string>& executablePath);
};

/// Time budget of the tap's decision per keystroke. Times are seconds on one steady clock.
class TapBudget {
public:
    struct Limits {
        double slowMs = 50;
        double criticalMs = 750;
        double window = 10;
        int slowCount = 5;
        double baseCoolOff = 30;
        double maxCoolOff = 300;
        double forgiveAfter = 600;
    };
    struct Verdict {
        bool trip = false;
        std::string reason;
        bool operator==(const Verdict&) const = default;
    };

    TapBudget();
    explicit TapBudget(Limits limits);
    Verdict record(double elapsedMs, double now);
    /// Forgets the slow keystrokes (at the end of a stand-down).
    void rearmed() { slowAt_.clear(); }
    double coolOffSeconds() const { return coolOff_; }
    const Limits& limits() const { return limits_; }

private:
    Verdict trip(double now, std::string reason);
    Limits limits_;
    std::vector<double> slowAt_;
    std::optional<double> lastTripAt_;
    double coolOff_;
};

/// Modifier presses going to the viewed computer, held back until the next key shows whose they
/// are: a key that goes across sends them first; a chord kept here (a screenshot chord, the
/// escape or lock chord) drops them and their releases, so the host never sees a bare Super or
/// Alt tap it would act on; a modifier released with no key between goes across as the person's
/// own tap (press, release). Tap thread only.
class ModifierHold {
public:
    struct Key {
        uint16_t code = 0;
        bool down = false;
        uint64_t flags = 0;
        bool operator==(const Key&) const = default;
    };
    /// A modifier went down (`flags`: what the press carries on the wire); nothing is sent yet.
    void pressed(uint16_t code, uint64_t flags);
    /// A modifier came up: the held presses and then this release, or nothing when its press was
    /// dropped.
    std::vector<Key> released(uint16_t code, uint64_t flags);
    /// A key that goes across went down with `flags`: the presses to send before it, the held
    /// ones and those dropped earlier whose modifier the key still carries.
    std::vector<Key> goesAcross(uint64_t flags);
    /// A chord kept here went down: the held presses are dropped, and their releases with them.
    void keptHere();
    /// Forgets everything (the grab was made anew, the gate closed).
    void clear();

private:
    std::vector<Key> held_;
    std::set<uint16_t> dropped_;
};

/// Stepping aside for this desktop's screen locker. A locker (i3lock, xsecurelock, the one xss-lock
/// starts) must take the keyboard, which an X server gives one client only, so the tap lets it go
/// when the desktop locks or is about to (logind's Lock, the sleep ahead, the screen saver on) and
/// takes it again only once the person is back in the session window: the window lost the
/// keyboard (the locker held it) and has it again, or, when no locker took it, the lock or the
/// screen saver is over while the window is still in front.
class LockerStandAside {
public:
    /// The desktop locks or is about to; true when this starts a stand-aside.
    bool locking();
    /// The desktop says its lock or screen saver is over (logind's Unlock, the saver off).
    void lockOver();
    /// Whether the session window has the keyboard now (the tap's gate without the level).
    void windowHasKeyboard(bool has);
    /// True while the tap must hold no grab.
    bool aside() const { return aside_; }
    /// True once, when the stand-aside ended (by the last call).
    bool takeEnded();

private:
    void settle();
    bool aside_ = false;
    bool windowHasKeyboard_ = false;
    bool windowLeft_ = false; // the window lost the keyboard since the stand-aside began
    bool over_ = false; // the desktop said the lock is over since it began
    bool ended_ = false;
};

} // namespace kovra::viewer
