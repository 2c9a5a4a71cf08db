// The control responders with their inputs made real but small: transcript files on disk, the
// fit-profile file, audio blocks of every sample type, a scripted workspace and catalogue, and a
// recording leg link with a message limit.
#include "engine/admission/occupants.h"
#include "engine/agent/claude_relay.h"
#include "engine/control/agent_session_relay.h"
#include "engine/control/app_lists.h"
#include "engine/control/app_windows.h"
#include "engine/control/capture_target.h"
#include "engine/control/drop_viewer_verb.h"
#include "engine/control/fit_screen_verb.h"
#include "engine/control/focus_follow.h"
#include "engine/control/sound_verb.h"
#include "parlane/support/task_helpers.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/system_audio_capture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sys/stat.h>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// A leg link that records what it sends and logs, with a chosen message limit.
struct RecordingLink {
    std::shared_ptr<std::vector<std::pair<nlohmann::json, std::vector<std::string>>>> sent
        = std::make_shared<std::vector<std::pair<nlohmann::json, std::vector<std::string>>>>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<nlohmann::json>> outbox = std::make_shared<std::vector<nlohmann::json>>();
    std::shared_ptr<std::uint64_t> limit = std::make_shared<std::uint64_t>(0);

    ResponderLink link() const
    {
        ResponderLink l;
        l.legName = "lan";
        auto s = sent;
        auto lim = limit;
        l.publish = [s, lim](QByteArray bytes, std::vector<std::string> to) -> QCoro::Task<bool> {
            if (*lim && static_cast<std::uint64_t>(bytes.size()) > *lim)
                co_return false;
            s->emplace_back(nlohmann::json::parse(bytes.toStdString()), to);
            co_return true;
        };
        l.maxMessageSize = [lim] { return *lim; };
        auto ln = lines;
        l.log = [ln](const std::string& line) { ln->push_back(line); };
        auto ob = outbox;
        l.enqueueControl = [ob](const nlohmann::json& m) { ob->push_back(m); };
        return l;
    }
    std::vector<std::string> verbs() const
    {
        std::vector<std::string> v;
        for (const auto& [m, to] : *sent)
            v.push_back(m.value("t", ""));
        return v;
    }
};

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string userLine(const std::string& text)
{
    return nlohmann::json {
        { "type", "user" }, { "message", { { "role", "user" }, { "content", text } } }
    }.dump()
        + "\n";
}

class ClaudeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::filesystem::path(dir.path().toStdString()) / "projects";
        std::filesystem::create_directories(root);
        setenv("KOVRA_CLAUDE_ROOT", root.c_str(), 1);
    }
    void TearDown() override { unsetenv("KOVRA_CLAUDE_ROOT"); }
    QTemporaryDir dir;
    std::filesystem::path root;
};

TEST_F(ClaudeFiles, IdsResolveOnlyInsideTheRootEvenThroughLinks)
{
    writeFile(root / "-Users-a-Developer-shop-app" / "s1.jsonl", userLine("hello"));
    const auto outside = std::filesystem::path(dir.path().toStdString()) / "secret.jsonl";
    writeFile(outside, userLine("private key"));
    std::filesystem::create_symlink(outside, root / "-Users-a-Developer-shop-app" / "link.jsonl");
    std::filesystem::create_directory_symlink(dir.path().toStdString(), root / "escape");

    struct Case {
        std::string id;
        bool resolves;
    };
    const Case cases[] = {
        { "-Users-a-Developer-shop-app/s1.jsonl", true },
        { "/-Users-a-Developer-shop-app/s1.jsonl", true },
        { "-Users-a-Developer-shop-app/link.jsonl", false },
        { "escape/secret.jsonl", false },
        { "../secret.jsonl", false },
        { "..x/s1.jsonl", false },
        { ".hidden/s1.jsonl", false },
        { "a/b/s1.jsonl", false },
        { "-Users-a-Developer-shop-app/s1.txt", false },
        { "-Users-a-Developer-shop-app/s 1.jsonl", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeRelay::resolve(c.id).has_value(), c.resolves) << c.id;
    // Nor do links leading out show up in the listing, where a title would tell what they hold.
    writeFile(outside, userLine("private key") + std::string(300, '\n'));
    writeFile(std::filesystem::path(dir.path().toStdString()) / "other.jsonl",
        userLine("elsewhere") + std::string(300, '\n'));
    writeFile(root / "-Users-a-Developer-shop-app" / "s1.jsonl", userLine("hello") + std::string(300, '\n'));
    const auto listed = ClaudeRelay::listSessions(12);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "-Users-a-Developer-shop-app/s1.jsonl");
    EXPECT_EQ(ClaudeRelay::shortProject("-Users-a-Developer-shop-app"), "shop-app");
    EXPECT_EQ(ClaudeRelay::shortProject("-Users-a-Documents-notes"), "notes");
    EXPECT_EQ(ClaudeRelay::shortProject("plain"), "plain");
}

