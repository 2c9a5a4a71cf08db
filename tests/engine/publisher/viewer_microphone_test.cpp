// The viewer-microphone receiver and its outputs without a sound server: the level lines, the copies
// delivered in order on its own queue, output changes and start failures, the device errors'
// texts, the exact device lookup and the conversion's capacity.
#include "engine/publisher/viewer_microphone.h"
#include "parlane/core/room.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

using namespace kovra;

namespace {

// An output that keeps what it was asked, and fails its start when told to.
class RecordedOutput : public KovraMicOutput {
public:
    explicit RecordedOutput(std::string name, bool failStart = false)
        : name_(std::move(name))
        , failStart_(failStart)
    {
    }
    void start(const platform::AudioFormat& format) override
    {
        calls.push_back("start " + std::to_string(int(format.sampleRate)));
        onQueue = onQueue && std::this_thread::get_id() != test;
        if (failStart_)
            throw KovraMicDeviceError::notInstalled();
    }
    void write(const platform::AudioPcmBuffer& buffer) override
    {
        calls.push_back("write " + std::to_string(buffer.frameLength()));
        onQueue = onQueue && std::this_thread::get_id() != test;
    }
    void stop() override { calls.push_back("stop"); }
    std::string whereItWent() const override { return "into " + name_; }

    std::vector<std::string> calls; // on the receiver's queue only
    bool onQueue = true;
    std::thread::id test = std::this_thread::get_id();

private:
    std::string name_;
    bool failStart_;
};

struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    ViewerMicrophoneReceiver::Log log()
    {
        return [this](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        };
    }
    std::vector<std::string> take()
    {
        std::lock_guard guard(lock);
        return std::exchange(lines, {});
    }
};

std::shared_ptr<platform::AudioPcmBuffer> int16Buffer(uint32_t frames, int16_t value, double rate = 48000)
{
    platform::AudioFormat format { platform::AudioCommonFormat::pcmInt16, rate, 1, false };
    auto buffer = platform::AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i)
        buffer->int16ChannelData(0)[i] = value;
    return buffer;
}

} // namespace

TEST(ViewerMicReceiver, LevelLinesComeWithTheFirstBufferAndEveryTwoSeconds)
{
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    Lines lines;
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(lines.log(), [&] { return now; });

    receiver->render(*int16Buffer(0, 1000));
    EXPECT_TRUE(lines.take().empty()) << "a buffer of 0 frames changes nothing";
    EXPECT_EQ(receiver->levelReport(), std::nullopt);

    receiver->render(*int16Buffer(480, -32768));
    EXPECT_EQ(lines.take(),
        std::vector<std::string> { "viewer mic: signal rms 0.0 dBFS peak 0.0 dBFS (480 frames)" })
        << "the first report covers the first buffer alone; -32768 is a peak of 1.0";

    // Digital silence for two seconds in 10 ms buffers: one line with the window's frames.
    for (int i = 0; i < 200; ++i) {
        now += std::chrono::milliseconds(10);
        receiver->render(*int16Buffer(480, 0));
    }
    EXPECT_EQ(lines.take(),
        std::vector<std::string> { "viewer mic: silence rms -120.0 dBFS peak -120.0 dBFS (96000 frames)" });
    EXPECT_EQ(receiver->levelReport(), std::nullopt) << "the window starts again after a report";
    receiver->render(*int16Buffer(480, 3277)); // 0.1 of full scale
    const auto level = receiver->levelReport();
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->rms, 0.1, 0.001);
    EXPECT_EQ(level->frames, 480);
}

