// The input gate's hierarchy work: which devices float, the float record, giving them back (over a
// recording fake), and the real thing on a private Xvfb (float and give back) and a nested Xephyr
// (what floated devices type).
#include "platform/event_tap.h"
#include "platform/input_gate.h"
#include "platform/key_grab_registry.h"
#include "support/async_wait.h"
#include "support/xephyr_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace kovra::platform {
namespace {

using Use = InputDevice::Use;

class RecordingHierarchy final : public DeviceHierarchy {
public:
    std::vector<InputDevice> list;
    std::vector<std::string> calls;
    std::vector<InputDevice> devices() override { return list; }
    bool floatDevice(int id) override
    {
        calls.push_back("float " + std::to_string(id));
        return true;
    }
    bool attach(int id, int master) override
    {
        calls.push_back("attach " + std::to_string(id) + " to " + std::to_string(master));
        return true;
    }
};

std::vector<InputDevice> desk()
{
    return { { 2, "Virtual core pointer", Use::masterPointer, 3 },
        { 3, "Virtual core keyboard", Use::masterKeyboard, 2 },
        { 4, "Virtual core XTEST pointer", Use::slavePointer, 2 },
        { 5, "Virtual core XTEST keyboard", Use::slaveKeyboard, 3 }, { 6, "USB Mouse", Use::slavePointer, 2 },
        { 7, "AT keyboard", Use::slaveKeyboard, 3 }, { 8, "Old tablet", Use::floating, 0 } };
}

TEST(InputGateHierarchy, FloatsOnlyAttachedDevicesThatAreNotXtest)
{
    std::vector<int> ids;
    for (const auto& d : devicesToFloat(desk()))
        ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<int> { 6, 7 }));
}

TEST(InputGateHierarchy, GivesBackWhatTheRecordNamesOrElseEveryFloatingDevice)
{
    RecordingHierarchy h;
    h.list = desk();
    h.list[4].use = Use::floating; // 6 and 7 floated by the gate
    h.list[5].use = Use::floating;
    // The record names 6 (to its master 2) and 7 with a master that is gone (chosen by kind);
    // 9 no longer exists; 8 was floating before the lock and is left alone.
    const FloatRecord record { 4242, { 6, 7, 9 }, { 2, 77, 3 }, ":5" };
    EXPECT_EQ(reattachDevices(h, record), (std::vector<int> { 6, 7 }));
    EXPECT_EQ(h.calls, (std::vector<std::string> { "attach 6 to 2", "attach 7 to 3" }));
    // Without a record every floating non-XTEST device comes back.
    h.calls.clear();
    EXPECT_EQ(reattachDevices(h, std::nullopt), (std::vector<int> { 6, 7, 8 }));
    EXPECT_EQ(h.calls.back(), "attach 8 to 2");
}

TEST(InputGateHierarchy, TheRecordRoundTripsAndDamagedOnesAreRefused)
{
    const FloatRecord record { 99, { 6, 7 }, { 2, 3 }, ":1" };
    EXPECT_EQ(decodeFloatRecord(encodeFloatRecord(record)), record);
    EXPECT_FALSE(decodeFloatRecord(R"({"pid":1,"devices":[0]})"));
    EXPECT_FALSE(decodeFloatRecord(R"({"pid":1,"devices":["6"]})"));
    EXPECT_FALSE(decodeFloatRecord(R"({"devices":[6]})"));
    const auto unpaired = decodeFloatRecord(R"({"pid":1,"devices":[6,7],"masters":[2]})");
    ASSERT_TRUE(unpaired);
    EXPECT_TRUE(unpaired->masters.empty());
}

int floatingCount(const std::string& display)
{
    auto h = openX11Hierarchy(display);
    int n = 0;
    for (const auto& d : h ? h->devices() : std::vector<InputDevice> {})
        n += d.use == Use::floating ? 1 : 0;
    return n;
}

