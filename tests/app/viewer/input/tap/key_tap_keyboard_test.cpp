// The key tap under a person's keyboard: a private Xorg whose core keyboard is a physical slave
// device (the server's inputtest driver, not XTEST), openbox, and a focused window of another
// client. At Immersive the tap holds the whole keyboard; a chord kept here, typed again and again,
// sends the viewed computer nothing, not even its modifiers, and a lone modifier tap goes across
// whole every time. So does the escape chord, which lets the keyboard go (taken again each time).
#include "app/viewer/input/tap/system_key_tap.h"
#include "platform/input_gate.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xorg_dummy_server.h"
#include "support/xorg_test_hand.h"
#include "tap_test_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

namespace kovra::viewer {
namespace {

// X keycodes of the server's standard keymap, and the macOS codes the tap names them by.
constexpr uint8_t kXSuper = 133, kXShift = 50, kXControl = 37, kXAlt = 64, kX3 = 12, kXK = 45, kXJ = 44,
                  kXLetterX = 53, kXEscape = 9;
constexpr uint16_t kMacSuper = 55, kMacShift = 56, kMacControl = 59, kMacAlt = 58, kMac3 = 20, kMacK = 40,
                   kMacJ = 38, kMacX = 7, kMacEscape = 53;
constexpr uint64_t kCommand = 0x100000, kShiftFlag = 0x20000, kControlFlag = 0x40000, kOption = 0x80000;

class KeyTapKeyboard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xorg = new kovra::test::XorgDummyServer({ .small = true, .keys = true });
        if (!xorg->ok())
            return;
        keyboard = new kovra::test::XorgTestHand(xorg->keysSocket(), 640, 480);
        const QString openbox = QStandardPaths::findExecutable("openbox");
        if (openbox.isEmpty())
            return;
        wm = new QProcess;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xorg->display()));
        wm->setProcessEnvironment(env);
        wm->start(openbox, {});
        wm->waitForStarted(5000);
        kovra::test::waitForWindowManager(xorg->display());
    }
    static void TearDownTestSuite()
    {
        if (wm) {
            wm->terminate();
            wm->waitForFinished(3000);
        }
        delete wm;
        delete keyboard;
        delete xorg;
        wm = nullptr;
        keyboard = nullptr;
        xorg = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(xorg && xorg->ok()) << "Xorg with the dummy and inputtest drivers did not start";
        ASSERT_TRUE(keyboard->ok()) << "the inputtest keyboard did not answer";
        ASSERT_TRUE(wm) << "no openbox";
    }

    // A window of another client, mapped and focused: the session window's place.
    struct FocusedWindow {
        xcb_connection_t* c;
        explicit FocusedWindow(const std::string& display)
            : c(xcb_connect(display.c_str(), nullptr))
        {
            auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_window_t window = xcb_generate_id(c);
            const uint32_t events
                = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
            xcb_map_window(c, window);
            xcb_flush(c);
            for (int i = 0; i < 250 && !mapped; ++i) {
                while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                    mapped = mapped || (ev->response_type & 0x7f) == XCB_MAP_NOTIFY;
                    free(ev);
                }
                if (!mapped)
                    usleep(20'000);
            }
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        ~FocusedWindow() { xcb_disconnect(c); }
        // Whether a key event of `type` for `xKeycode` reached the window since the last look.
        bool got(uint8_t type, uint8_t xKeycode)
        {
            bool seen = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
                seen = seen || ((ev->response_type & 0x7f) == type && key->detail == xKeycode);
                free(ev);
            }
            return seen;
        }
        bool mapped = false;
    };

    static void typedAgainAndAgain(bool paced);
    static void floatedWhileTheTapDecides(bool releases);

    static inline kovra::test::XorgDummyServer* xorg = nullptr;
    static inline kovra::test::XorgTestHand* keyboard = nullptr;
    static inline QProcess* wm = nullptr;
};

