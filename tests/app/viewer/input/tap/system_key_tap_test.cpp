// The key tap over the simulated grab: what reaches the seat, what stays here, the ups owed when
// the tap stops sending, the release chord, refusals and the keystroke budget.
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/key_binding_sources.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "platform/sim/sim_key_grab.h"
#include "support/temp_home.h"
#include "tap_test_support.h"

#include <QApplication>
#include <QMenu>
#include <QStringList>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::viewer {
namespace {

using platform::GrabbedKey;
using platform::GrabVerdict;
using platform::InputEventType;
using platform::KeyGrabMode;
using test::SentKey;
using test::spinUntil;
using Level = TapDecider::Level;

class SimTapFixture : public ::testing::Test {
protected:
    SimTapFixture()
    {
        SystemKeyTap::Services s(
            platform::Defaults(std::filesystem::path(home.path().toStdString()) / "settings.conf"));
        s.decider = decider;
        s.makeGrab = [this](platform::KeyGrab::Decide decide,
                         platform::KeyGrab::Notify notify) -> std::unique_ptr<platform::KeyGrab> {
            if (unusable)
                return nullptr;
            auto grab = std::make_unique<platform::SimKeyGrab>(std::move(decide), std::move(notify));
            grab->refuseRequests(refusal);
            sim = grab.get();
            return grab;
        };
        s.gateFacts = [this] { return gate; };
        s.deliverKey = [this](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
            sent.push_back({ "desk", code, down, flags });
            return std::string("desk");
        };
        s.deliverKeyTo = [this](const std::string& seat, uint16_t code, bool down, uint64_t flags) {
            sent.push_back({ seat, code, down, flags });
        };
        s.trusted = [] { return true; };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.delayScale = 0.0005;
        tap = std::make_unique<SystemKeyTap>(std::move(s));
    }

    ~SimTapFixture() override { tap.reset(); }

    void startSession(Level level)
    {
        tap->setLevel(level);
        tap->sessionDidStart();
        const KeyGrabMode want = absorbing(level) ? KeyGrabMode::keyboard : KeyGrabMode::chords;
        ASSERT_TRUE(spinUntil(
            [&] { return sim && sim->heldMode() == want && tap->tapPointLabel.get() != "not capturing"; }));
    }

    // Plays keys and waits until the grab handled them and the main thread took their hops
    // (which may stop the grab: its outcomes are read first).
    std::vector<std::pair<GrabbedKey, GrabVerdict>> play(std::vector<GrabbedKey> keys)
    {
        const size_t before = sim->outcomes().size();
        sim->play(keys);
        EXPECT_TRUE(sim->waitPlayed(std::chrono::seconds(5)));
        auto all = sim->outcomes();
        QCoreApplication::processEvents();
        return { all.begin() + long(before), all.end() };
    }

    kovra::test::TempHome home;
    std::shared_ptr<test::TableTapDecider> decider = std::make_shared<test::TableTapDecider>();
    SystemKeyTap::GateFacts gate { true, true, false };
    std::optional<platform::GrabRefusal> refusal;
    bool unusable = false;
    platform::SimKeyGrab* sim = nullptr;
    std::vector<SentKey> sent;
    std::vector<std::string> lines;
    std::unique_ptr<SystemKeyTap> tap;
};

constexpr uint64_t kCmd = 0x100000;

TEST_F(SimTapFixture, AbsorbedChordGoesToTheSeatAndItsUpsAreSentWhenTheSessionEnds)
{
    startSession(Level::immersive);
    const auto outcomes
        = play({ { InputEventType::flagsChanged, 55, kCmd }, { InputEventType::keyDown, 48, kCmd } });
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].second, GrabVerdict::passLocally) << "a forwarded modifier also acts here";
    EXPECT_EQ(outcomes[1].second, GrabVerdict::swallow);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[0], (SentKey { "desk", 55, true, kCmd }));
    EXPECT_EQ(sent[1], (SentKey { "desk", 48, true, kCmd }));

    tap->sessionDidEnd();
    EXPECT_FALSE(tap->tapRunning());
    const std::vector<SentKey> owed { { "desk", 48, false, kCmd }, { "desk", 55, false, 0 } };
    EXPECT_EQ(std::vector<SentKey>(sent.begin() + 2, sent.end()), owed) << "the key first, then the modifier";
}