TEST(InputGateX11, FloatsXvfbsDevicesAndGivesThemBackFromItselfOrFromItsRecord)
{
    test::XvfbServer server;
    ASSERT_TRUE(server.ok());
    auto h = openX11Hierarchy(server.display());
    ASSERT_TRUE(h);
    const auto planned = devicesToFloat(h->devices());
    ASSERT_EQ(planned.size(), 2u) << "Xvfb has its own mouse and keyboard slaves beside the XTEST ones";
    QTemporaryDir dir;
    const std::filesystem::path record = dir.path().toStdString() + "/kovra-lock-floated.json";
    std::string failure;
    auto gate = InputGate::startX11(
        server.display(), record, [](const HeldInput&) {}, &failure);
    ASSERT_TRUE(gate) << failure;
    EXPECT_EQ(floatingCount(server.display()), 2);
    const auto written = readFloatRecord(record);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->pid, getpid());
    EXPECT_EQ(written->display, server.display());
    gate.reset();
    EXPECT_EQ(floatingCount(server.display()), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
    for (const auto& d : h->devices()) {
        for (const auto& p : planned) {
            if (d.id == p.id) {
                EXPECT_EQ(d.attachment, p.attachment) << d.name << " is back on its own master";
            }
        }
    }

    // A run that died with the devices floated leaves its record; that alone gives them back.
    auto again = InputGate::startX11(
        server.display(), record, [](const HeldInput&) {}, &failure);
    ASSERT_TRUE(again) << failure;
    const auto left = readFloatRecord(record);
    ASSERT_TRUE(left);
    EXPECT_EQ(reattachDevices(*h, left).size(), 2u);
    EXPECT_EQ(floatingCount(server.display()), 0);
    again->release(); // nothing floats any more; the record goes
}

// A key grab of this process that does not give a keyboard up within the gate's wait: the keyboard
// floated all the same, so it is recorded and given back at the release, not left floating.
TEST(InputGateX11, AKeyboardAGrabKeepsPastTheWaitIsRecordedAndGivenBack)
{
    test::XvfbServer server;
    ASSERT_TRUE(server.ok());
    auto h = openX11Hierarchy(server.display());
    ASSERT_TRUE(h);
    const auto planned = devicesToFloat(h->devices());
    const auto keyboard = std::find_if(
        planned.begin(), planned.end(), [](const InputDevice& d) { return d.use == Use::slaveKeyboard; });
    ASSERT_NE(keyboard, planned.end());
    const int stuckGrab = 0; // holds the keyboard and never lets it go
    keyGrabRegistry().setHeldDevices(&stuckGrab, { { keyboard->id, keyboard->attachment } });
    QTemporaryDir dir;
    std::string failure;
    auto gate = InputGate::startX11(
        server.display(), dir.path().toStdString() + "/kovra-lock-floated.json", [](const HeldInput&) {}, &failure);
    keyGrabRegistry().setHeldDevices(&stuckGrab, {});
    ASSERT_TRUE(gate) << failure;
    const auto floated = gate->floated();
    EXPECT_NE(std::find(floated.begin(), floated.end(), keyboard->id), floated.end())
        << "the lock floated the keyboard but did not record it";
    gate.reset();
    EXPECT_EQ(floatingCount(server.display()), 0) << "a device stayed floating after the lock's release";
}

TEST(InputGateX11, ADeviceAttachedWhileTheGateRunsIsFloatedAndRecordedToo)
{
    test::XvfbServer server;
    ASSERT_TRUE(server.ok());
    auto h = openX11Hierarchy(server.display());
    ASSERT_TRUE(h);
    const auto planned = devicesToFloat(h->devices());
    ASSERT_EQ(planned.size(), 2u);
    // The keyboard is off before the lock and "plugged in" while it is up.
    const InputDevice keyboard = planned[0].use == Use::slaveKeyboard ? planned[0] : planned[1];
    ASSERT_TRUE(h->floatDevice(keyboard.id));
    QTemporaryDir dir;
    const std::filesystem::path record = dir.path().toStdString() + "/kovra-lock-floated.json";
    std::string failure;
    auto gate = InputGate::startX11(
        server.display(), record, [](const HeldInput&) {}, &failure);
    ASSERT_TRUE(gate) << failure;
    ASSERT_EQ(gate->floated().size(), 1u);
    ASSERT_TRUE(h->attach(keyboard.id, keyboard.attachment));
    // Up to 10 s: the gate's thread floats the newcomer once it hears of the change.
    for (int i = 0; i < 500 && gate->floated().size() < 2; ++i)
        usleep(20'000);
    EXPECT_EQ(gate->floated().size(), 2u);
    EXPECT_EQ(floatingCount(server.display()), 2);
    const auto written = readFloatRecord(record);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->devices.size(), 2u);
    gate.reset();
    EXPECT_EQ(floatingCount(server.display()), 0); // both go back, the newcomer to its master
}

