// The capture levels and the per-key decision: the verdict tables, the kept-chord sources, the
// person's rows, the session chords and the other programs' files they are read from.
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/capture_level.h"
#include "app/viewer/input/hotkey_refresh_queue.h"
#include "app/viewer/input/key_binding_sources.h"
#include "platform/defaults.h"
#include "platform/event_tap.h"
#include "platform/mac_key_codes.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kovra::viewer {
namespace {

using L = CaptureLevel;
using K = KeyEventKind;
using V = CaptureVerdict;
using R = LocalReason::Kind;
constexpr std::uint64_t kShift = 0x20000, kCtrl = 0x40000, kOpt = 0x80000, kCmd = 0x100000,
                        kFnFlag = 0x800000, kCaps = 0x10000;

CaptureSnapshot standardFacts(DictationSource source = DictationSource::thisMac)
{
    CaptureSnapshot facts;
    facts.dictationSource = source;
    facts.screenshotChords = std::make_shared<const ChordSet>(standardScreenshotChords());
    return facts;
}

TEST(CaptureLevels, RawValuesTitlesAndStandingLevel)
{
    for (auto level : kAllCaptureLevels)
        EXPECT_EQ(captureLevelFromRaw(rawValue(level)), level);
    for (const char* bad : { "Shortcuts", "shortcut", "", "LOCKED" })
        EXPECT_EQ(captureLevelFromRaw(bad), std::nullopt) << bad;
    EXPECT_FALSE(absorbing(L::shortcuts));
    EXPECT_TRUE(absorbing(L::immersive));

    test::TempHome home;
    platform::Defaults defaults(home.path().toStdString() + "/settings.ini");
    struct Case {
        std::optional<std::string> level;
        std::optional<bool> systemKeysOff;
        CaptureLevel expected;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, L::immersive },
        { "shortcuts", std::nullopt, L::shortcuts },
        { "locked", true, L::off }, // never stored: read as if absent
        { "locked", std::nullopt, L::immersive },
        { "bogus", false, L::immersive },
        { std::nullopt, true, L::off },
    };
    for (const auto& c : cases) {
        defaults.remove("viewer.capture.level");
        defaults.remove("viewer.systemKeys.off");
        if (c.level)
            defaults.setString("viewer.capture.level", *c.level);
        if (c.systemKeysOff)
            defaults.setBool("viewer.systemKeys.off", *c.systemKeysOff);
        EXPECT_EQ(standingLevel(defaults), c.expected) << c.level.value_or("-");
    }
    storeStandingLevel(defaults, L::off);
    EXPECT_TRUE(defaults.boolValue("viewer.systemKeys.off"));
    storeStandingLevel(defaults, L::locked);
    EXPECT_EQ(defaults.string("viewer.capture.level"), "off");
}

TEST(CaptureLevels, BlurbNamesTheInstalledReleaseChordOnlyWhenAbsorbing)
{
    EXPECT_EQ(blurb(L::immersive, "Studio", "Laptop", true, "Ctrl+Alt+Shift+Esc"),
        "Every key goes to Studio. Desktop swipes stay on Laptop. Ctrl+Alt+Shift+Esc gives your keyboard back.");
    EXPECT_EQ(blurb(L::shortcuts, "Studio", "Laptop", true, "Ctrl+Alt+Shift+Esc"),
        "System shortcuts like ⌘Tab go to Studio. Your own hotkeys stay on Laptop.");
    EXPECT_EQ(blurb(L::locked, "Studio", "Laptop", false, "x").find("Laptop"), std::string::npos);

    CaptureDecision& shared = CaptureDecision::shared();
    shared.installSessionChords({ 111, kCmd }, kDefaultLockChord);
    EXPECT_NE(blurb(L::locked, "Studio", "Laptop", true).find(" Super+F12 gives your keyboard back."),
        std::string::npos);
    shared.installSessionChords(kDefaultReleaseChord, kDefaultLockChord);
}

