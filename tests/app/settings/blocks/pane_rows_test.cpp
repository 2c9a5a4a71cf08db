// Which rows the Connect, Picture, Updates & Help, Keyboard, Access and teleport blocks show, as
// tables over the states of their bindings, and the small rules beside them.
#include "app/settings/blocks/access_rows.h"
#include "app/settings/blocks/connect_rows.h"
#include "app/settings/blocks/help_rows.h"
#include "app/settings/blocks/keyboard_rows.h"
#include "app/settings/blocks/picture_rows.h"
#include "app/settings/blocks/tarnwell_rows.h"

#include <gtest/gtest.h>

using namespace kovra::settings;
using Keys = std::vector<std::string>;

TEST(ConnectRows, ApprovalRowStandsBetweenTheSwitchesOnlyWhileWaiting)
{
    EXPECT_EQ(hostStartupRows(false).keys(), (Keys { "launchAtLogin", "autoStart" }));
    const auto waiting = hostStartupRows(true);
    EXPECT_EQ(waiting.keys(), (Keys { "launchAtLogin", "approval", "autoStart" }));
    EXPECT_EQ(waiting.find("approval")->label, "Waiting for your approval");
    // The Wi-Fi words use non-breaking hyphens.
    EXPECT_EQ(hostConnectionRows().find("lan")->label, "Allow same\u2011Wi\u2011Fi connections");
}

TEST(ConnectRows, PreviewArrangementAndClock)
{
    struct Case {
        double width;
        PreviewArrangement want;
    };
    for (const auto& c : std::vector<Case> { { 564, { true, 180, 12 } }, { 563.5, { true, 132, 8 } },
             { 412, { true, 132, 8 } }, { 411, { false, 180, 12 } }, { 0, { false, 180, 12 } } })
        EXPECT_EQ(previewArrangement(c.width, 3), c.want) << c.width;
    // One step each 1.2 s, 1 → 4 and round again.
    EXPECT_EQ(previewStage(0), 1);
    EXPECT_EQ(previewStage(1.19), 1);
    EXPECT_EQ(previewStage(1.2), 2);
    EXPECT_EQ(previewStage(3.7), 4);
    EXPECT_EQ(previewStage(4.8), 1);
    EXPECT_EQ(previewAccessibleName("Halo", true), "Halo connecting screen, selected");
    EXPECT_EQ(previewAccessibleName("Steps", false), "Steps connecting screen");
}

TEST(PictureRows, PlugInRowAndBudgetLadder)
{
    const auto offered = plugInScreenRows(true, std::nullopt);
    EXPECT_FALSE(offered.footnote);
    EXPECT_FALSE(offered.rows[0].dimmed);
    const auto missing = plugInScreenRows(false, std::string());
    EXPECT_EQ(missing.footnote, "Last: ");
    EXPECT_TRUE(missing.rows[0].dimmed);
    EXPECT_EQ(missing.rows[0].detail, "Needs Apple's Sidecar, which this computer does not offer.");
    EXPECT_EQ(plugInScreenRows(true, "iPad attached").footnote, "Last: iPad attached");

    EXPECT_EQ(budgetLabel(0), "Automatic");
    EXPECT_EQ(budgetLabel(15), "15 Mbps");
    EXPECT_EQ(budgetRungs({}), (std::vector<int> { 0 }));
    EXPECT_EQ(budgetRungs({ 3, 5 }), (std::vector<int> { 0, 3, 5 }));
}

TEST(HelpRows, UpdatesRowsOverTheirStates)
{
    EXPECT_EQ(updatesRows({}).keys(), (Keys { "master", "checkNow", "oneStep", "silent" }));
    EXPECT_FALSE(updatesRows({}).find("checkNow")->detail); // an empty status gives no detail at all
    const auto pending = updatesRows({ "2.4.1", "Checked just now", false, true, true });
    EXPECT_EQ(pending.keys(), (Keys { "master", "pending", "checkNow", "oneStep", "silent" }));
    EXPECT_EQ(pending.find("pending")->label, "Update to v2.4.1 is ready.");
    EXPECT_EQ(pending.find("checkNow")->detail, "Checked just now");

    struct Case {
        bool check, download, downloadDimmed, installDimmed;
    };
    for (const auto& c : std::vector<Case> { { false, false, true, true }, { false, true, true, true },
             { true, false, false, true }, { true, true, false, false } }) {
        const auto g = updatesRows({ "", "", true, c.check, c.download });
        EXPECT_EQ(g.keys(),
            (Keys { "master", "checkNow", "oneStep", "autoCheck", "autoDownload", "autoInstall", "silent" }));
        EXPECT_FALSE(g.find("autoCheck")->dimmed);
        EXPECT_EQ(g.find("autoDownload")->dimmed, c.downloadDimmed);
        EXPECT_EQ(g.find("autoInstall")->dimmed, c.installDimmed);
    }
    EXPECT_EQ(disclosureAccessibleName(false), "Show the three switches");
    EXPECT_EQ(disclosureAccessibleName(true), "Hide the three switches");
    EXPECT_EQ(supportRows(false).keys(), (Keys { "diagnostics", "feedback" }));
    EXPECT_EQ(supportRows(true).keys(), (Keys { "supportCode", "diagnostics", "feedback" }));
    EXPECT_EQ(sendDiagnosticsTitle(true), "Sending\u2026");
    EXPECT_EQ(copyDiagnosticsTitle(true), "Copied");
    EXPECT_EQ(copyDiagnosticsSymbol(false), "doc.on.doc");
}