// Each chord and tap four times; `paced`: each key only once the one before it has landed (at this
// desktop's window when handed back, else sent), as a person's keys come tens of milliseconds apart.
void KeyTapKeyboard::typedAgainAndAgain(bool paced)
{
    FocusedWindow window(xorg->display());
    ASSERT_TRUE(window.mapped);
    kovra::test::TempHome home;
    auto decider = std::make_shared<test::TableTapDecider>();
    const std::string why = "a screenshot chord of this computer";
    decider->rows[{ TapDecider::Level::immersive, kMac3, kCommand | kShiftFlag }]
        = { TapDecider::Verdict::local, why };
    decider->rows[{ TapDecider::Level::immersive, kMacK, kCommand | kShiftFlag }]
        = { TapDecider::Verdict::local, why };
    decider->rows[{ TapDecider::Level::immersive, kMacJ, kControlFlag | kOption }]
        = { TapDecider::Verdict::local, why };
    decider->rows[{ TapDecider::Level::immersive, kMacEscape, kControlFlag | kOption | kShiftFlag }]
        = { TapDecider::Verdict::releaseChord, std::nullopt };
    std::vector<test::SentKey> sent;
    SystemKeyTap::Services s(platform::Defaults(std::filesystem::path(home.path().toStdString()) / "s.conf"));
    s.decider = decider;
    const std::string display = xorg->display();
    s.makeGrab = [display](platform::KeyGrab::Decide d, platform::KeyGrab::Notify n) {
        return platform::KeyGrab::startX11(display, std::move(d), std::move(n), {});
    };
    s.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    s.deliverKey = [&](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
        sent.push_back({ "desk", code, down, flags & 0x1E0000 });
        return std::string("desk");
    };
    s.deliverKeyTo = [&](const std::string& seat, uint16_t code, bool down, uint64_t flags) {
        sent.push_back({ seat, code, down, flags & 0x1E0000 });
    };
    s.trusted = [] { return true; };
    SystemKeyTap tap(std::move(s));
    tap.setLevel(TapDecider::Level::immersive);
    tap.sessionDidStart();
    ASSERT_TRUE(test::spinUntil([&] { return tap.tapPointLabel.get() == "HID"; }));

    // One key event, handled by the server; paced, it has landed and the grab holds the keyboard
    // again (the window's round trip waits out the grab's hold of the server while it hands back).
    // `nowhere`: the key lands nowhere (the escape chord's key).
    const auto hit = [&](uint8_t key, bool press, bool nowhere = false) {
        const size_t before = sent.size();
        window.got(0, 0);
        ASSERT_TRUE(keyboard->key(key, press));
        if (!paced || nowhere)
            return;
        EXPECT_TRUE(test::spinUntil(
            [&] { return window.got(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key) || sent.size() > before; },
            std::chrono::seconds(15)))
            << "key " << int(key) << (press ? " press" : " release") << " landed nowhere";
        free(xcb_get_input_focus_reply(window.c, xcb_get_input_focus(window.c), nullptr));
    };
    const auto letGo = [&] {
        return test::spinUntil(
            [&] {
                return tap.level.get() == TapDecider::Level::shortcuts && tap.tapPointLabel.get() != "HID";
            },
            std::chrono::seconds(15));
    };
    // Presses in order, then releases in the reverse order. `escapes`: the last key lets the
    // keyboard go (paced, the releases come after that).
    const auto type = [&](std::vector<uint8_t> chord, bool escapes = false) {
        for (const uint8_t key : chord)
            hit(key, true, escapes && key == chord.back());
        if (escapes && paced) {
            EXPECT_TRUE(letGo()) << "the escape chord did not let the keyboard go";
        }
        for (auto it = chord.rbegin(); it != chord.rend(); ++it)
            hit(*it, false, escapes && *it == chord.back());
    };
    // A plain X after what was typed: once it is sent, everything before it has been decided.
    const auto sentUpToAnX = [&] {
        type({ kXLetterX });
        const test::SentKey xUp { "desk", kMacX, false, 0 };
        EXPECT_TRUE(test::spinUntil(
            [&] { return std::find(sent.begin(), sent.end(), xUp) != sent.end(); }, std::chrono::seconds(15)))
            << "the plain X never went across";
        std::vector<test::SentKey> before;
        for (const auto& k : sent)
            if (k.code != kMacX)
                before.push_back(k);
        sent.clear();
        return before;
    };

    struct Chord {
        const char* what;
        std::vector<uint8_t> keys;
        bool escapes = false; // lets the keyboard go: Immersive is chosen again after it
    };
    const Chord kept[] = { { "Super+Shift+3", { kXSuper, kXShift, kX3 } },
        { "Super+Shift+K", { kXSuper, kXShift, kXK } }, { "Ctrl+Alt+J", { kXControl, kXAlt, kXJ } },
        { "Ctrl+Alt+Shift+Esc", { kXControl, kXAlt, kXShift, kXEscape }, true } };
    for (const auto& chord : kept) {
        SCOPED_TRACE(chord.what);
        for (int time = 1; time <= 4; ++time) {
            type(chord.keys, chord.escapes);
            if (chord.escapes) {
                ASSERT_TRUE(letGo()) << "the escape chord did not let the keyboard go, typed " << time
                                     << " time(s)";
                tap.setLevel(TapDecider::Level::immersive);
                ASSERT_TRUE(test::spinUntil(
                    [&] { return tap.tapPointLabel.get() == "HID"; }, std::chrono::seconds(15)));
            }
            EXPECT_EQ(sentUpToAnX(), std::vector<test::SentKey> {}) << "typed " << time << " time(s)";
        }
    }

    struct Modifier {
        const char* what;
        uint8_t xKey;
        uint16_t macCode;
        uint64_t flag;
    };
    const Modifier lone[]
        = { { "Shift", kXShift, kMacShift, kShiftFlag }, { "Ctrl", kXControl, kMacControl, kControlFlag },
              { "Alt", kXAlt, kMacAlt, kOption }, { "Super", kXSuper, kMacSuper, kCommand } };
    for (const auto& modifier : lone) {
        SCOPED_TRACE(modifier.what);
        for (int time = 1; time <= 4; ++time) {
            type({ modifier.xKey });
            EXPECT_EQ(sentUpToAnX(),
                (std::vector<test::SentKey> { { "desk", modifier.macCode, true, modifier.flag },
                    { "desk", modifier.macCode, false, 0 } }))
                << "tapped " << time << " time(s)";
        }
    }
    // Every key handed back to this desktop was let up there too.
    auto keymap = xcb_query_keymap_reply(window.c, xcb_query_keymap(window.c), nullptr);
    ASSERT_TRUE(keymap);
    std::vector<int> down;
    for (int k = 8; k < 256; ++k)
        if (keymap->keys[k / 8] & (1u << (k % 8)))
            down.push_back(k);
    free(keymap);
    EXPECT_EQ(down, std::vector<int> {}) << "keys left down on this desktop";
    tap.quitNow();
}

