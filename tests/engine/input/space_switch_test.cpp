// Workspace switching against a scripted shortcut backend whose timers run when the test says.
#include "engine/input/space_switch.h"

#include <gtest/gtest.h>

#include <map>

using kovra::SpaceSwitch;

namespace {

constexpr uint64_t kCtrl = 0x40000;

struct ScriptedBackend {
    std::map<int32_t, bool> enabled { { 79, false }, { 81, false }, { 33, false } };
    std::map<int32_t, SpaceSwitch::Binding> bindings { { 79, { 123, uint32_t(kCtrl) } },
        { 81, { 124, uint32_t(kCtrl) } }, { 33, { 125, uint32_t(kCtrl) } } };
    int failingSets = 0;
    double now = 0;
    std::multimap<double, std::function<void()>> timers;

    void install()
    {
        SpaceSwitch::Backend b;
        b.isEnabled = [this](int32_t id) -> std::optional<bool> { return enabled[id]; };
        b.setEnabled = [this](int32_t id, bool on) {
            if (failingSets > 0) {
                --failingSets;
                return false;
            }
            enabled[id] = on;
            return true;
        };
        b.binding = [this](int32_t id) -> std::optional<SpaceSwitch::Binding> {
            const auto it = bindings.find(id);
            return it == bindings.end() ? std::nullopt : std::optional(it->second);
        };
        b.after = [this](double s, std::function<void()> work) { timers.emplace(now + s, std::move(work)); };
        SpaceSwitch::setBackend(b);
    }
    void advance(double to)
    {
        while (!timers.empty() && timers.begin()->first <= to + 1e-9) {
            auto node = timers.extract(timers.begin());
            now = node.key();
            node.mapped()();
        }
        now = to;
    }
};

TEST(SpaceSwitch, SwipeOpensTheShortcutForItsMoment)
{
    ScriptedBackend b;
    b.install();
    EXPECT_EQ(SpaceSwitch::handle(123, kCtrl | 0xA00000, true, true),
        "input: swipe — this computer has shortcut 79 off, so Kovra turned it on for the swipe (Velko 2026-10-29, "
        "pick 1A)");
    EXPECT_TRUE(b.enabled[79]);
    b.advance(0.4);
    EXPECT_EQ(SpaceSwitch::handle(123, kCtrl, true, true), std::nullopt); // renewed
    b.advance(0.9);
    EXPECT_TRUE(b.enabled[79]); // the first close belongs to an older swipe
    b.advance(1.0);
    EXPECT_FALSE(b.enabled[79]);

    SpaceSwitch::handle(124, kCtrl, true, true);
    b.advance(1.1);
    SpaceSwitch::handle(124, kCtrl, false, true);
    b.advance(1.16);
    EXPECT_FALSE(b.enabled[81]); // 0.05 s after the key-up
    EXPECT_FALSE(SpaceSwitch::anyOpen());
}

TEST(SpaceSwitch, TypedArrowClosesFirstAndOtherKeysAreNotHandled)
{
    ScriptedBackend b;
    b.install();
    SpaceSwitch::handle(124, kCtrl, true, true);
    EXPECT_EQ(SpaceSwitch::handle(124, kCtrl, true, false),
        "input: typed Control-arrow during a swipe's moment: shortcut 81 back off first, so the key reaches "
        "the app");
    EXPECT_FALSE(b.enabled[81]);
    for (auto [code, flags] : { std::pair { 123, kCtrl | 0x20000 }, { 123, 0x100000ul }, { 126, kCtrl } }) {
        EXPECT_EQ(SpaceSwitch::handle(code, flags, true, true), std::nullopt) << code;
    }
    b.bindings[79] = { 123, uint32_t(kCtrl | 0x80000) };
    EXPECT_EQ(SpaceSwitch::handle(123, kCtrl, true, true),
        "input: swipe 79 — this computer's shortcut is off and bound to another key; key posted as is");
    b.enabled[33] = true; // the person's own shortcut: left alone
    EXPECT_EQ(SpaceSwitch::handle(125, kCtrl, true, true), std::nullopt);
    b.advance(5);
    EXPECT_TRUE(b.enabled[33]);
}

TEST(SpaceSwitch, FailedClosesEndStuckUntilCloseAll)
{
    ScriptedBackend b;
    b.install();
    SpaceSwitch::handle(123, kCtrl, true, true);
    b.failingSets = 4;
    b.advance(10);
    EXPECT_TRUE(b.enabled[79]);
    EXPECT_TRUE(SpaceSwitch::isStuckForTest(79));
    SpaceSwitch::closeAll();
    EXPECT_FALSE(b.enabled[79]);
    EXPECT_FALSE(SpaceSwitch::isStuckForTest(79));
}

TEST(SpaceSwitch, DesktopBackendIsUnavailable)
{
    SpaceSwitch::setBackend(SpaceSwitch::Backend::windowServer());
    EXPECT_EQ(SpaceSwitch::handle(123, kCtrl, true, true),
        "input: swipe 79 — workspaces not offered by this window manager, nor a shortcut call; key posted "
        "as is");
}

} // namespace
