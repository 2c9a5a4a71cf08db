// Pure rules of the viewer's control channel: which verbs are input, how a window stands under
// the host's lease, the click register, the app switcher's hold, the codec declaration's rules and
// the small readers of host messages. No clocks, no I/O: every time is handed in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::viewer::control {

/// Verb classes of the follow-me and lease rules.
struct InputVerbs {
    /// "move", "click", "drag", "scroll", "scrollPx", "key", "text".
    static bool driving(std::string_view t);
    /// "down", "up", "dragged".
    static bool pointer(std::string_view t);
    /// A dark window claims the lease for these instead of sending them.
    static bool claimsOnDark(std::string_view t);
    /// "key", "click", "scroll", "text": stamp the frozen-picture and deaf-host watches.
    static bool stampsInput(std::string_view t);
};

/// How a person arrived at this Mac (log words "key", "pointer", "wake", "unlock").
enum class Arrival { key, pointer, wake, unlock };
const char* arrivalWord(Arrival arrival);

/// Who drives this Mac (the hardware input clock's answer).
enum class Driven { normal, kovra, screenSharing };

/// The host's lease news.
struct Lease {
    int64_t gen = 0;
    std::optional<std::string> dev;
    std::string name;
    std::optional<std::string> seat;
    std::optional<std::string> did;
    bool operator==(const Lease&) const = default;
    /// A "lease" message; none without an integer "gen" (a flag from the host's older writer
    /// counts as 1 or 0).
    static std::optional<Lease> parse(const nlohmann::json& message);
};

/// How this window stands under the lease.
struct LeasePresentation {
    enum class Kind { notGoverned, live, ready, dark };
    Kind kind = Kind::notGoverned;
    std::string holder; // dark only
    bool operator==(const LeasePresentation&) const = default;
    /// The log word: "not governed", "live", "ready (lease free)", "dark (live on <name>)".
    std::string word() const;

    static LeasePresentation of(bool failedOpen, bool hostHasLease, const std::optional<Lease>& lease,
        const std::string& myIdentity, const std::string& myDeviceId);
};

/// The shade drawn over the session window.
struct LeaseShade {
    enum class Kind { dark, driven, ready, pending };
    Kind kind = Kind::ready;
    std::optional<std::string> name; // dark: holder; driven: the driving device (none: Screen Sharing)
    bool operator==(const LeaseShade&) const = default;

    static std::optional<LeaseShade> of(bool hostHasLease, Driven driven,
        const std::optional<std::string>& drivenFromName, const LeasePresentation& presentation,
        bool claimOutstanding);
};

/// Claim sequence numbers: strictly rising across every window, roughly the wall clock in ms.
int64_t nextClaimSeq(int64_t last, int64_t wallMs);

/// The click numbers put on "down" and "click" messages, newest 16 kept.
class ClickRegister {
public:
    static constexpr size_t kept = 16;
    /// The next number (the first is 1), recorded with its send time.
    int64_t take(double uptime);
    /// Whether `n` was sent at most `window` seconds before `now`.
    bool sentRecently(int64_t n, double now, double window = 2.0) const;

private:
    int64_t last_ = 0;
    std::deque<std::pair<int64_t, double>> sent_;
};

/// A device id the host may ask this Mac to open: [A-Za-z0-9._-]{1,128}.
bool plainDeviceId(std::string_view text);

/// Addressing of a "refused": whether this seat reads it.
bool refusalIsForMe(
    const std::optional<std::string>& to, const std::optional<std::string>& holder, const std::string& me);

/// The follow-me park a floor notice asks for: the name of the person's other computer this
/// window parks for while they drive the host from there ("your other Mac" when the notice names
/// none); none when it stays live (follow-me off, no holder, this seat or a test seat "qa-…").
std::optional<std::string> followMeParkedFor(
    bool enabled, const std::optional<std::string>& holder, const std::string& name, const std::string& me);

/// Whether a pong answers this seat's current ping: with a nonce only that ping's; without one
/// only from a host that has never echoed a nonce (a pong with a nonce sets `hostEchoesNonce`).
bool pongAnswers(std::optional<int64_t> nonce, int64_t currentPing, bool& hostEchoesNonce);

/// "hostAway" kinds and their merge: an incoming "power" does not replace a more specific kind.
struct HostAwayKinds {
    static bool known(std::string_view kind);
    static std::string merge(const std::optional<std::string>& current, const std::string& incoming);
    /// "is restarting", "is shutting down", "is logging out", "went to sleep", "is going offline".
    static std::string verb(std::string_view kind);
};

/// The remote app switcher's hold: which key operations each event needs.
class AppSwitcherHold {
public:
    enum class Event { press, next, previous, open, cancel, interrupt, tick };
    enum class Op { tab, backTab, holdCommand, commit, cancel };
    static constexpr double idleLimit = 10.0;

    std::vector<Op> handle(Event event, double now);
    bool isOpen() const { return open_; }
    void reset()
    {
        open_ = false;
        lastTouch_ = -1e18;
    }
    static const char* name(Event event);
    /// The "key" messages of one operation, in order.
    static std::vector<nlohmann::json> keys(Op op);
    /// The event a key pressed while the hold is open stands for (none: swallowed).
    static std::optional<Event> eventForKey(int64_t code, uint64_t flags);

private:
    bool open_ = false;
    double lastTouch_ = -1e18;
};

/// Rules of the H.265 declaration.
struct H265Rules {
    enum class Ack { acknowledged, notAcknowledged, notListed };
    enum class ConnState { disconnected, connecting, connected, reconnecting, disconnecting };
    static constexpr int maxSends = 6;
    /// The non-empty "codec" of an "occupants" text.
    static std::optional<std::string> codec(const std::string& occupantsJSON);
    static Ack ack(const std::string& occupantsJSON, const std::optional<std::string>& me);
    static bool rearms(ConnState from, ConnState to);

    struct Reading {
        bool connected = false;
        bool framesFlowing = false;
        int longEdge = 0;
        std::optional<std::string> codec;
        bool declaredH265 = false;
        bool declaresUnconditionally = true;
        bool acknowledged = false;
        double secondsSinceConnected = 0;
    };
    struct Verdict {
        enum class Kind { unjudged, fault, fine };
        Kind kind = Kind::fine;
        std::string text; // reason or message
    };
    static Verdict verdict(const Reading& reading);
};

/// The "occupants" copy for the session telemetry: other seats only, "codec" when given.
nlohmann::json occupantsForTelemetry(const nlohmann::json& message, const std::optional<std::string>& me);

/// What a seat says when the host removed it ("evicted"): the host's own "message", else that
/// `hostName` ("The other computer" when empty) disconnected this session.
std::string evictedWords(const nlohmann::json& message, const std::string& hostName);

/// Dictionary-style rendering of a message without its "t" ({"a": 1} → ["a": 1], empty → [:]).
std::string echoFields(const nlohmann::json& message);

} // namespace kovra::viewer::control
