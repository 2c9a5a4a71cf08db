#include "engine/displays/fit_profiles.h"

#include "engine/admission/session_admission.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kovra {
namespace {

// One read-modify-write of the file at a time.
std::mutex& fileLock()
{
    static std::mutex lock;
    return lock;
}

bool current(const FitProfile& p, double now)
{
    return now - p.lastUsed < FitProfiles::retireAfter;
}

bool sameShape(const FitProfile& p, int pxW, int pxH, double scale)
{
    if (p.pxW <= 0 || p.pxH <= 0)
        return false;
    const double dw = std::abs(static_cast<double>(pxW - p.pxW)) / p.pxW;
    const double dh = std::abs(static_cast<double>(pxH - p.pxH)) / p.pxH;
    return dw <= 0.02 && dh <= 0.02 && scale == p.scale;
}

std::optional<std::string> cut80(const std::optional<std::string>& name)
{
    if (!name)
        return std::nullopt;
    // Eighty characters, not bytes: a cut never splits a UTF-8 sequence.
    size_t chars = 0, i = 0;
    while (i < name->size() && chars < 80) {
        const auto c = static_cast<unsigned char>((*name)[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return name->substr(0, std::min(i, name->size()));
}

enum class Read { absent, failed, ok };

Read readFile(const std::filesystem::path& file, std::string& text)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return Read::absent;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Read::failed;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return Read::failed;
    text = buffer.str();
    return Read::ok;
}

bool write(const FitProfileMap& map, const std::filesystem::path& file)
{
    std::string text;
    try {
        text = FitProfiles::encode(map);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return platform::writeFileAtomically(file, text);
}

size_t entries(const FitProfileMap& map)
{
    size_t n = 0;
    for (const auto& [device, list] : map)
        n += list.size();
    return n;
}

} // namespace

std::filesystem::path FitProfiles::defaultFile()
{
    return platform::Paths::applicationSupport() / "fit-profiles.json";
}

std::string FitProfiles::deviceKey(const std::string& seat, const std::optional<std::string>& declared)
{
    if (declared && declared->size() >= 4 && declared->size() <= 40
        && std::all_of(declared->begin(), declared->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                   || c == '_';
           })) {
        std::string key = "device-";
        for (char c : *declared)
            key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return key;
    }
    return SessionAdmission::deviceKey(seat);
}

std::optional<std::string> FitProfiles::cleanDisplay(const std::optional<std::string>& display)
{
    if (!display)
        return std::nullopt;
    const auto first = display->find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return std::nullopt;
    auto key = display->substr(first, display->find_last_not_of(" \t\r\n\v\f") - first + 1);
    if (key.size() > 96)
        return std::nullopt;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                || c == '_' || c == ':' || c == '.'))
            return std::nullopt;
    return key;
}