TEST_F(ClaudeFiles, TailHandsOutCompleteLinesInBoundedSteps)
{
    std::string text;
    for (int i = 0; text.size() < 100'000; ++i)
        text += userLine("line " + std::to_string(i) + std::string(200, 'x'));
    text += R"({"type":"user","message":{"role":"user","content":"half)"; // no newline yet
    writeFile(root / "p" / "long.jsonl", text);

    int64_t from = 0;
    int steps = 0;
    size_t events = 0;
    for (; steps < 10; ++steps) {
        auto tail = ClaudeRelay::tail("p/long.jsonl", from, AgentSessionRelay::deltaBytes);
        ASSERT_TRUE(tail);
        EXPECT_LE(tail->next - from, AgentSessionRelay::deltaBytes);
        EXPECT_EQ(text[static_cast<size_t>(tail->next) - 1], '\n');
        events += tail->events.size();
        if (tail->next == from)
            break;
        from = tail->next;
    }
    EXPECT_EQ(steps, 3) << "100 KB in 48 KiB steps";
    EXPECT_EQ(from, static_cast<int64_t>(text.rfind('\n') + 1)) << "the unfinished line waits";
    EXPECT_EQ(events, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    auto restart = ClaudeRelay::tail("p/long.jsonl", 10'000'000, 100);
    ASSERT_TRUE(restart);
    // An offset past the end reads from the start; the first line, longer than 100 bytes, is
    // passed over whole.
    EXPECT_EQ(restart->skipped, static_cast<int64_t>(text.find('\n') + 1));
    EXPECT_EQ(restart->next, restart->skipped);
}

TEST_F(ClaudeFiles, ALineLongerThanAReadIsPassedOverOnceComplete)
{
    const std::string huge = userLine(std::string(5'000, 'z'));
    writeFile(root / "p" / "huge.jsonl", userLine("before") + huge + userLine("after"));
    auto first = ClaudeRelay::tail("p/huge.jsonl", 0, 1'000);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->events.size(), 1u);
    auto over = ClaudeRelay::tail("p/huge.jsonl", first->next, 1'000);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->events.empty());
    EXPECT_EQ(over->skipped, static_cast<int64_t>(huge.size()));
    EXPECT_EQ(over->next, first->next + static_cast<int64_t>(huge.size()));
    auto after = ClaudeRelay::tail("p/huge.jsonl", over->next, 1'000);
    ASSERT_TRUE(after && after->events.size() == 1u);
    EXPECT_EQ(after->events[0]["text"], "after");
    EXPECT_TRUE(after->eof);

    // Still being written: it waits, whatever its length so far.
    writeFile(root / "p" / "open.jsonl", userLine("x") + std::string(5'000, 'y'));
    auto open = ClaudeRelay::tail("p/open.jsonl", static_cast<int64_t>(userLine("x").size()), 1'000);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->skipped, 0);
    EXPECT_EQ(open->next, static_cast<int64_t>(userLine("x").size()));
    EXPECT_FALSE(open->eof);
}

TEST_F(ClaudeFiles, AnswersGoToTheAskerAloneAndShrinkToTheLimit)
{
    writeFile(root / "p" / "a.jsonl", std::string(300, ' ') + "\n" + userLine("first prompt"));
    std::string big;
    for (int i = 0; i < 400; ++i)
        big += userLine(std::string(100, '"')); // quotes double in size when escaped
    writeFile(root / "p" / "b.jsonl", big);
    writeFile(root / "p" / "tiny.jsonl", userLine("hi"));

    RecordingLink rec;
    *rec.limit = 20'000; // a 48 KiB read of these lines escapes to about 43 KB
    AgentSessionRelay relay(rec.link());
    test::await(relay.sendClaudeSessions("ios-viewer-1"));
    ASSERT_EQ(rec.sent->size(), 1u);
    EXPECT_EQ(rec.sent->back().second, std::vector<std::string> { "ios-viewer-1" });
    EXPECT_EQ(rec.sent->back().first["sessions"].size(), 2u) << "the 200-byte file is not listed";

    test::await(relay.sendClaudeDelta("ios-viewer-1", "p/b.jsonl", 0));
    ASSERT_EQ(rec.sent->size(), 2u);
    const auto& delta = rec.sent->back().first;
    EXPECT_TRUE(delta["ok"].get<bool>());
    EXPECT_LE(delta.dump().size(), 20'000u - ResponderLink::envelopeReserve);
    EXPECT_LT(delta["next"].get<int64_t>(), AgentSessionRelay::deltaBytes / 2)
        << "read again in a smaller step";
    EXPECT_GT(delta["events"].size(), 0u);
    EXPECT_FALSE(delta["eof"].get<bool>()) << "the rest follows from next";

    test::await(relay.sendClaudeDelta("ios-viewer-1", "../etc/passwd", 0));
    EXPECT_EQ(rec.sent->back().first,
        (nlohmann::json { { "t", "claudeDelta" }, { "id", "../etc/passwd" }, { "ok", false } }));

    EXPECT_FALSE(AgentSessionRelay::mayRead(std::nullopt, true)) << "unattributed";
    EXPECT_FALSE(AgentSessionRelay::mayRead("mac-host-abc", true));
    EXPECT_FALSE(AgentSessionRelay::mayRead("ios-viewer-1", false)) << "another device holds the floor";
    EXPECT_TRUE(AgentSessionRelay::mayRead("ios-viewer-1", true));
}

std::shared_ptr<platform::AudioPcmBuffer> block(
    platform::AudioCommonFormat format, uint32_t channels, bool interleaved, uint32_t frames)
{
    auto b = platform::AudioPcmBuffer::create({ format, 48000, channels, interleaved }, frames);
    b->setFrameLength(frames);
    return b;
}

TEST(SystemAudioInjector, ReadsEverySampleTypeIntoTwoChannels)
{
    SystemAudioInjector injector;
    auto mono = block(platform::AudioCommonFormat::pcmFloat32, 1, false, 4);
    for (int i = 0; i < 4; ++i)
        mono->floatChannelData(0)[i] = 0.25f * static_cast<float>(i);
    injector.enqueue(*mono);
    auto [l, r] = injector.take(10);
    EXPECT_EQ(l, (std::vector<float> { 0, 0.25f, 0.5f, 0.75f }));
    EXPECT_EQ(r, l) << "mono feeds both channels";

    auto stereo = block(platform::AudioCommonFormat::pcmFloat32, 2, true, 480);
    for (int i = 0; i < 960; ++i)
        stereo->floatChannelData(0)[i] = (i % 2) ? -0.5f : 0.5f;
    injector.enqueue(*stereo);
    EXPECT_EQ(injector.framesQueued(), 480u) << "960 interleaved samples are 480 frames";
    auto [sl, sr] = injector.take(1);
    EXPECT_EQ(sl, std::vector<float> { 0.5f });
    EXPECT_EQ(sr, std::vector<float> { -0.5f });
    injector.reset();

    auto ints = block(platform::AudioCommonFormat::pcmInt16, 2, true, 1);
    ints->int16ChannelData(0)[0] = 16384;
    ints->int16ChannelData(0)[1] = -32768;
    injector.enqueue(*ints);
    auto [il, ir] = injector.take(1);
    EXPECT_EQ(il, std::vector<float> { 0.5f }) << "int16 is scaled, not read as float";
    EXPECT_EQ(ir, std::vector<float> { -1.0f });

    for (int i = 0; i < 60; ++i)
        injector.enqueue(*block(platform::AudioCommonFormat::pcmFloat32, 2, false, 1000));
    EXPECT_EQ(injector.framesQueued(), SystemAudioInjector::ringLimit) << "one second at most";
}

TEST(SystemAudioInjector, WritesTheRingOverTheMicrophoneInTheBuffersOwnLayout)
{
    // The ring holds two frames: (0.5, -0.5) and (1.0, 0.0). Every buffer asks for three frames,
    // so the third has nothing behind it and must be silence, never the microphone.
    struct Case {
        const char* name;
        platform::AudioCommonFormat format;
        uint32_t channels;
        bool interleaved;
        std::vector<double> expected; // array 0 (interleaved: all channels), then array 1
    };
    const Case cases[] = {
        { "mono float takes the mean", platform::AudioCommonFormat::pcmFloat32, 1, false, { 0, 0.5, 0 } },
        { "stereo float keeps the sides", platform::AudioCommonFormat::pcmFloat32, 2, false,
            { 0.5, 1, 0, -0.5, 0, 0 } },
        { "interleaved stereo", platform::AudioCommonFormat::pcmFloat32, 2, true, { 0.5, -0.5, 1, 0, 0, 0 } },
        { "16-bit mono", platform::AudioCommonFormat::pcmInt16, 1, false, { 0, 16384, 0 } },
        { "32-bit stereo", platform::AudioCommonFormat::pcmInt32, 2, false,
            { 1073741824, 2147483647, 0, -1073741824, 0, 0 } },
    };
    for (const auto& c : cases) {
        SystemAudioInjector injector;
        auto source = block(platform::AudioCommonFormat::pcmFloat32, 2, false, 2);
        source->floatChannelData(0)[0] = 0.5f;
        source->floatChannelData(1)[0] = -0.5f;
        source->floatChannelData(0)[1] = 1.0f;
        source->floatChannelData(1)[1] = 0.0f;
        injector.enqueue(*source);

        auto mic = block(c.format, c.channels, c.interleaved, 3);
        for (uint32_t a = 0; a < mic->arrayCount(); ++a)
            std::memset(mic->rawChannelData(a), 0x11,
                3 * (c.interleaved ? c.channels : 1)
                    * static_cast<size_t>(platform::bytesPerSample(c.format)));
        injector.fill(*mic);

        std::vector<double> got;
        const uint32_t perArray = c.interleaved ? 3 * c.channels : 3;
        for (uint32_t a = 0; a < mic->arrayCount(); ++a) {
            for (uint32_t i = 0; i < perArray; ++i) {
                if (c.format == platform::AudioCommonFormat::pcmFloat32)
                    got.push_back(mic->floatChannelData(a)[i]);
                else if (c.format == platform::AudioCommonFormat::pcmInt16)
                    got.push_back(mic->int16ChannelData(a)[i]);
                else
                    got.push_back(mic->int32ChannelData(a)[i]);
            }
        }
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1.0) << c.name << " sample " << i;
        EXPECT_EQ(injector.framesQueued(), 0u) << c.name;
    }
}

TEST(SystemAudioHook, EverySoundingLegKeepsTheMachinesSoundUntilTheLastTurnsItOff)
{
    std::vector<bool> installs; // true: installed, false: taken out
    auto hook = SystemAudioHook::create(
        [&](std::shared_ptr<parlane::AudioCustomProcessingDelegate> d) { installs.push_back(d != nullptr); });
    auto lanSetter = hook->legSetter();
    auto relaySetter = hook->legSetter();
    auto lan = std::make_shared<SystemAudioInjector>();
    auto relay = std::make_shared<SystemAudioInjector>();
    // Both rings are fed by the same capture.
    auto feed = [&](float value) {
        auto captured = block(platform::AudioCommonFormat::pcmFloat32, 2, false, 2);
        for (uint32_t c = 0; c < 2; ++c)
            std::fill_n(captured->floatChannelData(c), 2, value);
        lan->enqueue(*captured);
        relay->enqueue(*captured);
    };
    auto recorded = [&] {
        auto mic = block(platform::AudioCommonFormat::pcmFloat32, 1, false, 2);
        std::fill_n(mic->floatChannelData(0), 2, 0.9f); // the host's microphone
        hook->audioProcessingProcess(*mic);
        return std::vector<float>(mic->floatChannelData(0), mic->floatChannelData(0) + 2);
    };

    lanSetter(lan);
    relaySetter(relay);
    EXPECT_EQ(installs, std::vector<bool> { true }) << "installed once for both legs";
    feed(0.25f);
    EXPECT_EQ(recorded(), (std::vector<float> { 0.25f, 0.25f }));
    EXPECT_EQ(relay->framesQueued(), 0u) << "the other ring moves on in step";

    lanSetter(nullptr); // the first leg turns its sound off
    feed(0.5f);
    EXPECT_EQ(recorded(), (std::vector<float> { 0.5f, 0.5f })) << "the other leg still sends the machine";
    EXPECT_EQ(installs, std::vector<bool> { true });

    lanSetter(nullptr); // a second off of the same leg takes nothing more out
    EXPECT_EQ(hook->legs(), 1u);
    relaySetter(nullptr);
    EXPECT_EQ(installs, (std::vector<bool> { true, false })) << "out once no leg sounds";
    EXPECT_EQ(recorded(), (std::vector<float> { 0.9f, 0.9f })) << "nothing installed, nothing rewritten";
}

/// A desktop with one display, an editor that runs with a window, and a catalogue viewer that
/// does not run yet; the capture's filter and the announcements are recorded.
struct CaptureAppRig {
    RecordingLink rec;
    std::shared_ptr<platform::SimWorkspace> desk = std::make_shared<platform::SimWorkspace>();
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<uint32_t> captured = std::make_shared<uint32_t>(5);

    CaptureAppRig()
    {
        platform::DisplayInfo display;
        display.displayId = 5;
        display.width = 1000;
        display.height = 500;
        display.frame = { 0, 0, 1000, 500 };
        desk->setDisplays({ display });
        desk->setRunning({ app(41, "org.example.Editor") });
        desk->setWindows({ window(41, "editor", { 100, 50, 400, 200 }) });
    }
    static platform::WorkspaceApp app(int32_t pid, const std::string& bundle)
    {
        platform::WorkspaceApp a;
        a.processId = pid;
        a.bundleId = bundle;
        a.regular = true;
        return a;
    }
    static platform::WindowInfo window(int32_t pid, const std::string& exe, platform::CaptureRect frame)
    {
        platform::WindowInfo w;
        w.windowId = uint32_t(pid);
        w.frame = frame;
        w.isOnScreen = true;
        w.owningApplication = platform::RunningApplicationInfo { pid, exe, exe };
        return w;
    }
    std::shared_ptr<CaptureAppTarget> make()
    {
        CaptureAppTarget::Hooks h;
        h.link = rec.link();
        h.workspace = desk;
        h.catalogue = [] {
            platform::DesktopEntry viewer;
            viewer.desktopId = "org.example.Viewer";
            viewer.name = "Viewer";
            viewer.file = "/usr/share/applications/org.example.Viewer.desktop";
            return std::vector<platform::DesktopEntry> { viewer };
        };
        h.capturedDisplayID = [d = captured] { return *d; };
        auto c = calls;
        h.switchDisplay = [c, d = captured](uint32_t display) -> QCoro::Task<void> {
            c->push_back("switch " + std::to_string(display));
            *d = display;
            co_return;
        };
        h.setCaptureFilter = [c](std::optional<std::string> name) -> QCoro::Task<void> {
            c->push_back("filter " + name.value_or("-"));
            co_return;
        };
        h.sendDisplays = [c](std::string reason) -> QCoro::Task<void> {
            c->push_back("displays " + reason);
            co_return;
        };
        h.sleep = [](double) -> QCoro::Task<void> { co_await parlane::taskSleep(0.001); };
        h.followIntervalMs = 20;
        return CaptureAppTarget::create(std::move(h));
    }
    nlohmann::json lastNotice() const
    {
        for (auto it = rec.sent->rbegin(); it != rec.sent->rend(); ++it) {
            if (it->first.value("t", "") == "captureTarget")
                return it->first;
        }
        return {};
    }
};

TEST(CaptureAppTarget, AnAppsWindowsAreCapturedFollowedAndGivenBack)
{
    CaptureAppRig rig;
    auto target = rig.make();
    target->request({ std::string("org.example.editor"), false, 0.5 });
    test::await(target->settled());
    EXPECT_EQ(*rig.calls, (std::vector<std::string> { "filter editor", "displays update" }));
    const auto notice = rig.lastNotice();
    EXPECT_EQ(notice["mode"], "app");
    EXPECT_EQ(notice["bundle"], "org.example.editor");
    EXPECT_EQ(notice["ok"], true);
    // The front window is shaped as tall as the 1000x500 display, half as wide, about its centre
    // and at the top; the region is its frame.
    EXPECT_EQ(notice["shape"], "phone");
    EXPECT_DOUBLE_EQ(notice["x"].get<double>(), 0.175);
    EXPECT_DOUBLE_EQ(notice["w"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(notice["h"].get<double>(), 1.0);
    EXPECT_EQ(rig.desk->onScreenWindows().front().frame, (platform::CaptureRect { 175, 0, 250, 500 }));
    EXPECT_TRUE(target->following());

    // The window moves: the follow tells the viewers once, without a shape.
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 500, 250, 400, 200 }) });
    ASSERT_TRUE(
        test::pumpUntil([&] { return rig.lastNotice().value("x", 0.0) == 0.5; }, std::chrono::seconds(5)));
    EXPECT_FALSE(rig.lastNotice().contains("shape"));

    // The editor quits: back to the whole display.
    rig.desk->setRunning({});
    ASSERT_TRUE(
        test::pumpUntil([&] { return rig.lastNotice()["mode"] == "display"; }, std::chrono::seconds(5)));
    test::await(target->settled());
    EXPECT_EQ(rig.lastNotice(),
        (nlohmann::json {
            { "t", "captureTarget" }, { "mode", "display" }, { "bundle", "" }, { "ok", false } }));
    EXPECT_EQ(rig.calls->back(), "displays update");
    EXPECT_EQ(rig.calls->at(rig.calls->size() - 2), "filter -");
    EXPECT_FALSE(target->following());
    EXPECT_EQ(target->focusedBundle(), std::nullopt);
    EXPECT_EQ(rig.rec.lines->back(), "[lan] capture: back to whole display");
}

// With a phone-shaped window the follow tells the viewers where that window is, not the union
// of every window of the application.
TEST(CaptureAppTarget, TheFollowFollowsAPhoneShapedWindowByItsOwnFrame)
{
    CaptureAppRig rig;
    auto palette = CaptureAppRig::window(41, "editor", { 600, 300, 300, 150 });
    palette.windowId = 141;
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 100, 50, 400, 200 }), palette });
    auto target = rig.make();
    target->request({ std::string("org.example.Editor"), false, 0.5 });
    test::await(target->settled());
    ASSERT_EQ(rig.lastNotice()["shape"], "phone");
    EXPECT_DOUBLE_EQ(rig.lastNotice()["x"].get<double>(), 0.175);
    EXPECT_DOUBLE_EQ(rig.lastNotice()["w"].get<double>(), 0.25);
    const auto announced = rig.rec.sent->size();

    // The shaped window moves to the right; the second window stays where it was.
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 500, 0, 250, 500 }), palette });
    ASSERT_TRUE(test::pumpUntil([&] { return rig.rec.sent->size() > announced; }, std::chrono::seconds(5)));
    const auto moved = rig.lastNotice();
    EXPECT_DOUBLE_EQ(moved["x"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(moved["w"].get<double>(), 0.25) << "the shaped window alone";
    EXPECT_DOUBLE_EQ(moved["h"].get<double>(), 1.0);
    EXPECT_FALSE(moved.contains("shape"));
    target->request({});
    test::await(target->settled());
}

TEST(CaptureAppTarget, AnAppShowingOnlyOnAnotherDisplayTakesTheCaptureThere)
{
    CaptureAppRig rig;
    platform::DisplayInfo five = rig.desk->activeDisplays().front();
    platform::DisplayInfo six = five;
    six.displayId = 6;
    six.frame = { 1000, 0, 1000, 500 };
    rig.desk->setDisplays({ five, six });
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 1100, 50, 400, 200 }) });
    auto target = rig.make();
    target->request({ std::string("org.example.Editor"), false, std::nullopt });
    test::await(target->settled());
    EXPECT_EQ(*rig.calls, (std::vector<std::string> { "switch 6", "filter editor", "displays update" }));
    EXPECT_TRUE(std::count(rig.rec.lines->begin(), rig.rec.lines->end(),
        "[lan] capture: org.example.Editor shows on display 6 — capture moved there"));
    const auto notice = rig.lastNotice();
    EXPECT_EQ(notice["ok"], true);
    EXPECT_DOUBLE_EQ(notice["x"].get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(notice["w"].get<double>(), 0.4);
    EXPECT_TRUE(target->following());
    target->retire();
}