// What the grab does with a key the decision leaves here: one kept here for a reason goes to this
// desktop and nowhere else, down and up; one only not taken goes to the focused window (the
// session's own Super+V); a modifier acts here either way.
TEST_F(SimTapFixture, AKeyKeptHereForAReasonIsHandedToTheDesktopAloneDownAndUp)
{
    constexpr uint64_t kShift = 0x20000;
    using Verdict = TapDecider::Verdict;
    decider->rows[{ Level::locked, 1, kCmd | kShift }] = { Verdict::local, "a screenshot chord of this computer" };
    decider->rows[{ Level::locked, 9, kCmd }] = { Verdict::local, std::nullopt };
    decider->rows[{ Level::locked, 63, 0 }] = { Verdict::local, "the bare Fn key" };
    startSession(Level::immersive);
    ASSERT_TRUE(tap->lock());
    ASSERT_TRUE(spinUntil([&] { return sim->heldMode() == KeyGrabMode::keyboard; }));
    struct Case {
        std::vector<GrabbedKey> keys;
        std::vector<GrabVerdict> verdicts;
        const char* what;
    };
    const std::vector<Case> cases {
        { { { InputEventType::keyDown, 1, kCmd | kShift }, { InputEventType::keyUp, 1, kCmd | kShift } },
            { GrabVerdict::keepHere, GrabVerdict::keepHere }, "Super+Shift+S, a screenshot chord" },
        // Its up comes after the modifiers went: it still goes where its down went.
        { { { InputEventType::keyDown, 1, kCmd | kShift }, { InputEventType::keyUp, 1, 0 } },
            { GrabVerdict::keepHere, GrabVerdict::keepHere }, "its up under other modifiers" },
        { { { InputEventType::keyDown, 9, kCmd }, { InputEventType::keyUp, 9, kCmd } },
            { GrabVerdict::passLocally, GrabVerdict::passLocally }, "a key only not taken" },
        { { { InputEventType::flagsChanged, 63, 0x800000 } }, { GrabVerdict::passLocally },
            "the bare Fn, a modifier" },
        { { { InputEventType::keyDown, 2, 0 }, { InputEventType::keyUp, 2, 0 } },
            { GrabVerdict::swallow, GrabVerdict::swallow }, "a key the session takes" },
    };
    for (const Case& c : cases) {
        std::vector<GrabVerdict> got;
        for (const auto& outcome : play(c.keys))
            got.push_back(outcome.second);
        EXPECT_EQ(got, c.verdicts) << c.what;
    }
}

// A chord kept here takes its modifiers with it: the host sees no bare Super or Shift it would act
// on (a lone Super opens a GNOME or KDE overview). A modifier tapped alone, or held for a key that
// goes across, still crosses.
TEST_F(SimTapFixture, ModifiersOfAChordKeptHereNeverReachTheSeat)
{
    constexpr uint64_t kShift = 0x20000;
    using Verdict = TapDecider::Verdict;
    for (const Level level : { Level::immersive, Level::locked })
        decider->rows[{ level, 1, kCmd | kShift }] = { Verdict::local, "a screenshot chord of this computer" };
    const auto flagsKey = [](uint16_t code, uint64_t flags) {
        return GrabbedKey { InputEventType::flagsChanged, code, flags };
    };
    const auto down = [](uint16_t code, uint64_t flags) { return GrabbedKey { InputEventType::keyDown, code, flags }; };
    const auto up = [](uint16_t code, uint64_t flags) { return GrabbedKey { InputEventType::keyUp, code, flags }; };
    struct Case {
        const char* what;
        std::vector<GrabbedKey> keys;
        std::vector<SentKey> sent;
    };
    const std::vector<Case> cases {
        { "Super+Shift+S, kept here",
            { flagsKey(55, kCmd), flagsKey(56, kCmd | kShift), down(1, kCmd | kShift), up(1, kCmd | kShift),
                flagsKey(56, kCmd), flagsKey(55, 0) },
            {} },
        { "a lone Super tap", { flagsKey(55, kCmd), flagsKey(55, 0) },
            { { "desk", 55, true, kCmd }, { "desk", 55, false, 0 } } },
        { "Super+Tab, sent",
            { flagsKey(55, kCmd), down(48, kCmd), up(48, kCmd), flagsKey(55, 0) },
            { { "desk", 55, true, kCmd }, { "desk", 48, true, kCmd }, { "desk", 48, false, kCmd },
                { "desk", 55, false, 0 } } },
        { "Super kept held after the kept chord, then Super+Tab",
            { flagsKey(55, kCmd), flagsKey(56, kCmd | kShift), down(1, kCmd | kShift), up(1, kCmd | kShift),
                flagsKey(56, kCmd), down(48, kCmd), up(48, kCmd), flagsKey(55, 0) },
            { { "desk", 55, true, kCmd }, { "desk", 48, true, kCmd }, { "desk", 48, false, kCmd },
                { "desk", 55, false, 0 } } },
    };
    startSession(Level::immersive);
    for (const Level level : { Level::immersive, Level::locked }) {
        if (level == Level::locked) {
            ASSERT_TRUE(tap->lock());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::string(title(level)));
            sent.clear();
            auto keys = c.keys;
            keys.push_back(down(2, 0)); // a plain key last: once it is in, all before it are
            play(keys);
            ASSERT_TRUE(spinUntil([&] { return !sent.empty() && sent.back().code == 2; }));
            sent.pop_back();
            EXPECT_EQ(sent, c.sent);
            play({ up(2, 0) });
        }
    }
}

