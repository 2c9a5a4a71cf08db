// The injector on a private Xvfb, read back by an X client of the test's own: pointer position,
// buttons, wheel, keys, typed text and modifier releases; and the input clock telling our events
// from another client's.
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "platform/event_poster.h"
#include "platform/mac_key_codes.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

using kovra::InputInjector;
using namespace std::chrono_literals;

namespace {

// A full-screen window with the keyboard focus that records what arrives.
class XReader {
public:
    struct Event {
        uint8_t type = 0;
        uint32_t detail = 0;
        int16_t x = 0;
        int16_t y = 0;
        uint16_t state = 0;
        std::optional<char32_t> character;
    };

    explicit XReader(const std::string& display)
    {
        conn_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const uint32_t values[] = { 1,
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS
                | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION };
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
            screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
            XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        syms_ = xcb_key_symbols_alloc(conn_);
    }
    ~XReader()
    {
        xcb_key_symbols_free(syms_);
        xcb_disconnect(conn_);
    }

    // Reads events until `done` holds for what arrived, at most `timeout`.
    bool waitFor(
        const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                take(ev);
                free(ev);
            }
            if (done(events_)) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<Event> of(uint8_t type) const
    {
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::u32string typed() const
    {
        std::u32string out;
        for (const auto& e : events_) {
            if (e.type == XCB_KEY_PRESS && e.character) {
                out.push_back(*e.character);
            }
        }
        return out;
    }
    void clear() { events_.clear(); }
    std::pair<int, int> pointer()
    {
        auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
        const std::pair<int, int> p { r->root_x, r->root_y };
        free(r);
        return p;
    }

private:
    void take(xcb_generic_event_t* ev)
    {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
            return;
        }
        if (type < XCB_KEY_PRESS || type > XCB_MOTION_NOTIFY) {
            return;
        }
        // Key, button and motion events share this layout.
        const auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        Event e { type, k->detail, k->root_x, k->root_y, k->state, std::nullopt };
        if (type == XCB_KEY_PRESS) {
            xcb_keysym_t sym
                = xcb_key_symbols_get_keysym(syms_, k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
            if (sym == 0) {
                sym = xcb_key_symbols_get_keysym(syms_, k->detail, 0);
            }
            e.character = sym == 0xff0d ? std::optional<char32_t>(U'\n')
                : sym == 0xff09         ? std::optional<char32_t>(U'\t')
                                        : kovra::platform::scalarForKeysym(sym);
        }
        events_.push_back(e);
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_key_symbols_t* syms_ = nullptr;
    std::vector<Event> events_;
};

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok());
        poster = kovra::platform::EventPoster::openX11(xvfb.display());
        ASSERT_NE(poster, nullptr);
        reader = std::make_unique<XReader>(xvfb.display());
        injector = std::make_unique<InputInjector>(
            InputInjector::Options { poster, nullptr, [](const std::string&) {} });
    }