TEST(CaptureDecision, VerdictTable)
{
    const auto facts = standardFacts();
    struct Case {
        L level;
        K kind;
        std::int64_t code;
        std::uint64_t flags;
        V verdict;
        std::optional<R> why;
    };
    const Case cases[] = {
        { L::shortcuts, K::down, 48, kCmd, V::forward, {} }, // ⌘Tab
        { L::shortcuts, K::down, 8, kCmd, V::local, {} }, // ⌘C
        { L::shortcuts, K::down, 53, kCmd | kOpt, V::forward, {} }, // Force Quit
        { L::shortcuts, K::down, 123, kCtrl, V::forward, {} },
        { L::off, K::down, 48, kCmd, V::local, {} },
        { L::locked, K::down, 21, kCmd | kShift, V::local, R::screenshotChord }, // ⌘⇧4 at every level
        { L::shortcuts, K::down, 21, kCmd | kShift | kCaps, V::local, R::screenshotChord },
        { L::immersive, K::down, 9, kCmd, V::local, {} }, // ⌘V stays, no reason
        { L::immersive, K::down, 9, kCmd | kShift | kOpt, V::local, {} },
        { L::immersive, K::down, 12, kCmd, V::forward, {} }, // ⌘Q
        { L::locked, K::down, 9, kCmd, V::forward, {} },
        { L::off, K::down, 53, kCtrl | kOpt | kShift, V::releaseChord, {} },
        { L::locked, K::down, 53, kCtrl | kOpt | kShift | kCaps, V::releaseChord, {} },
        { L::locked, K::down, 53, kCtrl | kOpt | kShift | kCmd, V::forward, {} }, // Command is compared
        { L::locked, K::up, 53, kCtrl | kOpt | kShift, V::forward, {} }, // the key-up is an ordinary key
        { L::immersive, K::down, 40, kCtrl | kOpt | kShift, V::armChord, {} },
        { L::shortcuts, K::flags, 56, kShift, V::mirrorAndPass, {} },
        { L::immersive, K::flags, 55, kCmd, V::mirrorAndPass, {} },
        { L::locked, K::flags, 55, kCmd, V::forward, {} },
        { L::off, K::flags, 55, kCmd, V::local, {} },
        { L::locked, K::flags, 63, kFnFlag, V::local, R::fnKey },
        { L::locked, K::down, 63, 0, V::local, R::fnKey },
        { L::locked, K::down, 179, 0, V::local, R::globeKey },
        { L::locked, K::down, 179, kShift, V::forward, {} }, // not the globe rule with Shift
        // ⌃⌘F leaves full screen: it stays here at every level, its key-up too; ⌘F and ⌃⌥⌘F go.
        { L::locked, K::down, 3, kCtrl | kCmd, V::local, R::fullScreenChord },
        { L::immersive, K::up, 3, kCtrl | kCmd | kCaps, V::local, R::fullScreenChord },
        { L::shortcuts, K::down, 3, kCtrl | kCmd, V::local, R::fullScreenChord },
        { L::immersive, K::down, 3, kCmd, V::forward, {} },
        { L::locked, K::down, 3, kCtrl | kOpt | kCmd, V::forward, {} },
    };
    for (const auto& c : cases) {
        const auto got = explain(facts, c.level, c.kind, c.code, c.flags);
        EXPECT_EQ(got.verdict, c.verdict) << rawValue(c.level) << " code " << c.code << " flags " << c.flags;
        EXPECT_EQ(got.why ? std::optional<R>(got.why->kind) : std::nullopt, c.why) << "code " << c.code;
        EXPECT_EQ(decide(facts, c.level, c.kind, c.code, c.flags), c.verdict);
    }

    auto moved = standardFacts();
    moved.screenshotChords = std::make_shared<const ChordSet>(ChordSet { { 21, kCmd | kCtrl } });
    EXPECT_EQ(decide(moved, L::shortcuts, K::down, 21, kCmd | kShift), V::forward);

    // Dictation on the viewed computer: the globe key, bare Fn and the rows go across.
    auto far = standardFacts(DictationSource::farMac);
    far.keysThatStayHere = std::make_shared<const ChordSet>(ChordSet { { 96, 0 } });
    EXPECT_EQ(explain(far, L::locked, K::flags, 63, kFnFlag).verdict, V::forward);
    EXPECT_EQ(explain(far, L::locked, K::down, 63, 0).verdict, V::forward);
    EXPECT_EQ(explain(far, L::locked, K::down, 96, 0).verdict, V::forward);
}

