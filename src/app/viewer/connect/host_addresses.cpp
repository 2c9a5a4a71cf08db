#include "app/viewer/connect/host_addresses.h"

#include "platform/defaults.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kovra::HostAddresses {
namespace {

constexpr const char* kRememberedKey = "viewer.openedAddresses.v1";

std::mutex& rememberLock()
{
    static std::mutex lock;
    return lock;
}

std::string normalisedId(const std::string& deviceId)
{
    std::string id = trimmedText(deviceId);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

// The stored id → addresses object; empty when absent or not an object.
QJsonObject readStore()
{
    const auto stored = platform::Defaults::standard().string(kRememberedKey);
    if (!stored)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*stored));
    return doc.isObject() ? doc.object() : QJsonObject {};
}

} // namespace

bool isAddressLiteral(const std::string& text)
{
    if (text.empty() || text.size() > 45)
        return false;
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(text)))
        return false;
    // Scoped IPv6, the any-address, multicast and broadcast name no one host: never probed.
    const bool plainFamily = address.protocol() == QAbstractSocket::IPv4Protocol
        || address.protocol() == QAbstractSocket::IPv6Protocol;
    const bool oneHost = !address.isNull() && !address.isMulticast() && !address.isBroadcast()
        && address != QHostAddress(QHostAddress::AnyIPv4) && address != QHostAddress(QHostAddress::AnyIPv6);
    return plainFamily && oneHost && address.scopeId().isEmpty();
}

std::vector<std::string> ordered(
    const std::optional<std::vector<std::string>>& published, const std::vector<std::string>& remembered)
{
    std::vector<std::string> out;
    const auto add = [&out](const std::vector<std::string>& from) {
        std::size_t taken = 0;
        for (const std::string& raw : from) {
            if (taken == kMaxPerSource)
                break;
            const std::string address = trimmedText(raw);
            if (!isAddressLiteral(address) || std::find(out.begin(), out.end(), address) != out.end())
                continue;
            out.push_back(address);
            ++taken;
        }
    };
    if (published)
        add(*published);
    add(remembered);
    return out;
}

std::optional<std::vector<std::string>> fromHint(const nlohmann::json& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : value)
        if (item.is_string())
            texts.push_back(item.get<std::string>());
    auto addresses = ordered(texts, {});
    if (addresses.empty())
        return std::nullopt;
    return addresses;
}

std::vector<std::string> remembered(const std::string& deviceId)
{
    const std::string id = normalisedId(deviceId);
    if (id.empty())
        return {};
    std::lock_guard guard(rememberLock());
    const QJsonValue entry = readStore().value(QString::fromStdString(id));
    std::vector<std::string> texts;
    for (const QJsonValue& item : entry.toArray())
        if (item.isString())
            texts.push_back(item.toString().toStdString());
    return ordered(std::nullopt, texts);
}

void remember(const std::string& deviceId, const std::vector<std::string>& addresses)
{
    const std::string id = normalisedId(deviceId);
    if (id.empty())
        return;
    std::lock_guard guard(rememberLock());
    QJsonObject store = readStore();
    const QString key = QString::fromStdString(id);
    std::vector<std::string> before;
    for (const QJsonValue& item : store.value(key).toArray())
        if (item.isString())
            before.push_back(item.toString().toStdString());
    const std::vector<std::string> kept = ordered(addresses, before);
    if (kept.empty())
        return;
    QJsonArray list;
    for (std::size_t i = 0; i < kept.size() && i < kMaxPerSource; ++i)
        list.append(QString::fromStdString(kept[i]));
    store.insert(key, list);
    platform::Defaults::standard().setString(
        kRememberedKey, QJsonDocument(store).toJson(QJsonDocument::Compact).toStdString());
}

std::vector<std::string> of(const ViewerDevice& device)
{
    return ordered(device.lanIps, remembered(device.deviceId));
}

} // namespace kovra::HostAddresses