TEST(CaptureAppTarget, LaunchesOnlyCatalogueAppsAndSaysWhenNoWindowCame)
{
    CaptureAppRig rig;
    auto target = rig.make();
    target->request({ std::string("/bin/sh"), false, std::nullopt });
    test::await(target->settled());
    EXPECT_TRUE(rig.desk->opened().empty());
    EXPECT_EQ(rig.rec.lines->front(),
        "[lan] capture: launch REFUSED for '/bin/sh' (not running and not in this host's app catalog)");
    EXPECT_EQ(rig.lastNotice()["ok"], false);
    EXPECT_FALSE(rig.lastNotice().contains("shape"));

    target->request({ std::string("org.example.Viewer"), false, std::nullopt });
    test::await(target->settled());
    EXPECT_EQ(rig.desk->opened(),
        (std::vector<std::filesystem::path> { "/usr/share/applications/org.example.Viewer.desktop" }));
    EXPECT_TRUE(std::count(
        rig.rec.lines->begin(), rig.rec.lines->end(), "[lan] capture: launch retry x4 → still no window"));
    EXPECT_EQ(rig.lastNotice()["ok"], false);
    EXPECT_FALSE(target->following());
    EXPECT_EQ(rig.calls->front(), "filter -") << "no window: the whole display";
}