// What the X11 grab hands the decision, judged: Super+Tab is ⌘Tab, Alt+Super+Esc is Force Quit.
TEST(CaptureDecision, GrabbedChordsAreJudgedAsTheirMacChords)
{
    const auto facts = standardFacts();
    const std::uint8_t tab = platform::macKeyRow(48)->xKeycode;
    const std::uint8_t escape = platform::macKeyRow(53)->xKeycode;
    struct Case {
        std::uint8_t keycode;
        std::uint16_t state; // X11 modifier bits: Shift 1, Lock 2, Control 4, Mod1 8, Mod4 64
        std::uint64_t flags;
        V atShortcuts;
    };
    const Case cases[] = {
        { tab, 64, kCmd, V::forward },
        { tab, 64 | 2, kCmd | kCaps, V::forward }, // Caps Lock is carried and takes no part
        { tab, 4, kCtrl, V::local },
        { escape, 64 | 8, kCmd | kOpt, V::forward },
        { escape, 1 | 4 | 8, kShift | kCtrl | kOpt, V::releaseChord },
    };
    for (const auto& c : cases) {
        auto key = platform::grabbedKeyOfX11(c.keycode, c.state, true);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->type, platform::InputEventType::keyDown);
        EXPECT_EQ(key->flags, c.flags);
        EXPECT_EQ(decide(facts, L::shortcuts, K::down, key->macCode, key->flags), c.atShortcuts)
            << int(c.keycode);
    }
    // A modifier key carries its own bit on the press and drops it on the release.
    const std::uint8_t leftCommand = platform::macKeyRow(55)->xKeycode;
    EXPECT_EQ(platform::grabbedKeyOfX11(leftCommand, 1, true),
        (platform::GrabbedKey { platform::InputEventType::flagsChanged, 55, kShift | kCmd }));
    EXPECT_EQ(platform::grabbedKeyOfX11(leftCommand, 64 | 1, false),
        (platform::GrabbedKey { platform::InputEventType::flagsChanged, 55, kShift }));
    EXPECT_EQ(platform::grabbedKeyOfX11(tab, 0, false)->type, platform::InputEventType::keyUp);
    EXPECT_EQ(platform::grabbedKeyOfX11(0, 0, true), std::nullopt);
}

TEST(CaptureDecision, KeptChordSourcesAndTheirLabels)
{
    auto facts = standardFacts();
    facts.keysThatStayHere = std::make_shared<const ChordSet>(
        parseKeysThatStayHere({ "96:0", "96", "96:0:1", "x:0", "96:-1", "49:262144", "::120:0::" }));
    EXPECT_EQ(*facts.keysThatStayHere, (ChordSet { { 96, 0 }, { 49, kCtrl }, { 120, 0 } }));
    DictationRoster roster;
    roster.kept = { { { 49, kFnFlag }, "push-to-talk" } };
    facts.dictation = std::make_shared<const DictationRoster>(roster);
    facts.keyWimbleRunHere = std::make_shared<const ChordNames>(
        ChordNames { { { 40, kCmd | kShift }, "Cmd+Shift+K" }, { { 123, kFnFlag }, "left" } });

    struct Case {
        std::int64_t code;
        std::uint64_t flags;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        { 96, 0, "a row in Keys this computer keeps" },
        { 96, kFnFlag, "a row in Keys this computer keeps" }, // live F-keys carry Fn on a Mac keyboard
        { 49, kFnFlag, "Wispr Flow's push-to-talk shortcut" },
        { 40, kCmd | kShift, "KeyWimble's Cmd+Shift+K rule, set to run on this computer while using Kovra" },
        { 123, 0, "KeyWimble's left rule, set to run on this computer while using Kovra" }, // no Fn flag here
        { 20, kCmd | kShift, "a screenshot chord of this computer" },
        { 40, kCmd, std::nullopt },
    };
    for (const auto& c : cases) {
        auto why = localReason(facts, c.code, c.flags);
        EXPECT_EQ(why ? std::optional<std::string>(why->label()) : std::nullopt, c.label) << c.code;
    }
    // Run-here rules apply whatever the dictation source; rows only while dictating here.
    facts.dictationSource = DictationSource::farMac;
    EXPECT_EQ(localReason(facts, 40, kCmd | kShift)->kind, R::keyWimbleRunsHere);
    EXPECT_EQ(localReason(facts, 96, 0), std::nullopt);
}

