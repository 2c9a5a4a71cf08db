#include "app/viewer/model/roster_cache.h"

#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace kovra::viewer::RosterCache {

std::optional<std::filesystem::path> url()
{
    const auto folder = platform::Paths::applicationSupport();
    if (folder.empty())
        return std::nullopt;
    // The roster names rooms and LAN addresses: the folder is kept owner-only, even one made earlier.
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)))
        std::filesystem::permissions(
            folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
    return folder / kFileName;
}

void save(const std::vector<ViewerDevice>& devices)
{
    if (devices.empty())
        return;
    const auto path = url();
    if (!path)
        return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : devices)
        list.push_back(device.toJson());
    const nlohmann::json envelope { { "account", accountTag(signedInPerson()()) }, { "devices", list } };
    platform::writeFileAtomically(*path, envelope.dump());
}

std::vector<ViewerDevice> load()
{
    const auto path = url();
    if (!path)
        return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    const auto envelope = nlohmann::json::parse(text.str(), nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object())
        return {};
    const auto account = envelope.find("account");
    const auto devices = envelope.find("devices");
    if (account == envelope.end() || !account->is_string() || devices == envelope.end()
        || !devices->is_array())
        return {};
    std::vector<ViewerDevice> list;
    for (const auto& entry : *devices) {
        auto device = ViewerDevice::fromJson(entry);
        if (!device)
            return {}; // one unreadable row: the envelope does not decode
        list.push_back(std::move(*device));
    }
    if (!belongs(account->get<std::string>(), signedInPerson()())) {
        DiagLog::shared().log("roster cache: written under a different account; ignored and cleared");
        clear();
        return {};
    }
    return list;
}

void clear()
{
    const auto path = url();
    if (!path)
        return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

std::optional<ViewerDevice> rowFor(const ViewerDevice& opened)
{
    if (!opened.room.empty())
        return opened;
    for (const auto& row : load())
        if (SeatIdentity::matches(opened.deviceId, row.deviceId, row.room))
            return row;
    return std::nullopt;
}

} // namespace kovra::viewer::RosterCache