// An application that shows its window again during a takeover is hidden again by the follow's
// next step, and given back with the rest at the end.
TEST(CaptureAppTarget, TheFollowHidesAgainWhatCameBackDuringATakeover)
{
    CaptureAppRig rig;
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 100, 50, 400, 200 }),
        CaptureAppRig::window(77, "mail", { 0, 0, 600, 400 }) });
    auto target = rig.make();
    target->request({ std::string("org.example.Editor"), true, std::nullopt });
    test::await(target->settled());
    const auto mailShown = [&] {
        const auto windows = rig.desk->onScreenWindows();
        return std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.windowId == 77; });
    };
    ASSERT_FALSE(mailShown());
    ASSERT_TRUE(target->following());
    rig.desk->showWindow(77);
    ASSERT_TRUE(mailShown());
    EXPECT_TRUE(test::pumpUntil([&] { return !mailShown(); }, std::chrono::seconds(5)))
        << "the follow's reassert hides it again";
    target->request({});
    test::await(target->settled());
    EXPECT_TRUE(mailShown());
    EXPECT_FALSE(MacTakeover::shared().engaged());
    target->retire();
}

TEST(CaptureAppTarget, AShapedWindowAndATakeoverArePutBackWithTheWholeDisplay)
{
    CaptureAppRig rig;
    const auto other = CaptureAppRig::window(77, "mail", { 0, 0, 600, 400 });
    auto panel = CaptureAppRig::window(78, "panel", { 0, 470, 1000, 30 });
    panel.windowLayer = 20;
    rig.desk->setWindows({ CaptureAppRig::window(41, "editor", { 100, 50, 400, 200 }), other, panel });
    auto target = rig.make();
    target->request({ std::string("org.example.Editor"), true, 0.5 });
    test::await(target->settled());
    EXPECT_EQ(rig.lastNotice()["shape"], "phone");
    auto ids = [&] {
        std::vector<uint32_t> out;
        for (const auto& w : rig.desk->onScreenWindows())
            out.push_back(w.windowId);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<uint32_t> { 41, 78 })) << "the other app hidden, the panel kept";
    EXPECT_TRUE(MacTakeover::shared().engaged());

    target->request({});
    test::await(target->settled());
    EXPECT_FALSE(MacTakeover::shared().engaged());
    EXPECT_FALSE(PhoneShape::shared().current());
    const auto windows = rig.desk->onScreenWindows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows.front(), other) << "shown again, in front";
    EXPECT_EQ(windows[1].frame, (platform::CaptureRect { 100, 50, 400, 200 })) << "its own size back";

    // A full-screen window is left as it is; no takeover asked: none kept.
    rig.desk->setFullScreen({ 41 });
    target->request({ std::string("org.example.Editor"), false, 0.5 });
    test::await(target->settled());
    EXPECT_EQ(rig.lastNotice()["shape"], "skipped-fullscreen");
    EXPECT_FALSE(MacTakeover::shared().engaged());
    EXPECT_EQ(rig.desk->onScreenWindows().size(), 3u);
    target->request({});
    test::await(target->settled());
}

