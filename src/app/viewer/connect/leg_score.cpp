#include "app/viewer/connect/leg_score.h"

#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"
#include "platform/defaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>

namespace kovra {
namespace {

constexpr const char* kDiagPrefix = "kovradiag ";
constexpr double kFreshFor = 1'209'600; // 14 days
constexpr double kFutureSlack = 60;
constexpr int kMaxExplores = 3;
constexpr std::size_t kRecordsKept = 64;

std::map<LegScore::Key, std::deque<LegScore::Sample>>& liveTable()
{
    static std::map<LegScore::Key, std::deque<LegScore::Sample>> table;
    return table;
}

std::map<LegScore::Key, int>& deadTable()
{
    static std::map<LegScore::Key, int> table;
    return table;
}

bool beginsWithDiag(const std::string& line)
{
    return line.rfind(kDiagPrefix, 0) == 0;
}

std::optional<double> decimal(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || !in.eof())
        return std::nullopt;
    return value;
}

bool failingKey(const LegScore::Key& key)
{
    return LegScore::observed(key) >= 4 && LegScore::liveFraction(key) < 0.5;
}

std::string verdictText(const char* format, const std::string& a, double x, double y, const std::string& b)
{
    char text[512];
    std::snprintf(text, sizeof text, format, a.c_str(), x, y, b.c_str());
    return text;
}

std::optional<LegScore::Score> freshScore(
    const std::map<std::string, LegVerdicts::Entry>& legs, const std::string& label, double now)
{
    auto it = legs.find(label);
    if (it == legs.end())
        return std::nullopt;
    const auto& e = it->second;
    if (e.samples > 5 && now - e.at <= kFreshFor && now >= e.at - kFutureSlack)
        return LegScore::Score { e.fps, e.jitterMs, e.samples };
    return std::nullopt;
}

std::string recordKey(const std::string& signature, const std::string& room)
{
    return signature + "|" + room;
}

} // namespace