TEST(KeyboardRows, WarningsDimmingAndDetails)
{
    EXPECT_EQ(keyboardCaptureRows(true, true).keys(), (Keys { "level", "gestures" }));
    const auto untrusted = keyboardCaptureRows(false, false);
    EXPECT_EQ(untrusted.keys(), (Keys { "level", "accessibility", "gestures" }));
    EXPECT_TRUE(untrusted.find("accessibility")->warn);
    EXPECT_TRUE(untrusted.find("gestures")->dimmed);

    EXPECT_EQ(keyboardShortcutsRows({}).rows.size(), 0u);
    EXPECT_TRUE(keyboardShortcutsRows({}).footnote);
    EXPECT_EQ(resetAccessibleName("Release keyboard capture", "\u2303\u2325\u21e7Esc"),
        "Reset Release keyboard capture to \u2303\u2325\u21e7Esc");
    EXPECT_EQ(refusalAccessibleName("Used by macOS"), "Not saved: Used by macOS");

    struct Option {
        std::string tag, detail;
    };
    const std::vector<Option> mic { { "farMacsOwn", "" }, { "driversSeat", "Apps hear you." } };
    EXPECT_EQ(selectedDetail(mic, "farMacsOwn", false), "");
    EXPECT_FALSE(selectedDetail(mic, "farMacsOwn", true));
    EXPECT_FALSE(selectedDetail(mic, "nothing", true));

    const auto plain = dictationRows({ std::nullopt, "", std::nullopt, std::nullopt });
    EXPECT_EQ(plain.keys(), (Keys { "dictationSource", "keysThatStay", "micSource" }));
    EXPECT_FALSE(plain.find("dictationSource")->detail);
    EXPECT_EQ(plain.find("micSource")->detail,
        "Choose whether apps on the computer you are driving hear that computer's room or the room you are sitting "
        "in.");
    const auto full = dictationRows({ "Stays here.", "Wispr Flow listens for \u2303Space", "Apps hear you.",
        "Kovra Mic is not installed" });
    EXPECT_EQ(
        full.keys(), (Keys { "dictationSource", "keysThatStay", "detected", "micSource", "micBlocked" }));
    EXPECT_EQ(full.find("detected")->symbol, "mic");
    EXPECT_TRUE(full.find("micSource")->dimmed);
    EXPECT_TRUE(full.find("micBlocked")->warn);
}

