#include "app/settings/blocks/help_rows.h"

namespace kovra::settings {

BlockGroup updatesRows(const UpdateFacts& facts)
{
    BlockGroup g { "Updates", std::nullopt, {} };
    if (!facts.updaterRuns)
        // A copy that cannot replace itself (run from its build folder, or built without the
        // maker's key) does not update: the row says so instead of offering a switch that does nothing.
        g.rows.push_back(toggleRow("master", "Automatically keep Kovra up to date",
            "Off for this copy: it cannot replace itself, so it does not check for, download or install "
            "updates. Install Kovra from its package to get updates.",
            std::nullopt, true));
    else
        g.rows.push_back(toggleRow("master", "Automatically keep Kovra up to date",
            "Checks on launch and every 30 minutes, then downloads and installs quietly.",
            "Checks on launch and every 30 minutes, then downloads and installs in the background. The check, "
            "download, and install steps can be set one by one below."));
    if (!facts.pendingUpdate.empty())
        g.rows.push_back(row("pending", "Update to v" + facts.pendingUpdate + " is ready."));
    g.rows.push_back(row("checkNow", "Check now",
        facts.updateStatus.empty() ? std::nullopt : std::optional<std::string>(facts.updateStatus)));
    g.rows.push_back(
        row("oneStep", "One step at a time", "Check, download, and install as three separate switches."));
    if (facts.advanced) {
        g.rows.push_back(toggleRow("autoCheck", "Automatically check for updates"));
        g.rows.push_back(toggleRow(
            "autoDownload", "Automatically download updates", std::nullopt, std::nullopt, !facts.autoCheck));
        g.rows.push_back(toggleRow("autoInstall", "Automatically install updates", std::nullopt, std::nullopt,
            !(facts.autoCheck && facts.autoDownload)));
    }
    g.rows.push_back(toggleRow("silent", "Install updates silently, even while I'm using Kovra",
        "No Update Ready card while you are working; the update installs in the background and a quiet note "
        "confirms it."));
    return g;
}

std::string disclosureSymbol(bool advanced)
{
    return advanced ? "chevron.up" : "chevron.down";
}

std::string disclosureAccessibleName(bool advanced)
{
    return advanced ? "Hide the three switches" : "Show the three switches";
}

BlockGroup supportRows(bool hasSupportCode)
{
    BlockGroup g { "Support", std::nullopt, {} };
    if (hasSupportCode)
        g.rows.push_back(
            row("supportCode", "Support code", "Read this back to support after you send diagnostics."));
    g.rows.push_back(content("diagnostics"));
    g.rows.push_back(row("feedback", "Send feedback", "A bug, an idea, or praise, credited to you."));
    return g;
}

std::string sendDiagnosticsTitle(bool sending)
{
    return sending ? "Sending\u2026" : "Send to support";
}

std::string copyDiagnosticsTitle(bool copied)
{
    return copied ? "Copied" : "Copy diagnostics";
}

std::string copyDiagnosticsSymbol(bool copied)
{
    return copied ? "checkmark" : "doc.on.doc";
}

BlockGroup versionRows()
{
    return { "About", std::nullopt,
        { row("version", "Kovra Desktop",
            "Kovra your computer from your iPhone, iPad or another Mac over a real video pipeline.") } };
}

} // namespace kovra::settings