namespace LegScore {

std::optional<std::string> token(const std::string& line, const std::string& name)
{
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        if (word.compare(0, eq, name) == 0 && eq == name.size())
            return word.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<Sample> parse(const std::string& line)
{
    if (!beginsWithDiag(line))
        return std::nullopt;
    const auto fpsText = token(line, "rendered_fps");
    const auto fps = fpsText ? decimal(*fpsText) : std::nullopt;
    if (!fps || !std::isfinite(*fps) || *fps < 0)
        return std::nullopt;
    if (auto kbps = token(line, "kbps"))
        if (auto value = decimal(*kbps); value && *value == 0)
            return std::nullopt;
    Sample sample { *fps, std::nullopt };
    if (auto jitterText = token(line, "jitter_ms"))
        if (auto jitter = decimal(*jitterText); jitter && std::isfinite(*jitter) && *jitter >= 0)
            sample.jitterMs = jitter;
    return sample;
}

int observed(const Key& key)
{
    int live = 0, dead = 0;
    if (auto it = liveTable().find(key); it != liveTable().end())
        live = int(it->second.size());
    if (auto it = deadTable().find(key); it != deadTable().end())
        dead = it->second;
    return live + dead;
}

double liveFraction(const Key& key)
{
    const int all = observed(key);
    if (all == 0)
        return 0;
    auto it = liveTable().find(key);
    const int live = it == liveTable().end() ? 0 : int(it->second.size());
    return double(live) / double(all);
}

Tick record(const std::string& line, const std::string& leg, const std::string& room)
{
    if (!beginsWithDiag(line))
        return { Tick::Kind::ignored, std::nullopt };
    const Key key { room, leg };
    const auto sample = parse(line);
    if (!sample) {
        deadTable()[key] += 1;
        return { failingKey(key) ? Tick::Kind::failing : Tick::Kind::pending, std::nullopt };
    }
    auto& live = liveTable()[key];
    live.push_back(*sample);
    // A long session keeps only its newest samples: the score reads the recent picture, and each
    // line's sort stays bounded.
    if (live.size() > kLiveSamplesKept)
        live.pop_front();
    if (failingKey(key))
        return { Tick::Kind::failing, std::nullopt };
    const auto s = score(std::vector<Sample>(live.begin(), live.end()));
    if (!s)
        return { Tick::Kind::pending, std::nullopt };
    return { Tick::Kind::scored, s };
}

Tick feed(const std::string& line, const std::string& leg, const std::string& room, double now)
{
    const Tick tick = record(line, leg, room);
    if (tick.kind == Tick::Kind::scored && tick.score && tick.score->samples > 5)
        LegVerdicts::note(*tick.score, NetworkSignature::current(now), room, leg, now);
    else if (tick.kind == Tick::Kind::failing)
        LegVerdicts::retract(NetworkSignature::current(now), room, leg, now);
    return tick;
}

void sessionEnded(const std::string& room)
{
    std::erase_if(liveTable(), [&](const auto& entry) { return entry.first.room == room; });
    std::erase_if(deadTable(), [&](const auto& entry) { return entry.first.room == room; });
}

void reset()
{
    liveTable().clear();
    deadTable().clear();
}

std::optional<double> median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<Score> score(const std::vector<Sample>& samples)
{
    if (samples.size() < 2)
        return std::nullopt;
    std::vector<double> fps, jitters;
    for (std::size_t k = 1; k < samples.size(); ++k) {
        fps.push_back(samples[k].renderedFPS);
        if (samples[k].jitterMs)
            jitters.push_back(*samples[k].jitterMs);
    }
    if (fps.size() < 3)
        return std::nullopt;
    return Score { *median(fps), median(jitters), int(fps.size()) };
}

Winner better(const std::optional<Score>& a, const std::optional<Score>& b)
{
    if (!a || !b)
        return Winner::noVerdict;
    const double hi = std::max(a->fps, b->fps), lo = std::min(a->fps, b->fps);
    if (!(hi > 0))
        return Winner::noVerdict;
    if ((hi - lo) / hi >= 0.15)
        return a->fps > b->fps ? Winner::first : Winner::second;
    if (!a->jitterMs || !b->jitterMs || *a->jitterMs == *b->jitterMs)
        return Winner::withinMargin;
    return *a->jitterMs < *b->jitterMs ? Winner::first : Winner::second;
}

} // namespace LegScore

namespace NetworkSignature {
namespace {
std::mutex& cacheLock()
{
    static std::mutex lock;
    return lock;
}
std::optional<std::pair<std::string, double>>& cache()
{
    static std::optional<std::pair<std::string, double>> value;
    return value;
}
} // namespace

std::vector<Net> liveNets()
{
    std::vector<Net> out;
    for (const LocalInterface& i : viewerConnectServices().interfaces())
        out.push_back(Net { i.medium == PathMedium::wired ? "wired" : "wifi", i.address, i.netmask });
    return out;
}

std::string dotted(uint32_t value)
{
    return platform::ipv4Text(value);
}

std::string of(const std::vector<Net>& nets)
{
    std::vector<std::string> texts;
    for (const Net& n : nets) {
        if ((n.address & 0xFFFF0000u) == 0xA9FE0000u || (n.address & 0xFFFFFF00u) == 0x0A4D0000u)
            continue;
        texts.push_back(
            n.medium + ":" + dotted(n.address & n.netmask) + "/" + std::to_string(std::popcount(n.netmask)));
    }
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (texts.empty())
        return "no-lan";
    std::string out;
    for (const auto& t : texts)
        out += (out.empty() ? "" : ";") + t;
    return out;
}

std::string current(double now)
{
    {
        std::lock_guard guard(cacheLock());
        if (cache() && cache()->second <= now && now - cache()->second < 30)
            return cache()->first;
    }
    const std::string signature = of(liveNets());
    std::lock_guard guard(cacheLock());
    cache().emplace(signature, now);
    return signature;
}
} // namespace NetworkSignature

namespace LegVerdicts {
namespace {

std::optional<Entry> entryFrom(const nlohmann::json& j)
{
    const auto fps = json_fields::numberField(j, "fps");
    const auto samples = json_fields::intFieldIn(j, "samples", 0, 1'000'000'000);
    const auto at = json_fields::numberField(j, "at");
    if (!fps || !samples || !at)
        return std::nullopt;
    Entry e { *fps, std::nullopt, int(*samples), *at };
    if (j.contains("jitterMs")) {
        e.jitterMs = json_fields::numberField(j, "jitterMs");
        if (!e.jitterMs)
            return std::nullopt;
    }
    return e;
}

std::optional<Record> recordFrom(const nlohmann::json& j)
{
    if (!j.is_object() || !j.contains("legs") || !j["legs"].is_object())
        return std::nullopt;
    const auto explores = json_fields::intFieldIn(j, "explores", 0, 1'000'000);
    if (!explores)
        return std::nullopt;
    Record r;
    r.explores = int(*explores);
    for (auto it = j["legs"].begin(); it != j["legs"].end(); ++it) {
        auto e = entryFrom(it.value());
        if (!e)
            return std::nullopt;
        r.legs[it.key()] = *e;
    }
    if (j.contains("refunded")) {
        auto refunded = json_fields::intFieldIn(j, "refunded", 0, 1'000'000);
        if (!refunded)
            return std::nullopt;
        r.refunded = int(*refunded);
    }
    if (j.contains("at")) {
        r.at = json_fields::numberField(j, "at");
        if (!r.at)
            return std::nullopt;
    }
    return r;
}

nlohmann::json recordJson(const Record& r)
{
    nlohmann::json legs = nlohmann::json::object();
    for (const auto& [label, e] : r.legs) {
        nlohmann::json entry { { "fps", e.fps }, { "samples", e.samples }, { "at", e.at } };
        if (e.jitterMs)
            entry["jitterMs"] = *e.jitterMs;
        legs[label] = entry;
    }
    nlohmann::json out { { "legs", legs }, { "explores", r.explores } };
    if (r.refunded)
        out["refunded"] = *r.refunded;
    if (r.at)
        out["at"] = *r.at;
    return out;
}

bool anyFresh(const Record& r, double now)
{
    for (const auto& [label, e] : r.legs)
        if (freshScore(r.legs, label, now))
            return true;
    return false;
}

double recency(const Record& r)
{
    double newest = 0;
    for (const auto& [label, e] : r.legs)
        newest = std::max(newest, e.at);
    return newest;
}

} // namespace

Store load()
{
    Store store;
    const auto bytes = platform::Defaults::standard().data(kDefaultsKey);
    if (!bytes)
        return store;
    const auto j = nlohmann::json::parse(bytes->toStdString(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return store;
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto r = recordFrom(it.value());
        if (!r)
            return {};
        store[it.key()] = *r;
    }
    return store;
}

void save(Store store, double now)
{
    std::erase_if(store, [&](const auto& item) {
        const Record& r = item.second;
        if (!r.legs.empty())
            return !anyFresh(r, now);
        return now - r.at.value_or(0) > kFreshFor;
    });
    if (store.size() > kRecordsKept) {
        std::vector<std::pair<std::string, Record>> ordered(store.begin(), store.end());
        std::stable_sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return recency(a.second) > recency(b.second); });
        ordered.resize(kRecordsKept);
        store = Store(ordered.begin(), ordered.end());
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, r] : store)
        out[key] = recordJson(r);
    std::string bytes;
    try {
        bytes = out.dump();
    } catch (const nlohmann::json::exception&) {
        return; // a label that is not UTF-8: nothing is written
    }
    platform::Defaults::standard().setData(kDefaultsKey, QByteArray::fromStdString(bytes));
}

void note(const LegScore::Score& score, const std::string& signature, const std::string& room,
    const std::string& leg, double now)
{
    Store store = load();
    Record r = store.count(recordKey(signature, room)) ? store[recordKey(signature, room)] : Record {};
    r.legs[leg] = Entry { score.fps, score.jitterMs, score.samples, now };
    if (belowLAN.count(leg)) {
        if (r.explores > 0)
            r.refunded = r.explores;
        r.explores = 0;
    }
    r.at = now;
    store[recordKey(signature, room)] = r;
    save(std::move(store), now);
}

Decision decide(
    const std::string& signature, const std::string& room, const std::string& alternative, double now)
{
    Store store = load();
    Record r = store.count(recordKey(signature, room)) ? store[recordKey(signature, room)] : Record {};
    const auto lan = freshScore(r.legs, "Wi-Fi", now);
    const auto alt = freshScore(r.legs, alternative, now);
    if (!lan)
        return { false, "no LAN score yet on " + signature + ": riding the LAN leg to measure it" };
    if (alt) {
        switch (LegScore::better(lan, alt)) {
        case LegScore::Winner::second:
            return { true,
                verdictText("%s measured %.1f fps against the LAN leg's %.1f on %s: declining the LAN leg",
                    alternative, alt->fps, lan->fps, signature) };
        case LegScore::Winner::withinMargin: {
            char text[512];
            std::snprintf(text, sizeof text,
                "the LAN leg (%.1f fps) and %s (%.1f) are within the margin on %s: keeping today's order",
                lan->fps, alternative.c_str(), alt->fps, signature.c_str());
            return { false, text };
        }
        case LegScore::Winner::noVerdict:
            return { false, "neither leg reached a verdict on " + signature + ": keeping today's order" };
        case LegScore::Winner::first: {
            char text[512];
            std::snprintf(text, sizeof text, "the LAN leg measured %.1f fps against %s's %.1f on %s",
                lan->fps, alternative.c_str(), alt->fps, signature.c_str());
            return { false, text };
        }
        }
    }
    if (r.explores < kMaxExplores) {
        r.explores += 1;
        r.at = now;
        store[recordKey(signature, room)] = r;
        save(std::move(store), now);
        return { true,
            "no " + alternative + " score yet on " + signature + ": declining the LAN leg once (attempt "
                + std::to_string(r.explores) + "/3) so the alternative gets measured" };
    }
    return { false,
        "no " + alternative + " score after " + std::to_string(r.explores) + " attempts on " + signature
            + ": keeping today's order rather than declining the LAN leg blind" };
}

void retract(const std::string& signature, const std::string& room, const std::string& leg, double now)
{
    Store store = load();
    auto it = store.find(recordKey(signature, room));
    if (it == store.end() || !it->second.legs.count(leg))
        return;
    Record& r = it->second;
    r.legs.erase(leg);
    if (belowLAN.count(leg)) {
        if (r.refunded)
            r.explores = *r.refunded;
        r.refunded.reset();
    }
    r.at = now;
    save(std::move(store), now);
}

} // namespace LegVerdicts
} // namespace kovra