TEST(InputGateX11, FloatsXephyrsDevicesWritesTheRecordAndReadsWhatTheyType)
{
    test::XephyrServer server;
    if (!server.ok())
        GTEST_SKIP() << "Xephyr is not available";
    auto h = openX11Hierarchy(server.display());
    ASSERT_TRUE(h);
    const auto planned = devicesToFloat(h->devices());
    ASSERT_EQ(planned.size(), 2u) << "Xephyr offers a virtual keyboard and mouse";
    QTemporaryDir dir;
    const std::filesystem::path record = dir.path().toStdString() + "/kovra-lock-floated.json";
    std::mutex mutex;
    std::vector<HeldInput> held;
    std::string failure;
    auto gate = InputGate::startX11(
        server.display(), record,
        [&](const HeldInput& in) {
            std::lock_guard guard(mutex);
            held.push_back(in);
        },
        &failure);
    ASSERT_TRUE(gate) << failure;
    EXPECT_EQ(gate->floated().size(), planned.size());
    EXPECT_EQ(floatingCount(server.display()), int(planned.size()));
    const auto written = readFloatRecord(record);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->pid, getpid());
    EXPECT_EQ(written->devices.size(), planned.size());
    EXPECT_EQ(written->display, server.display());
    EXPECT_TRUE(gate->live());

    // Keys typed into Xephyr's window reach its own keyboard, which is floated now: the gate
    // reads them, with the characters the layout types and Shift as held on that keyboard.
    // No window manager runs there: the focus follows the pointer into Xephyr's window. Xephyr
    // may still be busy with its first frames under load, so the typing is tried up to 3 times.
    const std::string typing = "DISPLAY=" + server.hostDisplay()
        + " xdotool mousemove 200 200 sleep 0.3 type --delay 40 'aB' >/dev/null 2>&1";
    std::string text;
    bool shifted = false;
    for (int attempt = 0; attempt < 3 && text.find("aB") == std::string::npos; ++attempt) {
        ASSERT_EQ(std::system(typing.c_str()), 0);
        for (int i = 0; i < 40; ++i) {
            {
                std::lock_guard guard(mutex);
                text.clear();
                for (const auto& in : held) {
                    if (in.kind == HeldInput::Kind::keyDown) {
                        text += in.text;
                        shifted = shifted || (in.text == "B" && in.shift);
                    }
                }
            }
            if (text.find("aB") != std::string::npos)
                break;
            usleep(50'000);
        }
    }
    EXPECT_NE(text.find("aB"), std::string::npos) << "held: " << text;
    EXPECT_TRUE(shifted);
    // Xephyr cannot take its devices back (see xephyr_server.h); the recording fake above covers
    // reattaching; the gate's own attempt at the end takes the server down with it.
    gate.reset();
}
// The desktop's key counter (the hardware clock tap's device copies) on Xephyr, whose keyboard
// is a real slave device: presses typed through its window count, so do other clients' XTest
// presses, modifiers do not, and a keyboard the gate floated still counts.
TEST(InputGateX11, TheKeyCounterCountsEveryKeyboardFloatedOrNotButNoModifiers)
{
    test::XephyrServer server;
    if (!server.ok())
        GTEST_SKIP() << "Xephyr is not available";
    std::atomic<int> presses { 0 };
    auto tap = EventTap::startX11(server.display(), [&](const ObservedEvent& e) {
        if (e.deviceKeyPress)
            ++presses;
    });
    ASSERT_TRUE(tap);
    const auto waitFor = [&](int n) {
        for (int i = 0; i < 100 && presses.load() < n; ++i)
            usleep(50'000);
        usleep(300'000); // and nothing more arrives
        return presses.load();
    };
    const auto throughWindow = [&](const std::string& keys) {
        const std::string command = "DISPLAY=" + server.hostDisplay()
            + " xdotool mousemove 200 200 sleep 0.3 type --delay 40 '" + keys + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    // Xephyr may still be busy with its first frames: the first press is waited for.
    for (int attempt = 0; attempt < 3 && presses.load() == 0; ++attempt) {
        ASSERT_TRUE(throughWindow("a"));
        waitFor(1);
    }
    ASSERT_GE(presses.load(), 1) << "nothing typed reached Xephyr's keyboard";
    int base = presses.load();
    ASSERT_TRUE(throughWindow("aB")); // a, Shift+b: Shift is no press of its own
    EXPECT_EQ(waitFor(base + 2), base + 2);
    base = presses.load();
    const std::string xtest = "DISPLAY=" + server.display() + " xdotool key c >/dev/null 2>&1";
    ASSERT_EQ(std::system(xtest.c_str()), 0);
    EXPECT_EQ(waitFor(base + 1), base + 1) << "another client's XTest press counts as well";

    QTemporaryDir dir;
    std::mutex mutex;
    std::string held;
    auto gate = InputGate::startX11(
        server.display(), dir.path().toStdString() + "/floated.json",
        [&](const HeldInput& in) {
            std::lock_guard guard(mutex);
            if (in.kind == HeldInput::Kind::keyDown)
                held += in.text;
        },
        nullptr);
    ASSERT_TRUE(gate);
    ASSERT_EQ(gate->floated().size(), 2u);
    base = presses.load();
    ASSERT_TRUE(throughWindow("d"));
    EXPECT_EQ(waitFor(base + 1), base + 1) << "a floated keyboard's press still counts";
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(held, "d") << "and the gate saw it too";
    }
    gate.reset(); // Xephyr goes down with the reattach (see xephyr_server.h)
}

// Modifiers the session still holds from XTest presses whose releases never came: the resync
// releases those the desk did not hold, never Caps Lock.
TEST(InputGateX11, TheResyncReleasesStaleModifiersButNotCapsLockOrTheDesks)
{
    test::XvfbServer server;
    ASSERT_TRUE(server.ok());
    const auto xdotool = [&](const std::string& args) {
        return std::system(("DISPLAY=" + server.display() + " xdotool " + args + " >/dev/null 2>&1").c_str());
    };
    constexpr uint64_t caps = 0x10000, shift = 0x20000, control = 0x40000, super = 0x100000;
    ASSERT_EQ(xdotool("keydown shift keydown ctrl keydown super key Caps_Lock"), 0);
    // The desk held Shift: Control and Super go, Shift and Caps Lock stay.
    auto first = resyncSessionModifiers(shift, server.display());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->before, caps | shift | control | super);
    EXPECT_EQ(first->after, caps | shift);
    auto second = resyncSessionModifiers(0, server.display());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->after, caps);
    EXPECT_FALSE(resyncSessionModifiers(0, server.display())) << "nothing stale is left";
    EXPECT_EQ(sessionCapsLock(server.display()), true);
    xdotool("key Caps_Lock");
    EXPECT_EQ(sessionCapsLock(server.display()), false);
}