TEST_F(SimTapFixture, ClosingGateSendsOwedUpsAndKeepsLaterKeysLocal)
{
    startSession(Level::immersive);
    play({ { InputEventType::keyDown, 0, 0 } });
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));

    gate.textFieldHasKeyboard = true; // one of the app's own text fields took the focus
    tap->refreshGate();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (SentKey { "desk", 0, false, 0 }));
    const auto outcomes = play({ { InputEventType::keyDown, 1, 0 }, { InputEventType::keyUp, 0, 0 } });
    EXPECT_EQ(outcomes[0].second, GrabVerdict::passLocally);
    EXPECT_EQ(outcomes[1].second, GrabVerdict::passLocally);
    EXPECT_EQ(sent.size(), 2u) << "nothing more reaches the seat";

    // A lock does not outlive a closed gate.
    gate.textFieldHasKeyboard = false;
    tap->refreshGate();
    ASSERT_TRUE(tap->lock());
    gate.appActive = false;
    tap->refreshGate();
    play({ { InputEventType::keyDown, 2, 0 } });
    ASSERT_TRUE(spinUntil([&] { return tap->level.get() != Level::locked; }));
    EXPECT_EQ(tap->lockDropReason.get(), "the session window stopped being frontmost");
}

// A menu of the app open over the session window (the bar's, a chip's) takes the keys as the
// app's widgets tell it: Escape closes it here rather than reaching the host, and keys go across
// again once it is gone; a keyboard locked to the host stays locked.
TEST_F(SimTapFixture, AnOpenMenuOfTheAppKeepsTheKeysHere)
{
    tap->services().gateFacts = [this] {
        SystemKeyTap::GateFacts facts = SystemKeyTap::appGateFacts();
        facts.appActive = gate.appActive;
        facts.seatWindowKey = gate.seatWindowKey;
        return facts;
    };
    tap->followAppMenus();
    startSession(Level::immersive);
    const GrabbedKey escape { InputEventType::keyDown, 53, 0 };
    const GrabbedKey escapeUp { InputEventType::keyUp, 53, 0 };
    EXPECT_EQ(play({ escape, escapeUp })[0].second, GrabVerdict::swallow);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 2; }));

    QMenu menu;
    menu.addAction(QStringLiteral("Reconnect"));
    for (const Level level : { Level::immersive, Level::locked }) {
        SCOPED_TRACE(std::string(title(level)));
        if (level == Level::locked) {
            ASSERT_TRUE(tap->lock());
        }
        sent.clear();
        menu.popup(QPoint(40, 40));
        ASSERT_TRUE(spinUntil([&] { return QApplication::activePopupWidget() == &menu; }));
        QCoreApplication::processEvents(); // the gate read again once the menu is open
        const auto outcomes = play({ escape, escapeUp });
        if (level == Level::locked) {
            EXPECT_EQ(outcomes[0].second, GrabVerdict::swallow);
            EXPECT_TRUE(spinUntil([&] { return sent.size() == 2; })) << "locked: Escape still goes across";
        } else {
            EXPECT_EQ(outcomes[0].second, GrabVerdict::passLocally) << "Escape is the menu's";
            EXPECT_TRUE(sent.empty());
        }
        menu.hide();
        ASSERT_TRUE(spinUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
        QCoreApplication::processEvents();
        sent.clear();
        EXPECT_EQ(play({ escape, escapeUp })[0].second, GrabVerdict::swallow) << "the menu is gone";
        EXPECT_TRUE(spinUntil([&] { return sent.size() == 2; }));
    }
}