TEST(PhoneShape, FramesOfAnAspectFillTheVisibleHeight)
{
    const platform::CaptureRect visible { 0, 25, 1440, 875 };
    struct Case {
        const char* what;
        platform::CaptureRect window;
        double aspect;
        std::optional<platform::CaptureRect> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        { "about its centre, at the top", { 600, 300, 200, 100 }, 0.5,
            platform::CaptureRect { 481, 25, 438, 875 } },
        { "too wide: as wide as the area", { 600, 300, 200, 100 }, 2.5,
            platform::CaptureRect { 0, 25, 1440, 576 } },
        { "near the right edge: moved in", { 1300, 300, 200, 100 }, 0.5,
            platform::CaptureRect { 1002, 25, 438, 875 } },
        { "the lowest aspect", { 600, 300, 200, 100 }, 0.3, platform::CaptureRect { 569, 25, 263, 875 } },
        { "below the band", { 600, 300, 200, 100 }, 0.29, std::nullopt },
        { "above the band", { 600, 300, 200, 100 }, 2.51, std::nullopt },
        { "infinite", { 600, 300, 200, 100 }, inf, std::nullopt },
        { "not a number", { 600, 300, 200, 100 }, std::nan(""), std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneShape::shapedFrame(c.window, c.aspect, visible), c.expected) << c.what;
    EXPECT_EQ(PhoneShape::aspectText(3), "3.0");
    EXPECT_EQ(PhoneShape::aspectText(0.5), "0.5");
}

// The shaped window is brought to the front: the captured app's window behind another app's
// comes forward once it has the phone's shape.
TEST(PhoneShape, TheShapedWindowComesToTheFront)
{
    auto desk = std::make_shared<platform::SimWorkspace>();
    const auto window = [](uint32_t id, int32_t pid, platform::CaptureRect frame) {
        platform::WindowInfo w;
        w.windowId = id;
        w.frame = frame;
        w.owningApplication = platform::RunningApplicationInfo { pid, "app" + std::to_string(pid), "app" };
        w.isOnScreen = true;
        return w;
    };
    desk->setWindows({ window(5, 1, { 100, 100, 400, 300 }), window(7, 2, { 500, 100, 300, 300 }) });
    auto& shape = PhoneShape::shared();
    shape.restore();
    ASSERT_EQ(shape.engage(desk, "b", { 2 }, 0.5, { 0, 0, 1000, 600 }).kind, PhoneShape::Outcome::Kind::shaped);
    EXPECT_EQ(desk->onScreenWindows().front().windowId, 7u) << "the shaped window is in front";
    shape.restore();
}

TEST(PhoneShape, TheSameAppKeepsItsFirstFrameAndAnotherPutsItBack)
{
    auto desk = std::make_shared<platform::SimWorkspace>();
    const auto window = [](uint32_t id, int32_t pid, platform::CaptureRect frame) {
        platform::WindowInfo w;
        w.windowId = id;
        w.frame = frame;
        w.owningApplication = platform::RunningApplicationInfo { pid, "app" + std::to_string(pid), "app" };
        w.isOnScreen = true;
        return w;
    };
    const platform::CaptureRect screen { 0, 0, 1000, 600 };
    desk->setWorkArea(platform::CaptureRect { 0, 30, 1000, 570 }); // a panel on top
    desk->setWindows({ window(5, 1, { 100, 100, 30, 20 }), window(6, 1, { 100, 100, 400, 300 }),
        window(7, 2, { 500, 100, 300, 300 }) });
    auto& shape = PhoneShape::shared();
    shape.restore();
    const auto first = shape.engage(desk, "a", { 1 }, 0.5, screen);
    ASSERT_EQ(first.kind, PhoneShape::Outcome::Kind::shaped) << "the 30x20 palette is passed over";
    EXPECT_EQ(first.frame, (platform::CaptureRect { 158, 30, 285, 570 }));
    ASSERT_EQ(shape.engage(desk, "a", { 1 }, 1.0, screen).kind, PhoneShape::Outcome::Kind::shaped);
    EXPECT_EQ(shape.current()->originalFrame, (platform::CaptureRect { 100, 100, 400, 300 }));

    const auto band = shape.engage(desk, "b", { 2 }, 9.0, screen);
    EXPECT_EQ(band.reason, "aspect out of band 9.0");
    EXPECT_EQ(shape.current()->bundle, "a") << "refused before anything is put back";
    const auto none = shape.engage(desk, "b", { 3 }, 0.5, screen);
    EXPECT_EQ(none.kind, PhoneShape::Outcome::Kind::noWindow);
    EXPECT_FALSE(shape.current()) << "a's window went back before b was looked up";
    const auto windows = desk->onScreenWindows();
    const auto six = std::find_if(
        windows.begin(), windows.end(), [](const platform::WindowInfo& w) { return w.windowId == 6; });
    ASSERT_NE(six, windows.end());
    EXPECT_EQ(six->frame, (platform::CaptureRect { 100, 100, 400, 300 }));
    shape.restore();
}

/// Hooks of a shared-capture leg whose microphone step takes a while and can be made to fail.
struct SoundRig {
    KovraAudioSeat seat;
    RecordingLink rec;
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::optional<std::string>> micError = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<SoundVerb::AudioSink> sink = std::make_shared<SoundVerb::AudioSink>();
    std::shared_ptr<SystemAudioInjector> installed;

    std::shared_ptr<SoundVerb> make()
    {
        SoundVerb::Hooks h;
        h.link = rec.link();
        h.seat = &seat;
        auto c = calls;
        auto s = sink;
        h.addAudioSink = [c, s](SoundVerb::AudioSink forward) {
            c->push_back("addSink");
            *s = std::move(forward);
            return QUuid::createUuid();
        };
        h.removeAudioSink = [c, s](QUuid) {
            c->push_back("removeSink");
            *s = {};
        };
        auto capture = std::make_shared<bool>(false);
        h.captureAudio = [capture] { return *capture; };
        h.setCaptureAudio = [capture](bool on) { *capture = on; };
        h.restartCapture = [c]() -> QCoro::Task<void> {
            c->push_back("restart");
            co_await parlane::taskSleep(0.01);
        };
        h.setPostProcessing = [this](std::shared_ptr<SystemAudioInjector> i) { installed = std::move(i); };
        auto err = micError;
        h.setMicrophone = [c, err](bool enabled) -> QCoro::Task<std::optional<std::string>> {
            co_await parlane::taskSleep(0.02);
            c->push_back(enabled ? "micOn" : "micOff");
            co_return enabled ? *err : std::nullopt;
        };
        return SoundVerb::create(std::move(h));
    }
};

TEST(SoundVerb, OverlappingRequestsEndInTheLastStateWithNothingLeftBehind)
{
    SoundRig rig;
    auto verb = rig.make();
    verb->setAudio(true);
    verb->setAudio(false);
    verb->setAudio(true);
    verb->setAudio(false);
    test::await(verb->settled());
    EXPECT_FALSE(verb->audioOn());
    EXPECT_EQ(rig.seat.holder(), std::nullopt);
    EXPECT_EQ(rig.installed, nullptr);
    EXPECT_EQ(rig.calls->back(), "micOff") << "the microphone is muted last";
    EXPECT_FALSE(*rig.sink) << "no sink left on the capture";

    verb->setAudio(true);
    verb->setAudio(true);
    test::await(verb->settled());
    EXPECT_TRUE(verb->audioOn());
    EXPECT_EQ(std::count(rig.calls->begin(), rig.calls->end(), "addSink"), 3)
        << "a repeated on changes nothing";
    ASSERT_TRUE(*rig.sink);
    (*rig.sink)(block(platform::AudioCommonFormat::pcmFloat32, 2, false, 480));
    EXPECT_EQ(verb->injector()->framesQueued(), 480u);
}

TEST(SoundVerb, SeatHeldElsewhereRefusesAndAFailedPublishRollsBack)
{
    SoundRig rig;
    auto verb = rig.make();
    rig.seat.acquire(KovraAudioClaim::microphoneToHost);
    verb->setAudio(true);
    test::await(verb->settled());
    EXPECT_FALSE(verb->audioOn());
    EXPECT_TRUE(rig.calls->empty());
    EXPECT_EQ(rig.rec.lines->back(),
        "[lan] audio: NOT turning sound on -- Not available right now because this computer is sending its "
        "microphone to "
        "the computer it is driving. Turn that off first.");
    rig.seat.release(KovraAudioClaim::microphoneToHost);

    *rig.micError = "no audio device";
    verb->setAudio(true);
    test::await(verb->settled());
    EXPECT_FALSE(verb->audioOn());
    EXPECT_EQ(rig.seat.holder(), std::nullopt) << "the seat is not kept by a failed on";
    EXPECT_EQ(rig.installed, nullptr);
    EXPECT_FALSE(*rig.sink);
}

TEST(SoundVerb, ALegThatGoesAwayTurnsItsSoundOffAndTakesNoMoreRequests)
{
    SoundRig rig;
    auto verb = rig.make();
    verb->setAudio(true);
    test::await(verb->settled());
    ASSERT_EQ(rig.seat.holder(), KovraAudioClaim::systemAudioToViewer);
    verb->retire();
    verb->setAudio(true);
    test::await(verb->settled());
    EXPECT_FALSE(verb->audioOn());
    EXPECT_EQ(rig.seat.holder(), std::nullopt);
    EXPECT_EQ(rig.installed, nullptr);
    EXPECT_EQ(rig.calls->back(), "micOff");
}

TEST(SoundVerb, SoundOnFillsTheRingFromWhatTheMachinePlays)
{
    test::PrivateSoundServer server;
    if (!server.start() || QStandardPaths::findExecutable("pacat").isEmpty())
        GTEST_SKIP() << "no pulseaudio daemon or pacat";
    platform::SystemAudioCaptureOptions options;
    options.server = server.server();
    std::shared_ptr<platform::SystemAudioCapture> capture
        = platform::makeSystemAudioCapture(platform::SystemAudioBackend::pulse, options);
    ASSERT_TRUE(capture);

    // The leg's shared capture, reduced to the system sound recorder.
    SoundRig rig;
    SoundVerb::Hooks hooks;
    hooks.link = rig.rec.link();
    hooks.seat = &rig.seat;
    hooks.addAudioSink = [capture](SoundVerb::AudioSink forward) {
        capture->start(
            [forward](const std::shared_ptr<platform::AudioPcmBuffer>& buffer, int64_t) { forward(buffer); });
        return QUuid::createUuid();
    };
    hooks.removeAudioSink = [capture](QUuid) { capture->stop(); };
    hooks.setMicrophone = [](bool) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
    auto verb = SoundVerb::create(hooks);

    // Half a second of a loud tone into the default output.
    QTemporaryDir dir;
    QByteArray pcm(48000 / 2 * 2 * static_cast<int>(sizeof(float)), 0);
    auto* out = reinterpret_cast<float*>(pcm.data());
    for (int i = 0; i < 48000 / 2; ++i)
        out[2 * i] = out[2 * i + 1]
            = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 48000));
    QFile file(dir.filePath("tone.raw"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(pcm) == pcm.size());
    file.close();

    verb->setAudio(true);
    test::await(verb->settled());
    ASSERT_TRUE(verb->audioOn());
    // Started by fork and exec (QProcess's vfork-style start hides this thread's locks from
    // ThreadSanitizer).
    platform::ProcessSpec play;
    play.program = "pacat";
    play.arguments = { "--server=" + server.server(), "--playback", "--device=speakers", "--format=float32le",
        "--rate=48000", "--channels=2", "--raw", dir.filePath("tone.raw").toStdString() };
    const std::unique_ptr<platform::ChildProcess> player = platform::ChildProcess::start(play);
    float loudest = 0;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            auto [left, right] = verb->injector()->take(4800);
            for (float v : left)
                loudest = std::max(loudest, std::abs(v));
            return loudest > 0.3f;
        },
        10s))
        << "the tone never reached the ring";
    player->waitFor(std::chrono::seconds(5));
    player->stop(std::chrono::seconds(3));
    verb->setAudio(false);
    test::await(verb->settled());
    EXPECT_FALSE(capture->isRunning());
    EXPECT_EQ(verb->injector()->framesQueued(), 0u);
}

