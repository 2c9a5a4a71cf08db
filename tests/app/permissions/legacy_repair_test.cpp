#include "app/permissions/legacy_repair.h"
#include "app/permissions/settings_refresh.h"
#include "kit_fixture.h"
#include "platform/property_list.h"

#include <fstream>

namespace kovra::test {
namespace {

using Repair = VQLegacyIdentityRepair;

struct LegacyRepair : KitFixture {
    std::filesystem::path root { home.path().toStdString() };

    void SetUp() override
    {
        KitFixture::SetUp();
        Repair::applicationsWithBundleID = [this](const std::string& id) {
            const auto found = registered.find(id);
            return found == registered.end() ? std::vector<std::string> {} : found->second;
        };
    }
    void TearDown() override
    {
        Repair::applicationsWithBundleID = {};
        Repair::ranThisLaunch = false;
        KitFixture::TearDown();
    }
    static void makeCopy(
        const std::filesystem::path& bundle, const std::string& id, const std::string& name = {})
    {
        std::filesystem::create_directories(bundle / "Contents");
        QVariantMap info { { QStringLiteral("CFBundleIdentifier"), QString::fromStdString(id) } };
        if (!name.empty())
            info.insert(QStringLiteral("CFBundleName"), QString::fromStdString(name));
        const auto xml = platform::propertyListXml(info);
        std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary)
            .write(xml->constData(), xml->size());
    }
    std::map<std::string, std::vector<std::string>> registered;
};

std::string dumpOf(const std::vector<std::pair<std::string, std::string>>& lines)
{
    std::string text;
    for (const auto& [key, value] : lines) {
        if (key.empty()) {
            text.append(80, '-').append(1, '\n');
            continue;
        }
        std::string line = key; // values start in column 29
        line.resize(28, ' ');
        text.append(line).append(value).append(1, '\n');
    }
    return text;
}

TEST(LegacyDump, ParsesApplicationRecordsOnly)
{
    const auto dump = dumpOf({ { "", "" }, { "bundle id:", "Old (0x41f4)" },
        { "path:", "/tmp/x/Old App.app (0x1a2b)" }, { "name:", "Old App" },
        { "identifier:", "com.example.old" }, { "", "" }, { "bundle id:", "Ext (0x41f5)" },
        { "path:", "/tmp/x/Old App.app/Contents/PlugIns/E.appex" }, { "identifier:", "com.example.old.ext" },
        { "", "" }, { "path:", "/tmp/y/First.app" }, { "path:", "/tmp/y/Second.app" },
        { "displayName:", "First" }, { "identifier:", "com.example.first" },
        { "  path:", "/tmp/indented.app" }, { "", "" }, { "path:", "/tmp/z/NoID.app" }, { "", "" },
        { "path:", "/tmp/w/Odd (0x).app (0xzz)" }, { "identifier:", "com.example.odd" }, { "", "" },
        { "path:", "/tmp/v/Two (0x1).app (0x2)" }, { "identifier:", "com.example.two" } });
    const auto records = Repair::parseDump(dump);
    const std::vector<Repair::DumpRecord> expected
        = { { "/tmp/x/Old App.app", "com.example.old", { "Old App" } },
              { "/tmp/y/First.app", "com.example.first", { "First" } },
              { "/tmp/v/Two (0x1).app", "com.example.two", {} } };
    EXPECT_EQ(records, expected);
}

TEST_F(LegacyRepair, DiscoveryFindsOlderCopiesByIdAndByNameButNeverItself)
{
    registered["com.example.old"] = { "/apps/Old.app", "/apps/./Old.app", "/usr/bin/kovra-desktop" };
    const auto dump = dumpOf({ { "path:", "/apps/Old.app (0x1)" }, { "identifier:", "com.example.old" },
        { "", "" }, { "path:", "/apps/Renamed.app (0x2)" }, { "name:", "KOVRA desktop" },
        { "identifier:", "com.other" }, { "", "" }, { "path:", "/usr/bin/kovra-desktop" },
        { "name:", "Kovra Desktop" }, { "identifier:", "com.ostrel.kovradesktop" } });
    const auto copies = Repair::discover({ "com.example.old", "com.ostrel.kovradesktop" },
        { "Kovra Desktop", "" }, "com.ostrel.kovradesktop", "/usr/bin/kovra-desktop", dump);
    const std::vector<Repair::Copy> expected
        = { { "/apps/Old.app", "com.example.old", true }, { "/apps/Renamed.app", "com.other", false } };
    EXPECT_EQ(copies, expected);
    EXPECT_EQ(copies[1].description(), "/apps/Renamed.app  [com.other, same name, other id]");
    EXPECT_TRUE(Repair::discover({}, { "Nobody" }, "x", "/y", dump).empty());
}

TEST_F(LegacyRepair, PlansResetsStubsAndOwnResetByWhatIsKnown)
{
    const Repair::Copy old { "/tmp/x/Old App.app", "com.example.old", true };
    const Repair::Tools both { true, true }; // the plan of a desktop with both tools
    auto plan = Repair::plan({ "com.example.old" }, { old }, { "ScreenCapture" }, true, {}, {}, both);
    EXPECT_EQ(plan.legacyResets,
        (std::vector<Repair::LegacyReset> { { "com.example.old", { "ScreenCapture" }, false } }));
    EXPECT_EQ(plan.lines("com.ostrel.kovradesktop"),
        (std::vector<std::string> { "reset ScreenCapture for legacy id com.example.old",
            "unregister /tmp/x/Old App.app  [com.example.old, legacy id]",
            "reset ScreenCapture for this app (com.ostrel.kovradesktop) so its prompt re-arms" }));
    plan = Repair::plan({ "com.example.old" }, {}, { "ScreenCapture" }, false, {}, {}, both);
    EXPECT_TRUE(plan.legacyResets.at(0).viaStub);
    EXPECT_EQ(plan.notes,
        std::vector<std::string> { "own Screen Recording reads on (here or in a fresh process): not reset" });
    plan = Repair::plan(
        { "com.example.old" }, {}, { "ScreenCapture" }, std::nullopt, { "com.example.old" }, {}, both);
    EXPECT_TRUE(plan.isEmpty());
    EXPECT_EQ(plan.notes.size(), 2u);
    plan = Repair::plan({ "com.example.old" }, { old }, {}, true, {}, {}, both);
    EXPECT_EQ(plan.legacyResets.at(0).services,
        (std::vector<std::string> { "ScreenCapture", "Accessibility", "AppleEvents" }));
    EXPECT_TRUE(plan.ownResets.empty() && plan.notes.empty());
    EXPECT_TRUE(Repair::plan({}, {}, { "ScreenCapture" }, true, {}, {}, both).isEmpty());
    EXPECT_EQ(
        Repair::services(hostPermissions()), (std::vector<std::string> { "ScreenCapture", "Accessibility" }));
    EXPECT_EQ(Repair::tccService(VQPermissionProbes::Pane::loginItems), std::nullopt);
}

TEST_F(LegacyRepair, OwnedFoldersAreCleanedWithinWhatTheProductOwnsOnly)
{
    const auto owned = root / "Support" / "last-good";
    const auto outside = root / "elsewhere";
    makeCopy(owned / "A Old.app", "com.example.old");
    makeCopy(owned / "B Named.app", "com.other", "kovra desktop");
    makeCopy(owned / "C Stranger.app", "com.stranger", "Stranger");
    makeCopy(owned / "Own.app", "com.ostrel.kovradesktop");
    makeCopy(outside / "Far.app", "com.example.old");
    std::filesystem::create_symlink(outside / "Far.app", owned / "D Linked.app");
    std::filesystem::create_directories(owned / "Folder");
    const std::vector<VQOwnedBundleFolder> folders { { (root / "Support" / "./last-good").string(),
                                                         VQOwnedBundleFolder::Disposition::remove },
        { (root / "missing").string(), VQOwnedBundleFolder::Disposition::remove },
        { "/", VQOwnedBundleFolder::Disposition::remove } };
    auto actions = Repair::discoverOwned(folders, { "com.example.old" }, { "Kovra Desktop" },
        "com.ostrel.kovradesktop", (owned / "Own.app").string());
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].path, (owned / "A Old.app").string());
    EXPECT_EQ(actions[1].bundleID, "com.other");

    // Between planning and applying, one copy is swapped for a link to a folder outside.
    std::filesystem::remove_all(owned / "B Named.app");
    makeCopy(outside / "Swapped.app", "com.other");
    std::filesystem::create_symlink(outside / "Swapped.app", owned / "B Named.app");
    std::vector<std::string> log;
    EXPECT_EQ(Repair::applyOwned(actions, [&](const std::string& l) { log.push_back(l); }), 1);
    EXPECT_FALSE(std::filesystem::exists(owned / "A Old.app"));
    EXPECT_TRUE(std::filesystem::exists(outside / "Swapped.app/Contents/Info.plist"));
    EXPECT_TRUE(std::filesystem::exists(outside / "Far.app") && std::filesystem::exists(owned / "Own.app"));
    EXPECT_TRUE(std::filesystem::exists(owned / "C Stranger.app"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0],
        "legacy repair: removed " + (owned / "A Old.app").string()
            + " [com.example.old], a copy in a folder this app owns, so Spotlight cannot register it again");
    EXPECT_EQ(
        log[1], "legacy repair: could not remove " + (owned / "B Named.app").string() + ": it is a link now");

    // Renaming replaces what sits at the new name; the copy is then no longer found.
    makeCopy(owned / "E Old.app", "com.example.old");
    std::filesystem::create_directories(owned / "E Old.app.com.example.old.disabled");
    actions = Repair::discoverOwned({ { owned.string(), VQOwnedBundleFolder::Disposition::rename } },
        { "com.example.old" }, {}, "x", "/nowhere");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(Repair::applyOwned(actions, [](const std::string&) {}), 1);
    EXPECT_TRUE(std::filesystem::exists(owned / "E Old.app.com.example.old.disabled/Contents/Info.plist"));
    EXPECT_TRUE(Repair::discoverOwned({ { owned.string(), VQOwnedBundleFolder::Disposition::rename } },
        { "com.example.old" }, {}, "x", "/nowhere")
                    .empty());

    // A copy that now carries another identifier is left alone.
    makeCopy(owned / "F Old.app", "com.example.old");
    actions = Repair::discoverOwned({ { owned.string(), VQOwnedBundleFolder::Disposition::remove } },
        { "com.example.old" }, {}, "x", "/nowhere");
    makeCopy(owned / "F Old.app", "com.example.newer");
    log.clear();
    EXPECT_EQ(Repair::applyOwned(actions, [&](const std::string& l) { log.push_back(l); }), 0);
    EXPECT_EQ(log,
        std::vector<std::string> { "legacy repair: " + (owned / "F Old.app").string()
            + " no longer carries com.example.old; left alone" });
}