TEST(CaptureDecision, DescribeSessionChordsAndPairing)
{
    EXPECT_EQ(describe({ 53, 0xE0000 }), "Ctrl+Alt+Shift+Esc");
    EXPECT_EQ(describe({ 63, 0 }), "Fn");
    EXPECT_EQ(describe({ 10, kCmd }), "Super+key 10");
    EXPECT_EQ(describe({ 96, kCtrl | kOpt | kShift | kCmd | kFnFlag }), "Ctrl+Alt+Shift+Super+Fn+F5");

    CaptureDecision sources;
    struct Case {
        LocalKey release, lock, wantRelease, wantLock;
    };
    const Case cases[] = {
        { { 40, 0xE0000 }, { 40, 0xE0000 }, { 40, 0xE0000 }, kDefaultReleaseChord },
        { { 111, kCmd }, { 111, kCmd }, { 111, kCmd }, kDefaultLockChord },
        { { 111, kCmd | kFnFlag | kCaps }, { 12, kCtrl }, { 111, kCmd }, { 12, kCtrl } },
    };
    for (const auto& c : cases) {
        const auto before = sources.generation();
        sources.installSessionChords(c.release, c.lock);
        EXPECT_EQ(sources.releaseChord(), c.wantRelease);
        EXPECT_EQ(sources.lockChord(), c.wantLock);
        EXPECT_GT(sources.generation(), before);
    }
    auto candidates = grabCandidates(sources.snapshot());
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), LocalKey { 12, kCtrl }), candidates.end());

    // A key whose key-down stayed here has its key-up stay here though the level changed since.
    KeyPairing pairing;
    pairing.note(K::down, 9, decide(standardFacts(), L::immersive, K::down, 9, kCmd));
    EXPECT_EQ(decide(standardFacts(), L::locked, K::up, 9, kCmd), V::forward);
    EXPECT_TRUE(pairing.upStaysLocal(9));
    EXPECT_FALSE(pairing.upStaysLocal(9));
    pairing.note(K::down, 12, V::forward);
    EXPECT_FALSE(pairing.upStaysLocal(12));
}

TEST(CaptureDecision, SettingsReachTheSnapshotOnlyWhenReloaded)
{
    test::TempHome home;
    platform::Defaults defaults(home.path().toStdString() + "/settings.ini");
    CaptureDecision sources;
    defaults.setValue("viewer.keysThatStayHere", QStringList { "96:0", "49:262144" });
    EXPECT_EQ(sources.decide(L::locked, K::down, 96, 0), V::forward); // not read until reloaded
    sources.reloadSettings(defaults);
    EXPECT_EQ(sources.explain(L::locked, K::down, 96, 0).why->kind, R::userRow);
    const auto generation = sources.generation();
    sources.reloadSettings(defaults); // unchanged: nothing swapped
    EXPECT_EQ(sources.generation(), generation);
    defaults.setString("viewer.dictationSource", "farMac");
    sources.reloadSettings(defaults);
    EXPECT_EQ(sources.decide(L::locked, K::down, 96, 0), V::forward);
    defaults.setString("viewer.dictationSource", "nonsense");
    sources.reloadSettings(defaults);
    EXPECT_EQ(sources.dictationSource(), DictationSource::thisMac);
}