TEST(FocusFollow, StepsNeverOverlapAndSmallMovesAreQuiet)
{
    auto regions = std::make_shared<std::vector<platform::CaptureRect>>(std::vector<platform::CaptureRect> {
        { 0.1, 0.1, 0.5, 0.5 }, { 0.12, 0.1, 0.5, 0.5 }, { 0.14, 0.1, 0.5, 0.5 } });
    auto running = std::make_shared<int>(0);
    auto overlapped = std::make_shared<bool>(false);
    auto notices = std::make_shared<std::vector<platform::CaptureRect>>();
    auto step = std::make_shared<size_t>(0);
    FocusFollow::Hooks h;
    h.focusedBundle = [] { return std::optional<std::string>("org.example.Editor"); };
    h.isRunning = [](const std::string&) { return true; };
    h.windowUnion = [=]() -> QCoro::Task<std::optional<platform::CaptureRect>> {
        if (++*running > 1)
            *overlapped = true;
        co_await parlane::taskSleep(0.05); // longer than the interval below
        --*running;
        const auto i = std::min(*step, regions->size() - 1);
        ++*step;
        co_return (*regions)[i];
    };
    h.sendCaptureTarget = [=](std::string, platform::CaptureRect r) -> QCoro::Task<void> {
        notices->push_back(r);
        co_return;
    };
    auto follow = FocusFollow::create(h, 10);
    follow->start();
    EXPECT_TRUE(test::pumpUntil([&] { return *step >= 3; }, 5s));
    follow->stop();
    test::pumpUntil([&] { return *running == 0; }, 2s);
    EXPECT_FALSE(*overlapped);
    ASSERT_GE(notices->size(), 1u);
    EXPECT_EQ(notices->front(), (platform::CaptureRect { 0.1, 0.1, 0.5, 0.5 }));
    EXPECT_EQ(notices->size(), 2u) << "2% is within the tolerance, 4% is not";

    EXPECT_TRUE(FocusFollow::changed({}, { 0.1, 0.1, 0.5, 0.5 })) << "nothing announced since the start";
}

