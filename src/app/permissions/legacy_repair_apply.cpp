// Carrying out a legacy repair plan, the stub bundles, the run at start and the self-test.
#include "app/host/permission_probes.h"
#include "app/permissions/kit_helpers.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/permission_wizard.h"
#include "app/permissions/settings_refresh.h"
#include "platform/paths.h"
#include "platform/property_list.h"
#include "platform/system_log.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace kovra {

namespace {

const char* kTccutil = "/usr/bin/tccutil";
const char* kCodesign = "/usr/bin/codesign";
const char* kStubKey = "VQLegacyIdentityRepair.stubReset.";

std::string joinedComma(const std::vector<std::string>& items)
{
    return joined(items, ",");
}

std::optional<std::string> bundleIdentifier(const std::string& bundle)
{
    QFile plist(QString::fromStdString(bundle + "/Contents/Info.plist"));
    if (!plist.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto info = platform::decodePropertyList(plist.readAll());
    if (!info)
        return std::nullopt;
    const QVariant id = info->value(QStringLiteral("CFBundleIdentifier"));
    if (id.typeId() != QMetaType::QString)
        return std::nullopt;
    return id.toString().toStdString();
}

// The copy is still a real folder (not a link) directly inside its owned folder.
std::optional<std::string> containmentFault(const VQLegacyIdentityRepair::OwnedAction& action)
{
    struct stat info { };
    if (::lstat(action.path.c_str(), &info) != 0)
        return std::string("it is gone");
    if (S_ISLNK(info.st_mode))
        return std::string("it is a link now");
    const std::filesystem::path path(action.path);
    std::error_code error;
    const auto parent = std::filesystem::canonical(path.parent_path(), error);
    if (error || action.folder.empty() || parent.string() != action.folder || path.filename().empty()
        || path.filename() == "." || path.filename() == "..")
        return std::string("it is no longer inside ") + action.folder;
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> VQLegacyIdentityRepair::makeStub(const std::string& bundleID,
    const std::string& slug, const std::string& name, const std::optional<std::filesystem::path>& folder,
    const QVariantMap& extraInfo, const std::string& script)
{
    const auto support = platform::Paths::xdgBase("XDG_DATA_HOME", ".local/share");
    if (support.empty())
        return std::nullopt;
    std::string base = bundleID;
    std::replace(base.begin(), base.end(), '/', '-');
    const auto place = folder ? *folder : support / slug / "tcc-stub";
    const auto bundle = place / ((folder ? name : base) + ".app");
    std::error_code error;
    std::filesystem::remove_all(bundle, error);
    std::filesystem::create_directories(bundle / "Contents" / "MacOS", error);
    if (error)
        return std::nullopt;
    QVariantMap info { { QStringLiteral("CFBundleIdentifier"), QString::fromStdString(bundleID) },
        { QStringLiteral("CFBundleExecutable"), QStringLiteral("stub") },
        { QStringLiteral("CFBundlePackageType"), QStringLiteral("APPL") },
        { QStringLiteral("CFBundleVersion"), QStringLiteral("1") },
        { QStringLiteral("CFBundleName"), QString::fromStdString(name) } };
    for (auto it = extraInfo.begin(); it != extraInfo.end(); ++it)
        info.insert(it.key(), it.value());
    const auto xml = platform::propertyListXml(info);
    if (!xml)
        return std::nullopt;
    {
        std::ofstream plist(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
        plist.write(xml->constData(), xml->size());
        if (!plist)
            return std::nullopt;
        std::ofstream stub(bundle / "Contents" / "MacOS" / "stub", std::ios::binary | std::ios::trunc);
        stub << script;
        if (!stub)
            return std::nullopt;
    }
    std::filesystem::permissions(bundle / "Contents" / "MacOS" / "stub", std::filesystem::perms(0755),
        std::filesystem::perm_options::replace, error);
    if (error)
        return std::nullopt;
    if (run(kCodesign, { "--force", "-s", "-", bundle.string() }, 30).status != 0) {
        std::filesystem::remove_all(bundle, error);
        return std::nullopt;
    }
    return bundle;
}

bool VQLegacyIdentityRepair::registerBundle(const std::string& path)
{
    const auto& tool = lsregisterPath();
    return tool && run(*tool, { "-f", "-R", path }, 30).status == 0;
}

void VQLegacyIdentityRepair::removeStub(const std::filesystem::path& url)
{
    if (const auto& tool = lsregisterPath())
        run(*tool, { "-u", url.string() }, 30);
    std::error_code error;
    std::filesystem::remove_all(url, error);
}

std::set<std::string> VQLegacyIdentityRepair::stubDone(const std::string& slug)
{
    return kit::storedSet(kStubKey + slug);
}

void VQLegacyIdentityRepair::markStubDone(const std::string& id, const std::string& slug)
{
    auto ids = stubDone(slug);
    ids.insert(id);
    kit::storeSet(kStubKey + slug, ids);
}

std::set<std::string> VQLegacyIdentityRepair::apply(const Plan& plan, const std::string& ownID,
    const std::string& slug, const std::function<bool()>& recheckOwnScreenOff, const Log& log)
{
    std::set<std::string> cleared;
    const auto resetAll = [](const LegacyReset& reset) {
        bool all = true;
        for (const auto& service : reset.services)
            all = run(kTccutil, { "reset", service, reset.bundleID }, 30).status == 0 && all;
        return all;
    };
    for (const auto& reset : plan.legacyResets) {
        const std::string services = joinedComma(reset.services);
        if (!reset.viaStub) {
            const bool ok = resetAll(reset);
            if (ok)
                cleared.insert(reset.services.begin(), reset.services.end());
            log("legacy repair: reset " + services + " for " + reset.bundleID + ": "
                + (ok ? "ok" : "FAILED"));
            continue;
        }
        const auto stub
            = makeStub(reset.bundleID, slug, "TCC Reset Stub", std::nullopt, {}, "#!/bin/sh\nexit 0\n");
        if (!stub) {
            log("legacy repair: could not build a stub for " + reset.bundleID
                + "; its grants were not reset");
            continue;
        }
        if (!registerBundle(stub->string())) {
            log("legacy repair: stub for " + reset.bundleID + " did not register; its grants were not reset");
            removeStub(*stub);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const bool ok = resetAll(reset);
        removeStub(*stub);
        if (ok)
            markStubDone(reset.bundleID, slug);
        log("legacy repair: reset " + services + " for " + reset.bundleID
            + " via a stub: " + (ok ? "ok" : "FAILED"));
    }
    for (const auto& copy : plan.copies) {
        const auto& tool = lsregisterPath();
        const bool ok = tool && run(*tool, { "-u", copy.path }, 30).status == 0;
        const bool owned = std::any_of(plan.ownedActions.begin(), plan.ownedActions.end(),
            [&](const OwnedAction& a) { return a.path == copy.path; });
        log("legacy repair: unregistered " + copy.description() + " " + (ok ? "ok" : "FAILED")
            + (owned ? "" : "; the file is still there, remove it so Spotlight cannot register it again"));
    }
    applyOwned(plan.ownedActions, log);
    if (!plan.copies.empty() || !plan.legacyResets.empty() || !plan.ownedActions.empty())
        VQSystemSettingsRefresh::recordIdentityChange(slug, VQPermissionWizard::world().now());
    for (const auto& service : plan.ownResets) {
        if (!recheckOwnScreenOff()) {
            log("legacy repair: own " + service + " now reads on; not reset");
            continue;
        }
        const bool ok = run(kTccutil, { "reset", service, ownID }, 30).status == 0;
        if (ok)
            cleared.insert(service);
        log("legacy repair: reset own " + service + " (" + ownID
            + ") so its prompt re-arms: " + (ok ? "ok" : "FAILED"));
    }
    return cleared;
}

int VQLegacyIdentityRepair::applyOwned(const std::vector<OwnedAction>& actions, const Log& log)
{
    int done = 0;
    for (const auto& action : actions) {
        if (bundleIdentifier(action.path) != action.bundleID) {
            log("legacy repair: " + action.path + " no longer carries " + action.bundleID + "; left alone");
            continue;
        }
        if (const auto& tool = lsregisterPath())
            run(*tool, { "-u", action.path }, 30);
        const bool rename = action.disposition == VQOwnedBundleFolder::Disposition::rename;
        const char* verb = rename ? "rename" : "remove";
        // Checked again right before anything is removed: the copy may have been swapped for a link.
        if (const auto fault = containmentFault(action)) {
            log(std::string("legacy repair: could not ") + verb + " " + action.path + ": " + *fault);
            continue;
        }
        std::error_code error;
        if (rename) {
            struct stat info { };
            if (::lstat(action.renamedPath().c_str(), &info) == 0)
                std::filesystem::remove_all(action.renamedPath(), error); // a link is removed, not followed
            if (!error)
                std::filesystem::rename(action.path, action.renamedPath(), error);
        } else {
            std::filesystem::remove_all(action.path, error);
        }
        if (error) {
            log(std::string("legacy repair: could not ") + verb + " " + action.path + ": " + error.message());
            continue;
        }
        ++done;
        log(std::string("legacy repair: ")
            + (rename ? "renamed to " + action.renamedPath() : std::string("removed")) + " " + action.path
            + " [" + action.bundleID
            + "], a copy in a folder this app owns, so Spotlight cannot register it again");
    }
    return done;
}

void VQLegacyIdentityRepair::runIfNeeded(
    const VQWizardProduct& product, const std::vector<VQPermission>& permissions)
{
    if (product.legacyBundleIdentifiers.empty() || ranThisLaunch || VQPermissionWizard::isCLIQuestion())
        return;
    const auto& identity = AppIdentity::current();
    if (!identity.bundleID)
        return;
    std::vector<bool> readings;
    for (const auto& p : permissions)
        readings.push_back(p.probe && p.probe());
    if (std::all_of(readings.begin(), readings.end(), [](bool on) { return on; }))
        return;
    ranThisLaunch = true;
    std::vector<std::string> screenIDs;
    std::vector<VQPermission> screenPermissions;
    for (std::size_t i = 0; i < permissions.size(); ++i)
        if (tccService(permissions[i].settingsURL) == std::string("ScreenCapture")) {
            screenPermissions.push_back(permissions[i]);
            if (!readings[i])
                screenIDs.push_back(permissions[i].id);
        }
    const auto allServices = services(permissions);
    const auto fresh = VQPermissionWizard::freshProcessGrants;
    std::vector<std::string> names { product.name };
    if (product.bundleDisplayName() != product.name)
        names.push_back(product.bundleDisplayName());
    const std::string ownID = *identity.bundleID;
    const std::string ownPath = identity.bundlePath.string();
    const auto legacy = product.legacyBundleIdentifiers;
    const auto folders = product.ownedBundleFolders;
    const std::string slug = product.slug;
    const auto report = [](const std::string& line) {
        platform::SystemLog::write(platform::SystemLogLevel::info, "VQPermissionWizard: " + line);
        VQPermissionWizard::world().onMain([line] {
            if (VQPermissionWizard::onDecision)
                VQPermissionWizard::onDecision(line);
        });
    };
    VQPermissionWizard::world().background([=] {
        const auto dump = dumpText();
        const auto copies = discover(legacy, names, ownID, ownPath, dump);
        const auto owned = discoverOwned(folders, legacy, names, ownID, ownPath);
        const auto freshScreenOff = [&]() -> std::optional<bool> {
            if (screenIDs.empty())
                return false;
            if (!fresh)
                return std::nullopt;
            const auto answer = fresh();
            if (!answer)
                return std::nullopt;
            return std::all_of(screenIDs.begin(), screenIDs.end(), [&](const std::string& id) {
                const auto found = answer->find(id);
                return found != answer->end() && !found->second;
            });
        };
        const auto p = plan(legacy, copies, allServices, freshScreenOff(), stubDone(slug), owned);
        const auto lines = p.lines(ownID);
        const std::size_t count = copies.size();
        report("legacy repair: " + std::to_string(count) + " old cop" + (count == 1 ? "y" : "ies")
            + " found; plan: " + (p.isEmpty() ? std::string("nothing to do") : joined(lines, " | ")));
        if (p.isEmpty())
            return;
        const auto recheck = [&]() {
            // The probes are read on the main thread; this queue waits for the answer.
            std::promise<bool> offHere;
            auto answer = offHere.get_future();
            VQPermissionWizard::world().onMain([&offHere, screenPermissions] {
                offHere.set_value(std::all_of(screenPermissions.begin(), screenPermissions.end(),
                    [](const VQPermission& sp) { return !(sp.probe && sp.probe()); }));
            });
            if (!answer.get())
                return false;
            const auto again = freshScreenOff();
            return again && *again;
        };
        const auto done = apply(p, ownID, slug, recheck, report);
        VQPermissionWizard::world().onMain([done] { clearedServices.insert(done.begin(), done.end()); });
    });
}

std::string VQLegacyIdentityRepair::identitySelftest(std::vector<std::string>& failures)
{
    std::error_code error;
    const auto root = std::filesystem::temp_directory_path(error)
        / ("vqwizard-identity-" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toStdString());
    const auto owned = root / "owned";
    const auto outside = root / "outside";
    const auto copy = [](const std::filesystem::path& bundle, const std::string& id) {
        std::error_code e;
        std::filesystem::create_directories(bundle / "Contents", e);
        const auto xml = platform::propertyListXml(
            { { QStringLiteral("CFBundleIdentifier"), QString::fromStdString(id) } });
        std::ofstream plist(bundle / "Contents" / "Info.plist", std::ios::binary);
        if (xml)
            plist.write(xml->constData(), xml->size());
    };
    copy(owned / "Old.app", "com.vqwizard.selftest.old");
    copy(outside / "Elsewhere.app", "com.vqwizard.selftest.old");
    copy(owned / "Own.app", "com.vqwizard.selftest.own");
    std::filesystem::create_symlink(outside / "Elsewhere.app", owned / "Linked.app", error);
    const auto actions = discoverOwned({ { owned.string(), VQOwnedBundleFolder::Disposition::remove } },
        { "com.vqwizard.selftest.old" }, {}, "com.vqwizard.selftest.own", (owned / "Own.app").string());
    const int removed = applyOwned(actions, [](const std::string&) {});
    const bool ok = actions.size() == 1 && removed == 1 && !std::filesystem::exists(owned / "Old.app")
        && std::filesystem::exists(outside / "Elsewhere.app") && std::filesystem::exists(owned / "Own.app");
    if (!ok)
        failures.push_back("identity: only the legacy copy inside the owned folder is removed");
    std::filesystem::remove_all(root, error);
    return "identity: owned folder cleaned without following a link";
}

bool VQLegacyIdentityRepair::selftest()
{
    std::vector<std::string> failures;
    const std::string sep(80, '-');
    const std::string dump = sep
        + "\nbundle id:                  Old (0x41f4)\npath:                       /tmp/x/Old App.app "
          "(0x1a2b)\n"
          "name:                       Old App\nidentifier:                 com.example.old\n"
        + sep
        + "\nbundle id:                  Ext (0x41f5)\npath:                       /tmp/x/Old "
          "App.app/Contents/PlugIns/E.appex\n"
          "identifier:                 com.example.old.ext\n";
    const auto records = parseDump(dump);
    if (!(records.size() == 1
            && records[0] == DumpRecord { "/tmp/x/Old App.app", "com.example.old", { "Old App" } }))
        failures.push_back("parser: one .app record, suffix stripped, appex ignored");
    const Copy old { "/tmp/x/Old App.app", "com.example.old", true };
    // The branches as a desktop with both tools plans them.
    const Tools both { true, true };
    auto p = plan({ "com.example.old" }, { old }, { "ScreenCapture" }, true, {}, {}, both);
    if (!(p.legacyResets == std::vector<LegacyReset> { { "com.example.old", { "ScreenCapture" }, false } }
            && p.ownResets == std::vector<std::string> { "ScreenCapture" }))
        failures.push_back("plan: registered legacy copy is reset in place, own reset when off");
    p = plan({ "com.example.old" }, {}, { "ScreenCapture" }, false, {}, {}, both);
    if (p.legacyResets.empty() || !p.legacyResets[0].viaStub || !p.ownResets.empty())
        failures.push_back(
            "plan: unregistered legacy id goes via a stub; a working own grant is never reset");
    p = plan({ "com.example.old" }, {}, { "ScreenCapture" }, std::nullopt, { "com.example.old" }, {}, both);
    if (!p.legacyResets.empty())
        failures.push_back("plan: stub already done and an unknown own read do nothing");
    std::string byName = "NOT MEASURED";
    if (!lsregisterPath()) {
        std::puts("legacy repair selftest: live arm NOT MEASURED (no lsregister on this computer)");
    } else {
        const std::string tag
            = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString();
        const std::string id = "com.vqwizard.selftest.legacy-" + tag;
        const auto stub = makeStub(
            id, "vqwizard-selftest", "VQWizardSelftest " + tag, std::nullopt, {}, "#!/bin/sh\nexit 0\n");
        if (!stub) {
            failures.push_back("live decoy: could not build the stub");
        } else {
            if (!registerBundle(stub->string())) {
                failures.push_back("live decoy: the stub did not register");
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                const std::string target = stub->lexically_normal().string();
                const auto found = [&](const std::vector<Copy>& copies, bool declared) {
                    return std::any_of(copies.begin(), copies.end(),
                        [&](const Copy& c) { return c.path == target && c.declared == declared; });
                };
                if (!found(discover({ id }, {}, "com.vqwizard.selftest.own", "/nonexistent", std::nullopt),
                        true))
                    failures.push_back("live decoy: a registered legacy id is found by id");
                if (const auto text = dumpText()) {
                    if (!found(discover({}, { "VQWizardSelftest " + tag }, "com.vqwizard.selftest.own",
                                   "/nonexistent", text),
                            false))
                        failures.push_back("live decoy: a copy wearing the app's name under another id is "
                                           "found through the dump");
                    if (!discover({}, { "VQWizardSelftest control " + tag }, "com.vqwizard.selftest.own",
                            "/nonexistent", text)
                             .empty())
                        failures.push_back("live control: no legacy id and an unworn name find nothing");
                    byName = "measured";
                } else {
                    std::puts("legacy repair selftest: dump arm NOT MEASURED (lsregister -dump unreadable)");
                }
            }
            removeStub(*stub);
        }
    }
    const std::string identity = identitySelftest(failures);
    std::fflush(stdout);
    if (!failures.empty()) {
        std::printf("legacy repair selftest FAILED: %s\n", joined(failures, "; ").c_str());
        std::fflush(stdout);
        return false;
    }
    std::printf(
        "legacy repair selftest OK (parser; plan: 3 branches + control; live decoy by id; by-name decoy + "
        "live control: %s; %s)\n",
        byName.c_str(), identity.c_str());
    std::fflush(stdout);
    return true;
}

} // namespace kovra
