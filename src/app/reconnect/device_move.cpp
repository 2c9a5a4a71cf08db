#include "app/reconnect/device_move.h"

#include "app/account/device_identity.h"
#include "app/reconnect/reconnect_contrast.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/system_info.h"

#include <QDateTime>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace kovra::VQDeviceMove {

namespace {

// Fixed for good: a record written under another tag reads as a move.
constexpr const char* kFingerprintTag = "VQMoveTag/v1";

std::string isoSeconds(std::chrono::system_clock::time_point at)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate).toStdString();
}

std::optional<std::chrono::system_clock::time_point> parseIsoSeconds(const std::string& text)
{
    static const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
    if (!std::regex_match(text, shape))
        return std::nullopt;
    const QDateTime at = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (!at.isValid())
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(at.toSecsSinceEpoch()));
}

} // namespace

std::optional<std::string> rawDeviceID()
{
    auto id = rawIDSource ? rawIDSource() : account::DeviceIdentity::hardwareUUID();
    if (id && id->empty())
        id.reset();
    return id;
}

std::string fingerprint(const std::string& rawID, const std::string& slug)
{
    const std::string digest
        = platform::crypto::sha256(std::string(kFingerprintTag) + "|" + slug + "|" + rawID);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 12; ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

std::optional<std::string> deviceName()
{
    auto name = deviceNameSource ? deviceNameSource() : platform::SystemInfo().prettyHostName();
    if (name && name->empty())
        name.reset();
    return name;
}

std::filesystem::path recordURL(const std::string& slug)
{
    if (recordURLOverride)
        return *recordURLOverride;
    return platform::Paths::applicationSupport() / slug / "device.json";
}

std::string encode(const Record& record)
{
    nlohmann::json object = nlohmann::json::object();
    object["fingerprint"] = record.fingerprint;
    if (record.deviceName)
        object["deviceName"] = *record.deviceName;
    object["lastSeen"] = isoSeconds(record.lastSeen);
    object["lastConnected"] = nlohmann::json::object();
    for (const auto& [id, detail] : record.lastConnected)
        object["lastConnected"][id] = detail;
    return object.dump(2) + "\n"; // nlohmann's objects keep their keys sorted
}

std::optional<Record> decode(const std::string& text)
{
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    const auto fingerprintAt = object.find("fingerprint");
    const auto seenAt = object.find("lastSeen");
    const auto connectedAt = object.find("lastConnected");
    if (fingerprintAt == object.end() || !fingerprintAt->is_string() || seenAt == object.end()
        || !seenAt->is_string() || connectedAt == object.end() || !connectedAt->is_object())
        return std::nullopt;
    Record record;
    record.fingerprint = fingerprintAt->get<std::string>();
    const auto seen = parseIsoSeconds(seenAt->get<std::string>());
    if (!seen)
        return std::nullopt;
    record.lastSeen = *seen;
    if (const auto nameAt = object.find("deviceName"); nameAt != object.end()) {
        if (!nameAt->is_string())
            return std::nullopt;
        record.deviceName = nameAt->get<std::string>();
    }
    for (const auto& [id, detail] : connectedAt->items()) {
        if (!detail.is_string())
            return std::nullopt;
        record.lastConnected[id] = detail.get<std::string>();
    }
    return record;
}

std::optional<Record> load(const std::string& slug)
{
    std::ifstream in(recordURL(slug), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return decode(text.str());
}

void save(const Record& record, const std::string& slug)
{
    // Owner-only, written beside itself, synced and renamed over the old record.
    (void)platform::writeFileAtomically(recordURL(slug), encode(record));
}

Result classify(const std::optional<Record>& stored, const std::string& current)
{
    if (!stored)
        return Result::firstRun();
    if (stored->fingerprint == current)
        return Result::sameDevice();
    return Result::moved(stored->deviceName);
}

std::pair<Result, std::optional<std::string>> detect(const std::string& slug)
{
    const auto raw = rawDeviceID();
    if (!raw)
        return { Result::sameDevice(), std::nullopt };
    const std::string current = fingerprint(*raw, slug);
    return { classify(load(slug), current), current };
}

bool selftest()
{
    bool all = true;
    const auto check = [&all](bool ok, const char* text) {
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", text);
        all = all && ok;
    };
    const std::string a = "AAAA-1111", b = "BBBB-2222";
    Record sample;
    sample.fingerprint = fingerprint(a, "demo");
    sample.deviceName = "Old Mac";
    sample.lastSeen = std::chrono::system_clock::time_point(std::chrono::seconds(1790000000));
    sample.lastConnected = { { "permission-screen", "Allowed" } };

    check(classify(std::nullopt, sample.fingerprint) == Result::firstRun(), "no record reads as first run");
    check(classify(sample, sample.fingerprint) == Result::sameDevice(), "control: same device reads as same");
    check(classify(sample, fingerprint(b, "demo")) == Result::moved("Old Mac"),
        "decoy: other device reads as moved, with its name");
    check(fingerprint(a, "demo") != fingerprint(b, "demo"), "inert guard: two devices hash differently");
    check(fingerprint(a, "other") != fingerprint(a, "demo"), "salt: same device, other app, different hash");
    check(
        fingerprint(a, "demo").find("AAAA") == std::string::npos, "raw id never appears in the stored value");
    {
        const auto saved = recordURLOverride;
        recordURLOverride = std::filesystem::temp_directory_path()
            / ("vq-device-move-selftest-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()
                + ".json");
        save(sample, "demo");
        const auto back = load("demo");
        std::error_code ignored;
        std::filesystem::remove(*recordURLOverride, ignored);
        recordURLOverride = saved;
        check(back == sample, "record survives a save and load");
    }
    namespace C = VQReconnectContrast;
    const QColor gold = QColor::fromRgbF(0.79f, 0.64f, 0.29f);
    const QColor navy = QColor::fromRgbF(0.12f, 0.15f, 0.33f);
    const auto gray = [](double level) {
        const auto c = static_cast<float>(level);
        return QColor::fromRgbF(c, c, c);
    };
    const double whiteOnGold = C::ratio(*C::luminance(gold), 1.0);
    check(C::label(gold, false) == C::ink(), "decoy: a gold Done button takes dark text");
    check(C::label(navy, true) == QColor(Qt::white), "control: a navy Done button takes white text");
    check(C::achieved(gold, false) >= 4.5 && C::achieved(navy, true) >= 4.5, "both labels clear 4.5:1");
    check(whiteOnGold < 4.5, "inert guard: white on that gold reads under 4.5:1");
    const double mid = *C::luminance(gray(0.48));
    check(C::ratio(mid, 1.0) < 4.5 && C::ratio(mid, *C::luminance(C::ink())) < 4.5,
        "inert guard: gray 0.48 reads under 4.5:1 with white and with the warm ink");
    check(C::achieved(gray(0.48), std::nullopt) >= 4.5, "decoy: a mid-gray Done button still clears 4.5:1");
    bool everyGray = true;
    for (int i = 0; i <= 100; ++i)
        everyGray = everyGray && C::achieved(gray(i / 100.0), std::nullopt) >= 4.5;
    check(everyGray, "every gray from black to white gets a label at 4.5:1 or better");
    const VQAppearanceColor both(gold, navy);
    check(C::label(both, false) == C::ink() && C::label(both, true) == QColor(Qt::white),
        "a light/dark color is read in each appearance (gold in light, navy in dark)");
    if (const auto raw = rawDeviceID(); raw && !raw->empty())
        check(true, "this device reports a hardware id");
    else
        std::printf("NOT MEASURED this device reports no hardware id\n");
    std::printf("RESULT %s\n", all ? "PASS" : "FAIL");
    std::fflush(stdout);
    return all;
}

} // namespace kovra::VQDeviceMove
