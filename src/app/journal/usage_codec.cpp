#include "app/journal/usage_codec.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kovra::UsageCodec {

long long dayIndex(double ts)
{
    if (!std::isfinite(ts) || ts <= 0)
        return 0;
    return static_cast<long long>(std::min(ts, kCeiling) / kDay);
}

bool validSID(std::string_view sid)
{
    if (sid.size() != 8)
        return false;
    for (const char c : sid)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

double timestamp(double seconds)
{
    if (!(seconds > 0))
        return 0;
    return std::round(std::min(seconds, kCeiling) * 1000.0) / 1000.0;
}

double clampedNow(double seconds)
{
    if (!(seconds > 0))
        return 0;
    return std::min(seconds, kCeiling);
}

long long normalisedValue(long long value)
{
    return value <= 0 ? 0 : std::min(value, kValueCeiling);
}

void addRollup(UsageRollup& rollup, const std::string& id, long long day, long long count)
{
    long long& slot = rollup[id][day];
    slot = (count > kCountCeiling - slot) ? kCountCeiling : std::min(slot + count, kCountCeiling);
}

std::string headerLine()
{
    return std::string(R"({"kind":"kovra-usage-events","schema":)") + std::to_string(kSchema) + "}\n";
}

std::optional<long long> headerSchema(std::string_view line)
{
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto kind = json.find("kind");
    const auto schema = json.find("schema");
    if (kind == json.end() || !kind->is_string() || kind->get<std::string>() != "kovra-usage-events")
        return std::nullopt;
    if (schema == json.end() || !schema->is_number_integer())
        return std::nullopt;
    return schema->get<long long>();
}

std::optional<std::string> encodeLine(const UsageEvent& event)
{
    if (!std::isfinite(event.ts))
        return std::nullopt;
    nlohmann::json json = { { "id", event.id }, { "ts", event.ts } };
    if (event.v)
        json["v"] = *event.v;
    if (event.leg)
        json["leg"] = std::string(usageLegText(*event.leg));
    if (event.sid)
        json["sid"] = *event.sid;
    try {
        return json.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // text that is not UTF-8
    }
}

std::optional<UsageEvent> decodeLine(std::string_view line)
{
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    UsageEvent event;
    const auto id = json.find("id");
    const auto ts = json.find("ts");
    if (id == json.end() || !id->is_string() || ts == json.end() || !ts->is_number())
        return std::nullopt;
    event.id = id->get<std::string>();
    event.ts = ts->get<double>();
    if (const auto v = json.find("v"); v != json.end() && !v->is_null()) {
        if (!v->is_number_integer())
            return std::nullopt;
        if (v->is_number_unsigned())
            event.v = static_cast<long long>(std::min<uint64_t>(v->get<uint64_t>(), uint64_t(INT64_MAX)));
        else
            event.v = v->get<long long>();
    }
    if (const auto leg = json.find("leg"); leg != json.end() && !leg->is_null()) {
        if (!leg->is_string())
            return std::nullopt;
        event.leg = usageLegFromRaw(leg->get<std::string>());
        if (!event.leg)
            return std::nullopt;
    }
    if (const auto sid = json.find("sid"); sid != json.end() && !sid->is_null()) {
        if (!sid->is_string())
            return std::nullopt;
        event.sid = sid->get<std::string>();
    }
    return event;
}

bool isRollupLine(std::string_view line)
{
    return line.substr(0, 9) == R"({"rollup")";
}

namespace {

std::optional<long long> dayFromText(const std::string& text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(digits.front() == '+' ? 1 : 0);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()
        || digits.front() == '+')
        return std::nullopt;
    if (value < 0 || value > kLastDay)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<UsageRollup> parseRollup(std::string_view line)
{
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto rollup = json.find("rollup");
    if (rollup == json.end() || !rollup->is_object())
        return std::nullopt;
    const auto days = rollup->find("days");
    if (days == rollup->end() || !days->is_object())
        return std::nullopt;
    UsageRollup out;
    for (const auto& [id, perDay] : days->items()) {
        if (!UsageVocabulary::isKnown(id) || !perDay.is_object())
            continue;
        for (const auto& [dayText, count] : perDay.items()) {
            const auto day = dayFromText(dayText);
            if (!day || !count.is_number())
                continue;
            const double value = count.get<double>();
            if (!std::isfinite(value) || value < 1)
                continue;
            out[id][*day] = static_cast<long long>(std::min(value, double(kCountCeiling)));
        }
    }
    return out;
}

std::optional<std::string> rollupLine(const UsageRollup& rollup)
{
    if (rollup.empty())
        return std::nullopt;
    nlohmann::json days = nlohmann::json::object();
    for (const auto& [id, perDay] : rollup) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [day, count] : perDay)
            counts[std::to_string(day)] = count;
        days[id] = std::move(counts);
    }
    return nlohmann::json { { "rollup", { { "days", std::move(days) } } } }.dump() + "\n";
}

std::optional<std::string> benchReason(const std::map<std::string, std::string>& environment, int32_t pid,
    const std::filesystem::path& benchGuardDir)
{
    for (const char* name : { "BENCH_IGNORE_IDLE", "KOVRA_BENCH", "XCTestConfigurationFilePath" }) {
        const auto it = environment.find(name);
        if (it != environment.end() && !it->second.empty())
            return std::string(name);
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(benchGuardDir, error);
    if (error)
        return std::nullopt;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".apppid"))
            continue;
        std::ifstream file(benchGuardDir / name, std::ios::binary);
        if (!file)
            continue;
        std::ostringstream text;
        text << file.rdbuf();
        std::string value = text.str();
        const auto first = value.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos)
            continue;
        value = value.substr(first, value.find_last_not_of(" \t\r\n\v\f") - first + 1);
        std::string_view digits = value;
        if (digits.front() == '+')
            digits.remove_prefix(1);
        int32_t parsed = 0;
        const auto [end, parseError] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (parseError == std::errc() && end == digits.data() + digits.size() && !digits.empty()
            && digits.front() != '+' && parsed == pid)
            return std::string("bench-guard");
    }
    return std::nullopt;
}

std::string freshHex8()
{
    return QUuid::createUuid().toString(QUuid::Id128).left(8).toLower().toStdString();
}

} // namespace kovra::UsageCodec