TEST_F(LegacyRepair, ApplyWithoutTheSystemToolsSaysWhatFailed)
{
    makeCopy(root / "owned" / "Old.app", "com.example.old");
    const auto owned
        = Repair::discoverOwned({ { (root / "owned").string(), VQOwnedBundleFolder::Disposition::remove } },
            { "com.example.old" }, {}, "x", "/nowhere");
    const Repair::Copy copy { owned.at(0).path, "com.example.old", true };
    // A plan made for a desktop with both tools, carried out where they are missing.
    Repair::Plan plan = Repair::plan({ "com.example.old", "com.example.older" }, { copy }, { "ScreenCapture" },
        true, {}, owned, Repair::Tools { true, true });
    std::vector<std::string> log;
    int rechecks = 0;
    const auto cleared = Repair::apply(
        plan, "com.ostrel.kovradesktop", "kovra",
        [&] {
            ++rechecks;
            return false;
        },
        [&](const std::string& l) { log.push_back(l); });
    EXPECT_TRUE(cleared.empty());
    const std::vector<std::string> expected = {
        "legacy repair: reset ScreenCapture for com.example.old: FAILED",
        "legacy repair: could not build a stub for com.example.older; its grants were not reset",
        "legacy repair: unregistered " + copy.description() + " FAILED",
        "legacy repair: removed " + copy.path
            + " [com.example.old], a copy in a folder this app owns, so Spotlight cannot "
              "register it again",
        "legacy repair: own ScreenCapture now reads on; not reset",
    };
    EXPECT_EQ(log, expected);
    EXPECT_EQ(rechecks, 1);
    EXPECT_TRUE(VQSystemSettingsRefresh::epoch("kovra")) << "the identity change is recorded";
    EXPECT_TRUE(Repair::stubDone("kovra").empty());
}