TEST(ViewerMicReceiver, LevelTexts)
{
    struct Case {
        double rms, peak;
        int frames;
        const char* line;
    };
    const Case cases[] = {
        { 0.1, 0.5, 960, "viewer mic: signal rms -20.0 dBFS peak -6.0 dBFS (960 frames)" },
        { 0.001, 0.001, 10, "viewer mic: silence rms -60.0 dBFS peak -60.0 dBFS (10 frames)" },
        { 0.0000001, 0, 1, "viewer mic: silence rms -120.0 dBFS peak -120.0 dBFS (1 frames)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewerMic::levelLine(c.rms, c.peak, c.frames), c.line);
}

TEST(ViewerMicReceiver, CopiesGoInOrderOnItsQueueAndAnOutputChangeStopsTheOldOne)
{
    Lines lines;
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(lines.log());
    auto first = std::make_shared<RecordedOutput>("first");
    auto second = std::make_shared<RecordedOutput>("second");
    receiver->render(*int16Buffer(10, 1)); // no output: measured only
    receiver->setOutput(first);
    auto buffer = int16Buffer(20, 1);
    receiver->render(*buffer);
    buffer->int16ChannelData(0)[0] = 99; // the copy left with the call
    receiver->render(*int16Buffer(30, 1));
    receiver->setOutput(second);
    receiver->render(*int16Buffer(40, 1));
    receiver->settle();
    EXPECT_EQ(first->calls, (std::vector<std::string> { "start 48000", "write 20", "write 30", "stop" }));
    EXPECT_EQ(second->calls, (std::vector<std::string> { "start 48000", "write 40" }))
        << "the new output starts with the next buffer's format, though it is the old one's";
    EXPECT_TRUE(first->onQueue && second->onQueue) << "outputs are called on the receiver's queue only";
    const auto said = lines.take();
    EXPECT_NE(std::find(said.begin(), said.end(), "viewer mic: into first"), said.end());
    EXPECT_NE(std::find(said.begin(), said.end(), "viewer mic: into second"), said.end());

    receiver->detach(nullptr);
    receiver->settle();
    EXPECT_EQ(second->calls.back(), "stop");
    EXPECT_EQ(lines.take().back(), "viewer mic: stopped");
    receiver->detach(nullptr);
    EXPECT_EQ(lines.take(), std::vector<std::string> { "viewer mic: stopped" })
        << "said even without an output";
}

TEST(ViewerMicReceiver, AFailedStartIsSaidOnceAndItsBuffersAreNotWritten)
{
    Lines lines;
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(lines.log());
    auto failing = std::make_shared<RecordedOutput>("failing", true);
    receiver->setOutput(failing);
    for (int i = 0; i < 3; ++i)
        receiver->render(*int16Buffer(10, 1));
    receiver->settle();
    EXPECT_EQ(failing->calls, (std::vector<std::string> { "start 48000", "write 10", "write 10" }))
        << "the failed start's buffer is not written; later ones go to the output, which drops them";
    const auto said = lines.take();
    EXPECT_EQ(std::count(said.begin(), said.end(),
                  "viewer mic: output start failed: the \"Kovra Mic\" device is not installed on this computer"),
        1);
}

TEST(KovraMicDevice, ErrorTextsAndTheExactLookup)
{
    EXPECT_EQ(KovraMicDeviceError::notInstalled().description(),
        "the \"Kovra Mic\" device is not installed on this computer");
    EXPECT_EQ(KovraMicDeviceError::couldNotBind(-50).description(),
        "could not route audio to the Kovra Mic device (PulseAudio error -50)");
    EXPECT_EQ(KovraMicDeviceError::engineFailed("no stream").description(),
        "could not start audio playback: no stream");
    EXPECT_STREQ(KovraMicDeviceError::couldNotBind(7).what(),
        "could not route audio to the Kovra Mic device (PulseAudio error 7)");

    const std::vector<platform::SoundOutputDevice> devices {
        { 1, "speakers", 48000, 2 },
        { 2, "KovraMicrophoneDevice_UID_old", 44100, 2 },
        { 3, "kovramicrophonedevice_uid", 44100, 2 },
        { 4, "KovraMicrophoneDevice_UID", 44100, 1 },
        { 5, "KovraMicrophoneDevice_UID", 48000, 2 },
    };
    const auto found = KovraMicDeviceLookup::pick(devices);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 4u) << "the first whose UID is exactly the device's";
    EXPECT_EQ(KovraMicDeviceLookup::pick({ devices.begin(), devices.begin() + 3 }), std::nullopt)
        << "a UID that merely starts with the device's is not taken";
}

TEST(KovraMicDevice, AConvertedBufferGetsTheRatioPlus1024FramesOfRoom)
{
    struct Case {
        uint32_t frames;
        double from, to;
        uint32_t capacity;
    };
    const Case cases[] = {
        { 960, 48000, 44100, 882 + 1024 },
        { 480, 48000, 96000, 960 + 1024 },
        { 441, 44100, 48000, 480 + 1024 },
        { 1, 48000, 44100, 0 + 1024 },
        { 480, 0, 48000, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(micOutputCapacity(c.frames, c.from, c.to), c.capacity) << c.frames << " at " << c.from;
}

TEST(KovraMicDevice, WritesBeforeStartAndAfterStopDoNothing)
{
    KovraMicDeviceOutput output(std::string("unix:/nonexistent/kovra-test-socket"));
    output.write(*int16Buffer(10, 1));
    EXPECT_EQ(output.deviceFormat(), std::nullopt);
    try {
        output.start(int16Buffer(10, 1)->format());
        ADD_FAILURE() << "started without a sound server";
    } catch (const KovraMicDeviceError& error) {
        EXPECT_EQ(error.kind, KovraMicDeviceError::Kind::notInstalled) << "no server offers the device";
    }
    output.write(*int16Buffer(10, 1));
    output.stop();
    output.stop();
    EXPECT_EQ(output.droppedFrames(), 0u);
}

TEST(WavProbe, Writes16BitLittleEndianAtTheIncomingRateAndChannels)
{
    QTemporaryDir dir;
    struct Case {
        platform::AudioCommonFormat type;
        uint32_t channels;
        double rate;
    };
    const Case cases[] = {
        { platform::AudioCommonFormat::pcmInt16, 1, 48000 },
        { platform::AudioCommonFormat::pcmFloat32, 2, 44100 },
        { platform::AudioCommonFormat::pcmInt32, 1, 16000 },
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.filePath(QString("deep/er/probe%1.wav").arg(n++)).toStdString();
        WavProbeMicOutput probe(path);
        EXPECT_EQ(probe.whereItWent(), "writing " + path);
        platform::AudioFormat format { c.type, c.rate, c.channels, false };
        auto buffer = platform::AudioPcmBuffer::create(format, 2);
        buffer->setFrameLength(2);
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            if (c.type == platform::AudioCommonFormat::pcmInt16)
                buffer->int16ChannelData(ch)[1] = -16384;
            else if (c.type == platform::AudioCommonFormat::pcmFloat32)
                buffer->floatChannelData(ch)[1] = -0.5f;
            else
                buffer->int32ChannelData(ch)[1] = -16384 * 65536;
        }
        probe.write(*buffer); // before start: nothing
        probe.start(format);
        probe.write(*buffer);
        probe.stop();
        probe.write(*buffer); // after stop: nothing
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(bytes.size(), 44u + 2 * 2 * c.channels) << path;
        const auto le = [&](size_t at, int count) {
            uint32_t v = 0;
            for (int i = 0; i < count; ++i)
                v |= uint32_t(bytes[at + i]) << (8 * i);
            return v;
        };
        EXPECT_EQ(le(20, 2), 1u) << "integer PCM";
        EXPECT_EQ(le(22, 2), c.channels);
        EXPECT_EQ(le(24, 4), uint32_t(c.rate));
        EXPECT_EQ(le(34, 2), 16u);
        EXPECT_EQ(int16_t(le(44 + 2 * c.channels, 2)), -16384) << "the second frame";
    }
    WavProbeMicOutput nowhere("/proc/kovra-no-such-folder/probe.wav");
    EXPECT_THROW(nowhere.start({}), std::exception);
}

TEST(ViewerMicRouter, EachRoomCallbackRunsInsideTheDeafBracketWhateverRoadItTakes)
{
    // A subscription whose output hangs holds the room's callbacks: the leg's deaf watch must see
    // the router inside the callback, and outside once it returned (also on an early return).
    struct Case {
        std::string name;
        std::function<void(ViewerMicRouter&, parlane::Room&)> call;
    };
    const Case cases[] = {
        { "didSubscribeTrack",
            [](ViewerMicRouter& r, parlane::Room& room) {
                r.roomParticipantDidSubscribeTrack(room, nullptr, nullptr);
            } },
        { "didUnsubscribeTrack",
            [](ViewerMicRouter& r, parlane::Room& room) {
                r.roomParticipantDidUnsubscribeTrack(room, nullptr, nullptr);
            } },
    };
    auto room = parlane::Room::create();
    for (const auto& c : cases) {
        ViewerMicRouter router([](const std::string&) {}, [] { return nullptr; });
        std::vector<std::string> marks;
        router.setCallbackBracket([&](const std::string& name) -> std::function<void()> {
            marks.push_back("enter " + name);
            return [&marks, name] { marks.push_back("exit " + name); };
        });
        c.call(router, *room);
        EXPECT_EQ(marks, (std::vector<std::string> { "enter " + c.name, "exit " + c.name }));
    }
}
