#include "app/permissions/permission_lint.h"

#include "app/permissions/kit_helpers.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace kovra {

namespace {

bool containsAny(const std::string& text, std::initializer_list<const char*> words)
{
    return std::any_of(
        words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

} // namespace

std::vector<VQPermissionLintFinding> VQPermissionSpecLint::check(
    const std::vector<VQPermissionSpec>& specs, const ImageResolver& resolveImage)
{
    std::vector<VQPermissionLintFinding> findings;
    std::set<std::string> seen;
    for (const auto& s : specs) {
        const auto add = [&](const char* rule, const std::string& detail) {
            findings.push_back({ s.id, rule, detail });
        };
        if (!seen.insert(s.id).second)
            add("duplicate-id", "two permissions share the id '" + s.id + "'");
        if (s.bullets.size() != 3)
            add("three-bullets",
                "needs exactly 3 concrete bullets, has " + std::to_string(s.bullets.size())
                    + ". One benefit line is not enough; three specifics is what converts.");
        for (const auto& bullet : s.bullets)
            if (kit::trimmed(bullet).empty()) {
                add("three-bullets", "a bullet is blank");
                break;
            }
        const std::string boundary = kit::trimmed(s.boundary);
        if (boundary.empty()) {
            add("privacy-boundary",
                "no boundary sentence. This is the highest-value element in the flow: say what the app will "
                "NOT do.");
        } else {
            const std::string lower = kit::lowered(boundary);
            if (!containsAny(lower, { "never", "only", "does not", "no " }))
                add("privacy-boundary",
                    "boundary does not state a limit. A boundary names what is NOT done ('only…, never…'), "
                    "it does "
                    "not describe the feature.");
            if (containsAny(lower,
                    { "we take your privacy seriously", "industry-standard", "bank-level",
                        "your privacy matters", "we value your privacy", "secure and private",
                        "we respect your privacy" }))
                add("privacy-boundary",
                    "boundary is marketing, not a checkable commitment: '" + boundary + "'");
        }
        if (kit::trimmed(s.benefit).empty())
            add("benefit", "no one-line benefit tied to the outcome");
        if (s.isOptional && (!s.costOfSkipping || kit::trimmed(*s.costOfSkipping).empty()))
            add("cost-of-skipping",
                "optional permission does not say what declining costs. A flow that lets someone say no, and "
                "says "
                "what no costs, earns trust.");
        const auto colon = s.settingsURL.find(':');
        const bool schemeOK
            = colon != std::string::npos && s.settingsURL.substr(0, colon) == "x-apple.systempreferences";
        if (!schemeOK)
            add("deep-link",
                "settingsURL is not an x-apple.systempreferences: pane link ('" + s.settingsURL
                    + "'). 'Open Settings and find it' is the failure this replaces.");
        if (s.requiresManualDrag && s.rowsToTick.empty())
            add("rows-to-tick",
                "a drag-in permission must name the exact row(s) to add, or the animation teaches a gesture "
                "with no "
                "target.");
        if (s.dialogImageName) {
            const std::string& name = *s.dialogImageName;
            if (kit::trimmed(name).empty())
                add("dialog-image", "dialogImageName is set but empty.");
            else if (!(resolveImage(name, true) && resolveImage(name, false)))
                add("dialog-image",
                    "dialogImageName '" + name
                        + "' does not resolve for both themes in this bundle, so the wizard will silently "
                          "show no "
                          "dialog picture in at least one appearance. Ship '"
                        + name + "-dark' and '" + name + "-light', or a single '" + name
                        + "' that suits both.");
        }
    }
    return findings;
}

std::vector<VQPermissionLintFinding> VQPermissionSpecLint::check(const std::vector<VQPermission>& permissions)
{
    std::vector<VQPermissionSpec> specs;
    for (const auto& p : permissions)
        specs.push_back(VQPermissionSpec::from(p));
    return check(specs, [](const std::string& name, bool dark) {
        return VQPermission::resolveDialogImage(name, dark).has_value();
    });
}

bool VQPermissionSpecLint::selftest()
{
    VQPermissionSpec control { "control.screen", "Screen Recording",
        "So it can see the window you are pointing at.",
        { "Read the frontmost window", "Capture a region you select", "Skip anything you have not opened" },
        "Only captures when you actively use these features, never in the background.",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", false, std::nullopt,
        {}, false, std::nullopt, {} };
    VQPermissionSpec decoy { "decoy.screen", "Screen Recording", "So it can see your screen.",
        { "It works better" }, "We take your privacy seriously.",
        "https://example.com/support/screen-recording", true, std::nullopt, {}, false,
        std::string("vq-permission-wizard-decoy-not-a-real-resource"), {} };
    const auto none = [](const std::string&, bool) { return false; };
    bool passed = true;
    const auto controlFindings = check({ control }, none);
    if (!controlFindings.empty()) {
        std::string list;
        for (const auto& f : controlFindings)
            list += (list.empty() ? "" : ", ") + f.description();
        std::fprintf(stderr, "SELFTEST FAIL: control produced findings: [%s]\n", list.c_str());
        passed = false;
    }
    const auto decoyFindings = check({ decoy }, none);
    for (const char* rule :
        { "three-bullets", "privacy-boundary", "deep-link", "cost-of-skipping", "dialog-image" }) {
        const bool caught = std::any_of(
            decoyFindings.begin(), decoyFindings.end(), [&](const auto& f) { return f.rule == rule; });
        if (!caught) {
            std::fprintf(stderr, "SELFTEST FAIL: decoy was not caught by rule '%s'\n", rule);
            passed = false;
        }
    }
    if (!check({}, none).empty()) {
        std::fprintf(stderr, "SELFTEST FAIL: an empty permission list produced findings\n");
        passed = false;
    }
    std::fputs(passed ? "permission-lint selftest OK (1 control clean, decoy caught by 5 rules)\n"
                      : "permission-lint selftest FAILED\n",
        stdout);
    std::fflush(stdout);
    return passed;
}

} // namespace kovra