// This desktop has neither per-application grants nor an application registry: its plan holds
// the owned copies' removal alone, says why the rest does not apply, and carrying it out reports
// no step as failed.
TEST_F(LegacyRepair, ThisDesktopPlansOnlyTheStepsItHasAndSaysTheRestDoesNotApply)
{
    makeCopy(root / "owned" / "Old.app", "com.example.old");
    const auto owned
        = Repair::discoverOwned({ { (root / "owned").string(), VQOwnedBundleFolder::Disposition::remove } },
            { "com.example.old" }, {}, "x", "/nowhere");
    ASSERT_EQ(owned.size(), 1u);
    const Repair::Copy entry { "/usr/share/applications/old.desktop", "com.example.old", true };
    const struct {
        const char* what;
        Repair::Tools tools;
        std::size_t resets;
        std::size_t copies;
    } desktops[] = {
        { "no grants, no registry (this desktop)", Repair::Tools::thisDesktop(), 0, 0 },
        { "a registry without grants", { false, true }, 0, 1 },
        { "grants without a registry: no stubs", { true, false }, 1, 0 },
    };
    for (const auto& d : desktops) {
        SCOPED_TRACE(d.what);
        const auto plan = Repair::plan({ "com.example.old", "com.example.older" }, { entry }, { "ScreenCapture" },
            true, {}, owned, d.tools);
        EXPECT_EQ(plan.legacyResets.size(), d.resets);
        EXPECT_EQ(plan.copies.size(), d.copies);
        EXPECT_EQ(plan.ownedActions, owned);
        EXPECT_EQ(plan.ownResets.empty(), !d.tools.grantResets);
        for (const auto& reset : plan.legacyResets)
            EXPECT_FALSE(reset.viaStub) << "a stub needs the registry";
    }
    const auto plan = Repair::plan({ "com.example.old", "com.example.older" }, { entry }, { "ScreenCapture" }, true,
        {}, owned, Repair::Tools::thisDesktop());
    EXPECT_EQ(plan.notes,
        (std::vector<std::string> { "older copy " + entry.description()
                + " stays registered as it is: this desktop has no application registry to take it out of",
            "grant resets for com.example.old, com.example.older and this app do not apply: this desktop "
            "keeps no per-application grants (and builds no stand-in copies)" }));
    std::vector<std::string> log;
    Repair::apply(plan, "com.ostrel.kovradesktop", "kovra", [] { return true; },
        [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(log,
        (std::vector<std::string> { "legacy repair: removed " + owned[0].path
            + " [com.example.old], a copy in a folder this app owns, so Spotlight cannot register it again" }));
    EXPECT_FALSE(std::filesystem::exists(owned[0].path));
}

TEST_F(LegacyRepair, SelftestPasses)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Repair::selftest());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "legacy repair selftest: live arm NOT MEASURED (no lsregister on this computer)\n"
        "legacy repair selftest OK (parser; plan: 3 branches + control; live decoy by id; by-name decoy + "
        "live control: "
        "NOT MEASURED; identity: owned folder cleaned without following a link)\n");
}

