// Discovery and planning of the legacy identity repair: nothing here changes anything.
#include "app/permissions/legacy_repair.h"

#include "app/host/permission_probes.h"
#include "app/permissions/kit_helpers.h"
#include "platform/process_runner.h"
#include "platform/property_list.h"

#include <QFile>

#include <algorithm>
#include <unistd.h>

namespace kovra {

namespace {

std::string standardized(const std::string& path)
{
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string resolvedStandardized(const std::string& path)
{
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return standardized(error ? path : resolved.string());
}

std::set<std::string> nameSet(const std::vector<std::string>& displayNames)
{
    std::set<std::string> names;
    for (const auto& name : displayNames)
        if (!name.empty())
            names.insert(kit::lowered(name));
    return names;
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::vector<std::string> entriesFor(const std::string& bundleID)
{
    std::vector<std::string> paths;
    if (const auto desktop = VQPermissionProbes::desktop())
        for (const auto& entry : desktop->installedApplications())
            if (entry.desktopId == bundleID)
                paths.push_back(entry.file.string());
    return paths;
}

// The path without the record number the dump puts after it (" (0x1a2b)").
std::string withoutRecordNumber(const std::string& value)
{
    const auto open = value.rfind(" (0x");
    if (open == std::string::npos || value.size() < open + 6 || value.back() != ')')
        return value;
    const std::string digits = value.substr(open + 4, value.size() - open - 5);
    const bool hex
        = std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); });
    return hex ? value.substr(0, open) : value;
}

} // namespace

std::string VQLegacyIdentityRepair::Copy::description() const
{
    return path + "  [" + bundleID + (declared ? ", legacy id]" : ", same name, other id]");
}

std::string VQLegacyIdentityRepair::OwnedAction::description() const
{
    return std::string(VQOwnedBundleFolder::rawValue(disposition)) + " " + path + "  [" + bundleID
        + ", in a folder this app owns]";
}

std::string VQLegacyIdentityRepair::OwnedAction::renamedPath() const
{
    return path + "." + bundleID + ".disabled";
}

VQLegacyIdentityRepair::Tools VQLegacyIdentityRepair::Tools::thisDesktop()
{
    std::error_code error;
    const bool tccutil
        = std::filesystem::is_regular_file("/usr/bin/tccutil", error) && ::access("/usr/bin/tccutil", X_OK) == 0;
    return { tccutil, lsregisterPath().has_value() };
}

const std::optional<std::string>& VQLegacyIdentityRepair::lsregisterPath()
{
    static const std::optional<std::string> found = []() -> std::optional<std::string> {
        for (const char* candidate : { "/System/Library/Frameworks/CoreServices.framework/Frameworks/"
                                       "LaunchServices.framework/Support/lsregister",
                 "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/"
                 "LaunchServices.framework/"
                 "Versions/A/Support/lsregister" }) {
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate, X_OK) == 0)
                return std::string(candidate);
        }
        return std::nullopt;
    }();
    return found;
}

VQLegacyIdentityRepair::RunResult VQLegacyIdentityRepair::run(
    const std::string& path, const std::vector<std::string>& arguments, double timeout)
{
    platform::ProcessSpec job;
    job.program = path;
    job.arguments = arguments;
    job.combineOutput = true;
    job.stopGrace = std::chrono::seconds(2); // past the limit: SIGTERM first
    try {
        const auto result = platform::runProcess(
            job, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)), 64u << 20);
        RunResult r;
        r.status = result.status.exited ? result.status.code : 128 + result.status.signal;
        r.out = QString::fromUtf8(result.standardOutput).toUtf8().toStdString() == result.standardOutput
            ? result.standardOutput
            : std::string();
        return r;
    } catch (const platform::ProcessError& error) {
        return { -1, error.what() };
    }
}

std::optional<std::string> VQLegacyIdentityRepair::dumpText()
{
    const auto& tool = lsregisterPath();
    if (!tool)
        return std::nullopt;
    const auto result = run(*tool, { "-dump" }, 90);
    if (result.status != 0 || result.out.empty())
        return std::nullopt;
    return result.out;
}

