#include "app/viewer/bar/session_prefs.h"

#include "app/viewer/bar/stored_values.h"
#include "app/viewer/support/viewer_clock.h"

#include <QStringList>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace kovra {

FullScreenDevices& FullScreenDevices::shared()
{
    static FullScreenDevices* devices = new FullScreenDevices(platform::Defaults::standard());
    return *devices;
}

FullScreenDevices::FullScreenDevices(platform::Defaults defaults, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
{
    if (const auto value = defaults_.value("viewer_fullscreen_devices"))
        for (const QString& id : value->toStringList())
            deviceIds_.insert(id.toStdString());
}

void FullScreenDevices::toggle(const std::string& deviceId)
{
    if (!deviceIds_.erase(deviceId))
        deviceIds_.insert(deviceId);
    QStringList sorted;
    for (const auto& id : deviceIds_)
        sorted << QString::fromStdString(id);
    defaults_.setValue("viewer_fullscreen_devices", sorted);
    emit changed();
}

namespace FullScreenPreference {

bool alwaysForAll(const platform::Defaults& defaults)
{
    const auto value = defaults.value("viewer_fullscreen_default");
    if (!value)
        return true;
    return stored::asBool(value).value_or(value->toBool());
}

void setAlwaysForAll(bool on, const platform::Defaults& defaults)
{
    defaults.setBool("viewer_fullscreen_default", on);
}

} // namespace FullScreenPreference

std::map<std::string, double>& AutomaticOpens::marks()
{
    static std::map<std::string, double> marks;
    return marks;
}

void AutomaticOpens::mark(const std::string& id, double uptime)
{
    marks()[id.rfind("kovra-", 0) == 0 ? id.substr(6) : id] = uptime;
}

void AutomaticOpens::mark(const std::vector<std::string>& ids)
{
    const double uptime = viewer::Clock::system().uptime();
    std::vector<std::string> keys;
    for (const auto& id : ids) {
        mark(id, uptime);
        keys.push_back(id.rfind("kovra-", 0) == 0 ? id.substr(6) : id);
    }
    SessionOpenOrigin::shared().markAutomatic(keys, SessionOpenOrigin::steadyNow());
}

SessionOpenOrigin& SessionOpenOrigin::shared()
{
    static SessionOpenOrigin origin;
    return origin;
}

double SessionOpenOrigin::steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SessionOpenOrigin::markAutomatic(const std::vector<std::string>& keys, double at)
{
    std::lock_guard guard(lock_);
    for (const auto& k : keys)
        marks_[k] = at;
}

bool SessionOpenOrigin::takeAutomatic(const std::string& key, double now)
{
    std::lock_guard guard(lock_);
    const auto it = marks_.find(key);
    if (it == marks_.end())
        return false;
    const double age = now - it->second;
    marks_.erase(it);
    return age >= 0 && age < 60;
}

void SessionOpenOrigin::clear(const std::vector<std::string>& keys)
{
    std::lock_guard guard(lock_);
    for (const auto& k : keys)
        marks_.erase(k);
}

std::string RecentSession::id() const
{
    if (!deviceId.empty())
        return deviceId;
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, at);
    std::string number(buf, result.ptr);
    if (number.find_first_of(".en") == std::string::npos)
        number += ".0";
    return name + "-" + number;
}

namespace {
constexpr const char* kRecentsKey = "ruvozozud_recents_v1";

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
} // namespace

RecentSessions& RecentSessions::shared()
{
    static RecentSessions* recents = new RecentSessions(platform::Defaults::standard());
    return *recents;
}

RecentSessions::RecentSessions(platform::Defaults defaults, std::function<double()> wallNow, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
    , wallNow_(wallNow ? std::move(wallNow) : wallSeconds)
{
    if (const auto data = defaults_.data(kRecentsKey))
        items_ = decode(*data).value_or(std::vector<RecentSession>());
}

QByteArray RecentSessions::encode(const std::vector<RecentSession>& items)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items)
        list.push_back(
            { { "deviceId", item.deviceId }, { "name", item.name }, { "at", item.at - kReferenceOffset } });
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<std::vector<RecentSession>> RecentSessions::decode(const QByteArray& data)
{
    const auto doc = nlohmann::json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array())
        return std::nullopt;
    std::vector<RecentSession> out;
    for (const auto& entry : doc) {
        if (!entry.is_object())
            return std::nullopt;
        const auto id = entry.find("deviceId");
        const auto name = entry.find("name");
        const auto at = entry.find("at");
        if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string()
            || at == entry.end() || !at->is_number())
            return std::nullopt;
        out.push_back(
            { id->get<std::string>(), name->get<std::string>(), at->get<double>() + kReferenceOffset });
    }
    return out;
}

void RecentSessions::record(const std::string& deviceId, const std::string& name)
{
    std::vector<RecentSession> next;
    next.push_back({ deviceId, name, wallNow_() });
    for (const auto& item : items_)
        if (item.deviceId.empty() || item.deviceId != deviceId)
            next.push_back(item);
    if (next.size() > 12)
        next.resize(12);
    items_ = std::move(next);
    emit changed();
    defaults_.setData(kRecentsKey, encode(items_));
}

void RecentSessions::clear()
{
    items_.clear();
    defaults_.remove(kRecentsKey);
    emit changed();
}

} // namespace kovra