TEST_F(KeyTapKeyboard, AKeptChordTypedAgainAndAgainSendsNothingAndALoneModifierTapGoesAcrossEveryTime)
{
    typedAgainAndAgain(true);
}

// The same keys as fast as the server takes them: a key that comes while the grab has let the
// keyboard go to hand one back is the focused window's, not the tap's.
TEST_F(KeyTapKeyboard, KeysTypedFasterThanTheGrabHandsThemBack)
{
    typedAgainAndAgain(false);
}

// A device's XInput 2 use as the server reports it (a keyboard a grab holds shows as floating).
int deviceUse(const std::string& display, uint16_t id)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    int use = -1;
    if (auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, id), nullptr)) {
        for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem;
             xcb_input_xi_device_info_next(&it))
            if (it.data->deviceid == id)
                use = it.data->type;
        free(r);
    }
    xcb_disconnect(c);
    return use;
}

// A keyboard attached while the tap holds the keyboard is held too (as one plugged in is); one
// another program floated is left to it.
TEST_F(KeyTapKeyboard, AKeyboardAttachedWhileTheTapHoldsIsHeldToo)
{
    const std::string display = xorg->display();
    auto hierarchy = platform::openX11Hierarchy(display);
    ASSERT_TRUE(hierarchy);
    std::optional<platform::InputDevice> person;
    for (const auto& d : platform::devicesToFloat(hierarchy->devices()))
        if (d.use == platform::InputDevice::Use::slaveKeyboard)
            person = d;
    ASSERT_TRUE(person);
    const uint16_t id = uint16_t(person->id);
    ASSERT_TRUE(hierarchy->floatDevice(person->id));

    kovra::test::TempHome home;
    SystemKeyTap::Services s(platform::Defaults(std::filesystem::path(home.path().toStdString()) / "s.conf"));
    s.decider = std::make_shared<test::TableTapDecider>();
    s.makeGrab = [display](platform::KeyGrab::Decide d, platform::KeyGrab::Notify n) {
        return platform::KeyGrab::startX11(display, std::move(d), std::move(n), {});
    };
    s.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    std::vector<test::SentKey> sent;
    s.deliverKey = [&](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
        sent.push_back({ "desk", code, down, flags & 0x1E0000 });
        return std::string("desk");
    };
    s.trusted = [] { return true; };
    auto tap = std::make_unique<SystemKeyTap>(std::move(s));
    tap->setLevel(TapDecider::Level::immersive);
    tap->sessionDidStart();
    ASSERT_TRUE(test::spinUntil([&] { return tap->tapPointLabel.get() == "HID"; }));
    // Floated by another program: not held, its keys reach neither the tap nor the desktop.
    ASSERT_TRUE(keyboard->key(kXLetterX, true));
    ASSERT_TRUE(keyboard->key(kXLetterX, false));
    EXPECT_TRUE(hierarchy->attach(person->id, person->attachment));
    EXPECT_TRUE(test::spinUntil([&] {
        return deviceUse(display, id) == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
    })) << "the keyboard attached while the tap held the keyboard was not held";
    // The tap's own key after it: once it is sent, the key typed while floating was not.
    ASSERT_TRUE(keyboard->key(kXLetterX, true));
    ASSERT_TRUE(keyboard->key(kXLetterX, false));
    const test::SentKey xUp { "desk", kMacX, false, 0 };
    EXPECT_TRUE(test::spinUntil([&] { return std::find(sent.begin(), sent.end(), xUp) != sent.end(); }));
    EXPECT_EQ(sent, (std::vector<test::SentKey> { { "desk", kMacX, true, 0 }, xUp }))
        << "a keyboard another program floated was held by the tap";
    tap->quitNow();
    tap.reset();
    EXPECT_EQ(deviceUse(display, id), XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) << "the keyboard stayed floating";
}

