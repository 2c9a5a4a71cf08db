#include "app/viewer/connect/lan_browser.h"

#include "app/shell/diag_log.h"

#include <QString>
#include <QSysInfo>

#include <algorithm>

namespace kovra {
namespace {

constexpr const char* kType = "_kovramymac._tcp.";
constexpr const char* kDomain = "local.";

std::string spacesAndTabsTrimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lowerCased(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

template <typename T, typename Change> void change(viewer::Published<T>& table, Change edit)
{
    T value = table.get();
    edit(value);
    table.set(std::move(value));
}

std::string systemMacName()
{
    return QSysInfo::machineHostName().toStdString();
}

} // namespace

LANBrowser& LANBrowser::shared()
{
    static LANBrowser* browser = new LANBrowser();
    return *browser;
}

LANBrowser::LANBrowser()
    : thisMacName(systemMacName)
    , browser_(platform::createBonjourBrowser())
{
    wire();
}

std::string LANBrowser::normalised(const std::string& text)
{
    return lowerCased(spacesAndTabsTrimmed(text));
}

void LANBrowser::setBrowser(std::unique_ptr<platform::BonjourBrowser> browser)
{
    const bool wasBrowsing = started_;
    if (browser_)
        browser_->stop();
    browser_ = std::move(browser);
    nameByService_.clear();
    idByService_.clear();
    namesOnLAN.set({});
    idsOnLAN.set({});
    discoveredNames.set({});
    hostByNameTable.set({});
    hostByIDTable.set({});
    idByName.set({});
    started_ = false;
    wire();
    if (wasBrowsing || pinned_)
        start();
}

void LANBrowser::reset(std::unique_ptr<platform::BonjourBrowser> browser)
{
    started_ = false;
    pinned_ = false;
    thisMacName = systemMacName;
    setBrowser(std::move(browser));
}

void LANBrowser::wire()
{
    browser_->onResolved = [this](const platform::BonjourService& service) { resolved(service); };
    browser_->onRemoved = [this](const std::string& name) { removed(name); };
}

bool LANBrowser::canWarm() const
{
    return browser_->backend() != "sim";
}

void LANBrowser::start()
{
    if (started_)
        return;
    started_ = true;
    browser_->start(kType, kDomain);
}

void LANBrowser::pinForSessions()
{
    if (!pinned_) {
        pinned_ = true;
        DiagLog::shared().log("viewer: LAN browser pinned on for sessions (it now runs until Kovra quits)");
    }
    start();
}

void LANBrowser::stop()
{
    if (pinned_)
        return;
    browser_->stop();
    started_ = false;
    nameByService_.clear();
    idByService_.clear();
    namesOnLAN.set({});
    idsOnLAN.set({});
    discoveredNames.set({});
    idByName.set({});
}

void LANBrowser::resolved(const platform::BonjourService& service)
{
    std::string id;
    if (const auto it = service.txt.find("id"); it != service.txt.end())
        id = trimmedText(QString::fromUtf8(it->second.data(), qsizetype(it->second.size())).toStdString());
    if (!service.name.empty())
        nameByService_[service.name] = service.name;
    if (!id.empty())
        idByService_[service.name] = lowerCased(id);

    const std::string name = spacesAndTabsTrimmed(service.name);
    std::optional<std::string> host;
    if (!service.hostName.empty()) {
        host = service.hostName;
        if (host->back() == '.')
            host->pop_back();
    }
    if (!name.empty()) {
        const std::string key = lowerCased(name);
        change(namesOnLAN, [&](auto& names) { names.insert(key); });
        change(discoveredNames, [&](auto& names) {
            std::erase_if(names, [&](const std::string& seen) { return lowerCased(seen) == key; });
            names.insert(names.begin(), name);
            if (names.size() > kDiscoveredNames)
                names.resize(kDiscoveredNames);
        });
        if (host)
            change(hostByNameTable, [&](auto& table) { table[key] = *host; });
    }
    const std::string idKey = lowerCased(id);
    if (!idKey.empty()) {
        change(idsOnLAN, [&](auto& ids) { ids.insert(idKey); });
        if (host)
            change(hostByIDTable, [&](auto& table) { table[idKey] = *host; });
        if (!name.empty())
            change(idByName, [&](auto& table) { table[lowerCased(name)] = idKey; });
    }
}

void LANBrowser::removed(const std::string& serviceName)
{
    if (const auto it = nameByService_.find(serviceName); it != nameByService_.end()) {
        const std::string name = spacesAndTabsTrimmed(it->second);
        const std::string key = lowerCased(name);
        nameByService_.erase(it);
        change(namesOnLAN, [&](auto& names) { names.erase(key); });
        change(discoveredNames, [&](auto& names) {
            std::erase_if(names, [&](const std::string& seen) { return lowerCased(seen) == key; });
        });
        change(hostByNameTable, [&](auto& table) { table.erase(key); });
    }
    if (const auto it = idByService_.find(serviceName); it != idByService_.end()) {
        const std::string id = it->second;
        idByService_.erase(it);
        change(idsOnLAN, [&](auto& ids) { ids.erase(id); });
        change(hostByIDTable, [&](auto& table) { table.erase(id); });
    }
    // idByName keeps its entry until the browser stops.
}

bool LANBrowser::isOnLAN(const ViewerDevice& device) const
{
    if (idsOnLAN->contains(lowerCased(device.deviceId)))
        return true;
    const std::string name = normalised(device.name);
    return !name.empty() && namesOnLAN->contains(name);
}

std::optional<std::string> LANBrowser::lanHostname(const ViewerDevice& device) const
{
    if (const auto it = hostByIDTable->find(lowerCased(device.deviceId)); it != hostByIDTable->end())
        return it->second;
    const std::string name = normalised(device.name);
    if (name.empty())
        return std::nullopt;
    if (const auto it = hostByNameTable->find(name); it != hostByNameTable->end())
        return it->second;
    return std::nullopt;
}

std::vector<std::string> LANBrowser::unmatchedNames(const std::vector<ViewerDevice>& devices) const
{
    std::set<std::string> knownNames, knownIds;
    for (const ViewerDevice& device : devices) {
        knownNames.insert(normalised(device.name));
        knownIds.insert(lowerCased(device.deviceId));
    }
    const std::string me = thisMacName ? thisMacName() : std::string();
    knownNames.insert(normalised(me.empty() ? std::string("Mac") : me));
    std::vector<std::string> out;
    for (const std::string& name : discoveredNames.get()) {
        const std::string key = lowerCased(name);
        if (knownNames.contains(key))
            continue;
        if (const auto id = idByName->find(key); id != idByName->end() && knownIds.contains(id->second))
            continue;
        out.push_back(name);
    }
    return out;
}

} // namespace kovra
