// Which key events captured by a session window go to the viewed computer and which stay here.
// Key codes are macOS virtual key codes and flags macOS event flag bits; the X11 key tap converts
// through the one key table (platform/mac_key_codes.h, Command = Super) before asking.
//
// The decision is a pure function over a `CaptureSnapshot`: the tap thread copies the snapshot
// out of `CaptureDecision` (one short lock per source, no I/O, no allocation) and never reads
// settings or files. Settings and the other programs' files are read elsewhere and swapped in.
#pragma once

#include "app/viewer/input/capture_level.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {
class Defaults;
}

namespace kovra::viewer {

namespace keyflags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t fn = 0x800000;
/// Shift, Control, Option and Command.
inline constexpr std::uint64_t chordMods = 0x1E0000;
/// What stored chords and live flags are compared on: the chord modifiers and Fn.
inline constexpr std::uint64_t lookupMask = 0x9E0000;
} // namespace keyflags

namespace keycodes {
inline constexpr std::int64_t kQ = 12, kW = 13, kH = 4, kM = 46, kComma = 43, kV = 9, kEsc = 53, kK = 40,
                              kF = 3, kFn = 63, kGlobe = 179;
}

/// One chord kept on this computer.
struct LocalKey {
    std::int64_t code = 0;
    std::uint64_t mods = 0;
    friend auto operator<=>(const LocalKey&, const LocalKey&) = default;
};

inline constexpr LocalKey kDefaultReleaseChord { keycodes::kEsc, 0xE0000 };
inline constexpr LocalKey kDefaultLockChord { keycodes::kK, 0xE0000 };
/// ⌃⌘F, the session window's Enter/Exit Full Screen: it stays here at every level, since a
/// full-screen window has no title bar and Esc goes to the viewed computer.
inline constexpr LocalKey kFullScreenChord { keycodes::kF, keyflags::control | keyflags::command };

/// Why a chord stays on this computer.
struct LocalReason {
    enum class Kind {
        dictationHotkey,
        keyWimbleRunsHere,
        globeKey,
        fnKey,
        userRow,
        screenshotChord,
        fullScreenChord
    };
    Kind kind = Kind::userRow;
    std::string name; // the shortcut's name or the rule's chord text; empty for the others
    std::string label() const;
    friend bool operator==(const LocalReason&, const LocalReason&) = default;
};

enum class DictationSource { thisMac, farMac };
std::string_view rawValue(DictationSource source);
std::optional<DictationSource> dictationSourceFromRaw(std::string_view raw);
std::string_view title(DictationSource source);
std::string_view detail(DictationSource source);

enum class ConfigStatus { absent, readable, unreadable };

/// The dictation app's shortcuts as last read: what stays here and what could not be kept.
struct DictationRoster {
    std::map<LocalKey, std::string> kept;
    std::vector<std::string> skipped;
    ConfigStatus status = ConfigStatus::absent;
    int generation = 0;
    friend bool operator==(const DictationRoster&, const DictationRoster&) = default;
};

using ChordNames = std::map<LocalKey, std::string>;
using ChordSet = std::set<LocalKey>;

/// Everything one decision reads, copied out of the sources as shared immutable parts.
struct CaptureSnapshot {
    LocalKey releaseChord = kDefaultReleaseChord;
    LocalKey lockChord = kDefaultLockChord;
    DictationSource dictationSource = DictationSource::thisMac;
    std::shared_ptr<const DictationRoster> dictation;
    std::shared_ptr<const ChordSet> keysThatStayHere;
    std::shared_ptr<const ChordNames> keyWimbleRunHere;
    std::shared_ptr<const ChordSet> screenshotChords;
};

struct CaptureExplanation {
    CaptureVerdict verdict = CaptureVerdict::local;
    std::optional<LocalReason> why;
    friend bool operator==(const CaptureExplanation&, const CaptureExplanation&) = default;
};

// ---- Pure decision functions ---------------------------------------------------------------

/// The verdict and, for a `local` verdict caused by a kept chord, its reason.
CaptureExplanation explain(const CaptureSnapshot& facts, CaptureLevel level, KeyEventKind kind,
    std::int64_t code, std::uint64_t flags);
/// The verdict alone; allocates nothing.
CaptureVerdict decide(const CaptureSnapshot& facts, CaptureLevel level, KeyEventKind kind, std::int64_t code,
    std::uint64_t flags);
std::optional<LocalReason> localReason(const CaptureSnapshot& facts, std::int64_t code, std::uint64_t flags);

