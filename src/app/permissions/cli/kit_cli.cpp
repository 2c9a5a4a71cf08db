// The kit's command-line answers: the lint report with its self-tests and the drag demo
// ("--permission-lint"), and the legacy repair's plan and run ("--permission-repair-legacy").
#include "app/permissions/drag/drag_companion.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/permission_state.h"
#include "app/permissions/permission_wizard.h"
#include "app/permissions/permission_lint.h"

#include <algorithm>
#include <cstdio>

namespace kovra {

namespace {

bool has(const std::vector<std::string>& arguments, const std::string& flag)
{
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

void out(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void err(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stderr);
}

} // namespace

int VQPermissionWizard::runLintCLI(const std::vector<std::string>& arguments)
{
    if (has(arguments, "--selftest")) {
        // Every self-test runs, whatever the earlier ones gave.
        const bool lint = VQPermissionSpecLint::selftest();
        const bool stale = staleSelftest(has(arguments, "--force-fail"));
        const bool helper = VQPermissionDragHelper::selftest();
        const bool companion = VQDragCompanion::selftest();
        return lint && stale && helper && companion ? 0 : 1;
    }
    if (const auto at = std::find(arguments.begin(), arguments.end(), "--drag-demo"); at != arguments.end()) {
        const std::string pane = at + 1 != arguments.end() ? *(at + 1) : std::string("accessibility");
        return runDragDemo(pane, arguments);
    }
    if (permissions.empty()) {
        err("permission-lint: NOT MEASURED (configure() has not run, or this app declares no permissions)");
        return 2;
    }
    const auto findings = VQPermissionSpecLint::check(permissions);
    if (VQPermissionState::defaultFileHeldByAnotherWriter()) {
        out("state-file-collision: " + VQPermissionState::fileURL().string()
            + " is written by something other than this wizard, so the two erase each other's record every "
              "launch. Fix: set VQPermissionState.fileName = \"permissions-wizard.json\" before "
              "configure().");
        for (const auto& f : findings)
            out(f.description());
        return 1;
    }
    if (!findings.empty()) {
        for (const auto& f : findings)
            out(f.description());
        return 1;
    }
    out("permission-lint: " + std::to_string(permissions.size()) + " permission(s) meet the bar");
    return 0;
}

int VQLegacyIdentityRepair::runCLI(const std::vector<std::string>& arguments)
{
    if (has(arguments, "--selftest"))
        return selftest() ? 0 : 1;
    const auto& identity = AppIdentity::current();
    if (!identity.bundleID) {
        out("legacy repair: NOT MEASURED (this executable has no bundle id)");
        return 2;
    }
    const auto& permissions = VQPermissionWizard::permissions;
    if (permissions.empty()) {
        out("legacy repair: NOT MEASURED (configure() has not run)");
        return 2;
    }
    const bool dryRun = has(arguments, "--dry-run");
    const bool doApply = has(arguments, "--apply");
    if (dryRun == doApply) {
        out("usage: --permission-repair-legacy --dry-run | --apply | --selftest");
        return 2;
    }
    const std::string ownID = *identity.bundleID;
    const std::string ownPath = identity.bundlePath.string();
    const auto& product = VQPermissionWizard::product;
    const auto& legacy = product.legacyBundleIdentifiers;
    const auto dump = dumpText();
    std::vector<std::string> names { product.bundleDisplayName() };
    if (product.name != names.front())
        names.push_back(product.name);
    const auto copies = discover(legacy, names, ownID, ownPath, dump);
    const auto owned = discoverOwned(product.ownedBundleFolders, legacy, names, ownID, ownPath);
    std::vector<VQPermission> screen;
    for (const auto& p : permissions)
        if (tccService(p.settingsURL) == std::string("ScreenCapture"))
            screen.push_back(p);
    const auto screenOffHere = [screen] {
        return std::none_of(
            screen.begin(), screen.end(), [](const VQPermission& p) { return p.probe && p.probe(); });
    };
    std::optional<bool> ownScreenOff;
    if (doApply)
        ownScreenOff = !screen.empty() && screenOffHere();
    const Plan thePlan
        = plan(legacy, copies, services(permissions), ownScreenOff, stubDone(product.slug), owned);

    std::string folders;
    for (const auto& f : product.ownedBundleFolders)
        folders += (folders.empty() ? "" : ", ") + f.resolvedPath() + " ("
            + VQOwnedBundleFolder::rawValue(f.disposition) + ")";
    out(std::string("legacy repair (") + (dryRun ? "dry run, nothing changed" : "apply") + "): own id "
        + ownID + "; former ids (the names its settings file and desktop entry had): "
        + (legacy.empty() ? std::string("none declared") : joined(legacy, ", "))
        + "; list of registered copies: " + (dump ? "read" : "NOT READ (this desktop keeps none)")
        + "; owned folders: " + (folders.empty() ? std::string("none declared") : folders));
    const auto lines = thePlan.lines(ownID);
    if (lines.empty())
        out("  nothing to do");
    for (const auto& line : lines)
        out("  " + line);
    const std::size_t count = copies.size();
    out("  " + std::to_string(count) + " cop" + (count == 1 ? "y" : "ies") + " found");
    if (doApply) {
        const auto recheck = [screen, screenOffHere] { return screenOffHere(); };
        apply(thePlan, ownID, product.slug, recheck, [](const std::string& line) { out("  " + line); });
    }
    return 0;
}

} // namespace kovra
