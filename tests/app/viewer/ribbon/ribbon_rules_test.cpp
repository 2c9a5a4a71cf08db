// The ribbon's and launcher's pure rules: usage scores, the matcher's tiers, the composition of
// the bar and its edits, the company wording.
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/viewer/ribbon/kovra_lock_offer.h"
#include "app/viewer/ribbon/matcher.h"
#include "app/viewer/ribbon/ribbon_composer.h"
#include "app/viewer/ribbon/ribbon_texts.h"
#include "app/viewer/ribbon/room_company.h"
#include "app/viewer/ribbon/usage_log.h"

#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

using Ids = std::vector<std::string>;
using E = StripEntry;

// Whether a seat offers Kovra Lock or its release, by what the host said and who has the floor.
TEST(KovraLockOffer, FollowsTheHostsWordAndTheFloor)
{
    struct Case {
        std::optional<bool> locked;
        bool mine, heldBySomeone;
        std::optional<std::string> title;
        Ids messages;
    };
    const std::string take = R"({"t":"floor","a":"take"})", on = R"({"t":"kovraLock","on":true})",
                      off = R"({"t":"kovraLock","on":false})";
    const Case cases[] = {
        { std::nullopt, true, true, std::nullopt, {} }, // the host has not said
        { false, false, true, std::nullopt, {} }, // another device drives it
        { true, false, true, std::nullopt, {} },
        { false, true, true, "Lock vm with Kovra Lock", { on } },
        { true, true, true, "Release Kovra Lock on vm", { off } },
        { false, false, false, "Lock vm with Kovra Lock", { take, on } }, // a free floor
        { true, false, false, "Release Kovra Lock on vm", { take, off } },
    };
    for (const auto& c : cases) {
        const auto got = KovraLockOffer::offer("vm", c.locked, c.mine, c.heldBySomeone);
        EXPECT_EQ(got ? std::optional(got->title) : std::nullopt, c.title)
            << c.locked.value_or(-1) << c.mine << c.heldBySomeone;
        EXPECT_EQ(got ? got->messages : Ids {}, c.messages);
        if (got) {
            EXPECT_EQ(got->release, *c.locked);
        }
    }
}

Ids idsOfEntries(const std::vector<StripEntry>& list)
{
    Ids out;
    for (auto e : list)
        out.push_back(StripEntries::id(e));
    return out;
}