    kovra::test::XvfbServer xvfb { 640, 480 };
    std::shared_ptr<kovra::platform::EventPoster> poster;
    std::unique_ptr<XReader> reader;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(X11InputTest, PointerLandsWhereTheMessageMapsIt)
{
    const uint32_t main = poster->mainDisplay();
    struct Case {
        const char* json;
        std::optional<kovra::platform::DesktopRect> crop; // streamed crop of the main display
        bool focusMain;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        { R"({"t":"move","x":0.5,"y":0.5})", std::nullopt, false, { 320, 240 } },
        { R"({"t":"move","x":0,"y":0})", std::nullopt, false, { 0, 0 } },
        { R"({"t":"move","x":0.25,"y":0.75})", std::nullopt, false, { 160, 360 } },
        { R"({"t":"move","x":0.5,"y":0.5,"f":1})", kovra::platform::DesktopRect { 0.5, 0.5, 0.5, 0.5 }, false,
            { 480, 360 } },
        { R"({"t":"move","x":0.5,"y":0.5})", kovra::platform::DesktopRect { 0.5, 0.5, 0.5, 0.5 }, false,
            { 320, 240 } },
        { R"({"t":"move","x":0,"y":1,"f":1})", kovra::platform::DesktopRect { 0.25, 0, 0.5, 0.5 }, true,
            { 160, 240 } },
    };
    for (const auto& c : cases) {
        injector = std::make_unique<InputInjector>(
            InputInjector::Options { poster, nullptr, [](const std::string&) {} });
        if (c.crop) {
            injector->liveGeometry = [main, crop = *c.crop] { return std::pair { main, crop }; };
        }
        if (c.focusMain) {
            injector->focusDisplay(main); // the streamed display itself: the crop stays
        }
        injector->handleForTest(c.json);
        EXPECT_TRUE(reader->waitFor([&](auto&) { return reader->pointer() == c.expected; })) << c.json;
        EXPECT_EQ(reader->pointer(), c.expected) << c.json;
    }
    // Far outside the display: refused, the pointer stays.
    injector->handleForTest(R"({"t":"move","x":5e6,"y":0.5})");
    EXPECT_EQ(reader->pointer(), cases[std::size(cases) - 1].expected);
}

TEST_F(X11InputTest, ButtonsAndWheelArrive)
{
    injector->handleForTest(R"({"t":"click","x":0.5,"y":0.25,"count":2})");
    injector->handleForTest(R"({"t":"click","x":0.1,"y":0.1,"button":"right"})");
    injector->handleForTest(R"({"t":"scroll","dy":2})");
    injector->handleForTest(R"({"t":"scroll","dy":-1,"dx":1})");
    injector->handleForTest(R"({"t":"scroll","u":"px","dy":25,"ph":"c"})");
    const std::vector<uint32_t> expected { 1, 1, 3, 4, 4, 5, 6, 4, 4 };
    // The last release can trail the last press.
    ASSERT_TRUE(reader->waitFor([&](auto&) {
        return reader->of(XCB_BUTTON_PRESS).size() >= expected.size()
            && reader->of(XCB_BUTTON_RELEASE).size() >= expected.size();
    }));
    const auto presses = reader->of(XCB_BUTTON_PRESS);
    std::vector<uint32_t> buttons;
    for (const auto& p : presses) {
        buttons.push_back(p.detail);
    }
    EXPECT_EQ(buttons, expected);
    EXPECT_EQ(std::pair(int(presses[0].x), int(presses[0].y)), std::pair(320, 120));
    EXPECT_EQ(std::pair(int(presses[2].x), int(presses[2].y)), std::pair(64, 48));
    EXPECT_EQ(reader->of(XCB_BUTTON_RELEASE).size(), expected.size());
}

TEST_F(X11InputTest, KeysAndTypedTextArrive)
{
    injector->handleForTest(R"({"t":"key","code":0,"down":true})");
    injector->handleForTest(R"({"t":"key","code":0,"down":false})");
    injector->handleForTest(R"({"t":"key","code":11,"down":true,"flags":131072})");
    injector->handleForTest(R"({"t":"key","code":11,"down":false,"flags":0})");
    ASSERT_TRUE(reader->waitFor([&](auto&) {
        return reader->typed().size() >= 2
            && reader->of(XCB_KEY_PRESS).size() == reader->of(XCB_KEY_RELEASE).size();
    }));
    EXPECT_EQ(reader->typed().substr(0, 2), U"aB");
    EXPECT_TRUE(injector->heldModifiersForTest().empty());

    struct Case {
        const char* name;
        std::string utf8;
        std::u32string expected;
    };
    const Case cases[] = {
        { "keymap", "Hello, World! 0-9 ~`{}|", U"Hello, World! 0-9 ~`{}|" },
        { "tab and return", "a\tb\n", U"a\tb\n" },
        { "outside the keymap", "é€ßΩ→漢😀", U"é€ßΩ→漢😀" },
        { "mixed and repeated", "naïve café €5 €6", U"naïve café €5 €6" },
    };
    for (const auto& c : cases) {
        reader->clear();
        injector->handleForTest(nlohmann::json { { "t", "text" }, { "s", c.utf8 } }.dump());
        // Releases can trail the last typed character: wait for both.
        reader->waitFor([&](auto&) {
            return reader->typed().size() >= c.expected.size()
                && reader->of(XCB_KEY_PRESS).size() == reader->of(XCB_KEY_RELEASE).size();
        });
        EXPECT_EQ(reader->typed(), c.expected) << c.name;
        EXPECT_EQ(reader->of(XCB_KEY_PRESS).size(), reader->of(XCB_KEY_RELEASE).size()) << c.name;
    }
}

TEST_F(X11InputTest, StrandedModifierIsReleasedOnTheDesktop)
{
    constexpr uint32_t kSuperL = 133;
    injector->handleForTest(R"({"t":"key","code":8,"down":true,"flags":1048576})");
    ASSERT_TRUE(reader->waitFor([&](auto&) {
        for (const auto& e : reader->of(XCB_KEY_PRESS)) {
            if (e.detail == 54 && (e.state & XCB_MOD_MASK_4)) {
                return true; // C with Super held
            }
        }
        return false;
    }));
    EXPECT_NE(poster->heldFlags() & kovra::platform::EventFlags::command, 0u);
    // The key-up is lost on the wire: 2 s later the injector lets go of Super by itself.
    EXPECT_TRUE(reader->waitFor(
        [&](auto&) {
            for (const auto& e : reader->of(XCB_KEY_RELEASE)) {
                if (e.detail == kSuperL) {
                    return true;
                }
            }
            return false;
        },
        6s));
    EXPECT_EQ(poster->heldFlags() & kovra::platform::EventFlags::command, 0u);
}

// The viewer's paste chord, as a viewer sends it after pushing its clipboard (the modifier key,
// then V carrying it): the app here gets Ctrl-V, its own paste, and no "v" under Super.
TEST_F(X11InputTest, ThePasteChordArrivesAsThisDesktopsPaste)
{
    constexpr uint32_t kV = 55;
    for (const bool shift : { false, true }) {
        SCOPED_TRACE(shift ? "with Shift" : "alone");
        reader->clear();
        const uint64_t flags = 0x100000 | (shift ? 0x20000 : 0);
        injector->handleForTest(
            nlohmann::json { { "t", "key" }, { "code", 55 }, { "down", true }, { "flags", flags } }.dump());
        injector->handleForTest(
            nlohmann::json { { "t", "key" }, { "code", 9 }, { "down", true }, { "flags", flags } }.dump());
        injector->handleForTest(
            nlohmann::json { { "t", "key" }, { "code", 9 }, { "down", false }, { "flags", flags } }.dump());
        injector->handleForTest(R"({"t":"key","code":55,"down":false,"flags":0})");
        ASSERT_TRUE(reader->waitFor([&](auto&) {
            bool vUp = false;
            for (const auto& e : reader->of(XCB_KEY_RELEASE))
                vUp |= e.detail == kV;
            return vUp && reader->of(XCB_KEY_PRESS).size() == reader->of(XCB_KEY_RELEASE).size();
        }));
        std::vector<uint16_t> statesAtV;
        for (const auto& e : reader->of(XCB_KEY_PRESS))
            if (e.detail == kV)
                statesAtV.push_back(e.state);
        ASSERT_EQ(statesAtV.size(), 1u);
        EXPECT_NE(statesAtV[0] & XCB_MOD_MASK_CONTROL, 0) << "V without Ctrl";
        EXPECT_EQ(statesAtV[0] & XCB_MOD_MASK_4, 0) << "V under Super";
        EXPECT_EQ(bool(statesAtV[0] & XCB_MOD_MASK_SHIFT), shift);
        EXPECT_TRUE(injector->heldModifiersForTest().empty());
    }
}

TEST_F(X11InputTest, InputClockCountsAnotherClientsEventsButNotOurs)
{
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    kovra::HardwareInputClock::resetForTest(false); // a clock an earlier case started reads its own display
    kovra::HardwareInputClock::start();
    ASSERT_TRUE(kovra::HardwareInputClock::idlesNow().has_value());
    const auto quietFor = [](size_t slot) { return (*kovra::HardwareInputClock::idlesNow())[slot]; };

    injector->handleForTest(R"({"t":"click","x":0.3,"y":0.3})");
    injector->handleForTest(R"({"t":"key","code":0})");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (kovra::HardwareInputClock::drivenNow() != kovra::HardwareInputClock::Driven::kovra
        && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(kovra::HardwareInputClock::drivenNow(), kovra::HardwareInputClock::Driven::kovra);
    std::this_thread::sleep_for(300ms); // the rest of our events reach the tap
    for (size_t slot : { 0, 1, 3 }) {
        EXPECT_EQ(quietFor(slot), kovra::HardwareInputClock::neverSeen) << slot;
    }

    // Another client posts a move and a click: a person's input as far as this desktop can tell.
    xcb_connection_t* other = xcb_connect(xvfb.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_test_fake_input(other, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 17, 23, 0);
    xcb_test_fake_input(other, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(other, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(other);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((quietFor(0) > 10 || quietFor(1) > 10) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(quietFor(0), 10);
    EXPECT_LT(quietFor(1), 10);
    EXPECT_EQ(quietFor(3), kovra::HardwareInputClock::neverSeen);
    EXPECT_EQ(kovra::HardwareInputClock::drivenNow(), kovra::HardwareInputClock::Driven::normal);
    xcb_disconnect(other);
}

} // namespace