TEST_F(SimTapFixture, ReleaseChordLetsTheKeyboardGoOnTheTapThreadThenSettlesOnShortcuts)
{
    decider->rows[{ Level::immersive, 53, 0xE0000 }] = { TapDecider::Verdict::releaseChord, std::nullopt };
    startSession(Level::immersive);
    const auto outcomes = play({ { InputEventType::flagsChanged, 59, 0x40000 },
        { InputEventType::flagsChanged, 58, 0xC0000 }, { InputEventType::flagsChanged, 56, 0xE0000 },
        { InputEventType::keyDown, 53, 0xE0000 } });
    EXPECT_EQ(outcomes[3].second, GrabVerdict::releaseKeyboard);
    ASSERT_TRUE(spinUntil(
        [&] { return tap->level.get() == Level::shortcuts && sim->heldMode() == KeyGrabMode::chords; }));
    EXPECT_EQ(tap->lockDropReason.get(), "you pressed Ctrl+Alt+Shift+Esc");
    EXPECT_EQ(sim->chords(), decider->chords);
    EXPECT_EQ(tap->standingLevel(), Level::immersive) << "handing back is not stored";
    // At the shortcuts level only the chords are taken.
    const auto later = play({ { InputEventType::keyDown, 0, 0 }, { InputEventType::keyDown, 48, kCmd } });
    EXPECT_EQ(later[0].second, GrabVerdict::passLocally);
    EXPECT_EQ(later[1].second, GrabVerdict::swallow);
    ASSERT_TRUE(spinUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(sent, (std::vector<SentKey> { { "desk", 48, true, kCmd } }))
        << "the escape chord's Control, Option and Shift stayed here";
}

// Whatever the refusal (another client holding the keyboard, a display that cannot be used), the
// tap tries again with a growing pause, and takes the keyboard once it is given.
TEST_F(SimTapFixture, ARefusedGrabIsTriedAgainUntilTheDesktopGivesIt)
{
    refusal = platform::GrabRefusal::conflict; // a screen locker holds the keyboard
    tap->setLevel(Level::immersive);
    tap->sessionDidStart();
    ASSERT_TRUE(spinUntil([&] { return tap->tapRetries() >= 8; }));
    const auto state = tap->remoteInputState();
    EXPECT_EQ(state.hook, "refused");
    EXPECT_EQ(state.hookPoint, "none");
    EXPECT_GE(state.refusedAttempts, 8);
    EXPECT_FALSE(state.forwarding);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("(attempt 6)") != std::string::npos && l.ends_with("trying again in 60s");
    }));

    unusable = true;
    ASSERT_TRUE(spinUntil([&] { return tap->tapRetries() >= 14; })) << "six unusable refusals in a row";
    EXPECT_FALSE(tap->tapRunning());

    unusable = false;
    refusal.reset();
    ASSERT_TRUE(spinUntil([&] { return tap->tapRetries() == 0; }));
    EXPECT_TRUE(tap->tapRunning());
}

TEST_F(SimTapFixture, SlowDecisionsStandTheTapDownForItsCoolOff)
{
    startSession(Level::immersive);
    ASSERT_TRUE(tap->lock());
    decider->slowness = std::chrono::milliseconds(760);
    play({ { InputEventType::keyDown, 0, 0 } });
    ASSERT_TRUE(spinUntil([&] { return tap->degraded(); }));
    EXPECT_FALSE(tap->tapRunning());
    EXPECT_TRUE(tap->degradeReason.get()->starts_with("one keystroke took 7"));
    EXPECT_EQ(tap->lockDropReason.get(), "Kovra paused its own key hook");
    decider->slowness = std::chrono::milliseconds(0);
    ASSERT_TRUE(spinUntil([&] { return !tap->degraded() && tap->tapRunning(); }));
    EXPECT_FALSE(tap->degradeReason.get());
}

TEST_F(SimTapFixture, StandingLevelReadsTheStoredChoice)
{
    platform::Defaults settings(std::filesystem::path(home.path().toStdString()) / "settings.conf");
    struct Case {
        std::optional<std::string> level;
        std::optional<bool> systemKeysOff;
        Level expected;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, Level::immersive },
        { "shortcuts", true, Level::shortcuts },
        { "locked", std::nullopt, Level::immersive },
        { "locked", true, Level::off },
        { "bogus", false, Level::immersive },
    };
    for (const auto& c : cases) {
        settings.remove("viewer.capture.level");
        settings.remove("viewer.systemKeys.off");
        if (c.level)
            settings.setString("viewer.capture.level", *c.level);
        if (c.systemKeysOff)
            settings.setBool("viewer.systemKeys.off", *c.systemKeysOff);
        EXPECT_EQ(tap->standingLevel(), c.expected) << c.level.value_or("-");
    }
    tap->setLevel(Level::locked);
    EXPECT_NE(tap->level.get(), Level::locked) << "no session: the lock is refused";
    EXPECT_FALSE(tap->lock());
}

