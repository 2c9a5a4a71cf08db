// The key grab and the key tap on a private X server with a window manager: keys typed through
// XTEST by another client reach the tap thread as macOS codes, a chord another client holds is a
// conflict, a stuck main loop lets the keyboard go, and the self-test switch's statuses.
#include "app/viewer/input/tap/system_key_tap.h"
#include "kovra_build_paths.h"
#include "platform/posted_event_ledger.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"
#include "tap_test_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace kovra::viewer {
namespace {

using platform::GrabbedKey;
using platform::InputEventType;
using platform::KeyGrabMode;
using platform::KeyGrabNotice;

// One X server and window manager for every case here.
class KeyTapX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xvfb = new kovra::test::XvfbServer(320, 240);
        if (!xvfb->ok())
            return;
        if (const QString openbox = QStandardPaths::findExecutable("openbox"); !openbox.isEmpty()) {
            wm = new QProcess;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert("DISPLAY", QString::fromStdString(xvfb->display()));
            wm->setProcessEnvironment(env);
            wm->start(openbox, {});
            wm->waitForStarted(5000);
            kovra::test::waitForWindowManager(xvfb->display());
        }
    }
    static void TearDownTestSuite()
    {
        if (wm) {
            wm->terminate();
            wm->waitForFinished(3000);
            delete wm;
            wm = nullptr;
        }
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(xvfb && xvfb->ok()); }

    // A client of its own that types through XTEST.
    struct Typist {
        xcb_connection_t* c;
        explicit Typist(const std::string& display)
            : c(xcb_connect(display.c_str(), nullptr))
        {
        }
        ~Typist() { xcb_disconnect(c); }
        void key(uint8_t xKeycode, bool press)
        {
            xcb_test_fake_input(
                c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, xKeycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        // True when this client could take the keyboard (it lets it go again at once).
        bool canGrabKeyboard()
        {
            auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            auto* r = xcb_grab_keyboard_reply(c,
                xcb_grab_keyboard(
                    c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr);
            const bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
            free(r);
            if (ok) {
                xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
                xcb_flush(c);
            }
            return ok;
        }
    };

    // A window of `app`'s, mapped and given the keyboard's focus.
    static bool mapFocusedWindow(Typist& app)
    {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(app.c)).data;
        const xcb_window_t window = xcb_generate_id(app.c);
        const uint32_t events
            = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(app.c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        // A window manager that has only just started may drop the first map request: ask again.
        bool mapped = false;
        for (int attempt = 0; attempt < 10 && !mapped; ++attempt) {
            xcb_map_window(app.c, window);
            xcb_flush(app.c);
            for (int i = 0; i < 50 && !mapped; ++i) {
                while (xcb_generic_event_t* ev = xcb_poll_for_event(app.c)) {
                    mapped = mapped || (ev->response_type & 0x7f) == XCB_MAP_NOTIFY;
                    free(ev);
                }
                usleep(20'000);
            }
        }
        if (!mapped)
            return false;
        xcb_set_input_focus(app.c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(app.c, xcb_get_input_focus(app.c), nullptr));
        return true;
    }

    // Adds the events of `xKeycode` that reached `app`'s windows to `got` until one of `type` is
    // among them, waiting with a bound generous for a loaded machine (each handed-back key lets go,
    // types and takes the keyboard back). False when none came.
    static bool windowGot(Typist& app, uint8_t xKeycode, uint8_t type, std::vector<uint8_t>& got)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(app.c)) {
                const auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
                const uint8_t t = ev->response_type & 0x7f;
                if ((t == XCB_KEY_PRESS || t == XCB_KEY_RELEASE) && key->detail == xKeycode)
                    got.push_back(t);
                free(ev);
            }
            if (std::find(got.begin(), got.end(), type) != got.end())
                return true;
            usleep(20'000);
        }
        return false;
    }

    // A grab whose decisions and notices are recorded.
    struct RecordedGrab {
        std::mutex mutex;
        std::vector<GrabbedKey> keys;
        std::vector<std::thread::id> threads;
        std::vector<KeyGrabNotice> notices;
        std::unique_ptr<platform::KeyGrab> grab;

        RecordedGrab(const std::string& display, platform::GrabVerdict verdict)
        {
            grab = platform::KeyGrab::startX11(
                display,
                [this, verdict](const GrabbedKey& k) {
                    std::lock_guard lock(mutex);
                    keys.push_back(k);
                    threads.push_back(std::this_thread::get_id());
                    return verdict;
                },
                [this](const KeyGrabNotice& n) {
                    std::lock_guard lock(mutex);
                    notices.push_back(n);
                },
                { .stallLimit = std::chrono::seconds(60) }); // nothing beats its heart here
        }
        std::optional<KeyGrabNotice> firstNotice()
        {
            for (int i = 0; i < 250; ++i) {
                {
                    std::lock_guard lock(mutex);
                    if (!notices.empty())
                        return notices.front();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return std::nullopt;
        }
        size_t keyCount()
        {
            std::lock_guard lock(mutex);
            return keys.size();
        }
    };

    static inline kovra::test::XvfbServer* xvfb = nullptr;
    static inline QProcess* wm = nullptr;
};

constexpr uint8_t kSuperL = 133, kTab = 23, kLetterA = 38;

TEST_F(KeyTapX11, GrabbedChordReachesTheTapThreadAsMacCodes)
{
    struct Case {
        const char* what;
        KeyGrabMode mode;
        std::vector<GrabbedKey> expected;
    };
    const Case cases[] = {
        { "every key", KeyGrabMode::keyboard,
            { { InputEventType::flagsChanged, 55, 0x100000 }, { InputEventType::keyDown, 48, 0x100000 },
                { InputEventType::keyUp, 48, 0x100000 }, { InputEventType::flagsChanged, 55, 0 } } },
        // A passive grab sees the chord from its key's press to its release; the modifier's own
        // press and release act here.
        { "the Super+Tab chord", KeyGrabMode::chords,
            { { InputEventType::keyDown, 48, 0x100000 }, { InputEventType::keyUp, 48, 0x100000 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedGrab tap(xvfb->display(), platform::GrabVerdict::swallow);
        ASSERT_TRUE(tap.grab);
        tap.grab->request(c.mode, { { 48, 0x100000 } });
        const auto notice = tap.firstNotice();
        ASSERT_TRUE(notice);
        ASSERT_EQ(notice->kind, KeyGrabNotice::Kind::held) << notice->detail;
        Typist typist(xvfb->display());
        typist.key(kSuperL, true);
        typist.key(kTab, true);
        typist.key(kTab, false);
        typist.key(kSuperL, false);
        test::spinUntil([&] { return tap.keyCount() >= c.expected.size(); });
        std::lock_guard lock(tap.mutex);
        EXPECT_EQ(tap.keys, c.expected);
        EXPECT_NE(tap.threads.front(), std::this_thread::get_id());
    }
}

TEST_F(KeyTapX11, AChordAnotherClientHoldsIsAConflictNotAnUnusableDisplay)
{
    Typist other(xvfb->display());
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(other.c)).data;
    // Alt+F13 taken by another client first, in every lock state.
    for (int extra :
        { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
        xcb_grab_key(other.c, 0, screen->root, uint16_t(XCB_MOD_MASK_1 | extra), 191, XCB_GRAB_MODE_ASYNC,
            XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));

    RecordedGrab tap(xvfb->display(), platform::GrabVerdict::swallow);
    ASSERT_TRUE(tap.grab);
    tap.grab->request(KeyGrabMode::chords, { { 105, 0x80000 } }); // Option+F13
    auto notice = tap.firstNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, KeyGrabNotice::Kind::refused);
    EXPECT_EQ(notice->refusal, platform::GrabRefusal::conflict);

    // The whole keyboard held by another client (a locker): a conflict too.
    ASSERT_TRUE(other.canGrabKeyboard());
    auto* held = xcb_grab_keyboard_reply(other.c,
        xcb_grab_keyboard(
            other.c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    free(held);
    RecordedGrab second(xvfb->display(), platform::GrabVerdict::swallow);
    second.grab->request(KeyGrabMode::keyboard, {});
    notice = second.firstNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, KeyGrabNotice::Kind::refused);
    EXPECT_EQ(notice->refusal, platform::GrabRefusal::conflict);
    EXPECT_NE(notice->detail.find("held by another client"), std::string::npos) << notice->detail;
    xcb_ungrab_keyboard(other.c, XCB_CURRENT_TIME);
    xcb_ungrab_key(other.c, XCB_GRAB_ANY, screen->root, XCB_MOD_MASK_ANY);
    xcb_flush(other.c);

    EXPECT_EQ(platform::KeyGrab::startX11(":4093", {}, {}, {}), nullptr) << "no display: unusable";
}

TEST_F(KeyTapX11, KeyHandedBackUnderTheKeyboardGrabReachesTheFocusedWindow)
{
    Typist app(xvfb->display());
    ASSERT_TRUE(mapFocusedWindow(app));
    std::vector<uint8_t> got;
    const auto windowGot = [&](uint8_t type) { return KeyTapX11::windowGot(app, kLetterA, type, got); };
    struct Case {
        const char* what;
        bool holdUntilSeen; // the key's release comes only once the window has its press
    };
    // A key still held when the grab hands it back is the usual case for a person; the server
    // drops a second press of a key it has down.
    const Case cases[] = { { "a quick tap", false }, { "a key held while it is handed back", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        RecordedGrab tap(xvfb->display(), platform::GrabVerdict::passLocally);
        tap.grab->request(KeyGrabMode::keyboard, {});
        ASSERT_TRUE(tap.firstNotice());
        Typist typist(xvfb->display());
        typist.key(kLetterA, true);
        if (c.holdUntilSeen) {
            EXPECT_TRUE(windowGot(XCB_KEY_PRESS));
        }
        typist.key(kLetterA, false);
        EXPECT_TRUE(windowGot(XCB_KEY_RELEASE));
        EXPECT_EQ(got, (std::vector<uint8_t> { XCB_KEY_PRESS, XCB_KEY_RELEASE })) << "one press, one release";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (tap.grab->heldMode() != KeyGrabMode::keyboard && std::chrono::steady_clock::now() < deadline)
            usleep(20'000);
        EXPECT_EQ(tap.grab->heldMode(), KeyGrabMode::keyboard) << "the keyboard was taken back";
        EXPECT_FALSE(Typist(xvfb->display()).canGrabKeyboard());
        EXPECT_EQ(tap.keyCount(), 2u) << "the grab decided on the person's two events, not its own";
    }
}

// The escape chord lets the keyboard go while the person types on: a key that reached the grab
// before it let go (its thread behind on a busy machine) is typed to the focused window after the
// grab's end, press and release, as if the grab had let go sooner.
TEST_F(KeyTapX11, AKeyTypedWhileTheGrabLetsGoReachesTheFocusedWindow)
{
    constexpr uint8_t kEscape = 9;
    Typist app(xvfb->display());
    ASSERT_TRUE(mapFocusedWindow(app));
    std::mutex mutex;
    std::condition_variable told;
    bool decide = false, held = false;
    auto grab = platform::KeyGrab::startX11(
        xvfb->display(),
        [&](const GrabbedKey& key) {
            if (key.type != InputEventType::keyDown)
                return platform::GrabVerdict::swallow;
            // The thread is held on the chord's press until the letter is typed behind it.
            std::unique_lock lock(mutex);
            told.wait_for(lock, std::chrono::seconds(15), [&] { return decide; });
            return platform::GrabVerdict::releaseKeyboard;
        },
        [&](const KeyGrabNotice& notice) {
            std::lock_guard lock(mutex);
            held = held || notice.kind == KeyGrabNotice::Kind::held;
            told.notify_all();
        },
        { .stallLimit = std::chrono::seconds(60) });
    ASSERT_TRUE(grab);
    grab->request(KeyGrabMode::keyboard, {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(15), [&] { return held; }));
    }
    Typist typist(xvfb->display());
    typist.key(kEscape, true);
    typist.key(kEscape, false);
    typist.key(kLetterA, true);
    typist.key(kLetterA, false);
    {
        std::lock_guard lock(mutex);
        decide = true;
    }
    told.notify_all();
    std::vector<uint8_t> got;
    EXPECT_TRUE(windowGot(app, kLetterA, XCB_KEY_RELEASE, got)) << "the letter was lost with the grab";
    EXPECT_EQ(got, (std::vector<uint8_t> { XCB_KEY_PRESS, XCB_KEY_RELEASE })) << "one press, one release";
    EXPECT_TRUE(Typist(xvfb->display()).canGrabKeyboard()) << "the keyboard stayed taken";
}

// A key handed back to this desktop is noted in the ledger with the grab's mark, so the window it
// lands in (the session's, when no binding takes it) can tell a key the decision kept here from
// one only handed back: under the keyboard grab, typed back down and up; under a chord grab, the
// press the server replays.
TEST_F(KeyTapX11, AKeyHandedBackIsNotedWithWhatTheDecisionMadeOfIt)
{
    auto& ledger = platform::PostedEventLedger::shared();
    const auto noted = [&](int64_t marker, platform::LedgerKind kind, uint8_t xKeycode) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ledger.claimMarked(marker, kind, xKeycode, platform::LedgerReader::sessionWindow))
                return true;
            usleep(20'000);
        }
        return false;
    };
    const auto press = platform::LedgerKind::keyPress, release = platform::LedgerKind::keyRelease;
    struct Case {
        const char* what;
        platform::GrabVerdict verdict;
        KeyGrabMode mode;
        int64_t marker; // the mark the key's events carry
        bool releaseNoted; // the grab types the release back itself
    };
    const Case cases[] = {
        { "kept here, every key grabbed", platform::GrabVerdict::keepHere, KeyGrabMode::keyboard,
            platform::kKeptHereMarker, true },
        { "only handed back, every key grabbed", platform::GrabVerdict::passLocally, KeyGrabMode::keyboard,
            platform::kHandedBackMarker, true },
        { "kept here, the Super+Tab chord grabbed", platform::GrabVerdict::keepHere, KeyGrabMode::chords,
            platform::kKeptHereMarker, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ledger.clear();
        RecordedGrab tap(xvfb->display(), c.verdict);
        tap.grab->request(c.mode, { { 48, 0x100000 } });
        ASSERT_TRUE(tap.firstNotice());
        Typist typist(xvfb->display());
        typist.key(kSuperL, true);
        typist.key(kTab, true);
        typist.key(kTab, false);
        typist.key(kSuperL, false);
        EXPECT_TRUE(noted(c.marker, press, kTab));
        if (c.releaseNoted) {
            EXPECT_TRUE(noted(c.marker, release, kTab));
        }
        // A key only handed back is never taken for one kept here (the grab's own echoes, typed
        // to flip a key's state first, carry the plain mark whatever the decision).
        if (c.marker == platform::kHandedBackMarker) {
            EXPECT_FALSE(ledger.claimMarked(
                platform::kKeptHereMarker, press, kTab, platform::LedgerReader::sessionWindow));
            EXPECT_FALSE(ledger.claimMarked(
                platform::kKeptHereMarker, release, kTab, platform::LedgerReader::sessionWindow));
        }
    }
    ledger.clear();
}

// A key handed back that a binding of the desktop takes (the way a window manager binds its
// screenshot key): the grab cannot take the keyboard back, and the key's release, which reached the
// grab before it had decided on the press, is typed to the desktop too. Otherwise the key stays down
// there, and the binding holds the keyboard for ever.
TEST_F(KeyTapX11, AKeyABindingTookWhenHandedBackIsLetUpThereToo)
{
    constexpr uint8_t kF13 = 191;
    Typist binder(xvfb->display());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(binder.c)).data->root;
    xcb_grab_key(binder.c, 1, root, XCB_MOD_MASK_ANY, kF13, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(binder.c, xcb_get_input_focus(binder.c), nullptr));

    std::mutex mutex;
    std::condition_variable told;
    bool decide = false;
    std::vector<KeyGrabNotice> notices;
    auto grab = platform::KeyGrab::startX11(
        xvfb->display(),
        [&](const GrabbedKey&) {
            std::unique_lock lock(mutex);
            told.wait_for(lock, std::chrono::seconds(15), [&] { return decide; });
            return platform::GrabVerdict::passLocally;
        },
        [&](const KeyGrabNotice& notice) {
            std::lock_guard lock(mutex);
            notices.push_back(notice);
            told.notify_all();
        },
        { .stallLimit = std::chrono::seconds(60) });
    ASSERT_TRUE(grab);
    grab->request(KeyGrabMode::keyboard, {});
    const auto noticed = [&](KeyGrabNotice::Kind kind) {
        std::unique_lock lock(mutex);
        return told.wait_for(lock, std::chrono::seconds(15), [&] {
            return std::any_of(notices.begin(), notices.end(), [&](const auto& n) { return n.kind == kind; });
        });
    };
    ASSERT_TRUE(noticed(KeyGrabNotice::Kind::held));

    // Pressed and let go before the grab decides on the press: both wait at the grab.
    Typist typist(xvfb->display());
    typist.key(kF13, true);
    typist.key(kF13, false);
    {
        std::lock_guard lock(mutex);
        decide = true;
    }
    told.notify_all();
    EXPECT_TRUE(noticed(KeyGrabNotice::Kind::refused)) << "the binding did not take the keyboard";

    // The binding lets the keyboard go once the key is up there: another client can take it.
    bool freed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!freed && std::chrono::steady_clock::now() < deadline) {
        freed = Typist(xvfb->display()).canGrabKeyboard();
        if (!freed)
            usleep(50'000);
    }
    EXPECT_TRUE(freed) << "the key stayed down on the desktop, and its binding kept the keyboard";
    grab.reset();
    xcb_ungrab_key(binder.c, kF13, root, XCB_MOD_MASK_ANY);
    typist.key(kF13, false); // left up for the next cases, whatever happened here
}

TEST_F(KeyTapX11, StuckMainLoopLetsTheKeyboardGoAndAHeldKeyIsOwedItsUp)
{
    kovra::test::TempHome home;
    auto decider = std::make_shared<test::TableTapDecider>();
    std::vector<test::SentKey> sent;
    SystemKeyTap::Services s(platform::Defaults(std::filesystem::path(home.path().toStdString()) / "s.conf"));
    s.decider = decider;
    const std::string display = xvfb->display();
    s.makeGrab = [display](platform::KeyGrab::Decide d, platform::KeyGrab::Notify n) {
        return platform::KeyGrab::startX11(display, std::move(d), std::move(n), {});
    };
    s.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    s.deliverKey = [&](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
        sent.push_back({ "desk", code, down, flags });
        return std::string("desk");
    };
    s.deliverKeyTo = [&](const std::string& seat, uint16_t code, bool down, uint64_t flags) {
        sent.push_back({ seat, code, down, flags });
    };
    s.trusted = [] { return true; };
    SystemKeyTap tap(std::move(s));
    tap.setLevel(TapDecider::Level::immersive);
    tap.sessionDidStart();
    ASSERT_TRUE(test::spinUntil([&] { return tap.tapPointLabel.get() == "HID"; }));

    Typist typist(display);
    EXPECT_FALSE(typist.canGrabKeyboard());
    typist.key(kLetterA, true); // held while the main loop is stuck
    ASSERT_TRUE(test::spinUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(sent.front(), (test::SentKey { "desk", 0, true, 0 }));

    // The main loop stops answering for 5 s; meanwhile another client gets the keyboard.
    std::atomic<bool> freed { false };
    std::thread probe([&] {
        Typist other(display);
        for (int i = 0; i < 50 && !freed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            freed = other.canGrabKeyboard();
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    probe.join();
    EXPECT_TRUE(freed);
    typist.key(kLetterA, false); // its up acts here: the keyboard was let go

    // Back on its feet, the tap owes the seat the up and takes the keyboard again.
    ASSERT_TRUE(test::spinUntil([&] { return sent.size() >= 2; }));
    EXPECT_EQ(sent[1], (test::SentKey { "desk", 0, false, 0 }));
    ASSERT_TRUE(test::spinUntil([&] { return !Typist(display).canGrabKeyboard(); }));

    tap.quitNow();
    EXPECT_TRUE(typist.canGrabKeyboard()) << "quitting lets the keyboard go";
}

TEST_F(KeyTapX11, KeyhookSelftestSwitchStatuses)
{
    kovra::test::TempHome home;
    auto run = [&](const std::string& display) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KOVRA_DESKTOP_PATH), { QStringLiteral("--keyhook-selftest") });
        EXPECT_TRUE(p.waitForFinished(20000));
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    auto [status, output] = run(xvfb->display());
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("RESULT: PASS"));

    Typist locker(xvfb->display());
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(locker.c)).data;
    free(xcb_grab_keyboard_reply(locker.c,
        xcb_grab_keyboard(
            locker.c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    std::tie(status, output) = run(xvfb->display());
    EXPECT_EQ(status, 2) << output.toStdString();
    EXPECT_TRUE(output.contains("RESULT: NOT MEASURED"));
    xcb_ungrab_keyboard(locker.c, XCB_CURRENT_TIME);
    xcb_flush(locker.c);

    std::tie(status, output) = run(":4093");
    EXPECT_EQ(status, 2) << output.toStdString();
}

} // namespace
} // namespace kovra::viewer
