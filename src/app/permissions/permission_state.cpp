#include "app/permissions/permission_state.h"

#include "app/permissions/permission_wizard.h"
#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kovra {

namespace {

// A JSON string as the state file's readers expect it: "/" written as "\/".
std::string jsonText(const std::string& text)
{
    return platform::jsonQuoted(text);
}

const char* boolean(bool value)
{
    return value ? "true" : "false";
}

std::string stringArray(const std::vector<std::string>& items, const std::string& indent)
{
    if (items.empty())
        return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += indent + "  " + jsonText(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
    return out + indent + "]";
}

std::optional<nlohmann::json> parsed(const std::string& data)
{
    auto value = nlohmann::json::parse(data, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

bool permissionsArrayOfObjects(const nlohmann::json& record)
{
    const auto found = record.find("permissions");
    if (found == record.end() || !found->is_array())
        return false;
    for (const auto& item : *found)
        if (!item.is_object())
            return false;
    return true;
}

} // namespace

std::string internetDateTime(double seconds)
{
    const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm utc {};
    ::gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return bytes.str();
}

std::filesystem::path VQPermissionState::fileURL()
{
    if (fileURLOverride)
        return *fileURLOverride;
    const auto folder = platform::Paths::home() / ("." + VQPermissionWizard::product.slug);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return folder / fileName;
}

std::string VQPermissionState::record(const std::vector<VQPermission>& permissions,
    const std::vector<bool>& readings, const std::set<std::string>& skipped, double writtenAt)
{
    const auto& identity = AppIdentity::current();
    std::string out = "{\n";
    out += "  \"app_path\" : " + jsonText(identity.bundlePath.string()) + ",\n";
    out += "  \"bundle_id\" : " + jsonText(identity.bundleID.value_or("unknown")) + ",\n";
    if (permissions.empty()) {
        out += "  \"permissions\" : [],\n";
    } else {
        out += "  \"permissions\" : [\n";
        for (std::size_t i = 0; i < permissions.size(); ++i) {
            const auto& p = permissions[i];
            out += "    {\n";
            out += std::string("      \"capability_probe\" : ") + boolean(i < readings.size() && readings[i])
                + ",\n";
            out += "      \"id\" : " + jsonText(p.id) + ",\n";
            out += std::string("      \"optional\" : ") + boolean(p.isOptional) + ",\n";
            out += "      \"rows_to_tick\" : " + stringArray(p.rowsToTick, "      ") + ",\n";
            out += std::string("      \"skipped\" : ") + boolean(skipped.count(p.id) > 0) + ",\n";
            out += "      \"title\" : " + jsonText(p.title) + "\n";
            out += i + 1 < permissions.size() ? "    },\n" : "    }\n";
        }
        out += "  ],\n";
    }
    out += "  \"product\" : " + jsonText(VQPermissionWizard::product.name) + ",\n";
    out += "  \"written_at\" : " + jsonText(internetDateTime(writtenAt)) + "\n";
    return out + "}";
}

void VQPermissionState::write(
    const std::vector<VQPermission>& permissions, const std::set<std::string>& skipped)
{
    if (!fileURLOverride && VQPermissionWizard::isCLIQuestion())
        return;
    std::vector<bool> readings;
    for (const auto& p : permissions)
        readings.push_back(p.probe && p.probe());
    const auto bytes = record(permissions, readings, skipped, VQPermissionWizard::world().now());
    platform::writeFileAtomically(fileURL(), bytes);
}

std::set<std::string> VQPermissionState::grantedIDs(
    const std::string& data, const std::optional<std::string>& ownBundleID)
{
    const auto record = parsed(data);
    if (!record || !record->is_object() || !permissionsArrayOfObjects(*record))
        return {};
    const auto writer = record->find("bundle_id");
    if (writer != record->end() && writer->is_string() && ownBundleID
        && writer->get<std::string>() != *ownBundleID)
        return {};
    std::set<std::string> ids;
    for (const auto& item : (*record)["permissions"]) {
        const auto probe = item.find("capability_probe");
        const auto id = item.find("id");
        if (probe != item.end() && probe->is_boolean() && probe->get<bool>() && id != item.end()
            && id->is_string())
            ids.insert(id->get<std::string>());
    }
    return ids;
}

std::optional<std::string> VQPermissionState::recordWrittenByOtherIdentity()
{
    const auto bytes = readWholeFile(fileURL());
    if (!bytes)
        return std::nullopt;
    const auto record = parsed(*bytes);
    const auto& own = AppIdentity::current().bundleID;
    if (!record || !record->is_object() || !own)
        return std::nullopt;
    const auto writer = record->find("bundle_id");
    if (writer == record->end() || !writer->is_string())
        return std::nullopt;
    const auto text = writer->get<std::string>();
    return text != *own ? std::optional(text) : std::nullopt;
}

bool VQPermissionState::isForeignRecord(const std::string& data)
{
    const auto record = parsed(data);
    if (!record || !record->is_object())
        return false;
    return !permissionsArrayOfObjects(*record);
}

bool VQPermissionState::defaultFileHeldByAnotherWriter()
{
    if (fileName != "permissions.json" || fileURLOverride)
        return false;
    const auto bytes = readWholeFile(fileURL());
    return bytes && isForeignRecord(*bytes);
}

} // namespace kovra