// "Keys this computer keeps" rows name their keys as X11 does ("Ctrl+space"); rows an earlier
// build stored as wire codes and masks ("49:262144") are rewritten so, and nothing is lost.
TEST(CaptureDecision, KeptKeysAreStoredByTheirX11Names)
{
    EXPECT_EQ(parseKeysThatStayHere({ "Ctrl+space", "super+ALT+d", "F9", "Control+A", "Hyper+x", "Ctrl+nosuchkey",
                  "Ctrl+", "" }),
        (ChordSet { { 49, kCtrl }, { 2, kCmd | kOpt }, { 101, 0 }, { 0, kCtrl } }));
    EXPECT_EQ(keptKeyRow({ 49, kCtrl }), std::optional<std::string>("Ctrl+space"));
    EXPECT_EQ(keptKeyRow({ 53, kCtrl | kOpt | kShift }), std::optional<std::string>("Ctrl+Alt+Shift+Escape"));
    EXPECT_EQ(keptKeyRow({ 999, 0 }), std::nullopt);
    for (const LocalKey key : { LocalKey { 49, kCtrl }, LocalKey { 96, kCmd | kShift }, LocalKey { 43, kOpt } })
        EXPECT_EQ(parseKeysThatStayHere({ *keptKeyRow(key) }), ChordSet { key }) << *keptKeyRow(key);

    test::TempHome home;
    platform::Defaults defaults(home.path().toStdString() + "/settings.ini");
    defaults.setValue("viewer.keysThatStayHere", QStringList { "96:0", "49:262144", "999:0", "Ctrl+k" });
    const std::vector<std::string> named { "F5", "Ctrl+space", "999:0", "Ctrl+k" };
    EXPECT_EQ(storedKeysThatStayHere(defaults), named);
    EXPECT_EQ(defaults.value("viewer.keysThatStayHere")->toStringList(),
        (QStringList { "F5", "Ctrl+space", "999:0", "Ctrl+k" }))
        << "the store holds the names now; the row without a name is kept as it was";
    CaptureDecision sources;
    sources.reloadSettings(defaults);
    EXPECT_EQ(sources.explain(L::locked, K::down, 96, 0).why->kind, R::userRow);
    EXPECT_EQ(sources.explain(L::locked, K::down, 49, kCtrl).why->kind, R::userRow);
    EXPECT_EQ(sources.explain(L::locked, K::down, 40, kCtrl).why->kind, R::userRow);
}

// Deciding threads keep going while the main thread swaps every source (run under TSan).
TEST(CaptureDecision, DecidesWhileSourcesChange)
{
    CaptureDecision sources;
    std::atomic<int> started { 0 };
    std::vector<std::thread> deciders;
    for (int t = 0; t < 3; ++t) {
        deciders.emplace_back([&] {
            ++started;
            for (int i = 0; i < 20000; ++i) {
                const auto verdict = sources.decide(L::locked, K::down, 96, 0);
                ASSERT_TRUE(verdict == V::forward || verdict == V::local);
            }
        });
    }
    // Swap while the deciders run (bounded: they start within moments).
    for (int i = 0; i < 2000 && (started.load() < 3 || i < 300); ++i) {
        sources.setKeysThatStayHere(i % 2 ? ChordSet { { 96, 0 } } : ChordSet {});
        sources.setKeyWimbleRunHere(ChordNames { { { 96, 0 }, "f5" } });
        sources.setDictationRoster(DictationRoster {});
        sources.installSessionChords({ 96 + i % 3, kCmd }, kDefaultLockChord);
    }
    for (auto& thread : deciders)
        thread.join();
    EXPECT_GE(sources.dictationRoster().generation, 300);
}

