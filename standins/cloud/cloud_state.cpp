#include "cloud_state.h"

#include "platform/utf8_cut.h"
#include "server_log.h"
#include "state_file_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace kovra::cloud {
namespace {

// Changes closer together than this share one write.
constexpr std::chrono::milliseconds kSaveDelay { 50 };
// A room's wake count stops growing here: only "one or more" is ever read.
constexpr int kMaxWakeCount = 1000;

std::string randomHex(int bytes)
{
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    if (RAND_bytes(raw.data(), bytes) != 1)
        return {};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

template <typename T> T read(const nlohmann::json& object, const char* key, T fallback)
{
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

} // namespace

std::string newGrantText()
{
    quint32 bytes[8];
    QRandomGenerator::system()->fillRange(bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string sha256Hex(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CloudState::CloudState(std::string path, HeldWakeLimits wakeLimits, DeviceLimits deviceLimits)
    : path_(std::move(path))
    , wakeLimits_(wakeLimits)
    , deviceLimits_(deviceLimits)
{
    try {
        load();
    } catch (const std::exception& error) {
        // A document this service did not write as expected: start empty rather than not at all.
        zadivur_server::logLine(std::string("state file unreadable (") + error.what() + "); starting empty");
        devices_.clear();
        grants_.clear();
        grantNames_.clear();
        accountTokens_.clear();
        nudges_.clear();
        heldWakes_.clear();
    }
    if (path_.empty())
        return;
    writer_ = std::make_unique<StateFileWriter>(path_);
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelay);
    QObject::connect(&saveTimer_, &QTimer::timeout, [this] { writeNow(); });
}

CloudState::~CloudState()
{
    flush();
}

bool CloudState::registerDevice(const DeviceRecord& record)
{
    if (record.deviceId.empty() || record.installKey.empty())
        return false;
    auto it = devices_.find(record.deviceId);
    if (it != devices_.end() && !constantTimeEquals(it->second.installKey, record.installKey))
        return false;
    if (it == devices_.end() && full())
        return false;
    DeviceRecord merged = record;
    merged.name = platform::cutUtf8(record.name, deviceLimits_.nameBytes);
    merged.platform = platform::cutUtf8(record.platform, deviceLimits_.nameBytes);
    if (it != devices_.end()) {
        if (merged.name.empty())
            merged.name = it->second.name;
        if (merged.platform.empty())
            merged.platform = it->second.platform;
        merged.label = it->second.label;
        if (merged.pairing.empty())
            merged.pairing = it->second.pairing;
        merged.lanIps = it->second.lanIps;
        merged.lanPort = it->second.lanPort;
    }
    devices_[record.deviceId] = merged;
    save();
    return true;
}

const DeviceRecord* CloudState::device(const std::string& deviceId) const
{
    auto it = devices_.find(deviceId);
    return it == devices_.end() ? nullptr : &it->second;
}

const DeviceRecord* CloudState::deviceForRoom(const std::string& room) const
{
    const std::string prefix = "kovra-";
    if (room.rfind(prefix, 0) != 0)
        return nullptr;
    return device(room.substr(prefix.size()));
}

const DeviceRecord* CloudState::deviceForPairing(const std::string& pairing) const
{
    if (pairing.empty())
        return nullptr;
    for (const auto& [id, d] : devices_)
        if (d.pairing == pairing)
            return &d;
    return nullptr;
}

bool CloudState::provesDevice(const std::string& deviceId, const std::string& installKey) const
{
    const DeviceRecord* d = device(deviceId);
    return d && !installKey.empty() && constantTimeEquals(d->installKey, installKey);
}

bool CloudState::provesRoom(const std::string& room, const std::string& installKey) const
{
    const DeviceRecord* d = deviceForRoom(room);
    return d && !installKey.empty() && constantTimeEquals(d->installKey, installKey);
}

void CloudState::setLanHint(
    const std::string& deviceId, std::vector<std::string> ips, int port, int64_t heardAt)
{
    auto it = devices_.find(deviceId);
    if (it == devices_.end())
        return;
    it->second.lanIps = std::move(ips);
    it->second.lanPort = port;
    it->second.lastSeen = std::max(it->second.lastSeen, heardAt);
    save();
}

bool CloudState::addGrant(const std::string& grant, const std::string& room, const std::string& viewerName)
{
    if (grantsFor(room) >= deviceLimits_.grantsPerRoom)
        return false;
    const std::string hash = sha256Hex(grant);
    grants_[hash] = room;
    if (viewerName.empty())
        grantNames_.erase(hash);
    else
        grantNames_[hash] = platform::cutUtf8(viewerName, deviceLimits_.nameBytes);
    save();
    return true;
}

std::string CloudState::grantViewerName(const std::string& grantHash) const
{
    const auto it = grantNames_.find(grantHash);
    return it == grantNames_.end() ? std::string() : it->second;
}

size_t CloudState::grantsFor(const std::string& room) const
{
    return size_t(std::ranges::count_if(grants_, [&](const auto& entry) { return entry.second == room; }));
}

bool CloudState::grantHashOpens(const std::string& grantHash, const std::string& room) const
{
    auto it = grants_.find(grantHash);
    return it != grants_.end() && it->second == room;
}

void CloudState::addAccountToken(const std::string& token)
{
    if (!knowsAccountToken(token))
        accountTokens_.push_back(token);
    save();
}

bool CloudState::knowsAccountToken(const std::string& token) const
{
    bool known = false;
    for (const auto& t : accountTokens_)
        known |= !token.empty() && constantTimeEquals(t, token);
    return known;
}

std::string CloudState::addNudge(
    const std::string& deviceId, const std::string& action, const std::string& by)
{
    NudgeRecord n;
    n.id = "nd_" + randomHex(8);
    n.deviceId = deviceId;
    n.action = action;
    n.by = by;
    nudges_.push_back(n);
    save();
    return n.id;
}

std::vector<NudgeRecord> CloudState::takeNudges(const std::string& deviceId)
{
    std::vector<NudgeRecord> out;
    for (auto& n : nudges_)
        if (n.deviceId == deviceId && n.state != "done") {
            n.state = "delivered";
            out.push_back(n);
        }
    if (!out.empty())
        save();
    return out;
}

bool CloudState::reportNudge(
    const std::string& deviceId, const std::string& id, bool ok, const std::string& note)
{
    for (auto& n : nudges_)
        if (n.id == id && n.deviceId == deviceId) {
            n.state = "done";
            n.ok = ok;
            n.note = platform::cutUtf8(note, 200);
            save();
            return true;
        }
    return false;
}

std::vector<NudgeRecord> CloudState::nudgesFor(const std::string& deviceId) const
{
    std::vector<NudgeRecord> out;
    for (const auto& n : nudges_)
        if (n.deviceId == deviceId)
            out.push_back(n);
    return out;
}

const NudgeRecord* CloudState::nudge(const std::string& id) const
{
    for (const auto& n : nudges_)
        if (n.id == id)
            return &n;
    return nullptr;
}

bool CloudState::holdWake(const std::string& room)
{
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    trimHeldWakes(now);
    // A wake is only ever replayed to the registered owner's line, and only while it is fresh.
    if (room.size() > wakeLimits_.roomNameBytes || !deviceForRoom(room) || wakeLimits_.rooms == 0)
        return false;
    HeldWake& held = heldWakes_[room];
    held.count = std::min(held.count + 1, kMaxWakeCount);
    held.at = now;
    trimHeldWakes(now);
    save();
    return true;
}

int CloudState::takeHeldWakes(const std::string& room)
{
    const size_t before = heldWakes_.size();
    trimHeldWakes(QDateTime::currentMSecsSinceEpoch());
    auto it = heldWakes_.find(room);
    const int n = it == heldWakes_.end() ? 0 : it->second.count;
    if (it != heldWakes_.end())
        heldWakes_.erase(it);
    if (heldWakes_.size() != before)
        save();
    return n;
}

void CloudState::trimHeldWakes(int64_t nowMs)
{
    std::erase_if(heldWakes_, [&](const auto& entry) {
        const auto& [room, held] = entry;
        return room.size() > wakeLimits_.roomNameBytes || nowMs - held.at > wakeLimits_.age.count()
            || !deviceForRoom(room);
    });
    while (heldWakes_.size() > wakeLimits_.rooms)
        heldWakes_.erase(std::min_element(heldWakes_.begin(), heldWakes_.end(),
            [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
}

void CloudState::noteDrop(const std::string& room, const std::string& identity)
{
    drops_[room].push_back(identity);
}

std::vector<std::string> CloudState::drops(const std::string& room) const
{
    auto it = drops_.find(room);
    return it == drops_.end() ? std::vector<std::string> {} : it->second;
}

void CloudState::load()
{
    if (path_.empty())
        return;
    QFile file(QString::fromStdString(path_));
    if (!file.open(QIODevice::ReadOnly))
        return;
    auto parsed = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!parsed.is_object()) {
        zadivur_server::logLine("state file unreadable; starting empty");
        return;
    }
    for (const auto& d : read(parsed, "devices", nlohmann::json::array())) {
        if (!d.is_object())
            continue;
        DeviceRecord r;
        r.deviceId = read<std::string>(d, "deviceId", "");
        r.installKey = read<std::string>(d, "installKey", "");
        r.name = read<std::string>(d, "name", "");
        r.platform = read<std::string>(d, "platform", "");
        r.label = read<std::string>(d, "label", "");
        r.pairing = read<std::string>(d, "pairing", "");
        r.accountPairing = read(d, "accountPairing", true);
        r.lanIps = read(d, "lanIps", std::vector<std::string> {});
        r.lanPort = read(d, "lanPort", 0);
        r.lastSeen = read<int64_t>(d, "lastSeen", 0);
        if (!r.deviceId.empty())
            devices_[r.deviceId] = r;
    }
    grants_ = read(parsed, "grants", std::map<std::string, std::string> {});
    grantNames_ = read(parsed, "grantNames", std::map<std::string, std::string> {});
    std::erase_if(grantNames_, [&](const auto& entry) { return !grants_.contains(entry.first); });
    accountTokens_ = read(parsed, "accountTokens", std::vector<std::string> {});
    // Held wakes: room → {"count", "at"}; an older file kept room → count, taken as asked now.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    const nlohmann::json wakes = read(parsed, "heldWakes", nlohmann::json::object());
    for (const auto& [room, value] : wakes.items()) {
        HeldWake held;
        held.count = value.is_object()  ? read(value, "count", 0)
            : value.is_number_integer() ? value.get<int>()
                                        : 0;
        held.at = value.is_object() ? read<int64_t>(value, "at", 0) : now;
        if (held.count > 0)
            heldWakes_[room] = { std::min(held.count, kMaxWakeCount), held.at };
    }
    trimHeldWakes(now);
    for (const auto& n : read(parsed, "nudges", nlohmann::json::array())) {
        if (!n.is_object())
            continue;
        NudgeRecord r;
        r.id = read<std::string>(n, "id", "");
        r.deviceId = read<std::string>(n, "deviceId", "");
        r.action = read<std::string>(n, "action", "");
        r.by = read<std::string>(n, "by", "");
        r.state = read<std::string>(n, "state", "queued");
        r.ok = read(n, "ok", false);
        r.note = read<std::string>(n, "note", "");
        if (!r.id.empty())
            nudges_.push_back(r);
    }
}

void CloudState::save()
{
    if (writer_ && !saveTimer_.isActive())
        saveTimer_.start();
}

void CloudState::flush()
{
    if (!writer_)
        return;
    if (saveTimer_.isActive())
        writeNow();
    writer_->flush();
}

int64_t CloudState::fileWrites() const
{
    return writer_ ? writer_->writes() : 0;
}

void CloudState::writeNow()
{
    saveTimer_.stop();
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [id, d] : devices_)
        devices.push_back({ { "deviceId", d.deviceId }, { "installKey", d.installKey }, { "name", d.name },
            { "platform", d.platform }, { "label", d.label }, { "pairing", d.pairing },
            { "accountPairing", d.accountPairing }, { "lanIps", d.lanIps }, { "lanPort", d.lanPort },
            { "lastSeen", d.lastSeen } });
    nlohmann::json nudges = nlohmann::json::array();
    for (const auto& n : nudges_)
        nudges.push_back({ { "id", n.id }, { "deviceId", n.deviceId }, { "action", n.action }, { "by", n.by },
            { "state", n.state }, { "ok", n.ok }, { "note", n.note } });
    nlohmann::json wakes = nlohmann::json::object();
    for (const auto& [room, held] : heldWakes_)
        wakes[room] = { { "count", held.count }, { "at", held.at } };
    nlohmann::json state { { "devices", devices }, { "grants", grants_ }, { "grantNames", grantNames_ },
        { "accountTokens", accountTokens_ },
        { "nudges", nudges }, { "heldWakes", wakes } };
    // Texts are whole UTF-8 when they come in; a stray byte is written replaced, never thrown on.
    writer_->submit(state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool CloudState::setLabel(const std::string& deviceId, const std::string& label)
{
    auto it = devices_.find(deviceId);
    if (it == devices_.end())
        return false;
    it->second.label = platform::cutUtf8(label, deviceLimits_.nameBytes);
    save();
    return true;
}

void CloudState::removeGrant(const std::string& grant)
{
    const std::string hash = sha256Hex(grant);
    grantNames_.erase(hash);
    if (grants_.erase(hash))
        save();
}

std::optional<std::string> CloudState::roomOfGrantHash(const std::string& grantHash) const
{
    auto it = grants_.find(grantHash);
    if (it == grants_.end())
        return std::nullopt;
    return it->second;
}

} // namespace kovra::cloud
