// Which leg renders better on which network: the web viewer's "kovradiag " lines become live and
// dead samples per (room, leg) and a median score; per network signature and room the scores are
// kept under "viewer.legVerdicts.v1" and decide, before a connect, whether the LAN leg is
// declined in favour of its alternative ("Rozeruva" or "Relay").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

namespace LegScore {

struct Key {
    std::string room;
    std::string leg; // "Wi-Fi", "Cable", "Rozeruva", "Relay"
    auto operator<=>(const Key&) const = default;
};
struct Sample {
    double renderedFPS = 0;
    std::optional<double> jitterMs;
};
struct Score {
    double fps = 0;
    std::optional<double> jitterMs;
    int samples = 0;
};
struct Tick {
    enum class Kind { ignored, pending, failing, scored };
    Kind kind = Kind::ignored;
    std::optional<Score> score;
};
enum class Winner { first, second, withinMargin, noVerdict };

/// Live samples kept per key (the newest ones); older ones fall off.
inline constexpr std::size_t kLiveSamplesKept = 3600;

/// Records one diagnostics line of a session on `leg` in `room`. Main thread.
Tick record(const std::string& line, const std::string& leg, const std::string& room);
/// record(), then what the diagnostics sink does with the tick: a score of more than 5 samples is
/// kept for this network, a failing leg's kept score is withdrawn (`now`: seconds since 1970).
Tick feed(const std::string& line, const std::string& leg, const std::string& room, double now);
/// Forgets every entry of the room.
void sessionEnded(const std::string& room);
std::optional<Sample> parse(const std::string& line);
/// The value of the first blank-separated "name=value" word named `name`.
std::optional<std::string> token(const std::string& line, const std::string& name);
std::optional<Score> score(const std::vector<Sample>& samples);
std::optional<double> median(std::vector<double> values);
Winner better(const std::optional<Score>& a, const std::optional<Score>& b);
int observed(const Key& key);
double liveFraction(const Key& key);
/// Empties both tables (tests).
void reset();

} // namespace LegScore

namespace NetworkSignature {
struct Net {
    std::string medium; // "wired" or "wifi"
    uint32_t address = 0;
    uint32_t netmask = 0;
};
/// One Net per interface of the connection services' interface list.
std::vector<Net> liveNets();
/// "wifi:192.168.1.0/24;wired:10.0.0.0/8", or "no-lan"; link-local and the tunnel's subnet skipped.
std::string of(const std::vector<Net>& nets);
std::string dotted(uint32_t value);
/// of(liveNets()) reused for under 30 s (`now`: seconds since 1970). Any thread.
std::string current(double now);
} // namespace NetworkSignature

namespace LegVerdicts {
struct Entry {
    double fps = 0;
    std::optional<double> jitterMs;
    int samples = 0;
    double at = 0;
};
struct Record {
    std::map<std::string, Entry> legs;
    int explores = 0;
    std::optional<int> refunded;
    std::optional<double> at;
};
using Store = std::map<std::string, Record>;
struct Decision {
    bool declineLAN = false;
    std::string reason;
};

inline constexpr const char* kDefaultsKey = "viewer.legVerdicts.v1";
/// The alternatives that rank below the LAN leg.
inline const std::set<std::string> belowLAN = { "Rozeruva", "Relay" };

Store load();
/// Prunes (stale records; at most 64, newest first) and writes.
void save(Store store, double now);
void note(const LegScore::Score& score, const std::string& signature, const std::string& room,
    const std::string& leg, double now);
Decision decide(
    const std::string& signature, const std::string& room, const std::string& alternativeLeg, double now);
void retract(const std::string& signature, const std::string& room, const std::string& leg, double now);

} // namespace LegVerdicts
} // namespace kovra