std::vector<VQLegacyIdentityRepair::DumpRecord> VQLegacyIdentityRepair::parseDump(const std::string& text)
{
    std::vector<DumpRecord> records;
    DumpRecord current;
    bool hasPath = false, hasID = false;
    const auto close = [&] {
        if (hasPath && hasID && current.path.size() >= 4
            && current.path.compare(current.path.size() - 4, 4, ".app") == 0)
            records.push_back(current);
        current = {};
        hasPath = hasID = false;
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("-----", 0) == 0) {
            close();
            continue;
        }
        if (line.empty() || line[0] == ' ')
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string()
                                           : value.substr(first, value.find_last_not_of(" \t") - first + 1);
        if (key == "path" && !hasPath) {
            current.path = withoutRecordNumber(value);
            hasPath = true;
        } else if (key == "identifier" && !hasID) {
            current.id = value;
            hasID = true;
        } else if ((key == "name" || key == "displayName") && !value.empty()) {
            current.names.push_back(value);
        }
    }
    close();
    return records;
}

std::vector<VQLegacyIdentityRepair::Copy> VQLegacyIdentityRepair::discover(
    const std::vector<std::string>& legacyIDs, const std::vector<std::string>& displayNames,
    const std::string& ownID, const std::string& ownPath, const std::optional<std::string>& dump)
{
    const auto names = nameSet(displayNames);
    const std::string own = standardized(ownPath);
    std::set<std::string> reported;
    std::vector<Copy> copies;
    const auto lookup = applicationsWithBundleID ? applicationsWithBundleID : entriesFor;
    for (const auto& id : legacyIDs) {
        if (id == ownID)
            continue;
        for (const auto& location : lookup(id)) {
            const auto path = standardized(location);
            if (path == own || !reported.insert(path).second)
                continue;
            copies.push_back({ path, id, true });
        }
    }
    if (dump) {
        for (const auto& record : parseDump(*dump)) {
            const bool legacy = contains(legacyIDs, record.id);
            const bool named = std::any_of(record.names.begin(), record.names.end(),
                [&](const std::string& n) { return names.count(kit::lowered(n)); });
            if (!(legacy || named) || record.id == ownID)
                continue;
            const auto path = standardized(record.path);
            if (path == own || !reported.insert(path).second)
                continue;
            copies.push_back({ path, record.id, legacy });
        }
    }
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.path < b.path; });
    return copies;
}

std::vector<VQLegacyIdentityRepair::OwnedAction> VQLegacyIdentityRepair::discoverOwned(
    const std::vector<VQOwnedBundleFolder>& folders, const std::vector<std::string>& legacyIDs,
    const std::vector<std::string>& displayNames, const std::string& ownID, const std::string& ownPath)
{
    const auto names = nameSet(displayNames);
    const std::string own = resolvedStandardized(ownPath);
    std::vector<OwnedAction> actions;
    for (const auto& folder : folders) {
        const std::string root = folder.resolvedPath();
        if (root == "/")
            continue;
        std::error_code error;
        std::vector<std::string> entries;
        for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
             it.increment(error))
            entries.push_back(it->path().filename().string());
        if (error)
            continue;
        std::sort(entries.begin(), entries.end());
        const std::string prefix = root.back() == '/' ? root : root + "/";
        for (const auto& name : entries) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".app") != 0)
                continue;
            const std::string candidate = resolvedStandardized(prefix + name);
            if (candidate.rfind(prefix, 0) != 0 || candidate.size() <= prefix.size() || candidate == own)
                continue;
            QFile plist(QString::fromStdString(candidate + "/Contents/Info.plist"));
            if (!plist.open(QIODevice::ReadOnly))
                continue;
            const auto info = platform::decodePropertyList(plist.readAll());
            if (!info)
                continue;
            const QVariant id = info->value(QStringLiteral("CFBundleIdentifier"));
            if (id.typeId() != QMetaType::QString || id.toString().toStdString() == ownID)
                continue;
            bool matches = contains(legacyIDs, id.toString().toStdString());
            for (const char* key : { "CFBundleDisplayName", "CFBundleName" }) {
                const QVariant value = info->value(QString::fromLatin1(key));
                if (value.typeId() == QMetaType::QString
                    && names.count(kit::lowered(value.toString().toStdString())))
                    matches = true;
            }
            if (matches)
                actions.push_back({ candidate, id.toString().toStdString(), folder.disposition, root });
        }
    }
    return actions;
}

