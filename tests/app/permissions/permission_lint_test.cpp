#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/permission_lint.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

VQPermissionSpec clean()
{
    return { "screen", "Screen Recording", "So you can see it.", { "One", "Two", "Three" },
        "Only while you share, never in the background.",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", false, std::nullopt,
        {}, false, std::nullopt, {} };
}

std::vector<std::string> texts(const std::vector<VQPermissionLintFinding>& findings)
{
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.push_back(f.description());
    return out;
}

TEST(SpecLint, ReportsExactlyTheFindingsOfEachBrokenSpec)
{
    const auto resolver
        = [](const std::string& name, bool dark) { return name == "both" || (name == "darkOnly" && dark); };
    using Edit = std::function<void(VQPermissionSpec&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::vector<std::string> findings;
    };
    const std::string limit
        = "[screen] privacy-boundary: boundary does not state a limit. A boundary names what is NOT "
          "done ('only…, never…'), it does not describe the feature.";
    const std::vector<Case> cases = {
        { "clean", [](auto&) {}, {} },
        { "four bullets, the second blank",
            [](auto& s) {
                s.bullets = { "a", " ", "c", "d" };
            },
            { "[screen] three-bullets: needs exactly 3 concrete bullets, has 4. One benefit line is not "
              "enough; three "
              "specifics is what converts.",
                "[screen] three-bullets: a bullet is blank" } },
        { "the last two bullets blank",
            [](auto& s) {
                s.bullets = { "a", "", "\n" };
            },
            { "[screen] three-bullets: a bullet is blank" } },
        { "a boundary of spaces", [](auto& s) { s.boundary = "   "; },
            { "[screen] privacy-boundary: no boundary sentence. This is the highest-value element in the "
              "flow: say "
              "what the app will NOT do." } },
        { "bank-level marketing, no limit",
            [](auto& s) { s.boundary = "Bank-Level Security for Everything."; },
            { limit,
                "[screen] privacy-boundary: boundary is marketing, not a checkable commitment: 'Bank-Level "
                "Security "
                "for Everything.'" } },
        { "Only passes", [](auto& s) { s.boundary = "Only while sharing."; }, {} },
        { "no inside known fails", [](auto& s) { s.boundary = "Everything known is shared."; }, { limit } },
        { "no logs passes", [](auto& s) { s.boundary = "We store no logs."; }, {} },
        { "blank benefit", [](auto& s) { s.benefit = " \t"; },
            { "[screen] benefit: no one-line benefit tied to the outcome" } },
        { "optional without a cost",
            [](auto& s) {
                s.isOptional = true;
                s.costOfSkipping = " ";
            },
            { "[screen] cost-of-skipping: optional permission does not say what declining costs. A flow that "
              "lets "
              "someone say no, and says what no costs, earns trust." } },
        { "a web link", [](auto& s) { s.settingsURL = "https://example.com/help"; },
            { "[screen] deep-link: settingsURL is not an x-apple.systempreferences: pane link "
              "('https://example.com/help'). 'Open Settings and find it' is the failure this replaces." } },
        { "no scheme", [](auto& s) { s.settingsURL = "Privacy_ScreenCapture"; },
            { "[screen] deep-link: settingsURL is not an x-apple.systempreferences: pane link "
              "('Privacy_ScreenCapture'). 'Open Settings and find it' is the failure this replaces." } },
        { "drag-in with no rows", [](auto& s) { s.requiresManualDrag = true; },
            { "[screen] rows-to-tick: a drag-in permission must name the exact row(s) to add, or the "
              "animation "
              "teaches a gesture with no target." } },
        { "rows not needed without a drag", [](auto& s) { s.rowsToTick = {}; }, {} },
        { "image of spaces", [](auto& s) { s.dialogImageName = "  "; },
            { "[screen] dialog-image: dialogImageName is set but empty." } },
        { "image for one appearance", [](auto& s) { s.dialogImageName = "darkOnly"; },
            { "[screen] dialog-image: dialogImageName 'darkOnly' does not resolve for both themes in this "
              "bundle, so "
              "the wizard will silently show no dialog picture in at least one appearance. Ship "
              "'darkOnly-dark' and "
              "'darkOnly-light', or a single 'darkOnly' that suits both." } },
        { "image for both", [](auto& s) { s.dialogImageName = "both"; }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entry = clean();
        c.edit(entry);
        EXPECT_EQ(texts(VQPermissionSpecLint::check({ entry }, resolver)), c.findings);
    }
    EXPECT_TRUE(VQPermissionSpecLint::check({}, resolver).empty());
    EXPECT_EQ(texts(VQPermissionSpecLint::check({ clean(), clean() }, resolver)),
        std::vector<std::string> { "[screen] duplicate-id: two permissions share the id 'screen'" })
        << "one finding, on the second";
}

TEST(SpecLint, SelftestPassesAndTheAppsPermissionsAreClean)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(VQPermissionSpecLint::selftest());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "permission-lint selftest OK (1 control clean, decoy caught by 5 rules)\n");
    // The app's own two permissions, with the pictures it ships.
    EXPECT_EQ(texts(VQPermissionSpecLint::check(KovraPermissionWizard::hostFreePermissions())),
        std::vector<std::string> {});
    const auto entry = VQPermissionSpec::from(KovraPermissionWizard::hostFreePermissions()[0]);
    EXPECT_FALSE(entry.probe) << "a entry made from a permission carries no probe";
}

// The screen grant's boundary names every kind of device it publishes to: a viewer paired by
// code connects without being signed in to the account.
TEST(ProductBoundaries, TheScreenBoundaryNamesSignedInAndCodePairedDevices)
{
    for (const auto& p : KovraPermissionWizard::hostFreePermissions()) {
        if (p.id != "screen")
            continue;
        EXPECT_NE(p.boundary.find("signed in to your own account"), std::string::npos) << p.boundary;
        EXPECT_NE(p.boundary.find("pairing code"), std::string::npos) << p.boundary;
        return;
    }
    FAIL() << "no screen grant";
}

} // namespace
} // namespace kovra