/// The system shortcuts the `shortcuts` level sends across (screenshots, ⌘Tab/Space/`, ⌘⌥Esc,
/// ⌃arrows).
bool isSystemCombo(std::int64_t code, std::uint64_t flags);
bool matches(const LocalKey& key, std::int64_t code, std::uint64_t flags);
/// The full-screen chord, whatever the level (Caps Lock and Fn aside).
bool isFullScreenChord(std::int64_t code, std::uint64_t flags);
/// Codes whose live events carry the Fn flag on a Mac keyboard (function, navigation, arrows).
bool hasInherentFn(std::int64_t code);

/// The printed chord as this keyboard names it: "Ctrl+", "Alt+", "Shift+", "Super+", "Fn+", then the
/// key's name or "key N" ("Ctrl+Alt+Shift+Esc").
std::string describe(const LocalKey& key);
/// The printed name of a key code, or none.
std::optional<std::string_view> keyName(std::int64_t code);

/// A stored row of "Keys this computer keeps": the modifiers by name and the key by its X11 keysym
/// name, joined by "+" ("Ctrl+space", "Super+Alt+d"); none for a key without a keysym here.
std::optional<std::string> keptKeyRow(const LocalKey& key);
/// Parses the rows above; an earlier build's "code:mods" rows (key codes and flag masks of the
/// wire) are read too. Anything malformed is skipped.
ChordSet parseKeysThatStayHere(const std::vector<std::string>& rows);
/// The "viewer.keysThatStayHere" rows as stored; rows an earlier build stored as "code:mods" are
/// rewritten in the names above and stored back (a row that has no such name stays as it was).
std::vector<std::string> storedKeysThatStayHere(const platform::Defaults& defaults);

/// The chords the keyboard tap must grab at the `shortcuts` level: the system combos (with their
/// required modifiers) and both session chords.
std::vector<LocalKey> grabCandidates(const CaptureSnapshot& facts);

/// Remembers where a key's key-down went so its key-up goes the same way.
struct KeyPairing {
    std::set<std::int64_t> localDowns;
    void note(KeyEventKind kind, std::int64_t code, CaptureVerdict verdict);
    bool upStaysLocal(std::int64_t code);
};

// ---- The process-wide sources ----------------------------------------------------------------

/// The sources of chords that stay here, each swapped whole under its own lock; readers copy the
/// current part out and search the copy, never holding two locks.
class CaptureDecision {
public:
    CaptureDecision();
    static CaptureDecision& shared();

    CaptureSnapshot snapshot() const;
    /// Convenience over the current snapshot.
    CaptureExplanation explain(
        CaptureLevel level, KeyEventKind kind, std::int64_t code, std::uint64_t flags) const;
    CaptureVerdict decide(
        CaptureLevel level, KeyEventKind kind, std::int64_t code, std::uint64_t flags) const;

    LocalKey releaseChord() const;
    LocalKey lockChord() const;
    /// Installs both session chords (chord modifiers only); they never coincide.
    void installSessionChords(LocalKey release, LocalKey lock);

    /// Reads "viewer.dictationSource" and "viewer.keysThatStayHere" into the snapshot. Any thread:
    /// called at start and by the refresh thread (which the tap asks on every key-down); the tap
    /// itself never reads settings.
    void reloadSettings(const platform::Defaults& defaults);
    DictationSource dictationSource() const;
    ChordSet keysThatStayHere() const;
    /// Replaces the parsed rows (the settings window stores the rows first).
    void setKeysThatStayHere(ChordSet keys);

    DictationRoster dictationRoster() const;
    /// Replaces the roster; its generation becomes the previous one plus one.
    void setDictationRoster(DictationRoster roster);
    ChordNames keyWimbleRunHere() const;
    void setKeyWimbleRunHere(ChordNames rules);
    ChordSet screenshotChords() const;
    void setScreenshotChords(ChordSet chords);

    /// Refresh throttle: true (and remembered) unless a refresh was asked for under 2 s ago.
    bool claimRefresh(double now, bool force);

    /// Bumped on every change of chords, rows, roster, rules or screenshot set, so the key tap
    /// knows to grab again.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    void bump() { generation_.fetch_add(1, std::memory_order_acq_rel); }

    mutable std::mutex sessionChordGuard_;
    LocalKey release_ = kDefaultReleaseChord;
    LocalKey lock_ = kDefaultLockChord;

    mutable std::mutex keysLock_;
    std::vector<std::string> keysRaw_;
    std::shared_ptr<const ChordSet> keysParsed_;
    std::atomic<DictationSource> dictationSource_ { DictationSource::thisMac };

    mutable std::mutex hotkeyLock_;
    std::shared_ptr<const DictationRoster> roster_;
    double lastScheduled_ = 0;

    mutable std::mutex keyWimbleLock_;
    std::shared_ptr<const ChordNames> keyWimble_;

    mutable std::mutex screenshotLock_;
    std::shared_ptr<const ChordSet> screenshots_;

    std::atomic<std::uint64_t> generation_ { 0 };
};

} // namespace kovra::viewer
