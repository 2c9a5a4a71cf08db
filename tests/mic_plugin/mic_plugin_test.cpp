// The "Kovra Mic" plug-in as the simulated audio server drives it: factory and interfaces, the
// property tables with their size rules, the rate handshake, the loopback ring and its clock, and
// writers and readers on threads of their own at once.
#include "platform/process_runner.h"
#include "simulated-host/simulated_audio_server.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using kovra::micplugin::SimulatedAudioServer;

namespace {

constexpr uint32_t fourcc(const char (&s)[5])
{
    return KOVRA_HAL_FOURCC(s[0], s[1], s[2], s[3]);
}

class MicPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        server_ = SimulatedAudioServer::load(KOVRA_MIC_PLUGIN_FILE, &error);
        ASSERT_TRUE(server_) << error;
    }
    SimulatedAudioServer& server() { return *server_; }
    void* driver() { return const_cast<void*>(static_cast<const void*>(server_->ref())); }

    std::unique_ptr<SimulatedAudioServer> server_;
};

} // namespace

TEST_F(MicPlugin, TheFactoryAndTheInterfacesAnswerOnlyTheirOwnIds)
{
    const KovraHalUUID other = KOVRA_HAL_IUNKNOWN_UUID;
    EXPECT_EQ(server().factory()(nullptr, &other), nullptr) << "only the plug-in type is made";
    EXPECT_EQ(server().factory()(nullptr, nullptr), nullptr);

    void* out = reinterpret_cast<void*>(0x1);
    const KovraHalUUID unknown { { 1, 2, 3 } };
    EXPECT_EQ(server().driver().QueryInterface(driver(), unknown, &out), KOVRA_HAL_E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "the out-pointer is left alone";
    EXPECT_EQ(server().driver().QueryInterface(driver(), other, &out), 0);
    EXPECT_EQ(out, driver());
    EXPECT_EQ(server().driver().QueryInterface(driver(), other, nullptr), kKovraHalBadObjectError);

    // A reference that is not the plug-in's own is refused by every entry point.
    int stranger = 0;
    auto* wrong = reinterpret_cast<KovraHalDriverRef>(&stranger);
    const auto name = SimulatedAudioServer::address(kKovraHalPropertyName);
    uint32_t size = 0;
    EXPECT_EQ(server().driver().AddRef(&stranger), 0u);
    EXPECT_EQ(server().driver().HasProperty(wrong, kKovraHalObjectDevice, 0, &name), 0);
    EXPECT_EQ(
        server().driver().GetPropertyDataSize(wrong, kKovraHalObjectDevice, 0, &name, 0, nullptr, &size),
        kKovraHalBadObjectError);
    EXPECT_EQ(server().driver().StartIO(wrong, kKovraHalObjectDevice, 1), kKovraHalBadObjectError);
    EXPECT_EQ(server().driver().StartIO(server().ref(), kKovraHalObjectBox, 1), kKovraHalBadObjectError);
    EXPECT_EQ(server().driver().CreateDevice(server().ref(), nullptr, nullptr, nullptr),
        kKovraHalUnsupportedOperationError);

    // Counting: loading took QueryInterface and AddRef, the query above one more.
    const uint32_t held = server().driver().AddRef(driver());
    EXPECT_EQ(held, 4u);
    for (uint32_t i = 0; i < held + 2; ++i)
        server().driver().Release(driver());
    EXPECT_EQ(server().driver().Release(driver()), 0u) << "a count of 0 stays 0";
    EXPECT_EQ(server().driver().AddRef(driver()), 1u);
    server().driver().AddRef(driver()); // the two the server's end gives back
}

TEST_F(MicPlugin, EveryObjectAnswersItsTable)
{
    struct Case {
        KovraHalObjectID object;
        uint32_t selector;
        uint32_t scope;
        uint32_t value;
    };
    const uint32_t global = kKovraHalScopeGlobal, input = kKovraHalScopeInput, output = kKovraHalScopeOutput;
    const Case cases[] = {
        { 1, fourcc("clas"), global, kKovraHalPlugInClassID },
        { 1, fourcc("bcls"), global, kKovraHalObjectClassID },
        { 1, fourcc("stdv"), global, 0 },
        { 2, fourcc("clas"), global, kKovraHalBoxClassID },
        { 2, fourcc("stdv"), global, 1 },
        { 2, fourcc("bhau"), global, 1 },
        { 2, fourcc("bhvi"), global, 0 },
        { 2, fourcc("bxon"), global, 1 },
        { 3, fourcc("clas"), global, kKovraHalDeviceClassID },
        { 3, fourcc("tran"), global, fourcc("virt") },
        { 3, fourcc("livn"), global, 1 },
        { 3, fourcc("goin"), global, 0 },
        { 3, fourcc("dflt"), input, 1 },
        { 3, fourcc("dflt"), output, 0 },
        { 3, fourcc("dflt"), global, 0 },
        { 3, fourcc("sflt"), input, 0 },
        { 3, fourcc("ring"), global, 65536 },
        { 4, fourcc("stdv"), global, 3 },
        { 4, fourcc("sdir"), global, 1 },
        { 5, fourcc("sdir"), global, 0 },
        { 4, fourcc("term"), global, fourcc("micr") },
        { 5, fourcc("term"), global, fourcc("spkr") },
        { 4, fourcc("schn"), global, 1 },
        { 5, fourcc("sact"), global, 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(server().u32(c.object, c.selector, c.scope), c.value)
            << c.object << " " << std::hex << c.selector;

    struct Text {
        KovraHalObjectID object;
        uint32_t selector;
        const char* value;
    };
    const Text texts[] = {
        { 1, kKovraHalPropertyManufacturer, "Ostrel" },
        { 1, kKovraHalPlugInPropertyResourceBundle, "" },
        { 2, kKovraHalPropertyName, "Kovra Mic" },
        { 2, kKovraHalBoxPropertyBoxUID, "KovraMicrophoneBox_UID" },
        { 2, kKovraHalPropertySerialNumber, "1.0" },
        { 3, kKovraHalPropertyName, "Kovra Mic" },
        { 3, kKovraHalDevicePropertyDeviceUID, "KovraMicrophoneDevice_UID" },
        { 3, kKovraHalDevicePropertyModelUID, "KovraMicrophoneModel_UID" },
        { 4, kKovraHalPropertyName, "Kovra Mic (what apps hear)" },
        { 5, kKovraHalPropertyName, "Kovra Mic (Kovra feeds this)" },
    };
    for (const auto& t : texts)
        EXPECT_EQ(server().text(t.object, t.selector), t.value) << t.object;
    EXPECT_EQ(server().text(2, kKovraHalPropertyFirmwareVersion),
        "1.0 write=0(f=0,t=0,sid=0) read=0(f=0,t=0,sid=0) other=0 | asked: read=0 write=0 other=0 | began: "
        "read=0 "
        "write=0 | start=0 stop=0 clients=0")
        << "right after loading every counter is 0";

    // Streams by scope, the format, the layout; unknown selectors and objects.
    uint32_t streams[2] = {}, written = 0, size = 0;
    ASSERT_EQ(server().get(3, kKovraHalDevicePropertyStreams, streams, 8, &written), 0);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(streams[0], 4u);
    EXPECT_EQ(streams[1], 5u);
    ASSERT_EQ(server().get(3, kKovraHalDevicePropertyStreams, streams, 8, &written, output), 0);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(streams[0], 5u);
    EXPECT_EQ(server().size(3, kKovraHalDevicePropertyStreams, &size, fourcc("wat?")), 0);
    EXPECT_EQ(size, 0u);
    KovraHalStreamBasicDescription format {};
    ASSERT_EQ(server().get(4, kKovraHalStreamPropertyVirtualFormat, &format, sizeof format, &written), 0);
    EXPECT_EQ(written, 40u);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mFormatFlags, 9u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBytesPerFrame, 8u);
    KovraHalStereoChannelLayout layout {};
    ASSERT_EQ(server().get(3, kKovraHalDevicePropertyPreferredChannelLayout, &layout, 52, &written), 0);
    EXPECT_EQ(written, 52u);
    EXPECT_EQ(layout.mChannelDescriptions[1].mChannelLabel, 2u);
    EXPECT_EQ(server().get(3, kKovraHalDevicePropertyNominalSampleRate, &format, 4, &written),
        kKovraHalBadPropertySizeError)
        << "a fixed value does not fit a smaller buffer";
    EXPECT_EQ(server().size(3, fourcc("zzzz"), &size), kKovraHalUnknownPropertyError);
    EXPECT_EQ(server().size(6, kKovraHalPropertyName, &size), kKovraHalBadObjectError);
    EXPECT_EQ(server().size(3, fourcc("cust"), &size), kKovraHalUnknownPropertyError);
}

TEST_F(MicPlugin, ListsAreCutToTheWholeItemsThatFit)
{
    uint8_t buffer[256] = {};
    uint32_t written = 99, size = 0;
    ASSERT_EQ(server().get(3, kKovraHalDevicePropertyAvailableNominalSampleRates, buffer, 16, &written), 0);
    EXPECT_EQ(written, 16u);
    KovraHalValueRange range {};
    std::memcpy(&range, buffer, sizeof range);
    EXPECT_EQ(range.mMinimum, 44100.0);
    EXPECT_EQ(range.mMaximum, 44100.0);
    ASSERT_EQ(server().get(4, kKovraHalStreamPropertyAvailableVirtualFormats, buffer, 100, &written), 0);
    EXPECT_EQ(written, 56u);
    ASSERT_EQ(server().get(5, kKovraHalStreamPropertyAvailablePhysicalFormats, buffer, 256, &written), 0);
    EXPECT_EQ(written, 224u);
    ASSERT_EQ(server().get(1, kKovraHalPlugInPropertyBoxList, buffer, 3, &written), 0);
    EXPECT_EQ(written, 0u) << "a list into too small a buffer is empty, and that is a success";

    // Not acquired, the box hides the device; the size query of the plug-in's list still says 4.
    const uint32_t off = 0;
    ASSERT_EQ(server().set(2, kKovraHalBoxPropertyAcquired, &off, 4), 0);
    ASSERT_EQ(server().get(1, kKovraHalPlugInPropertyDeviceList, buffer, 4, &written), 0);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(server().size(1, kKovraHalPlugInPropertyDeviceList, &size), 0);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(server().size(2, kKovraHalBoxPropertyDeviceList, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(server().u32(3, kKovraHalPropertyClass), kKovraHalDeviceClassID) << "the device still answers";
    const auto told = server().notifications();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].object, 2u);
    ASSERT_EQ(told[0].addresses.size(), 2u);
    EXPECT_EQ(told[0].addresses[1].mSelector, kKovraHalBoxPropertyDeviceList);
    EXPECT_EQ(told[1].object, 1u);
    ASSERT_EQ(server().set(2, kKovraHalBoxPropertyAcquired, &off, 4), 0);
    EXPECT_EQ(server().notifications().size(), 2u) << "no change, no notification";
}

TEST_F(MicPlugin, TranslatesOnlyItsOwnUIDsExactly)
{
    const KovraHalString device { "KovraMicrophoneDevice_UID", nullptr };
    const KovraHalString box { "KovraMicrophoneBox_UID", nullptr };
    const KovraHalString longer { "KovraMicrophoneDevice_UID2", nullptr };
    struct Case {
        uint32_t selector;
        const KovraHalString* uid;
        uint32_t object;
    };
    const Case cases[] = {
        { kKovraHalPlugInPropertyTranslateUIDToDevice, &device, 3 },
        { kKovraHalPlugInPropertyTranslateUIDToDevice, &longer, 0 },
        { kKovraHalPlugInPropertyTranslateUIDToDevice, &box, 0 },
        { kKovraHalPlugInPropertyTranslateUIDToBox, &box, 2 },
    };
    for (const auto& c : cases) {
        KovraHalStringRef qualifier = c.uid;
        uint32_t object = 99, written = 0;
        ASSERT_EQ(server().get(1, c.selector, &object, 4, &written, kKovraHalScopeGlobal, 8, &qualifier), 0);
        EXPECT_EQ(object, c.object) << c.uid->utf8;
    }
    KovraHalStringRef qualifier = &device;
    uint32_t object = 0, written = 0;
    EXPECT_EQ(server().get(1, kKovraHalPlugInPropertyTranslateUIDToDevice, &object, 4, &written,
                  kKovraHalScopeGlobal, 4, &qualifier),
        kKovraHalBadPropertySizeError);
}

TEST_F(MicPlugin, TheRateChangesOnlyThroughTheServersHandshake)
{
    KovraHalBoolean settable = 0;
    const auto active = SimulatedAudioServer::address(kKovraHalStreamPropertyIsActive);
    const auto rate = SimulatedAudioServer::address(kKovraHalDevicePropertyNominalSampleRate);
    ASSERT_EQ(server().driver().IsPropertySettable(server().ref(), 4, 0, &active, &settable), 0);
    EXPECT_FALSE(settable) << "said unsettable, though SetPropertyData takes it";
    ASSERT_EQ(server().driver().IsPropertySettable(server().ref(), 2, 0, &rate, &settable), 0);
    EXPECT_TRUE(settable) << "said settable on any object";
    EXPECT_EQ(server().driver().IsPropertySettable(server().ref(), 9, 0, &rate, &settable),
        kKovraHalBadObjectError);
    const uint32_t inactive = 0;
    EXPECT_EQ(server().set(4, kKovraHalStreamPropertyIsActive, &inactive, 4), 0);
    EXPECT_EQ(server().u32(4, kKovraHalStreamPropertyIsActive), 0u);

    const double same = 48000, odd = 22050, high = 96000;
    EXPECT_EQ(server().set(3, kKovraHalDevicePropertyNominalSampleRate, &same, 8), 0);
    EXPECT_TRUE(server().pendingChanges().empty()) << "the current rate asks the server for nothing";
    EXPECT_EQ(
        server().set(3, kKovraHalDevicePropertyNominalSampleRate, &odd, 8), kKovraHalIllegalOperationError);
    EXPECT_EQ(
        server().set(3, kKovraHalDevicePropertyNominalSampleRate, &odd, 4), kKovraHalBadPropertySizeError);
    EXPECT_EQ(server().set(1, kKovraHalDevicePropertyNominalSampleRate, &high, 8), kKovraHalBadObjectError);
    EXPECT_EQ(
        server().set(2, kKovraHalDevicePropertyNominalSampleRate, &high, 8), kKovraHalUnknownPropertyError);

    // Stream formats: only two channels of 32-bit float at a rate of the four.
    KovraHalStreamBasicDescription good {};
    uint32_t goodSize = 0;
    ASSERT_EQ(server().get(5, kKovraHalStreamPropertyPhysicalFormat, &good, 40, &goodSize), 0);
    struct Refused {
        const char* what;
        void (*change)(KovraHalStreamBasicDescription&);
    };
    const Refused refused[] = {
        { "22050 Hz", [](KovraHalStreamBasicDescription& d) { d.mSampleRate = 22050; } },
        { "one channel", [](KovraHalStreamBasicDescription& d) { d.mChannelsPerFrame = 1; } },
        { "16 bits", [](KovraHalStreamBasicDescription& d) { d.mBitsPerChannel = 16; } },
        { "integer samples",
            [](KovraHalStreamBasicDescription& d) { d.mFormatFlags = kKovraHalFormatFlagIsPacked; } },
        { "another format", [](KovraHalStreamBasicDescription& d) { d.mFormatID = fourcc("aac "); } },
    };
    for (const auto& r : refused) {
        KovraHalStreamBasicDescription format = good;
        r.change(format);
        EXPECT_EQ(server().set(5, kKovraHalStreamPropertyVirtualFormat, &format, 40),
            kKovraHalUnsupportedFormatError)
            << r.what;
    }
    EXPECT_TRUE(server().pendingChanges().empty());

    // A new rate: asked for, and taken only when the server performs the change.
    KovraHalStreamBasicDescription faster = good;
    faster.mSampleRate = 96000;
    ASSERT_EQ(server().set(4, kKovraHalStreamPropertyVirtualFormat, &faster, 40), 0);
    EXPECT_EQ(server().pendingChanges(), std::vector<uint64_t> { 96000 });
    EXPECT_EQ(server().f64(3, kKovraHalDevicePropertyNominalSampleRate), 48000.0);
    ASSERT_EQ(server().performPendingChanges(), 0);
    EXPECT_EQ(server().f64(3, kKovraHalDevicePropertyNominalSampleRate), 96000.0);
    KovraHalStreamBasicDescription now {};
    uint32_t written = 0;
    ASSERT_EQ(server().get(5, kKovraHalStreamPropertyVirtualFormat, &now, 40, &written), 0);
    EXPECT_EQ(now.mSampleRate, 96000.0) << "device and streams report one rate";
    EXPECT_EQ(server().driver().PerformDeviceConfigurationChange(server().ref(), 3, 22050, nullptr),
        kKovraHalBadObjectError);
}

TEST_F(MicPlugin, TheRingLoopsOutputBackToInputBySampleTime)
{
    ASSERT_EQ(server().startIO(), 0);
    EXPECT_EQ(server().u32(3, kKovraHalDevicePropertyDeviceIsRunning), 1u);
    std::vector<float> frames(20);
    for (int i = 0; i < 10; ++i) {
        frames[2 * i] = float(i + 1);
        frames[2 * i + 1] = -float(i + 1);
    }
    ASSERT_EQ(server().writeMix(65530, frames.data(), 10), 0);
    std::vector<float> back(20, 7.0f);
    ASSERT_EQ(server().readInput(65530, back.data(), 10), 0);
    EXPECT_EQ(back, frames) << "ten frames across the ring's end come back in order";
    ASSERT_EQ(server().readInput(2, back.data(), 2), 0);
    EXPECT_EQ(back[0], 9.0f) << "ring frame 2 holds the write's ninth frame";
    ASSERT_EQ(server().readInput(1000, back.data(), 10), 0);
    EXPECT_EQ(back, std::vector<float>(20, 0.0f)) << "frames never written read as silence";

    // A cycle without a buffer changes no counter; other operations are declined and counted.
    KovraHalIOCycleInfo info {};
    ASSERT_EQ(server().driver().DoIOOperation(
                  server().ref(), 3, 5, 1, kKovraHalIOOperationWriteMix, 4, &info, nullptr, nullptr),
        0);
    KovraHalBoolean willDo = 1, inPlace = 0;
    ASSERT_EQ(server().driver().WillDoIOOperation(
                  server().ref(), 3, 1, kKovraHalIOOperationMixOutput, &willDo, &inPlace),
        0);
    EXPECT_FALSE(willDo);
    EXPECT_TRUE(inPlace);
    uint64_t counters[7] = {};
    uint32_t written = 0;
    ASSERT_EQ(server().get(3, kKovraHalDevicePropertyDiagnostics, counters, 56, &written), 0);
    EXPECT_EQ(counters[0], 1u) << "write-mix calls";
    EXPECT_EQ(counters[1], 3u) << "read-input calls";
    EXPECT_EQ(counters[3], 10u) << "frames written";
    EXPECT_EQ(counters[5], 5u) << "last write stream";
    EXPECT_EQ(counters[6], 4u) << "last read stream";
    const auto report = server().text(2, kKovraHalPropertyFirmwareVersion).value_or("");
    EXPECT_NE(report.find("write=1(f=10,t=65530,sid=5)"), std::string::npos) << report;
    EXPECT_NE(report.find("asked: read=3 write=1 other=1"), std::string::npos) << report;

    // The last stop zeroes the ring; a stop without a start leaves the count at 0 and zeroes it.
    ASSERT_EQ(server().startIO(2), 0);
    ASSERT_EQ(server().stopIO(2), 0);
    ASSERT_EQ(server().readInput(65530, back.data(), 10), 0);
    EXPECT_EQ(back, frames) << "another client's stop keeps the ring";
    ASSERT_EQ(server().stopIO(), 0);
    EXPECT_EQ(server().u32(3, kKovraHalDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(server().writeMix(0, frames.data(), 10), 0);
    ASSERT_EQ(server().stopIO(), 0);
    EXPECT_EQ(server().u32(3, kKovraHalDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(server().readInput(0, back.data(), 10), 0);
    EXPECT_EQ(back, std::vector<float>(20, 0.0f));
}

TEST_F(MicPlugin, ZeroTimeStampsAdvanceAtMostOnePeriodPerCall)
{
    server().setClock(1'000'000'000);
    ASSERT_EQ(server().startIO(), 0);
    // At 48 kHz one period of 65,536 frames is 1,365,333,333 ns of host time.
    const uint64_t period = uint64_t(1e9 / 48000.0 * 65536.0);
    server().setClock(1'000'000'000 + 3 * period + 10);
    double sampleTime = -1;
    uint64_t hostTime = 0, seed = 0;
    for (uint64_t expected = 1; expected <= 4; ++expected) {
        ASSERT_EQ(server().driver().GetZeroTimeStamp(server().ref(), 3, 1, &sampleTime, &hostTime, &seed), 0);
        const uint64_t periods = std::min<uint64_t>(expected, 3);
        EXPECT_EQ(sampleTime, double(periods * 65536)) << "call " << expected;
        EXPECT_EQ(hostTime, 1'000'000'000 + uint64_t(double(periods) * (1e9 / 48000.0 * 65536.0)));
        EXPECT_EQ(seed, 1u);
    }
    server().stopIO();
}

// The audio server runs writers and readers on threads of their own while it changes the rate:
// every frame read is silence or exactly what was written at its sample time (never a torn or
// misplaced frame), and ThreadSanitizer finds no race in the plug-in.
TEST_F(MicPlugin, WritersAndReadersRunAtOnceWithRateChanges)
{
    SimulatedAudioServer::LoopbackPlan plan;
    plan.writers = 2;
    plan.readers = 3;
    plan.cycles = 1500;
    plan.rateChanges = 6;
    const auto result = server().runLoopback(plan);
    EXPECT_EQ(result.framesWrong, 0u);
    EXPECT_GT(result.framesHeard, result.framesRead / 2) << "most reads carry the audio written before them";
    EXPECT_GT(result.framesRead, 0u);
    EXPECT_EQ(result.ratesChanged, 6);
    EXPECT_EQ(server().u32(3, kKovraHalDevicePropertyDeviceIsRunning), 0u);
}

// Started by fork and exec (platform::runProcess): QProcess's start would leave ThreadSanitizer
// blind to the main thread's locks for the rest of the process.
TEST(MicPluginLibrary, ExportsOnlyItsFactory)
{
    kovra::platform::ProcessSpec nm;
    nm.program = "nm";
    nm.arguments = { "-D", "--defined-only", KOVRA_MIC_PLUGIN_FILE };
    kovra::platform::ProcessResult listed;
    try {
        listed = kovra::platform::runProcess(nm, std::chrono::seconds(10), 1 << 20);
    } catch (const kovra::platform::ProcessError&) {
        GTEST_SKIP() << "no nm";
    }
    ASSERT_TRUE(listed.status.succeeded()) << listed.standardError;
    std::set<std::string> names;
    for (const QByteArray& line : QByteArray::fromStdString(listed.standardOutput).split('\n')) {
        const auto fields = line.simplified().split(' ');
        if (fields.size() >= 3)
            names.insert(fields.back().toStdString());
    }
    EXPECT_EQ(names, std::set<std::string> { "KovraMicPlugin_Create" });
}