std::string FitProfiles::isoDate(double seconds)
{
    const auto t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<double> FitProfiles::parseIsoDate(const std::string& s)
{
    // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM; no fractional seconds.
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > s.size())
            return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':'
        || s[16] != ':')
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
               sec = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23
        || *mi > 59 || *sec > 60)
        return std::nullopt;
    int offset = 0;
    if (s.size() == 20 && (s[19] == 'Z' || s[19] == 'z')) {
    } else if (s.size() == 25 && (s[19] == '+' || s[19] == '-') && s[22] == ':') {
        const auto oh = digits(20, 2), om = digits(23, 2);
        if (!oh || !om || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (s[19] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm tm {};
    tm.tm_year = *y - 1900;
    tm.tm_mon = *mo - 1;
    tm.tm_mday = *d;
    tm.tm_hour = *h;
    tm.tm_min = *mi;
    tm.tm_sec = *sec;
    const std::time_t t = timegm(&tm);
    if (tm.tm_mday != *d) // 31 February and the like
        return std::nullopt;
    return static_cast<double>(t) - offset;
}

std::optional<FitProfileMap> FitProfiles::decode(const std::string& text)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    FitProfileMap map;
    for (const auto& [device, list] : doc.items()) {
        if (!list.is_array())
            return std::nullopt;
        auto& out = map[device];
        for (const auto& p : list) {
            if (!p.is_object())
                return std::nullopt;
            const auto need = [&](const char* key) { return p.contains(key) ? &p[key] : nullptr; };
            const auto* w = need("pxW");
            const auto* h = need("pxH");
            const auto* scale = need("scale");
            const auto* uses = need("uses");
            const auto* last = need("lastUsed");
            if (!w || !h || !scale || !uses || !last || !w->is_number_integer() || !h->is_number_integer()
                || !scale->is_number() || !uses->is_number_integer() || !last->is_string())
                return std::nullopt;
            const auto date = parseIsoDate(last->get<std::string>());
            if (!date)
                return std::nullopt;
            FitProfile entry;
            try {
                entry.pxW = w->get<int>();
                entry.pxH = h->get<int>();
                entry.scale = scale->get<double>();
                entry.uses = uses->get<int>();
            } catch (const nlohmann::json::exception&) {
                return std::nullopt;
            }
            entry.lastUsed = *date;
            const auto optionalText = [&](const char* key, std::optional<std::string>& into) {
                if (!p.contains(key))
                    return true;
                if (!p[key].is_string())
                    return false;
                into = p[key].get<std::string>();
                return true;
            };
            if (!optionalText("display", entry.display) || !optionalText("displayName", entry.displayName))
                return std::nullopt;
            if (p.contains("hz")) {
                if (!p["hz"].is_number_integer())
                    return std::nullopt;
                entry.hz = p["hz"].get<int>();
            }
            out.push_back(std::move(entry));
        }
    }
    return map;
}

std::string FitProfiles::encode(const FitProfileMap& map)
{
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [device, list] : map) {
        auto& out = doc[device] = nlohmann::json::array();
        for (const auto& p : list) {
            nlohmann::json e { { "pxW", p.pxW }, { "pxH", p.pxH }, { "scale", p.scale }, { "uses", p.uses },
                { "lastUsed", isoDate(p.lastUsed) } };
            if (p.display)
                e["display"] = *p.display;
            if (p.displayName)
                e["displayName"] = *p.displayName;
            if (p.hz)
                e["hz"] = *p.hz;
            out.push_back(std::move(e));
        }
    }
    // nlohmann's object keeps its keys sorted.
    return doc.dump(2) + "\n";
}

FitProfileMap FitProfiles::prune(FitProfileMap map, double now)
{
    for (auto it = map.begin(); it != map.end();) {
        std::erase_if(it->second, [now](const FitProfile& p) { return !current(p, now); });
        it = it->second.empty() ? map.erase(it) : std::next(it);
    }
    return map;
}

FitProfileMap FitProfiles::load(double now, const std::filesystem::path& file)
{
    std::lock_guard guard(fileLock());
    std::string text;
    if (readFile(file, text) != Read::ok)
        return {};
    auto decoded = decode(text);
    return decoded ? prune(std::move(*decoded), now) : FitProfileMap {};
}