std::vector<AppCatalogItem> catalogOf(int n)
{
    std::vector<AppCatalogItem> items;
    for (int i = 0; i < n; ++i)
        items.push_back({ "App " + std::to_string(i), "org.example.app" + std::to_string(i),
            "/x/app" + std::to_string(i), "icon" + std::to_string(i), std::nullopt, n - i });
    return items;
}

TEST(AppLists, IconRequestsAndTheInstalledListAgainstTheMessageLimit)
{
    auto drawn = std::make_shared<int>(0);
    auto catalog = std::make_shared<InstalledAppCatalog>([drawn](const AppCatalogItem& item, double) {
        ++*drawn;
        return item.icon == "icon3" ? std::nullopt : std::optional<QByteArray>(QByteArray(100, 'p'));
    });
    auto items = catalogOf(5);
    items.push_back({ "app 0", "org.example.dup", "/x/dup", "icon0", std::nullopt, 0 });
    catalog->replace(items);
    auto workspace = std::make_shared<platform::SimWorkspace>();
    RecordingLink rec;
    AppListResponder responder(rec.link(), catalog, workspace);

    std::vector<std::string> names { "  APP 0 ", "App 3", "Nothing", "App 0" };
    for (int i = 0; i < 36; ++i)
        names.push_back("App 1");
    test::await(responder.sendIcons(names));
    ASSERT_EQ(rec.sent->size(), 30u);
    EXPECT_EQ(rec.sent->front().first["bundle"], "org.example.app0")
        << "trimmed, any case, the first of equal names";
    EXPECT_EQ((*rec.sent)[1].first["bundle"], "org.example.app0") << "a repeated name is answered again";
    EXPECT_EQ(rec.lines->back(),
        "[lan] appIcon: asked 40, sent 30, 1 neither in this computer's catalog nor running with an icon, 1 "
        "with no renderable icon, 8 over "
        "the "
        "per-request cap");
    EXPECT_EQ(*drawn, 3) << "icons are drawn once per entry";

    // The installed list of a large catalogue against a small channel limit.
    auto big = catalogOf(200);
    for (auto& item : big)
        item.name += std::string(40, 'n');
    catalog->replace(big);
    rec.sent->clear();
    *rec.limit = 4000;
    test::await(responder.sendInstalled());
    const auto verbs = rec.verbs();
    ASSERT_EQ(verbs.size(), 66u);
    EXPECT_EQ(verbs[0], "installedClear");
    EXPECT_EQ(verbs[1], "installed");
    const auto& list = (*rec.sent)[1].first["list"];
    EXPECT_GT(list.size(), 10u);
    EXPECT_LT(list.size(), 200u);
    EXPECT_EQ(list.back(), big[list.size() - 1].name) << "the most used names are kept, in order";
    for (const auto& [m, to] : *rec.sent)
        EXPECT_LE(m.dump().size(), 4000u - ResponderLink::envelopeReserve);
    EXPECT_EQ(rec.lines->back(),
        "[lan] apps: sent " + std::to_string(list.size())
            + " of 200 installed names (the rest do not fit one message of the data channel's limit) + 64 "
              "icons (ranked "
              "by use)");
}

