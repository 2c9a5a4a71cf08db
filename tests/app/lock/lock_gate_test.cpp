// The gate's decisions over an idle platform gate and a hand-run main queue: what is counted, what
// reaches the controller, drags coalesced to their newest point.
#include "app/lock/lock_gate.h"

#include <gtest/gtest.h>

#include <deque>

namespace kovra {
namespace {

using Kind = platform::HeldInput::Kind;

class NoDevices final : public platform::InputGate {
public:
    std::vector<int> floated() const override { return {}; }
    bool live() const override { return true; }
    void release() override { }
};

struct GateRig {
    std::deque<std::function<void()>> queue;
    double clock = 50;
    std::vector<std::string> lines;
    KovraLockGate gate { [this](std::function<void()> work) { queue.push_back(std::move(work)); },
        [this](const std::string& l) { lines.push_back(l); }, [this] { return clock; },
        [](platform::InputGate::Sink, std::string*) { return std::make_unique<NoDevices>(); } };
    std::vector<KovraLockGate::Pointer> pointers;
    std::vector<LockKey> keys;
    int activity = 0;
    std::vector<bool> caps;

    GateRig()
    {
        gate.onPointer = [this](const KovraLockGate::Pointer& p) { pointers.push_back(p); };
        gate.onKey = [this](const LockKey& k) { keys.push_back(k); };
        gate.onLocalActivity = [this] { ++activity; };
        gate.onCapsLock = [this](bool on) { caps.push_back(on); };
        gate.start();
    }
    void runQueue()
    {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
    void held(Kind kind, uint32_t detail, double x = 0, double y = 0, std::string text = {})
    {
        platform::HeldInput in;
        in.kind = kind;
        in.detail = detail;
        in.x = x;
        in.y = y;
        in.text = std::move(text);
        gate.held(in);
    }
};

TEST(LockGate, PostedInputPassesByItsMarkerAndHeldInputCountsAsLocal)
{
    GateRig rig;
    rig.gate.sawPosted(0x4B4F5652, true); // KOVR
    EXPECT_EQ(rig.gate.counts().lastRemoteAt, 50);
    rig.clock = 51;
    rig.gate.sawPosted(0x434F4845, false); // COHE
    rig.gate.sawPosted(0x41474E54, false); // AGNT
    EXPECT_EQ(rig.gate.counts().lastRemoteAt, 51);
    rig.clock = 52;
    rig.gate.sawPosted(0x504C5131, true); // a companion's key: passes, not remote
    rig.gate.sawPosted(0x1234, true); // another client's: nobody's
    rig.gate.sawPosted(0, true);
    auto c = rig.gate.counts();
    EXPECT_EQ(c.passed, 4);
    EXPECT_EQ(c.lastRemoteAt, 51);
    EXPECT_EQ(c.otherKeyDowns, 1);
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.lastLocalAt, 0);

    rig.held(Kind::keyDown, 38, 0, 0, "a"); // X keycode of A
    rig.runQueue();
    c = rig.gate.counts();
    EXPECT_EQ(c.held, 1);
    EXPECT_EQ(c.lastLocalAt, 52);
    EXPECT_EQ(c.otherKeyDowns, 2);
    ASSERT_EQ(rig.keys.size(), 1u);
    EXPECT_EQ(rig.keys[0], (LockKey { LockKey::Kind::character, "a" }));
    EXPECT_EQ(rig.activity, 1);
    EXPECT_NE(rig.lines.at(0).find("held a local event type 10 pid 0"), std::string::npos);
}

TEST(LockGate, ADragBurstArrivesOnceWithItsNewestPointAndAPressDropsIt)
{
    GateRig rig;
    rig.held(Kind::buttonDown, 1, 10, 10);
    rig.runQueue();
    for (int i = 1; i <= 5; ++i)
        rig.held(Kind::motion, 0, 10 + i, 20 + i);
    rig.runQueue();
    ASSERT_EQ(rig.pointers.size(), 2u);
    EXPECT_EQ(rig.pointers[0], (KovraLockGate::Pointer { KovraLockGate::Pointer::Kind::down, 10, 10 }));
    EXPECT_EQ(rig.pointers[1], (KovraLockGate::Pointer { KovraLockGate::Pointer::Kind::dragged, 15, 25 }));
    // A drag not yet delivered when the button comes up is dropped; the release arrives.
    rig.held(Kind::motion, 0, 40, 40);
    rig.held(Kind::buttonUp, 1, 41, 41);
    rig.runQueue();
    ASSERT_EQ(rig.pointers.size(), 3u);
    EXPECT_EQ(rig.pointers[2].kind, KovraLockGate::Pointer::Kind::up);
    // Moves without a button are activity at most once a second, never pointer events.
    rig.clock = 100;
    rig.held(Kind::motion, 0, 1, 1);
    rig.held(Kind::motion, 0, 2, 2);
    rig.runQueue();
    EXPECT_EQ(rig.pointers.size(), 3u);
    EXPECT_EQ(rig.activity, 2); // the press, and one of the two moves
}

TEST(LockGate, ModifiersHeldHereMakeChordsAndCapsLockIsReported)
{
    GateRig rig;
    platform::HeldInput ctrl;
    ctrl.kind = Kind::keyDown;
    ctrl.detail = 37; // Control_L
    ctrl.control = true;
    rig.gate.held(ctrl);
    platform::HeldInput c;
    c.kind = Kind::keyDown;
    c.detail = 54; // C
    c.text = "\x03";
    c.control = true;
    rig.gate.held(c);
    platform::HeldInput caps;
    caps.kind = Kind::keyDown;
    caps.detail = 66; // Caps Lock
    caps.capsLock = true;
    rig.gate.held(caps);
    rig.runQueue();
    ASSERT_EQ(rig.keys.size(), 1u) << "modifier keys are no keys of the field";
    EXPECT_EQ(rig.keys[0].kind, LockKey::Kind::other);
    EXPECT_EQ(rig.caps, (std::vector<bool> { true }));
    EXPECT_EQ(rig.gate.counts().held, 3);
}

// Each start reads a keyboard whose own state begins with Caps Lock off: a Caps Lock left on by
// the lock before is reported off again, and the next press on is reported, not taken for no change.
TEST(LockGate, EachStartBeginsWithCapsLockOffAndReportsTheNextPress)
{
    GateRig rig;
    platform::HeldInput caps;
    caps.kind = Kind::keyDown;
    caps.detail = 66; // Caps Lock
    caps.capsLock = true;
    rig.gate.held(caps);
    rig.runQueue();
    rig.gate.stop();
    ASSERT_TRUE(rig.gate.start());
    rig.runQueue();
    EXPECT_EQ(rig.caps, (std::vector<bool> { true, false }));
    rig.gate.held(caps);
    rig.runQueue();
    EXPECT_EQ(rig.caps, (std::vector<bool> { true, false, true }));
}

} // namespace
} // namespace kovra