TEST(KeyBindingSources, WisprShortcutsTable)
{
    struct Case {
        std::string keys;
        std::string command;
        std::optional<LocalKey> kept;
        std::optional<std::string> skipped;
    };
    const Case cases[] = {
        { "63+49", "ptt", LocalKey { 49, kFnFlag }, {} }, { "59+49", "popo", LocalKey { 49, kCtrl }, {} },
        { "122", "ptt", LocalKey { 122, 0 }, {} }, { " 179 ", "ptt", LocalKey { 179, 0 }, {} },
        { "63", "ptt", {}, "63 (push-to-talk): modifiers only, not a key event" },
        { "56+0", "ptt", {}, "56+0 (push-to-talk): a typing key must keep typing (Shift alone is typing)" },
        { "55+56", "ptt", {}, "55+56 (push-to-talk): modifiers only, not a key event" },
        { "0+1", "ptt", {}, "0+1 (push-to-talk): two plain keys is not a chord" },
        { "63+x", "ptt", {}, "63+x (push-to-talk): not a keycode list" },
        { "300", "ptt", {}, "300 (push-to-talk): not a keycode list" },
        { "59+49", "dictate", {}, {} }, // unknown commands are ignored silently
    };
    for (const auto& c : cases) {
        auto parsed = parseWisprShortcuts({ { c.keys, c.command } });
        EXPECT_EQ(
            parsed.kept.empty() ? std::nullopt : std::optional<LocalKey>(parsed.kept.begin()->first), c.kept)
            << c.keys;
        EXPECT_EQ(parsed.skipped.empty() ? std::nullopt : std::optional<std::string>(parsed.skipped.front()),
            c.skipped)
            << c.keys;
    }
    EXPECT_EQ(wisprShortcutsFromJson(R"({"prefs":{"user":{"shortcuts":{"59+49":"ptt","1":5}}}})"),
        (std::map<std::string, std::string> { { "59+49", "ptt" } }));
    EXPECT_EQ(wisprShortcutsFromJson(R"({"prefs":{"user":[]}})"), std::nullopt);
    EXPECT_EQ(wisprShortcutsFromJson("not json"), std::nullopt);
}

TEST(KeyBindingSources, KeyWimbleChordsRulesAndScreenshots)
{
    struct Case {
        const char* text;
        std::optional<LocalKey> key;
    };
    const Case cases[] = {
        { "Cmd+Shift+K", LocalKey { 40, kCmd | kShift } },
        { "shift+k", std::nullopt },
        { "shift+f5", LocalKey { 96, kShift | kFnFlag } },
        { "escape", LocalKey { 53, 0 } },
        { "left", LocalKey { 123, kFnFlag } },
        { "hyper+k", std::nullopt },
        { "ctrl + option + comma", std::nullopt }, // the comma key is written ","
        { "ctrl+,", LocalKey { 43, kCtrl } },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseKeyWimbleChord(c.text), c.key) << c.text;

    auto rules = parseKeyWimbleRunHere(R"({"combinations":[
        {"chord":"Cmd+Shift+K","otherwise":{"whileKovraing":"here"}},
        {"chord":"cmd+j","otherwise":{"whileKovraing":"there"}},
        {"chord":"cmd+l"},
        {"chord":"CMD+SHIFT+K","otherwise":{"whileKovraing":"here"}}]})");
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, (ChordNames { { { 40, kCmd | kShift }, "CMD+SHIFT+K" } })); // the later rule wins
    EXPECT_EQ(parseKeyWimbleRunHere("[]"), std::nullopt);
    EXPECT_EQ(parseKeyWimbleRunHere("{}"), ChordNames {});

    EXPECT_EQ(screenshotChordsFrom(nlohmann::json::object()), standardScreenshotChords());
    auto hotKeys = nlohmann::json::parse(R"({
        "28":{"enabled":false,"value":{"parameters":[51,20,1179648]}},
        "29":{"enabled":1,"value":{"parameters":[52,21,1441792]}},
        "30":{"value":{"parameters":[52]}}})");
    EXPECT_EQ(screenshotChordsFrom(hotKeys), (ChordSet { { 21, 0x160000 } }));
    hotKeys["29"]["enabled"] = 0;
    EXPECT_EQ(screenshotChordsFrom(hotKeys), standardScreenshotChords()); // all disabled: the defaults
}