// A gate started while the session has Caps Lock on reads its held keyboard with Caps Lock on: a
// letter types its capital. (A press from outside is no test of the turn back: Xephyr follows the
// outer display's lock as well.)
TEST(InputGateX11, AGateStartedUnderCapsLockGoesOnFromIt)
{
    test::XephyrServer server;
    if (!server.ok())
        GTEST_SKIP() << "Xephyr is not available";
    // Xephyr takes its Caps Lock from the outer display's.
    ASSERT_EQ(std::system(("DISPLAY=" + server.hostDisplay() + " xdotool key Caps_Lock >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(test::pumpUntil([&] { return sessionCapsLock(server.display()) == true; }, std::chrono::seconds(5)));
    QTemporaryDir dir;
    std::mutex mutex;
    std::vector<HeldInput> held;
    std::string failure;
    auto gate = InputGate::startX11(
        server.display(), dir.path().toStdString() + "/kovra-lock-floated.json",
        [&](const HeldInput& in) {
            std::lock_guard guard(mutex);
            held.push_back(in);
        },
        &failure);
    ASSERT_TRUE(gate) << failure;
    // Typed into Xephyr's window from the outer display (focus follows the pointer there); tried
    // up to 3 times while Xephyr may still be busy with its first frames.
    const std::string typing = "DISPLAY=" + server.hostDisplay()
        + " xdotool mousemove 200 200 sleep 0.3 key a >/dev/null 2>&1";
    std::string text;
    std::vector<bool> capsAtKeys;
    for (int attempt = 0; attempt < 3 && text.empty(); ++attempt) {
        ASSERT_EQ(std::system(typing.c_str()), 0);
        for (int i = 0; i < 40; ++i) {
            {
                std::lock_guard guard(mutex);
                text.clear();
                capsAtKeys.clear();
                for (const auto& in : held) {
                    if (in.kind == HeldInput::Kind::keyDown) {
                        text += in.text;
                        capsAtKeys.push_back(in.capsLock);
                    }
                }
            }
            if (!text.empty())
                break;
            usleep(50'000);
        }
    }
    EXPECT_EQ(text.substr(0, 1), "A") << "held: " << text;
    ASSERT_FALSE(capsAtKeys.empty());
    EXPECT_TRUE(capsAtKeys[0]);
    gate.reset(); // Xephyr goes down with the reattach (see xephyr_server.h)
}

} // namespace
} // namespace kovra::platform