TEST(AccessRows, EngineRemoteSwitchesAndRail)
{
    struct Case {
        bool offer, native;
        bool dimmed;
        const char* detail;
    };
    for (const auto& c : std::vector<Case> {
             { true, true, false, "Same\u2011network computers that serve VNC open in your VNC viewer." },
             { true, false, false, "Everything stays inside Kovra." },
             { false, true, true, "Everything stays inside Kovra." },
             { false, false, true, "Everything stays inside Kovra." } }) {
        const auto g = engineRows(c.offer, c.native);
        EXPECT_EQ(g.find("engine")->dimmed, c.dimmed);
        EXPECT_EQ(g.find("engine")->detail, c.detail);
    }
    EXPECT_EQ(engineTag(true), "apple");
    EXPECT_EQ(engineTag(false), "kovra");
    EXPECT_TRUE(nativeMacLANFor("apple"));
    EXPECT_FALSE(nativeMacLANFor("kovra"));

    EXPECT_EQ(remoteCommandsRows(false).keys(), (Keys { "exec" }));
    EXPECT_EQ(remoteCommandsRows(true).keys(), (Keys { "exec", "audit" }));
    EXPECT_EQ(remoteCommandsRows(false).find("exec")->detail,
        "Off: Kovra shares your screen and input only, and never runs commands.");
    EXPECT_EQ(remoteTunnelsRows(false).keys(), (Keys { "tunnel" }));
    EXPECT_EQ(remoteTunnelsRows(true).keys(), (Keys { "tunnel", "audit" }));

    struct PathCase {
        const char *path, *home, *shown;
    };
    for (const auto& c :
        std::vector<PathCase> { { "/home/ada/.local/state/KovraDesktop/Logs/exec-audit.log", "/home/ada",
                                    "~/.local/state/KovraDesktop/Logs/exec-audit.log" },
            { "/home/ada/.local/state/KovraDesktop/Logs/exec-audit.log", "/home/ada/",
                "~/.local/state/KovraDesktop/Logs/exec-audit.log" },
            { "/home/adam/state/exec-audit.log", "/home/ada", "/home/adam/state/exec-audit.log" },
            { "/var/log/exec-audit.log", "/", "/var/log/exec-audit.log" },
            { "/srv/state/exec-audit.log", "", "/srv/state/exec-audit.log" } })
        EXPECT_EQ(shownPath(c.path, c.home), c.shown) << c.path;

    EXPECT_EQ(anywhereRows(true, std::nullopt).find("rail")->detail,
        "Your home network travels with you. This computer is ?.");
    EXPECT_EQ(anywhereRows(true, "10.77.0.2").find("rail")->detail,
        "Your home network travels with you. This computer is 10.77.0.2.");
    EXPECT_EQ(anywhereRows(false, std::nullopt).find("rail")->detail,
        "Off. Away from home, sessions run at reduced quality.");
    EXPECT_EQ(anywhereRows(false, std::nullopt)
                  .find("railHelp")
                  ->detail->substr(std::string("kovradesktop.com").size()),
        "/anywhere");
}

// Bring a Window Over is in some sessions' bars alone (a web page's session has none): the rows
// that send a person to it say so in the words on screen, never in the code's names of the seats.
TEST(TeleportRows, TheRowsThatSendAPersonToBringAWindowOverUseTheWordsOnScreen)
{
    const std::string shared = tarnwellShareRows(true).find("share")->detail.value_or("");
    const std::string none = tarnwellHereRows({}, {}, std::nullopt)[0].find("noWindows")->label;
    for (const std::string& text : { shared, none }) {
        EXPECT_NE(text.find("bar offers Bring a Window Over"), std::string::npos) << text;
        for (const char* term : { "seat", "native", "Tarnwell" })
            EXPECT_EQ(text.find(term), std::string::npos) << term << " in: " << text;
    }
}

TEST(TeleportRows, SharingAndListsOverTheirStates)
{
    EXPECT_EQ(tarnwellShareRows(false).keys(), (Keys { "share" }));
    EXPECT_EQ(tarnwellShareRows(true).keys(), (Keys { "share", "shield" }));
    EXPECT_NE(tarnwellShareRows(true).find("share")->detail, tarnwellShareRows(false).find("share")->detail);

    const auto none = tarnwellHereRows({}, {}, std::nullopt);
    EXPECT_EQ(none[0].keys(), (Keys { "noWindows" }));
    EXPECT_EQ(none[1].keys(), (Keys { "noIcons", "folder" }));
    EXPECT_FALSE(none[1].footnote);

    const auto some = tarnwellHereRows(
        { { "Studio#42", "Notes", "" } }, { { "/l/Notes", "Notes", std::nullopt } }, "Could not move it");
    EXPECT_EQ(some[0].keys(), (Keys { "window:Studio#42" }));
    EXPECT_EQ(some[1].keys(), (Keys { "mintFailure", "icon:/l/Notes", "folder" }));
    EXPECT_TRUE(some[1].footnote);
    EXPECT_EQ(tarnwellHereRows({}, {}, "Could not move it")[1].keys(),
        (Keys { "mintFailure", "noIcons", "folder" }));
    EXPECT_EQ(dockIconDetail(std::nullopt), "This icon\u2019s link could not be read.");
    EXPECT_EQ(dockIconDetail("org.example.Notes"), "Opens org.example.Notes");
    EXPECT_EQ(closeWindowAccessibleName("Notes"), "Close the Notes window pulled over from another computer");
    EXPECT_EQ(removeIconAccessibleName("Notes"), "Move the Notes Dock icon to the Trash");
}