TEST(KeyBindingSources, ForeignFilesAreReadOnlyWhenSmallAndRegular)
{
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    const std::string fifo = base + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readForeignFile(fifo), std::nullopt); // a FIFO with no writer would block a plain open
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(readForeignFile("/dev/zero"), std::nullopt);
    EXPECT_EQ(readForeignFile(base), std::nullopt); // a folder

    const std::string big = base + "/big.json";
    {
        std::ofstream create(big);
    }
    ASSERT_EQ(::truncate(big.c_str(), kForeignFileLimit + 1), 0);
    EXPECT_EQ(readForeignFile(big), std::nullopt);
    ASSERT_EQ(::truncate(big.c_str(), kForeignFileLimit), 0);
    EXPECT_EQ(readForeignFile(big)->size(), kForeignFileLimit);

    EXPECT_EQ(probeFile(base + "/missing").state, FileProbe::State::absent);
    EXPECT_EQ(probeFile(big).state, FileProbe::State::present);
    EXPECT_EQ(probeFile(big + "/below").state, FileProbe::State::absent);
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(KeyBindingSources, RefreshKeepsShortcutsThroughARewriteAndDropsThemAfterTheGrace)
{
    test::TempHome home;
    EXPECT_EQ(defaultWisprConfigPath(),
        std::filesystem::path(home.path().toStdString()) / "xdg-data/Wispr Flow/config.json");
    CaptureDecision sources;
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    double clock = 100;
    std::vector<std::string> reported;
    HotkeySourceRefresher refresher(
        sources,
        [&](double after, std::function<void()> work) { scheduled.emplace_back(after, std::move(work)); },
        [&] { return clock; }, [&](const std::string& line) { reported.push_back(line); });
    const auto config = refresher.wisprConfigPath;
    const std::string good = R"({"prefs":{"user":{"shortcuts":{"59+49":"ptt","0":"ptt"}}}})";
    writeFile(config, good);

    auto line = refresher.refreshDictation(false, clock);
    EXPECT_EQ(line,
        "capture: Wispr Flow dictation shortcuts that stay on this computer: Ctrl+Space (push-to-talk); skipped 0 "
        "(push-to-talk): a typing key must keep typing (Shift alone is typing)");
    EXPECT_EQ(sources.dictationRoster().status, ConfigStatus::readable);
    EXPECT_EQ(refresher.refreshDictation(false, clock), std::nullopt); // same date: not parsed again
    const auto generation = sources.dictationRoster().generation;
    EXPECT_EQ(refresher.refreshDictation(true, clock), std::nullopt); // parsed, nothing changed
    EXPECT_EQ(sources.dictationRoster().generation, generation);

    // Deleted and re-created within the grace: the shortcuts never lapse, nothing is logged.
    std::filesystem::remove(config);
    EXPECT_EQ(refresher.refreshDictation(false, clock), std::nullopt);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduled[0].first, 3.1);
    clock += 1;
    writeFile(config, good);
    EXPECT_EQ(refresher.refreshDictation(true, clock), std::nullopt);
    EXPECT_FALSE(sources.dictationRoster().kept.empty());

    // Gone for good: one line once the grace is over.
    std::filesystem::remove(config);
    scheduled.clear();
    EXPECT_EQ(refresher.refreshDictation(false, clock), std::nullopt);
    clock += 3.1;
    scheduled.at(0).second();
    EXPECT_EQ(reported,
        (std::vector<std::string> {
            "capture: Wispr Flow config is gone; its dictation shortcuts no longer stay on this computer" }));
    EXPECT_TRUE(sources.dictationRoster().kept.empty());
    EXPECT_EQ(dictationRosterLine(sources.dictationRoster()), "") << "no line for a tool that is not there";
    EXPECT_EQ(refresher.refreshDictation(false, clock + 10), std::nullopt); // said once

    // Unreadable: the last good shortcuts stay; the line is written once per run of failures.
    writeFile(config, good);
    refresher.refreshDictation(true, clock);
    writeFile(config, "{ broken");
    EXPECT_EQ(refresher.refreshDictation(true, clock),
        "capture: Wispr Flow config present but unreadable right now; keeping the last known dictation "
        "shortcuts "
        "(1) and retrying");
    EXPECT_EQ(refresher.refreshDictation(true, clock), std::nullopt);
    EXPECT_EQ(dictationRosterLine(sources.dictationRoster()),
        "Found in Wispr Flow: Ctrl+Space (push-to-talk). This computer keeps them. (Its settings file could not be "
        "re-read "
        "just now; showing the last good reading.)");
}

