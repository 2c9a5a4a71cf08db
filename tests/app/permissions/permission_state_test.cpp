#include "kit_fixture.h"

#include <fstream>

namespace kovra::test {
namespace {

using State = KitFixture;

std::string read(const std::filesystem::path& path)
{
    return readWholeFile(path).value_or("<missing>");
}

TEST(PaneLinks, AccessibilityOpensInputMonitoringOnlyWhenListeningIsDenied)
{
    using Pane = VQPermissionProbes::Pane;
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::accessibility, true, true), Pane::inputMonitoring);
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::accessibility, true, false), Pane::accessibility);
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::screenRecording, true, true), Pane::screenRecording);
    EXPECT_FALSE(VQPermissionProbes::fullDiskAccess());
}

TEST_F(State, RecordIsByteForByteWhatOtherProgramsRead)
{
    AppIdentity identity = AppIdentity::current();
    identity.bundlePath = "/opt/kovra/bin/kovra-desktop";
    AppIdentity::set(identity);
    configure(hostPermissions(), false);
    VQPermissionWizard::permissions[1].title = "Acc\"ess\\ib/ility";
    const auto bytes = VQPermissionState::record(
        VQPermissionWizard::permissions, { true, false }, { "accessibility" }, 1'800'000'000.7);
    const std::string golden = R"({
  "app_path" : "\/opt\/kovra\/bin\/kovra-desktop",
  "bundle_id" : "com.ostrel.kovradesktop",
  "permissions" : [
    {
      "capability_probe" : true,
      "id" : "screen",
      "optional" : false,
      "rows_to_tick" : [
        "Kovra Desktop"
      ],
      "skipped" : false,
      "title" : "Screen Recording"
    },
    {
      "capability_probe" : false,
      "id" : "accessibility",
      "optional" : true,
      "rows_to_tick" : [
        "Kovra Desktop"
      ],
      "skipped" : true,
      "title" : "Acc\"ess\\ib\/ility"
    }
  ],
  "product" : "Kovra Desktop",
  "written_at" : "2027-01-15T08:00:00Z"
})";
    EXPECT_EQ(bytes, golden);

    // A copy without a bundle identifier writes "unknown" and never reads a record as another's.
    identity.bundleID.reset();
    AppIdentity::set(identity);
    EXPECT_NE(
        VQPermissionState::record({}, {}, {}, 0).find("\"bundle_id\" : \"unknown\""), std::string::npos);
    std::ofstream(VQPermissionState::fileURL()) << R"({"bundle_id":"com.example.old","permissions":[]})";
    EXPECT_EQ(VQPermissionState::recordWrittenByOtherIdentity(), std::nullopt);
}

TEST_F(State, WriteGoesToTheHiddenSlugFolderExceptInACommandLineQuestion)
{
    grants->setScreenCapture(true);
    configure(hostPermissions(), false);
    const auto file = std::filesystem::path(home.path().toStdString()) / ".kovra" / "permissions.json";
    EXPECT_EQ(VQPermissionState::fileURL(), file);

    arguments = { "kovra-desktop", "--permission-check" };
    VQPermissionState::write(VQPermissionWizard::permissions, {});
    EXPECT_FALSE(std::filesystem::exists(file)) << "a --permission-check run writes no file";
    const auto other = std::filesystem::path(home.path().toStdString()) / "elsewhere.json";
    VQPermissionState::fileURLOverride = other;
    VQPermissionState::write(VQPermissionWizard::permissions, {});
    EXPECT_TRUE(std::filesystem::exists(other)) << "with an override such runs do write";
    VQPermissionState::fileURLOverride.reset();

    arguments = { "kovra-desktop" };
    now = 1'800'000'000;
    VQPermissionState::write(VQPermissionWizard::permissions, { "accessibility" });
    EXPECT_EQ(read(file),
        VQPermissionState::record(
            VQPermissionWizard::permissions, { true, false }, { "accessibility" }, now));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
        std::filesystem::perms::none);
}

TEST_F(State, RecordsReadBackByIdentityAndShape)
{
    struct Case {
        const char* what;
        const char* record;
        std::optional<std::string> own;
        std::set<std::string> granted;
        bool foreign;
    };
    const Case cases[] = {
        { "another identity says nothing about this one",
            R"({"bundle_id":"com.example.old","permissions":[{"id":"screen","capability_probe":true}]})",
            "com.example.new", {}, false },
        { "own identity",
            R"({"bundle_id":"com.example.new","permissions":[{"id":"screen","capability_probe":true},
            {"id":"accessibility","capability_probe":false}]})",
            "com.example.new", { "screen" }, false },
        { "no writer is trusted",
            R"({"permissions":[{"id":"screen","capability_probe":true},{"id":7,"capability_probe":true},
            {"id":"a","capability_probe":"yes"}]})",
            "com.example.new", { "screen" }, false },
        { "no own id trusts the record",
            R"({"bundle_id":"x","permissions":[{"id":"screen","capability_probe":true}]})", std::nullopt,
            { "screen" }, false },
        { "array", "[]", "x", {}, false },
        { "empty object", "{}", "x", {}, true },
        { "permissions not objects", R"({"permissions":"x"})", "x", {}, true },
        { "a permission not an object", R"({"permissions":[1]})", "x", {}, true },
        { "not JSON", "permissions", "x", {}, false },
        { "empty permissions", R"({"permissions":[]})", "x", {}, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VQPermissionState::grantedIDs(c.record, c.own), c.granted);
        EXPECT_EQ(VQPermissionState::isForeignRecord(c.record), c.foreign);
    }
}

TEST_F(State, AnotherWritersFileAtTheDefaultPathIsACollision)
{
    std::ofstream(VQPermissionState::fileURL()) << R"({"theirs":true})";
    EXPECT_TRUE(VQPermissionState::defaultFileHeldByAnotherWriter());
    VQPermissionState::fileName = "kit.json";
    EXPECT_FALSE(VQPermissionState::defaultFileHeldByAnotherWriter()) << "another name is never read";
    VQPermissionState::fileName = "permissions.json";
    std::ofstream(VQPermissionState::fileURL()) << R"({"permissions":[]})";
    EXPECT_FALSE(VQPermissionState::defaultFileHeldByAnotherWriter());

    std::ofstream(VQPermissionState::fileURL())
        << R"({"bundle_id":"com.morvith.kovramymac.mac","permissions":[]})";
    EXPECT_EQ(VQPermissionState::recordWrittenByOtherIdentity(), "com.morvith.kovramymac.mac");
}

TEST_F(State, SkipsAreKeptPerProductAndRewriteTheFile)
{
    grants->setScreenCapture(true);
    configure(hostPermissions(), false);
    VQPermissionWizard::skipOutstanding({ { "screen", true } });
    EXPECT_EQ(VQPermissionWizard::skippedIDs(), std::set<std::string> { "accessibility" });
    const auto first = read(VQPermissionState::fileURL());
    EXPECT_NE(first.find("\"skipped\" : true"), std::string::npos);
    now += 10;
    VQPermissionWizard::markSkipped("accessibility");
    EXPECT_EQ(VQPermissionWizard::skippedIDs(), std::set<std::string> { "accessibility" });
    EXPECT_NE(read(VQPermissionState::fileURL()), first) << "written again, with the new time";
}

} // namespace
} // namespace kovra::test