std::optional<std::string> VQLegacyIdentityRepair::tccService(const std::string& url)
{
    using Pane = VQPermissionProbes::Pane;
    const std::pair<const std::string*, const char*> table[] = { { &Pane::screenRecording, "ScreenCapture" },
        { &Pane::accessibility, "Accessibility" }, { &Pane::inputMonitoring, "ListenEvent" },
        { &Pane::fullDisk, "SystemPolicyAllFiles" }, { &Pane::microphone, "Microphone" },
        { &Pane::camera, "Camera" }, { &Pane::automation, "AppleEvents" } };
    for (const auto& [link, service] : table)
        if (url == *link)
            return std::string(service);
    return std::nullopt;
}

std::vector<std::string> VQLegacyIdentityRepair::services(const std::vector<VQPermission>& permissions)
{
    std::vector<std::string> list;
    for (const auto& p : permissions)
        if (const auto service = tccService(p.settingsURL); service && !contains(list, *service))
            list.push_back(*service);
    return list;
}

VQLegacyIdentityRepair::Plan VQLegacyIdentityRepair::plan(const std::vector<std::string>& legacyIDs,
    const std::vector<Copy>& copies, const std::vector<std::string>& services,
    std::optional<bool> ownScreenOff, const std::set<std::string>& stubDone,
    const std::vector<OwnedAction>& ownedActions, const Tools& tools)
{
    Plan p;
    p.ownedActions = ownedActions;
    if (tools.registry) {
        p.copies = copies;
    } else {
        for (const auto& copy : copies)
            p.notes.push_back("older copy " + copy.description()
                + " stays registered as it is: this desktop has no application registry to take it out of");
    }
    if (legacyIDs.empty())
        return p;
    if (!tools.grantResets) {
        std::string ids;
        for (const auto& id : legacyIDs)
            ids += (ids.empty() ? "" : ", ") + id;
        p.notes.push_back("grant resets for " + ids
            + (contains(services, "ScreenCapture") ? " and this app" : "")
            + " do not apply: this desktop keeps no per-application grants (and builds no stand-in copies)");
        return p;
    }
    const std::vector<std::string> resetServices = services.empty()
        ? std::vector<std::string> { "ScreenCapture", "Accessibility", "AppleEvents" }
        : services;
    for (const auto& id : legacyIDs) {
        const bool registered
            = std::any_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.bundleID == id; });
        if (registered)
            p.legacyResets.push_back({ id, resetServices, false });
        else if (stubDone.count(id))
            p.notes.push_back(
                id + ": no copy registered and its grants were already reset on an earlier launch");
        else if (tools.registry)
            p.legacyResets.push_back({ id, resetServices, true });
        else
            p.notes.push_back(id + ": no copy registered, and without an application registry no stub bundle "
                                   "can stand in for it: its grants are not reset");
    }
    if (contains(services, "ScreenCapture")) {
        if (!ownScreenOff)
            p.notes.push_back("own Screen Recording reset decided at run time: only when it reads off here "
                              "and in a fresh process");
        else if (*ownScreenOff)
            p.ownResets.push_back("ScreenCapture");
        else
            p.notes.push_back("own Screen Recording reads on (here or in a fresh process): not reset");
    }
    return p;
}

std::vector<std::string> VQLegacyIdentityRepair::Plan::lines(const std::string& ownID) const
{
    std::vector<std::string> out;
    for (const auto& reset : legacyResets) {
        std::string services;
        for (std::size_t i = 0; i < reset.services.size(); ++i)
            services += (i ? "," : "") + reset.services[i];
        out.push_back("reset " + services + " for legacy id " + reset.bundleID
            + (reset.viaStub ? " (no copy registered: via a stub bundle)" : ""));
    }
    for (const auto& copy : copies)
        out.push_back("unregister " + copy.description());
    for (const auto& action : ownedActions)
        out.push_back(action.description());
    for (const auto& service : ownResets)
        out.push_back("reset " + service + " for this app (" + ownID + ") so its prompt re-arms");
    for (const auto& note : notes)
        out.push_back("note: " + note);
    return out;
}

} // namespace kovra
