// Audio devices: the choice of the device in use, the simulated backend, and the PulseAudio
// backend against a private sound server with null devices.
#include "platform/audio_devices.h"
#include "platform/private_sound_server.h"
#include "platform/sim/sim_audio_devices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace kovra::platform;

namespace {

constexpr auto In = AudioDeviceKind::input;
constexpr auto Out = AudioDeviceKind::output;

std::vector<std::string> ids(const std::vector<AudioDevice>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.id);
    return out;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return done();
}

} // namespace

TEST(AudioDevices, DeviceInUse)
{
    const AudioDevice a { "a", "A", In, false }, b { "b", "B", In, true }, c { "c", "C", In, false };
    struct Case {
        const char* name;
        std::vector<AudioDevice> devices;
        std::string selected;
        std::optional<std::string> expected;
    };
    for (const Case& t : std::vector<Case> {
             { "default", { a, b, c }, "", "b" },
             { "selected", { a, b, c }, "c", "c" },
             { "selected is gone", { a, b }, "c", "b" },
             { "no default", { a, c }, "", "a" },
             { "nothing", {}, "a", std::nullopt },
         }) {
        const auto used = deviceInUse(t.devices, t.selected);
        EXPECT_EQ(used ? std::optional<std::string>(used->id) : std::nullopt, t.expected) << t.name;
    }
}

TEST(AudioDevices, SimulatedDevicesSelectionAndChanges)
{
    SimAudioDevices devices;
    std::atomic<int> changes = 0;
    devices.setOnChange([&] { ++changes; });
    EXPECT_EQ(devices.currentDevice(In)->id, "sim-microphone");
    EXPECT_EQ(devices.currentDevice(Out)->id, "sim-speakers");

    devices.setDevices(In, { { "sim-microphone", "Mic", In, true }, { "usb", "USB Mic", In, false } });
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(devices.selectDevice(In, "nope"));
    EXPECT_EQ(devices.currentDevice(In)->id, "sim-microphone");
    EXPECT_TRUE(devices.selectDevice(In, "usb"));
    EXPECT_EQ(devices.currentDevice(In)->id, "usb");
    EXPECT_EQ(devices.currentDevice(Out)->id, "sim-speakers"); // kinds are chosen apart

    // Unplugged: back to the default; plugged in again: the choice holds again.
    devices.setDevices(In, { { "sim-microphone", "Mic", In, true } });
    EXPECT_EQ(devices.currentDevice(In)->id, "sim-microphone");
    devices.setDevices(In, { { "sim-microphone", "Mic", In, true }, { "usb", "USB Mic", In, false } });
    EXPECT_EQ(devices.currentDevice(In)->id, "usb");
    EXPECT_TRUE(devices.selectDevice(In, "")); // follow the default again
    EXPECT_EQ(devices.currentDevice(In)->id, "sim-microphone");
    EXPECT_EQ(changes, 3);
}

using kovra::test::PrivateSoundServer;

TEST(AudioDevices, PulseAudioListsChoosesAndFollowsChanges)
{
    PrivateSoundServer sound;
    if (!sound.start())
        GTEST_SKIP() << "no pulseaudio binary to run a private sound server";
    auto devices = makePulseAudioDevices(sound.server());
    ASSERT_TRUE(devices) << sound.log().toStdString();
    EXPECT_EQ(devices->backendName(), "pulseaudio");
    std::atomic<int> changes = 0;
    devices->setOnChange([&] { ++changes; });

    // The output's monitor is a source too, but not an input device.
    const auto inputs = devices->devices(In);
    ASSERT_EQ(ids(inputs), (std::vector<std::string> { "microphone" }));
    EXPECT_EQ(inputs[0].name, "Microphone");
    EXPECT_TRUE(inputs[0].isDefault);
    const auto outputs = devices->devices(Out);
    ASSERT_EQ(ids(outputs), (std::vector<std::string> { "speakers" }));
    EXPECT_EQ(outputs[0].name, "Speakers");
    EXPECT_EQ(outputs[0].kind, Out);

    ASSERT_TRUE(sound.control({ "load-module", "module-null-sink", "sink_name=headset" }));
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }));
    EXPECT_TRUE(waitUntil([&] { return devices->devices(Out).size() == 2; }));
    EXPECT_TRUE(devices->selectDevice(Out, "headset"));
    EXPECT_EQ(devices->currentDevice(Out)->id, "headset");
    EXPECT_FALSE(devices->currentDevice(Out)->isDefault);

    ASSERT_TRUE(sound.control({ "set-default-sink", "headset" }));
    EXPECT_TRUE(waitUntil([&] {
        const auto current = devices->currentDevice(Out);
        return current && current->isDefault;
    }));
}

TEST(AudioDevices, WithoutASoundServerTheSystemFallsBackToSim)
{
    QTemporaryDir dir;
    const std::string nobody = "unix:" + dir.filePath("nobody-here").toStdString();
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(makePulseAudioDevices(nobody));
    EXPECT_LT(timer.elapsed(), 5000);

    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray::fromStdString(nobody));
    auto system = makeAudioDevices();
    if (saved.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->backendName(), "sim");
}