std::optional<FitProfile> FitProfiles::saved(const FitProfileMap& map, const std::string& device,
    const std::optional<std::string>& display, double now)
{
    const auto key = cleanDisplay(display);
    const auto it = map.find(device);
    if (!key || it == map.end())
        return std::nullopt;
    for (const auto& p : it->second) {
        if (p.display == key) {
            if (current(p, now) && p.pxW > 0 && p.pxH > 0)
                return p;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

FitProfiles::Standing FitProfiles::standing(const FitProfileMap& map, const std::string& device,
    const std::optional<std::string>& display, int pxW, int pxH, double scale, double now)
{
    const auto key = cleanDisplay(display);
    if (!key)
        return { Standing::Kind::unnamed };
    const FitProfile* found = nullptr;
    if (const auto it = map.find(device); it != map.end())
        for (const auto& p : it->second)
            if (p.display == key) {
                found = &p;
                break;
            }
    if (!found || !current(*found, now) || found->pxW <= 0 || found->pxH <= 0)
        return { Standing::Kind::fresh };
    if (sameShape(*found, pxW, pxH, scale))
        return { Standing::Kind::matched, now - found->lastUsed };
    return { Standing::Kind::reshaped, 0, found->pxW, found->pxH };
}

std::optional<FitProfile> FitProfiles::mostUsed(const FitProfileMap& map, const std::string& device)
{
    const auto it = map.find(device);
    if (it == map.end() || it->second.empty())
        return std::nullopt;
    const FitProfile* best = &it->second.front();
    for (const auto& p : it->second)
        if (p.uses > best->uses || (p.uses == best->uses && p.lastUsed > best->lastUsed))
            best = &p;
    return *best;
}

FitProfileMap FitProfiles::record(FitProfileMap map, const std::string& device, int pxW, int pxH,
    double scale, double now, const std::optional<std::string>& display,
    const std::optional<std::string>& displayName, std::optional<int> hz)
{
    auto& list = map[device];
    const auto key = cleanDisplay(display);
    const auto name = cut80(displayName);
    if (key) {
        auto it
            = std::find_if(list.begin(), list.end(), [&](const FitProfile& p) { return p.display == key; });
        if (it != list.end()) {
            it->uses = sameShape(*it, pxW, pxH, scale) ? it->uses + 1 : 1;
            it->pxW = pxW;
            it->pxH = pxH;
            it->scale = scale;
            it->lastUsed = now;
            if (hz)
                it->hz = hz;
            if (name)
                it->displayName = name;
        } else {
            list.push_back({ pxW, pxH, scale, 1, now, key, name, hz });
            std::vector<const FitProfile*> named;
            for (const auto& p : list)
                if (p.display)
                    named.push_back(&p);
            if (named.size() > maxDisplaysPerDevice) {
                std::stable_sort(named.begin(), named.end(),
                    [](const FitProfile* a, const FitProfile* b) { return a->lastUsed > b->lastUsed; });
                std::vector<std::string> drop;
                for (size_t i = maxDisplaysPerDevice; i < named.size(); ++i)
                    drop.push_back(*named[i]->display);
                std::erase_if(list, [&](const FitProfile& p) {
                    return p.display && std::find(drop.begin(), drop.end(), *p.display) != drop.end();
                });
            }
        }
    } else {
        auto it = std::find_if(list.begin(), list.end(),
            [&](const FitProfile& p) { return !p.display && sameShape(p, pxW, pxH, scale); });
        if (it != list.end()) {
            ++it->uses;
            it->lastUsed = now;
        } else {
            list.push_back({ pxW, pxH, scale, 1, now, std::nullopt, std::nullopt, std::nullopt });
        }
    }
    return bounded(std::move(map));
}

FitProfileMap FitProfiles::bounded(FitProfileMap map)
{
    if (map.size() <= maxDevices)
        return map;
    std::vector<std::pair<double, std::string>> newest;
    for (const auto& [device, list] : map) {
        double latest = -1e300;
        for (const auto& p : list)
            latest = std::max(latest, p.lastUsed);
        newest.emplace_back(latest, device);
    }
    std::stable_sort(
        newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = maxDevices; i < newest.size(); ++i)
        map.erase(newest[i].second);
    return map;
}

bool FitProfiles::seen(const FitDisplayAsk& ask, double now, const std::filesystem::path& file)
{
    std::lock_guard guard(fileLock());
    std::string text;
    FitProfileMap map;
    switch (readFile(file, text)) {
    case Read::failed:
        return false;
    case Read::ok: {
        auto decoded = decode(text);
        if (!decoded)
            return false; // set aside by the next build's note, never here
        map = std::move(*decoded);
        break;
    }
    case Read::absent:
        break;
    }
    map = prune(std::move(map), now);
    auto& list = map[ask.device];
    auto it = std::find_if(list.begin(), list.end(), [&](const FitProfile& p) {
        return p.display == ask.display && sameShape(p, ask.pxW, ask.pxH, ask.scale);
    });
    if (it != list.end()) {
        it->lastUsed = now;
        it->pxW = ask.pxW;
        it->pxH = ask.pxH;
        if (ask.hz)
            it->hz = ask.hz;
        if (ask.name)
            it->displayName = cut80(ask.name);
    } else {
        if (list.empty())
            map.erase(ask.device);
        map = record(
            std::move(map), ask.device, ask.pxW, ask.pxH, ask.scale, now, ask.display, ask.name, ask.hz);
    }
    return write(map, file);
}

std::string FitProfiles::note(const std::string& device, int pxW, int pxH, double scale, double now,
    const std::filesystem::path& file, const std::optional<std::string>& display,
    const std::optional<std::string>& displayName, std::optional<int> hz)
{
    std::lock_guard guard(fileLock());
    const std::string size = std::to_string(pxW) + "x" + std::to_string(pxH);
    std::string text;
    const Read read = readFile(file, text);
    if (read == Read::failed)
        return device + " has had " + size
            + "; the saved sizes file could not be read just now, so this build was not recorded";
    FitProfileMap map;
    bool setAside = false;
    if (read == Read::ok) {
        if (auto decoded = decode(text)) {
            map = std::move(*decoded);
        } else {
            auto aside = file;
            aside.replace_extension("unreadable.json");
            std::error_code ec;
            std::filesystem::remove(aside, ec);
            std::filesystem::rename(file, aside, ec);
            setAside = true;
        }
    }
    const size_t before = entries(map);
    map = prune(std::move(map), now);
    const size_t retired = before - entries(map);
    const auto was = standing(map, device, display, pxW, pxH, scale, now);
    map = record(std::move(map), device, pxW, pxH, scale, now, display, displayName, hz);
    write(map, file);

    const auto key = cleanDisplay(display);
    int n = 1;
    for (const auto& p : map[device])
        if (p.display == key && sameShape(p, pxW, pxH, scale)) {
            n = p.uses;
            break;
        }
    const auto usual = mostUsed(map, device);
    std::string out = device + " has had " + size + " " + std::to_string(n) + " time(s)";
    const std::string label = cut80(displayName).value_or("its display");
    switch (was.kind) {
    case Standing::Kind::matched:
        out += "; " + label + " is a saved display (last seen " + ago(was.secondsAgo) + "): matched at once";
        break;
    case Standing::Kind::reshaped:
        out += "; " + label + " is a saved display whose shape was " + std::to_string(was.wasW) + "x"
            + std::to_string(was.wasH) + ": saved at the new shape";
        break;
    case Standing::Kind::fresh:
        out += "; " + label + " is new here or was not seen for 30 days: measured, and saved for 30 days";
        break;
    case Standing::Kind::unnamed:
        break;
    }
    if (usual && (usual->pxW != pxW || usual->pxH != pxH))
        out += "; its usual size is " + std::to_string(usual->pxW) + "x" + std::to_string(usual->pxH) + " ("
            + std::to_string(usual->uses) + " times)";
    if (retired > 0)
        out += "; retired " + std::to_string(retired) + " size(s) unused for 30 days";
    if (setAside)
        out += "; the saved sizes file was unreadable, set aside as fit-profiles.unreadable.json, and "
               "started over";
    return out;
}

std::string FitProfiles::ago(double seconds)
{
    const auto rounded = [](double v) { return std::to_string(static_cast<int64_t>(std::round(v))); };
    if (seconds < 90)
        return "just now";
    if (seconds < 5400)
        return rounded(seconds / 60) + " min ago";
    if (seconds < 129'600)
        return rounded(seconds / 3600) + " h ago";
    return rounded(seconds / 86'400) + " days ago";
}

} // namespace kovra