TEST(UsageLogScores, FrecencyWeighsEachLaunchByItsAge)
{
    struct Case {
        std::vector<double> ages;
        int expected;
    };
    const Case cases[] = {
        { { -10 }, 100 }, // a launch in the future
        { { 14'399 }, 100 },
        { { 14'400 }, 70 },
        { { 86'400 }, 50 },
        { { 259'200 }, 30 },
        { { 604'800 }, 10 },
        { { 2'592'000 }, 2 },
        { std::vector<double>(9, 60), 900 },
        { std::vector<double>(10, 60), 900 }, // capped
        { std::vector<double>(24, 40 * 86'400), 48 },
    };
    const double now = 1'800'000'000;
    for (const auto& c : cases) {
        UsageLog log;
        for (double age : c.ages)
            log.record("app-Safari", now - age);
        EXPECT_EQ(log.frecency("app-Safari", now), c.expected) << c.ages.front();
    }
    EXPECT_EQ(UsageLog().frecency("nothing", now), 0);
}

TEST(UsageLogScores, KeepsTheNewest24LaunchesAndCountsAll)
{
    UsageLog log;
    for (int i = 0; i < 30; ++i)
        log.record("x", i);
    ASSERT_EQ(log.items["x"].launches.size(), 24u);
    EXPECT_EQ(log.items["x"].launches.front(), 6);
    EXPECT_EQ(log.items["x"].total, 30);
}

TEST(UsageLogScores, ChoicesAndAffinity)
{
    UsageLog log;
    log.recordChoice("s", "a", 0); // too short
    log.recordChoice(std::string(33, 'q'), "a", 0); // too long
    log.recordChoice("  SA\t", "a", 0);
    log.recordChoice("sa", "a", 0);
    EXPECT_EQ(log.choices.size(), 1u);
    EXPECT_EQ(log.choices["sa"]["a"], 2);
    EXPECT_EQ(log.affinity("sa", "a", 0), 1200);
    EXPECT_EQ(log.affinity("s", "a", 0), 0);

    UsageLog once;
    once.recordChoice("saf", "b", 0);
    EXPECT_EQ(once.affinity("sa", "b", 0), 200);
    EXPECT_EQ(once.affinity("saf", "b", 0), 600);
    for (int n = 0; n < 6; ++n)
        once.recordChoice("safari", "c", 0);
    EXPECT_EQ(once.affinity("safari", "c", 0), 2600);
    EXPECT_EQ(once.affinity("saf", "c", 0), 866);
}

TEST(UsageLogScores, The401stQueryEvictsTheWeakest)
{
    UsageLog log;
    for (int i = 0; i < 400; ++i) {
        log.recordChoice("q" + std::to_string(i), "a", 0);
        log.recordChoice("q" + std::to_string(i), "a", 0);
    }
    log.recordChoice("weak", "a", 0); // its best count 1 is the lowest
    log.recordChoice("q7", "a", 0);
    EXPECT_EQ(log.choices.size(), 400u);
    EXPECT_FALSE(log.choices.contains("weak"));
}

TEST(UsageLogScores, JsonNeedsEveryMember)
{
    UsageLog log;
    log.record("a", 5);
    log.recordChoice("ab", "a", 5);
    EXPECT_EQ(UsageLog::fromJson(log.toJson()), log);
    for (const char* text :
        { R"({"items":{}})", R"({"choices":{}})", R"({"items":{"a":{"launches":[1]}},"choices":{}})",
            R"({"items":{"a":{"total":1}},"choices":{}})", R"({"items":{},"choices":{"ab":{"a":"x"}}})",
            "[]" })
        EXPECT_FALSE(UsageLog::fromJson(nlohmann::json::parse(text))) << text;
}

TEST(LauncherMatcher, ScoresTheWorkedExamples)
{
    struct Case {
        const char* query;
        const char* candidate;
        std::optional<MatchResult> expected;
    };
    const Case cases[] = {
        { "saf", "Safari", MatchResult { 8497, { 0, 1, 2 } } },
        { "vsc", "Visual Studio Code", MatchResult { 7500, { 0, 7, 14 } } },
        { "ft", "FaceTime", MatchResult { 7500, { 0, 4 } } }, // camel-case hump
        { "set", "System Settings", MatchResult { 6453, { 7, 8, 9 } } },
        { "t", "FaceTime", MatchResult { 6473, { 4 } } }, // one letter skips the initials tier
        { "", "Safari", MatchResult { 0, {} } }, { "\u200B\u0007", "Safari", MatchResult { 0, {} } },
        { "s", "\u200B\u200E", std::nullopt }, { "CAFÉ", "cafe", MatchResult { 9000, { 0, 1, 2, 3 } } },
        { "ｓａｆ", "Saf", MatchResult { 9000, { 0, 1, 2 } } }, // full width
        { "🇫🇷", "🇫🇷 Paris", MatchResult { 8494, { 0 } } }, // a flag is one character
        { "xyz", "Safari", std::nullopt },
        { "sf", "Safari", std::nullopt }, // one word start only; no in-word search
        // The last capital of a capitals run before a lower-case letter starts a word.
        { "term", "XTerm", MatchResult { 6494, { 1, 2, 3, 4 } } },
        { "editor", "HTMLEditor", MatchResult { 6476, { 4, 5, 6, 7, 8, 9 } } },
        { "ml", "HTML", std::nullopt }, // a run with no lower-case after it is one word
    };
    for (const auto& c : cases)
        EXPECT_EQ(Matcher::score(c.query, c.candidate), c.expected) << c.query << " / " << c.candidate;
}

RibbonContext macContext()
{
    RibbonContext c;
    return c;
}

TEST(RibbonComposition, FullBarMiddleFromASavedOrder)
{
    const Ids saved { "curtain", "keys", "keys", "bogus", "tray", "search" };
    RibbonContext held = macContext();
    held.floorGoverned = held.holdsFloor = true;
    held.displayCount = 2;
    held.hasTarnwell = true;
    RibbonContext plain = macContext();
    struct Case {
        RibbonContext context;
        Ids saved;
        Ids middle;
    };
    const Case cases[] = {
        { held, saved, { "curtain", "keys", "search", "displays", "tarnwell", "tray" } },
        { plain, saved, { "keys", "search", "tray" } },
        { plain, { "search" }, { "search", "keys", "tray" } },
        { plain, {}, { "search", "keys", "tray" } },
        { held, {}, { "search", "permission", "tarnwell", "keys", "displays", "tray" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(idsOfEntries(RibbonComposer::middle(c.context, c.saved)), c.middle);
}

TEST(RibbonComposition, ComposedBars)
{
    RibbonContext full = macContext();
    RibbonContext busy = full;
    busy.occupants = { RoomOccupant { "web-viewer-1", RoomOccupant::Kind::web, false } };
    busy.hasTransport = true;
    busy.hasNotice = true;
    RibbonContext minimal = full;
    minimal.minimal = true;
    minimal.hasTransport = true;
    RibbonContext compact = full;
    compact.compact = true;
    RibbonContext compactBusy = busy;
    compactBusy.compact = true;
    RibbonContext column = compact;
    column.vertical = true;
    column.hasTarnwell = true;
    RibbonContext micro = busy;
    micro.micro = true;
    RibbonContext pc = compact;
    pc.hostIsWindows = true;
    pc.hasTarnwell = true;
    struct Case {
        RibbonContext context;
        Ids saved;
        Ids bar;
    };
    const Case cases[] = {
        { full, {},
            { "identity", "divider", "search", "keys", "tray", "flexibleSpace", "divider", "fullscreen",
                "formToggle" } },
        { busy, {},
            { "identity", "company", "transport", "picture", "notice", "divider", "search", "keys", "tray",
                "flexibleSpace", "divider", "fullscreen", "formToggle" } },
        { minimal, {},
            { "identity", "search", "keys", "tray", "flexibleSpace", "fullscreen", "formToggle" } },
        { compact, {}, { "identity", "keys", "search", "flexibleSpace", "fullscreen", "formToggle" } },
        { column, {}, { "identity", "keys", "search", "appSwitcher", "fullscreen", "formToggle" } },
        { pc, {}, { "identity", "keys", "search", "flexibleSpace", "fullscreen", "formToggle" } },
        // A saved small bar is taken as it stands: nothing outside it is added, company leads.
        { compactBusy, { "search" }, { "company", "search" } },
        { compact, { "curtain", "search", "search", "tray", "fullscreen" }, { "search", "fullscreen" } },
        { micro, { "control" }, { "identity", "search", "fullscreen", "formToggle" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(idsOfEntries(RibbonComposer::entries(c.context, c.saved)), c.bar);
}

TEST(RibbonComposition, SmallBarDefaultsAndEditBase)
{
    RibbonContext mac = macContext();
    mac.hasTarnwell = true;
    RibbonContext pc = mac;
    pc.hostIsWindows = true;
    EXPECT_EQ(RibbonComposer::smallBarDefaultIDs(mac),
        (Ids { "identity", "keys", "search", "appSwitcher", "fullscreen", "formToggle" }));
    EXPECT_EQ(RibbonComposer::smallBarDefaultIDs(pc),
        (Ids { "identity", "keys", "search", "fullscreen", "formToggle" }));
    RibbonContext twoScreens = macContext();
    twoScreens.displayCount = 2;
    EXPECT_EQ(RibbonComposer::editBase(twoScreens, {}), (Ids { "search", "keys", "displays" }));
    EXPECT_EQ(RibbonComposer::editBase(twoScreens, { "x" }), (Ids { "x" }));
}

TEST(RibbonComposition, EditsAnswerNothingWhenTheBarWouldNotChange)
{
    RibbonContext full = macContext();
    RibbonContext twoScreens = full;
    twoScreens.displayCount = 2;
    RibbonContext compact = full;
    compact.compact = true;
    RibbonContext micro = full;
    micro.micro = true;
    using Opt = std::optional<Ids>;
    struct Case {
        const char* what;
        Opt got;
        Opt expected;
    };
    const Case cases[] = {
        { "first back", RibbonComposer::stepped(full, {}, "search", -1), std::nullopt },
        { "last forward", RibbonComposer::stepped(full, {}, "keys", 1), std::nullopt },
        { "forward", RibbonComposer::stepped(full, {}, "search", 1), Ids { "keys", "search" } },
        { "not on bar", RibbonComposer::stepped(full, {}, "curtain", 1), std::nullopt },
        // Displays is re-inserted by the bar, so the step changes nothing visible.
        { "neighbour not saved", RibbonComposer::stepped(twoScreens, { "search" }, "displays", 1),
            std::nullopt },
        { "keys stays in full bar", RibbonComposer::removing(full, { "search" }, "keys"), std::nullopt },
        { "displays stays", RibbonComposer::removing(twoScreens, {}, "displays"), std::nullopt },
        { "remove search", RibbonComposer::removing(full, {}, "search"), Ids { "keys" } },
        { "last small item", RibbonComposer::removing(compact, { "search" }, "search"), std::nullopt },
        { "micro", RibbonComposer::removing(micro, {}, "search"), std::nullopt },
        { "unknown id", RibbonComposer::removing(full, {}, "nope"), std::nullopt },
        { "add after keys", RibbonComposer::adding(compact, {}, "control", std::string("keys")),
            Ids { "identity", "keys", "control", "search", "fullscreen", "formToggle" } },
        { "add at end", RibbonComposer::adding(full, {}, "clipboard", std::nullopt),
            Ids { "search", "keys", "clipboard" } },
        { "unavailable", RibbonComposer::adding(full, {}, "curtain", std::nullopt), std::nullopt },
        { "not editable", RibbonComposer::adding(full, {}, "identity", std::nullopt), std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(RibbonComposition, DisplaysFollowTheHostsScreenCount)
{
    RibbonContext one = macContext();
    RibbonContext two = one;
    two.displayCount = 2;
    auto has = [](const std::vector<StripEntry>& list) {
        return std::find(list.begin(), list.end(), E::displays) != list.end();
    };
    EXPECT_FALSE(has(RibbonComposer::entries(one, {})));
    EXPECT_FALSE(has(RibbonComposer::trayContents(one, {})));
    EXPECT_FALSE(has(RibbonComposer::addable(one, {})));
    EXPECT_TRUE(has(RibbonComposer::entries(two, { "search" })));
    EXPECT_EQ(idsOfEntries(RibbonComposer::addable(one, {})),
        (Ids { "control", "clipboard", "scaling", "zoomToFit", "microphone" }));
    EXPECT_EQ(idsOfEntries(RibbonComposer::trayContents(one, {})),
        (Ids { "control", "clipboard", "scaling", "zoomToFit", "microphone" }));
    RibbonContext pc = one;
    pc.hostIsWindows = true;
    pc.hasTarnwell = true;
    for (const auto& list : { RibbonComposer::trayContents(pc, {}), RibbonComposer::addable(pc, {}) })
        for (auto e : list)
            EXPECT_TRUE(e != E::missionControl && e != E::appSwitcher);
}

TEST(RibbonComposition, DropTargetAndRevealPlacement)
{
    using F = RibbonComposer::Frame;
    const std::vector<std::pair<StripEntry, F>> frames { { E::search, F { 0, 0, 20, 20 } },
        { E::keys, F { 20, 0, 20, 20 } } };
    using D = RibbonComposer::DropTarget;
    EXPECT_EQ(RibbonComposer::dropTarget(frames, 20, 10, false), (D { E::search, true })); // tie: the first
    EXPECT_EQ(RibbonComposer::dropTarget(frames, 25, 10, false), (D { E::keys, false }));
    EXPECT_EQ(RibbonComposer::dropTarget(frames, 30, 50, false), (D { E::keys, false })); // 40 away: still in
    EXPECT_EQ(RibbonComposer::dropTarget(frames, 30, 51, false), std::nullopt);
    EXPECT_EQ(RibbonComposer::dropTarget({}, 0, 0, false), std::nullopt);
    EXPECT_EQ(RibbonComposer::dropTarget(frames, 12, 15, true), (D { E::search, true })); // vertical: y axis

    using P = RevealPlacement;
    EXPECT_EQ(P::fromUnit(0.5, 0), P(P::Side::below, P::Align::center, false));
    EXPECT_EQ(P::fromUnit(1, 1), P(P::Side::above, P::Align::trailing, false));
    EXPECT_EQ(P::fromUnit(0, 0.5), P(P::Side::below, P::Align::leading, true));
}

TEST(RibbonComposition, LauncherAppsAndOrder)
{
    const auto apps = RibbonComposer::launcherApps({ "Safari", "safari", "Notes" },
        { { "SAFARI", "com.apple.Safari", 9, false } }, { { "notes", "com.apple.Notes" } });
    EXPECT_EQ(apps,
        (std::vector<HostInstalledApp> {
            { "Safari", "com.apple.Safari", 9, false }, { "Notes", "", 0, true } }));
    EXPECT_EQ(RibbonComposer::launcherApps({}, {}, { { "Mail", "m" } }),
        (std::vector<HostInstalledApp> { { "Mail", "m", 0, true } }));

    using R = RibbonComposer::LauncherRowKey;
    const std::vector<R> rows { { "app-Safari", "Safari", "open on Mac" },
        { "health", "Session health", "show the strip" }, { "app-Safari", "Duplicate", "" },
        { "app-Notes", "Notes", "open on Mac · running" }, { "app-Stocks", "Stocks", "" } };
    UsageLog usage;
    const double now = 1'000'000;
    // A detail-only match ranks in the band below word prefixes.
    EXPECT_EQ(RibbonComposer::launcherOrder("strip", rows, {}, usage, now, {}), (Ids { "health" }));
    EXPECT_EQ(RibbonComposer::launcherOrder("", rows, {}, usage, now, { "app-Notes" }),
        (Ids { "app-Notes", "app-Safari", "health", "app-Stocks" }));
    EXPECT_EQ(RibbonComposer::launcherOrder("", rows, { "app-Stocks" }, usage, now, {}),
        (Ids { "app-Stocks", "app-Safari", "health", "app-Notes" }));
    EXPECT_EQ(RibbonComposer::launcherOrder("run", rows, {}, usage, now, {}), (Ids { "app-Notes" }));
    // Safari and Stocks both score 8495 and health 8487; a recent launch lifts Stocks.
    EXPECT_EQ(RibbonComposer::launcherOrder("s", rows, {}, usage, now, {}),
        (Ids { "app-Safari", "app-Stocks", "health" }));
    usage.record("app-Stocks", now);
    EXPECT_EQ(RibbonComposer::launcherOrder("s", rows, {}, usage, now, {}),
        (Ids { "app-Stocks", "app-Safari", "health" }));
    EXPECT_EQ(RibbonComposer::searchHelpLine("Studio", true),
        "Search Studio: apps on that PC, ready to open, and every command in this bar");
}

TEST(RibbonItemTexts, RevealDetailsAndActiveStates)
{
    RibbonItemState base;
    base.deviceName = "Studio";
    auto with = [&](auto change) {
        RibbonItemState s = base;
        change(s);
        return s;
    };
    struct Case {
        StripEntry entry;
        RibbonItemState state;
        std::string detail;
        bool active;
    };
    const Case cases[] = {
        { E::permission, base, "Nobody has control of Studio. Click to take it.", false },
        { E::permission, with([](auto& s) { s.controlOn = true; }),
            "Nobody has control of Studio yet: your first key or click takes it. Click to take it now.",
            false },
        { E::permission, with([](auto& s) { s.facts.holdsFloor = true; }),
            "You have control of Studio. Click to give it up.", true },
        { E::permission, with([](auto& s) {
             s.facts.floorHeldBySomeone = true;
             s.facts.floorHolderLabel = "Ann's iPad";
         }),
            "Ann's iPad has control of Studio. Click to ask for it.", false },
        { E::displays, with([](auto& s) {
             s.facts.displays = { {}, {}, {} };
         }),
            "3 displays on Studio", false },
        { E::lowLatency, with([](auto& s) { s.facts.quality = "fast"; }),
            "Low Bandwidth is on: Studio sends a smaller picture; small text is softer. Click to go back to "
            "the "
            "sharper tier.",
            true },
        { E::microphone, with([](auto& s) {
             s.micIsThisMac = true;
             s.micRefusal
                 = "Not available right now because this computer is sending its sound to the device viewing "
                   "it. Turn that off first.";
         }),
            "Not available right now because this computer is sending its sound to the device viewing it. "
            "Turn "
            "that off "
            "first.",
            false },
        { E::scaling, with([](auto& s) { s.fitMode = PictureFitMode::fill; }),
            "Scaling: Fill Window. Use every pixel of the window, trimming the edges that do not fit.",
            false },
        { E::zoomToFit, base, "Scale Studio to fit this window, keeping its shape.", true },
        { E::formToggle, with([](auto& s) { s.context.compact = true; }), "Expand the session bar", false },
        // Esc goes to the viewed computer, so the help names the ways out that work.
        { E::fullscreen, base,
            "Fullscreen: Studio fills this screen. Click again, press ⌃⌘F or choose Exit Full Screen in the "
            "View menu to leave; Esc goes to Studio.",
            false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RibbonTexts::reveal(c.entry, c.state).detail, c.detail) << StripEntries::id(c.entry);
        EXPECT_EQ(RibbonTexts::active(c.entry, c.state), c.active) << StripEntries::id(c.entry);
    }
    EXPECT_EQ(
        RibbonTexts::reveal(E::formToggle, with([](auto& s) { s.context.micro = true; })).name, "Expand");
}

// A button's tip is titled with words a person reads elsewhere: the window-teleport code name is
// in no item's label, tip title or tip (the tip's title is drawn as it is, untranslated).
TEST(RibbonTexts, NoTipCarriesTheCodeName)
{
    RibbonItemState state;
    state.deviceName = "Studio";
    for (const StripEntry entry : StripEntries::allCases()) {
        const auto text = RibbonTexts::reveal(entry, state);
        for (const std::string& shown : { std::string(StripEntries::label(entry)), text.name, text.detail })
            EXPECT_EQ(shown.find("Tarnwell"), std::string::npos) << StripEntries::id(entry) << ": " << shown;
    }
    EXPECT_EQ(RibbonTexts::reveal(StripEntry::tarnwell, state).name, "Bring a Window Over");
}

// Every item's label and tip, in every state that changes them, reads in this desktop's words once
// drawn (the label as it is, the tip through the platform's words): items off the default bar too.
TEST(RibbonTexts, EveryItemSpeaksThisDesktopsWords)
{
    RibbonItemState base;
    base.deviceName = "Studio";
    std::vector<RibbonItemState> states(6, base);
    states[1].facts.holdsFloor = true;
    states[2].micIsThisMac = true;
    states[3].context.compact = true;
    states[4].context.micro = true;
    states[5].context.appSwitcherOpen = true;
    for (const StripEntry entry : StripEntries::allCases()) {
        const QString label = QString::fromStdString(StripEntries::label(entry));
        EXPECT_EQ(foreignWords(label), QStringList())
            << StripEntries::id(entry) << ": " << label.toStdString();
        for (const RibbonItemState& state : states) {
            const auto text = RibbonTexts::reveal(entry, state);
            for (const std::string& shown :
                { text.name, platformText(QString::fromStdString(text.detail)).toStdString() })
                EXPECT_EQ(foreignWords(QString::fromStdString(shown)), QStringList())
                    << StripEntries::id(entry) << ": " << shown;
        }
    }
}

TEST(SessionCompany, KindsLabelsGlyphsAndCost)
{
    using K = RoomOccupant::Kind;
    const std::pair<const char*, K> kinds[] = { { "IOS-VIEWER-7", K::phone }, { "ipadish", K::tablet },
        { "browser-1", K::web }, { "web-viewer", K::web }, { "mac-hostess", K::mac },
        { "lan-viewer-2", K::mac }, { "mac-viewer", K::mac }, { "cable-viewer", K::unknown } };
    for (const auto& [identity, kind] : kinds)
        EXPECT_EQ(RoomCompany::kind(identity), kind) << identity;

    auto who = [](std::string id, K kind, bool forces) {
        return RoomOccupant { std::move(id), kind, forces };
    };
    const std::vector<RoomOccupant> five { who("a", K::mac, false), who("b", K::web, false),
        who("c", K::mac, false), who("d", K::tablet, true), who("e", K::phone, false) };
    EXPECT_EQ(RoomCompany::label({}), "You are the only one in this session.");
    EXPECT_EQ(RoomCompany::label({ five[0] }), "You and one other viewer are in this session.");
    EXPECT_EQ(RoomCompany::label({ five[0], five[1] }), "You and 2 other viewers are in this session.");
    const auto row = RoomCompany::glyphRow(five);
    EXPECT_EQ(row.shown, (std::vector<RoomOccupant> { five[3], five[0], five[1] }));
    EXPECT_EQ(row.overflow, 2);
    EXPECT_EQ(RoomCompany::costLine(five, std::string("H264")),
        "An iPad in this session is holding the picture to H.264 for everyone.");
    EXPECT_EQ(RoomCompany::costLine(five, std::string("h265")), std::nullopt);
    EXPECT_EQ(RoomCompany::costLine({ five[0] }, std::string("h264")),
        "This session is on H.264 rather than H.265. One of the other viewers cannot decode H.265.");
    EXPECT_EQ(RoomCompany::costLine({}, std::string("h264")), std::nullopt);
}

} // namespace
} // namespace kovra::viewer