// Kovra Lock engaged on this desktop while the tap holds the person's keyboard: the lock floats it
// as it floats every other device, reads its keys, and gives it back when it ends. A key typed in
// the moment after the float, while the tap still holds the keyboard, reaches neither the viewed
// computer nor this desktop: the tap is kept deciding a key typed before (a J, held down) until the
// person has typed an X under the lock. `releases`: the J is the escape chord, so the tap lets the
// keyboard go before it has read the float; else the J goes across, and so does its release,
// which the float makes.
void KeyTapKeyboard::floatedWhileTheTapDecides(bool releases)
{
    FocusedWindow window(xorg->display());
    ASSERT_TRUE(window.mapped);
    std::vector<std::pair<uint8_t, uint8_t>> atTheWindow; // key event types and keycodes
    const auto landedAtTheWindow = [&] {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(window.c)) {
            const uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                atTheWindow.emplace_back(type, reinterpret_cast<const xcb_key_press_event_t*>(ev)->detail);
            free(ev);
        }
    };
    const std::string display = xorg->display();
    auto hierarchy = platform::openX11Hierarchy(display);
    ASSERT_TRUE(hierarchy);
    std::vector<int> planned;
    std::optional<int> person;
    for (const auto& d : platform::devicesToFloat(hierarchy->devices())) {
        planned.push_back(d.id);
        if (d.use == platform::InputDevice::Use::slaveKeyboard)
            person = d.id;
    }
    ASSERT_TRUE(person);

    // A client of the case's own: sees the server float the keyboard, and types a program's keys
    // through XTEST, which reach the tap through the core keyboard.
    struct Watch {
        xcb_connection_t* c;
        uint8_t xi = 0;
        explicit Watch(const std::string& display)
            : c(xcb_connect(display.c_str(), nullptr))
        {
            if (const auto* ext = xcb_get_extension_data(c, &xcb_input_id); ext && ext->present)
                xi = ext->major_opcode;
            free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
            struct {
                xcb_input_event_mask_t head;
                uint32_t mask;
            } all { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_HIERARCHY };
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            free(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &all.head)));
        }
        ~Watch() { xcb_disconnect(c); }
        // Whether the server has floated `id` since the last look.
        bool sawFloated(int id)
        {
            bool seen = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
                if ((ev->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == xi
                    && ge->event_type == XCB_INPUT_HIERARCHY) {
                    const auto* h = reinterpret_cast<const xcb_input_hierarchy_event_t*>(ev);
                    for (auto it = xcb_input_hierarchy_infos_iterator(h); it.rem;
                         xcb_input_hierarchy_info_next(&it))
                        seen = seen
                            || (it.data->deviceid == id
                                && (it.data->flags & XCB_INPUT_HIERARCHY_MASK_SLAVE_DETACHED));
                }
                free(ev);
            }
            return seen;
        }
        void typeKey(uint8_t key)
        {
            for (const uint8_t type : { XCB_KEY_PRESS, XCB_KEY_RELEASE })
                xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
    };

    // The tap's thread, deciding the J's press, waits until told.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, letThrough = false;
        void open()
        {
            std::lock_guard lock(mutex);
            letThrough = true;
            changed.notify_all();
        }
        bool held()
        {
            std::lock_guard lock(mutex);
            return holding;
        }
    } hold;
    auto decider = std::make_shared<test::TableTapDecider>();
    if (releases)
        decider->rows[{ TapDecider::Level::immersive, kMacJ, 0 }]
            = { TapDecider::Verdict::releaseChord, std::nullopt };
    decider->beforeDeciding = [&hold](TapDecider::Kind kind, uint16_t code) {
        if (kind != TapDecider::Kind::down || code != kMacJ)
            return;
        std::unique_lock lock(hold.mutex);
        hold.holding = true;
        hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.letThrough; });
    };

    kovra::test::TempHome home;
    std::vector<test::SentKey> sent;
    SystemKeyTap::Services s(platform::Defaults(std::filesystem::path(home.path().toStdString()) / "s.conf"));
    s.decider = decider;
    s.makeGrab = [display](platform::KeyGrab::Decide d, platform::KeyGrab::Notify n) {
        return platform::KeyGrab::startX11(display, std::move(d), std::move(n), {});
    };
    s.gateFacts = [] { return SystemKeyTap::GateFacts { true, true, false }; };
    s.deliverKey = [&](uint16_t code, bool down, uint64_t flags) -> std::optional<std::string> {
        sent.push_back({ "desk", code, down, flags & 0x1E0000 });
        return std::string("desk");
    };
    s.trusted = [] { return true; };
    SystemKeyTap tap(std::move(s));
    // A failed step lets the tap's thread go before the tap ends.
    const std::unique_ptr<Hold, void (*)(Hold*)> opened(&hold, [](Hold* h) { h->open(); });
    tap.setLevel(TapDecider::Level::immersive);
    tap.sessionDidStart();
    ASSERT_TRUE(test::spinUntil([&] { return tap.tapPointLabel.get() == "HID"; }));
    Watch watch(display);

    ASSERT_TRUE(keyboard->key(kXJ, true));
    ASSERT_TRUE(test::spinUntil([&] { return hold.held(); })) << "the tap never decided the J";

    std::mutex mutex;
    std::vector<uint32_t> read;
    auto starting = std::async(std::launch::async, [&] {
        return platform::InputGate::startX11(display,
            std::filesystem::path(home.path().toStdString()) / "floated.json",
            [&](const platform::HeldInput& in) {
                std::lock_guard lock(mutex);
                if (in.kind == platform::HeldInput::Kind::keyDown)
                    read.push_back(in.detail);
            });
    });
    EXPECT_TRUE(test::spinUntil([&] { return watch.sawFloated(*person); }, std::chrono::seconds(15)))
        << "the lock did not float the person's keyboard";
    // Under the lock, while the tap still holds the keyboard.
    ASSERT_TRUE(keyboard->key(kXLetterX, true));
    ASSERT_TRUE(keyboard->key(kXLetterX, false));
    hold.open();
    ASSERT_TRUE(test::spinUntil(
        [&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(15)));
    auto gate = starting.get();
    ASSERT_TRUE(gate);
    std::vector<int> floated = gate->floated();
    std::sort(floated.begin(), floated.end());
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(floated, planned) << "the lock left a device the tap held to the tap";

    // A program's key after what was typed: once it is sent (or, the keyboard let go, has reached
    // the window), everything before it was decided.
    int programKeys = 0;
    const auto sentUpToAProgramsKey = [&] {
        watch.typeKey(kXK);
        ++programKeys;
        const test::SentKey kUp { "desk", kMacK, false, 0 };
        const std::pair<uint8_t, uint8_t> kUpThere { XCB_KEY_RELEASE, kXK };
        EXPECT_TRUE(test::spinUntil(
            [&] {
                landedAtTheWindow();
                return releases ? std::count(atTheWindow.begin(), atTheWindow.end(), kUpThere) == programKeys
                                : std::count(sent.begin(), sent.end(), kUp) == programKeys;
            },
            std::chrono::seconds(15)))
            << "the program's key never landed";
    };
    sentUpToAProgramsKey();
    // Under the lock, the tap's hold given up: the lock reads the keys.
    ASSERT_TRUE(keyboard->key(kXJ, false));
    ASSERT_TRUE(keyboard->key(kXLetterX, true));
    ASSERT_TRUE(keyboard->key(kXLetterX, false));
    EXPECT_TRUE(test::spinUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(read.begin(), read.end(), kXLetterX) != read.end();
    })) << "the lock did not read the person's key";
    sentUpToAProgramsKey();
    EXPECT_EQ(deviceUse(display, uint16_t(*person)), XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
        << "the person's keyboard was attached again under the lock";
    const std::vector<test::SentKey> expected = releases
        ? std::vector<test::SentKey> {}
        : std::vector<test::SentKey> { { "desk", kMacJ, true, 0 }, { "desk", kMacJ, false, 0 },
              { "desk", kMacK, true, 0 }, { "desk", kMacK, false, 0 }, { "desk", kMacK, true, 0 },
              { "desk", kMacK, false, 0 } };
    EXPECT_EQ(sent, expected)
        << "a key typed under the lock went across, or the J typed before it stayed down";
    using Landed = std::vector<std::pair<uint8_t, uint8_t>>;
    const std::pair<uint8_t, uint8_t> kDownThere { XCB_KEY_PRESS, kXK }, kUpThere { XCB_KEY_RELEASE, kXK };
    const Landed landed = releases ? Landed { kDownThere, kUpThere, kDownThere, kUpThere } : Landed {};
    EXPECT_EQ(atTheWindow, landed) << "a key typed under the lock reached this desktop";
    tap.quitNow();
    gate.reset();
    for (const auto& d : hierarchy->devices()) {
        if (std::find(planned.begin(), planned.end(), d.id) != planned.end()) {
            EXPECT_NE(d.use, platform::InputDevice::Use::floating) << d.name << " stayed floating";
        }
    }
}

TEST_F(KeyTapKeyboard, KovraLockFloatsAKeyboardTheTapHolds)
{
    floatedWhileTheTapDecides(false);
}

TEST_F(KeyTapKeyboard, KovraLockFloatsAKeyboardTheTapLetsGoBeforeItHasReadTheFloat)
{
    floatedWhileTheTapDecides(true);
}

} // namespace
} // namespace kovra::viewer