// The app's own tap services (only the grab, the gate and the seat are stand-ins): the capture
// rules follow the person's settings and the dictation app's shortcuts from the start, and a
// changed setting reaches the decision as keys go down.
TEST(SystemKeyTapStandard, CaptureSettingsAndDictationShortcutsReachTheKeyDecision)
{
    kovra::test::TempHome home;
    const auto settings = platform::Defaults::standard();
    settings.setString("viewer.dictationSource", "farMac");
    settings.setValue("viewer.keysThatStayHere", QStringList { "96:0" });
    const auto wispr = defaultWisprConfigPath();
    std::filesystem::create_directories(wispr.parent_path());
    std::ofstream(wispr) << R"({"prefs":{"user":{"shortcuts":{"122":"ptt"}}}})";

    platform::SimKeyGrab* sim = nullptr;
    std::vector<SentKey> sent;
    auto s = SystemKeyTap::Services::standard();
    s.makeGrab = [&sim](platform::KeyGrab::Decide decide,
                     platform::KeyGrab::Notify notify) -> std::unique_ptr<platform::KeyGrab> {
        auto grab = std::make_unique<platform::SimKeyGrab>(std::move(decide), std::move(notify));
        sim = grab.get();
        return grab;
    };
    s.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    s.deliverKey = [&sent](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
        sent.push_back({ "desk", code, down, flags });
        return std::string("desk");
    };
    s.trusted = [] { return true; };
    s.systemLog = nullptr;
    s.remoteInput = nullptr;
    auto tap = std::make_unique<SystemKeyTap>(std::move(s));
    tap->setLevel(Level::immersive);
    tap->sessionDidStart();
    ASSERT_TRUE(spinUntil([&] { return sim && sim->heldMode() == KeyGrabMode::keyboard; }));

    const auto verdicts = [&](std::vector<uint16_t> codes) {
        std::vector<GrabVerdict> out;
        for (const uint16_t code : codes) {
            sim->play({ { InputEventType::keyDown, code, 0 }, { InputEventType::keyUp, code, 0 } });
            EXPECT_TRUE(sim->waitPlayed(std::chrono::seconds(5)));
            out.push_back(sim->outcomes()[sim->outcomes().size() - 2].second);
        }
        QCoreApplication::processEvents();
        return out;
    };
    constexpr uint16_t kGlobe = 179, kF1 = 122, kF5 = 96;
    const auto across = std::vector<GrabVerdict>(3, GrabVerdict::swallow);
    const auto here = std::vector<GrabVerdict>(3, GrabVerdict::keepHere);
    EXPECT_EQ(verdicts({ kGlobe, kF1, kF5 }), across) << "dictation runs on the viewed Mac";

    // Back to this Mac: a later key-down brings the setting in (checks run at most every 2 s).
    settings.setString("viewer.dictationSource", "thisMac");
    for (int round = 0; round < 60 && CaptureDecision::shared().dictationSource() != DictationSource::thisMac;
         ++round) {
        verdicts({ 0 });
        spinUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(verdicts({ kGlobe, kF1, kF5 }), here)
        << "the globe key, the dictation app's F1 and the person's F5 row stay here";

    tap.reset();
    settings.remove("viewer.dictationSource");
    settings.remove("viewer.keysThatStayHere");
    CaptureDecision::shared().reloadSettings(settings);
    CaptureDecision::shared().setDictationRoster(DictationRoster {});
}

// The release and lock chords the person stored are in force from the app's first tap on, before
// any settings window has opened.
TEST(SystemKeyTapStandard, StoredLocalChordsAreInForceFromTheStart)
{
    kovra::test::TempHome home;
    auto& sources = CaptureDecision::shared();
    const auto release = sources.releaseChord();
    const auto lock = sources.lockChord();
    const LocalKey storedRelease { 37, 0xC0000 }; // Control-Option-L
    const LocalKey storedLock { 40, 0x140000 }; // Control-Command-K
    ASSERT_NE(release, storedRelease);
    const auto settings = platform::Defaults::standard();
    settings.setString("kovra.shortcuts.releaseCapture", "37:786432");
    settings.setString("kovra.shortcuts.toggleLock", "40:1310720");

    const auto services = SystemKeyTap::Services::standard();
    EXPECT_EQ(sources.releaseChord(), storedRelease);
    EXPECT_EQ(sources.lockChord(), storedLock);
    sources.installSessionChords(release, lock);
}

} // namespace
} // namespace kovra::viewer