TEST_F(LegacyRepair, RunsOnceAtTheFirstPresentationWithAGrantOff)
{
    VQWizardProduct product;
    product.name = "Kovra Desktop";
    product.slug = "kovra";
    product.legacyBundleIdentifiers = { "com.example.old" };
    makeCopy(root / "owned" / "Old.app", "com.example.old");
    product.ownedBundleFolders = { { (root / "owned").string(), VQOwnedBundleFolder::Disposition::remove } };
    grants->setScreenCapture(true);
    grants->setAccessibility(true);
    Repair::runIfNeeded(product, hostPermissions());
    EXPECT_FALSE(Repair::ranThisLaunch) << "every grant on: nothing runs";
    arguments = { "kovra-desktop", "--permission-repair-legacy" };
    grants->setAccessibility(false);
    Repair::runIfNeeded(product, hostPermissions());
    EXPECT_FALSE(Repair::ranThisLaunch) << "a command-line question never runs it";
    arguments = { "kovra-desktop" };
    Repair::runIfNeeded(product, hostPermissions());
    EXPECT_TRUE(Repair::ranThisLaunch);
    runUntil(now);
    // This desktop plans the owned copy's removal only; the grant resets and their stub do not apply.
    EXPECT_EQ(count("legacy repair: 0 old copies found; plan: remove "), 1);
    EXPECT_EQ(count("legacy repair: could not build a stub"), 0);
    EXPECT_EQ(count("legacy repair: reset "), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "owned" / "Old.app"));
    lines.clear();
    Repair::runIfNeeded(product, hostPermissions());
    runUntil(now);
    EXPECT_TRUE(lines.empty()) << "once per launch";
}

} // namespace
} // namespace kovra::test
