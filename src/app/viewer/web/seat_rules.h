// The web seat's decisions, apart from the view that acts on them: the picture size asked of the
// host, the Command chords that stay on this computer, the paste chord, what inserted text is sent,
// when a page that fell onto the console's home page is brought back, how far the connect card
// goes, the host's messages as this seat reads them, and the switches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kovra::viewer::web {

// ---- picture size ------------------------------------------------------------------------------

/// The largest picture dimension for a view of `width` × `height` points at `scale` pixels per
/// point: the long edge in pixels rounded up to a multiple of 64, within 1024…8192. None when
/// either side is 100 points or less.
std::optional<int> maxDimFor(double width, double height, double scale);

// ---- keys --------------------------------------------------------------------------------------

/// Key codes whose Command chords stay on this computer: none but what `localReserved` holds
/// besides V at an absorbing capture level, else H, Q and W.
std::set<std::uint16_t> reservedNow(bool absorbing, const std::set<std::int64_t>& localReserved);
/// V with Command and nothing else but Shift (Caps Lock makes it an ordinary chord).
bool isPasteChord(std::int64_t code, std::uint64_t flags);

enum class InsertionVerdict { forwardNoKeyEvent, forwardComposed, skipPageHasIt, skipViewOnly, skipEmpty };
/// `keyDownCharacters`: the characters of the key event being handled; none outside one.
InsertionVerdict decideInsertion(std::u16string_view text, bool controlEnabled, bool inKeyDown,
    std::optional<std::u16string_view> keyDownCharacters);
bool forwards(InsertionVerdict verdict);
/// Counts grapheme clusters.
int characterCount(std::u16string_view text);
/// The cut a pasted or pushed text gets: its first `count` characters, never splitting one.
std::u16string cutText(std::u16string_view text, int count);

/// The insertion notes, at most one per 5 seconds (forwarded: one clock for all; skipped: one per
/// reason). Returns the line to log, none when throttled or not a note.
class InsertionNotes {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit InsertionNotes(Clock clock = {});
    std::optional<std::string> forwarded(int characters, InsertionVerdict verdict);
    std::optional<std::string> skipped(int characters, InsertionVerdict verdict);

private:
    bool due(std::optional<std::chrono::steady_clock::time_point>& last);
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> lastInsert_;
    std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> lastSkip_;
};

// ---- page load ---------------------------------------------------------------------------------

/// A console-session page that landed on the site's home ("/", "/home", "/home.html") is brought
/// back when the seat loaded a "/connect…" page and the last recovery is more than 20 s ago.
bool shouldRecover(std::string_view landingPath, const std::optional<std::string>& loadedPath,
    std::optional<double> secondsSinceLastRecovery);

// ---- connect card ------------------------------------------------------------------------------

/// The stage of the seat's connect card that a step of its session page reaches, as the native
/// seat's do: 2 once the page joined the room (waiting for the host to answer), 3 once it has the
/// host's screen, 4 at its first decoded frame; none for any other step.
std::optional<int> connectStageOf(std::string_view step);

// ---- host messages -----------------------------------------------------------------------------

/// A host message (`json`) as the session record takes it from a seat that is `me` in the room
/// (none until its page said): a floor message says whether the floor is this seat's ("mine"),
/// the occupants leave this seat out, as the native seat's control channel tells them; any other
/// text as it is.
std::string hostDataForSeat(const std::string& json, const std::optional<std::string>& me);

/// Whether a seat that drives (a key or a button pressed with control on) asks the host for the
/// floor now, as the native seat does: once the host said who has it and that is not this seat
/// (`me`), at most once per 2 s (`sinceLastTake`, none before the first ask).
bool takesFloorWhenDriving(bool controlOn, bool floorKnown, const std::optional<std::string>& holder,
    const std::optional<std::string>& me, std::optional<double> sinceLastTake);

/// The switches of the automatic picture size: environment and stored setting.
struct AutoQualitySwitches {
    std::function<std::optional<std::string>(const char*)> env;
    std::function<std::optional<bool>()> stored; // "kovraAutoQuality"
    bool flagEnabled() const;
    bool cellArmed() const;
    bool activeOnStart() const; // KOVRA_AUTO_QUALITY_ACTIVE is "1", or the cell is armed
    static AutoQualitySwitches system();
};

} // namespace kovra::viewer::web