TEST(DropViewerVerb, DeclinesNameTheirReasonToTheAsker)
{
    auto& remover = ParticipantRemoval::remover();
    const auto saved = remover;
    remover = ParticipantRemoval::Remover { [](std::string, std::string,
                                                std::string) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    } };
    RecordingLink rec;
    LegRoster roster;
    int otherLeg = 0;
    roster.update(&otherLeg, { { "web-viewer-9", "Web", "relay" } }, {}, {});
    DropViewerVerb::Leg leg { rec.link(),
        [] {
            return std::set<std::string> { "ios-viewer-1", "mac-viewer-2" };
        },
        &roster, &rec, "ws://127.0.0.1:7880", "desk" };
    struct Case {
        std::optional<std::string> vid;
        std::optional<std::string> sender;
        std::string reason;
    };
    const Case cases[] = {
        { std::nullopt, "ios-viewer-1", "noTarget" },
        { "", "ios-viewer-1", "noTarget" },
        { "ios-viewer-1", "ios-viewer-1", "selfTarget" },
        { "mac-host-abc", "ios-viewer-1", "hostTarget" },
        { "lan-viewer-gone", "ios-viewer-1", "notPresent" },
    };
    for (const auto& c : cases) {
        rec.outbox->clear();
        DropViewerVerb::handle(leg, c.vid, c.sender, "someone");
        ASSERT_EQ(rec.outbox->size(), 1u) << c.reason;
        EXPECT_EQ((*rec.outbox)[0]["reason"], c.reason);
        EXPECT_EQ((*rec.outbox)[0]["to"], "ios-viewer-1");
        EXPECT_EQ((*rec.outbox)[0]["message"],
            std::string(ParticipantRemoval::message(*ParticipantRemoval::declineFrom(c.reason))));
    }
    EXPECT_EQ(rec.lines->back(),
        "[lan] dropViewer: DECLINED notPresent — 'ios-viewer-1' asked to drop 'lan-viewer-gone' (3 viewer(s) "
        "present)");

    rec.outbox->clear();
    DropViewerVerb::handle(leg, "ios-viewer-1", std::nullopt, "ios-viewer-1");
    EXPECT_TRUE(rec.outbox->empty()) << "a declared name is no identity: the self check does not use it";

    remover.reset();
    rec.outbox->clear();
    DropViewerVerb::handle(leg, "mac-viewer-2", "ios-viewer-1", std::nullopt);
    ASSERT_EQ(rec.outbox->size(), 1u);
    EXPECT_EQ((*rec.outbox)[0]["reason"], "unsupported");
    remover = saved;
    test::drainEvents();
}

} // namespace
} // namespace kovra