TEST(KeyBindingSources, RosterLinesAndTheRefreshThrottle)
{
    DictationRoster roster;
    roster.status = ConfigStatus::readable;
    for (int i = 0; i < 7; ++i)
        roster.skipped.push_back("s" + std::to_string(i));
    EXPECT_EQ(dictationRosterLine(roster),
        "Wispr Flow is installed, but no push-to-talk or push-on/push-off shortcut was found in its "
        "settings. "
        "Skipped: s0; s1; s2; s3; s4.");
    roster.status = ConfigStatus::unreadable;
    EXPECT_EQ(dictationRosterLine(roster),
        "Wispr Flow's settings could not be read just now; Kovra will keep trying.");

    std::map<std::string, std::string> seven;
    for (int i = 0; i < 7; ++i)
        seven["0+" + std::to_string(i + 1)] = "ptt";
    test::TempHome home;
    CaptureDecision sources;
    HotkeySourceRefresher refresher(sources, {}, {});
    nlohmann::json doc;
    doc["prefs"]["user"]["shortcuts"] = seven;
    writeFile(refresher.wisprConfigPath, doc.dump());
    auto line = refresher.refreshDictation(true, 0);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(" (+2 more)")) << *line;

    EXPECT_TRUE(sources.claimRefresh(10, false));
    EXPECT_FALSE(sources.claimRefresh(11.5, false));
    EXPECT_TRUE(sources.claimRefresh(12.0, false));
    EXPECT_TRUE(sources.claimRefresh(12.1, true));
}

TEST(KeyBindingSources, KeyWimbleFileKeepsRulesUntilAFileParses)
{
    test::TempHome home;
    CaptureDecision sources;
    HotkeySourceRefresher refresher(sources, {}, {});
    const auto path = refresher.keyWimbleBindingsPath;
    writeFile(path, R"({"combinations":[{"chord":"Cmd+Shift+K","otherwise":{"whileKovraing":"here"}}]})");
    EXPECT_EQ(refresher.refreshKeyWimble(false),
        "capture: KeyWimble rules that run on this computer while using Kovra: Cmd+Shift+K");
    std::filesystem::remove(path);
    EXPECT_EQ(refresher.refreshKeyWimble(true), std::nullopt);
    EXPECT_EQ(sources.keyWimbleRunHere().size(), 1u);
    writeFile(path, R"({"combinations":[]})");
    EXPECT_EQ(refresher.refreshKeyWimble(true),
        "capture: KeyWimble rules that run on this computer while using Kovra: none");
    EXPECT_TRUE(sources.keyWimbleRunHere().empty());
}

// The refresh thread reads at once on request and re-reads a changed file on its own.
TEST(KeyBindingSources, RefreshThreadLoadsAndWatches)
{
    test::TempHome home;
    CaptureDecision sources;
    std::mutex linesLock;
    std::vector<std::string> lines;
    std::filesystem::path config;
    HotkeyRefreshQueue queue(
        sources,
        [&](const std::string& line) {
            std::lock_guard guard(linesLock);
            lines.push_back(line);
        },
        [&](HotkeySourceRefresher& refresher) { config = refresher.wisprConfigPath; });
    writeFile(config, R"({"prefs":{"user":{"shortcuts":{"122":"ptt"}}}})");
    auto roster = queue.loadNow();
    EXPECT_EQ(roster.status, ConfigStatus::readable);
    EXPECT_EQ(roster.kept, (ChordNames { { { 122, 0 }, "push-to-talk" } }));

    queue.watch();
    // Rewrite until the watch has seen it (the watch starts on the queue's thread).
    QElapsedTimer waited;
    waited.start();
    for (int round = 0; round < 50 && sources.dictationRoster().kept.size() != 2 && waited.elapsed() < 8000;
         ++round) {
        writeFile(config, R"({"prefs":{"user":{"shortcuts":{"122":"ptt","59+49":"popo"}}}})");
        QElapsedTimer step;
        step.start();
        while (sources.dictationRoster().kept.size() != 2 && step.elapsed() < 600)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(sources.dictationRoster().kept.size(), 2u);
    std::lock_guard guard(linesLock);
    EXPECT_FALSE(lines.empty());
}

} // namespace
} // namespace kovra::viewer
