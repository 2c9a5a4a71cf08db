// A host leg's relays end to end: the injector opens catalogue applications and leaves paste
// notes; the join burst tells the clipboard count and the front application; the host's copies,
// images and agent states reach the viewer through the relays.
#include "engine/access/host_state_watch.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/host_lease.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/fit_state.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_test_support.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/event_poster.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/system_audio_capture.h"
#include "platform/workspace.h"
#include "platform/x11/x11_virtual_displays.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using test::await;
using test::PublisherLegTest;
using test::pumpUntil;
using test::ScriptedViewer;

// The leg's injector as run wires it: "openApp" starts an application of the host's catalogue from
// its desktop entry and refuses any other; typed text and a Command-V leave paste notes that
// describe the text and the clipboard without their words.
TEST_F(PublisherLegTest, TheInjectorOpensCatalogueAppsAndLeavesPasteNotes)
{
    test::ClipboardRig clipboard;
    clipboard.board->setContent({ { "text/plain", "on the board" } });
    auto desk = std::make_shared<platform::SimWorkspace>();
    platform::DesktopEntry editor;
    editor.desktopId = "org.example.Editor";
    editor.name = "Editor";
    editor.file = "/usr/share/applications/org.example.Editor.desktop";
    editor.exec = "editor";
    desk->setInstalled({ editor });
    auto injected = std::make_shared<test::LegLines>();
    tuneLeg_ = [desk, &clipboard, injected](PublisherOptions& options) {
        options.workspace = desk;
        options.clipboardWatch = clipboard.watch.get();
        options.makeInjector = [injected] {
            InputInjector::Options o;
            o.poster = std::make_shared<platform::SimEventPoster>();
            o.log = injected->tap();
            return std::make_shared<InputInjector>(o);
        };
    };
    auto lan = leg("lan");
    test::ShutDownFirst shutDownFirst { lan };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);

    lan->injector()->handleForTest(R"({"t":"openApp","app":"editor"})");
    lan->injector()->handleForTest(R"({"t":"openApp","app":"Terminal"})");
    EXPECT_EQ(desk->opened(), std::vector<std::filesystem::path> { editor.file });
    EXPECT_TRUE(injected->has("input: open app 'Editor'")) << injected->dump();
    EXPECT_TRUE(injected->has("input: open app 'Terminal' REFUSED (not in this host's app catalog)"));

    lan->injector()->handleForTest(R"({"t":"text","s":"Hi 42"})");
    lan->injector()->handleForTest(R"({"t":"key","code":9,"down":true,"flags":1048576})");
    const auto noted = [&](const std::string& part) {
        std::lock_guard lock(clipboard.mutex);
        return std::any_of(clipboard.noteLines.begin(), clipboard.noteLines.end(),
            [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(noted("host typing len=5 shape=Aa_##"));
    EXPECT_TRUE(
        pumpUntil([&] { return noted("host ⌘V arriving; pasteboard len=12 shape=aa_aaa_aaaaa"); }, 10s));
    EXPECT_FALSE(noted("Hi 42") || noted("on the board")) << "the notes carry no clipboard or typed words";
}

// A joining viewer learns the clipboard's change count, which application is in front (and again
// when another comes forward) and the session's state (and again when it changes); the leg logs
// whom it told about its occupants.
TEST_F(PublisherLegTest, TheJoinBurstTellsTheClipboardCountAndTheFrontApplication)
{
    test::ClipboardRig clipboard(std::chrono::milliseconds(100));
    clipboard.board->setContent({ { "text/plain", "first copy" } });
    clipboard.board->setContent({ { "text/plain", "second copy" } });
    auto front = FrontAppWatch::create([] { return std::optional<FrontAppWatch::Activation>(); });
    front->post({ 4321, "org.kovra.editor", "Editor" });
    test::UnlockedHostState unlocked;
    HostStateWatch& hostState = unlocked.watch;
    tuneLeg_ = [&clipboard, front, &hostState](PublisherOptions& options) {
        options.clipboardWatch = clipboard.watch.get();
        options.frontApps = front;
        options.hostState = &hostState;
        options.admission.logTap = options.logTap;
    };
    auto lan = leg("lan");
    // The leg ends before the watches it reads go, whatever the test's outcome.
    test::ShutDownFirst shutDownFirst { lan };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    // The burst may be written off the main thread, where the count is the one the watch last saw.
    ASSERT_TRUE(
        pumpUntil([&] { return clipboard.watch->lastChangeCount() == clipboard.board->changeCount(); }, 10s));
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto received = [&](const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };
    ASSERT_TRUE(pumpUntil([&] { return !received("clipnote").empty() && !received("front").empty(); }, 20s))
        << lines("lan").dump();
    nlohmann::json note;
    for (const auto& n : received("clipnote"))
        if (n.value("snap", false) && note.is_null())
            note = n;
    ASSERT_FALSE(note.is_null()) << "no snapshot note";
    EXPECT_EQ(note.value("n", int64_t(-1)), clipboard.board->changeCount());
    EXPECT_GT(note.value("n", int64_t(0)), 0);
    EXPECT_EQ(received("front").front(),
        (nlohmann::json { { "t", "front" }, { "bundle", "org.kovra.editor" }, { "name", "Editor" } }));
    EXPECT_TRUE(lines("lan").hasPrefix("occupants: 1 viewer(s) on ")) << lines("lan").dump();

    front->post({ 4322, "org.kovra.terminal", "" });
    ASSERT_TRUE(
        pumpUntil([&] { return received("front").back().value("bundle", "") == "org.kovra.terminal"; }, 10s));
    EXPECT_EQ(received("front").back(),
        (nlohmann::json { { "t", "front" }, { "bundle", "org.kovra.terminal" }, { "name", "" } }));

    // The session's state: sent with the burst, and again when the session locks.
    const auto stateIs = [&](const std::string& state) {
        const auto states = received("hoststate");
        return !states.empty() && states.back().value("state", "") == state;
    };
    ASSERT_TRUE(pumpUntil([&] { return stateIs("active"); }, 10s)) << lines("lan").dump();
    unlocked.session->screenLocked = true;
    hostState.refresh();
    ASSERT_TRUE(pumpUntil([&] { return stateIs("locked"); }, 10s));
    EXPECT_FALSE(received("hoststate").back().value("capturable", true));
}

// A person's copies on the host reach the leg's viewer: the notice and the text (found by the
// watch's own poll, which the leg's run starts), and an image too big for one packet as numbered
// parts in order that put the PNG back together. A coding agent's state change reaches it too.
TEST_F(PublisherLegTest, CopiedTextImagesAndAgentStatesReachTheViewerThroughTheRelays)
{
    test::ClipboardRig clipboard(std::chrono::milliseconds(100));
    AgentWatch agents;
    tuneLeg_ = [&clipboard, &agents](PublisherOptions& options) {
        options.clipboardWatch = clipboard.watch.get();
        options.agentWatch = &agents;
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    auto received = [&](const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };

    EXPECT_EQ(clipboard.logCount("clipwatch: started"), 1);
    EXPECT_TRUE(lan->pointerStreamRuns());
    clipboard.board->setContent({ { "text/plain", "copied on the host" } });
    ASSERT_TRUE(pumpUntil([&] { return !received("clip").empty(); }, 10s));
    EXPECT_EQ(received("clip").front()["s"], "copied on the host");
    const auto notes = received("clipnote");
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const nlohmann::json& n) {
        return !n.contains("snap") && n["p"] == true;
    })) << "the copy notice beside the join's snapshot";

    const std::string png = test::noisyPng(160, 120);
    ASSERT_GT(png.size(), 9000u);
    clipboard.board->setContent({ { "image/png", png } });
    clipboard.tick();
    const size_t parts = (ClipBase64::encode(png).size() + 11'999) / 12'000;
    ASSERT_TRUE(pumpUntil([&] { return received("chunk").size() == parts; }, 15s))
        << received("chunk").size();
    std::string b64;
    const auto chunks = received("chunk");
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["i"], i) << "in order";
        EXPECT_EQ(chunks[i]["n"], parts);
        EXPECT_EQ(chunks[i]["id"], chunks[0]["id"]);
        b64 += chunks[i]["b64"].get<std::string>();
    }
    EXPECT_EQ(ClipBase64::decode(b64), png);
    EXPECT_TRUE(lines("lan").has("clip: image " + std::to_string(png.size()) + " bytes → "
        + std::to_string(parts) + " chunk packets id=" + chunks[0]["id"].get<std::string>()))
        << lines("lan").dump();

    AgentStateEvent waiting;
    waiting.state = AgentStateEvent::State::needsInput;
    waiting.app = "Terminal";
    waiting.detail = "approve the edit";
    agents.deliver(waiting);
    ASSERT_TRUE(pumpUntil([&] { return !received("agent").empty(); }, 10s));
    EXPECT_EQ(received("agent").front(), ClipRelay::agentMessage(waiting));
}

// A remote-help session's leg: the helper gets the picture and the crop echo, but neither the
// host's copies (its clipboard watch is never started for the leg) nor the pointer stream.
TEST_F(PublisherLegTest, AnAssistLegRelaysNoCopiesAndRunsNoPointerStream)
{
    test::ClipboardRig clipboard(std::chrono::milliseconds(100));
    tuneLeg_ = [&clipboard](PublisherOptions& options) { options.clipboardWatch = clipboard.watch.get(); };
    auto lan = leg("lan");
    lan->setAssistMode(true);
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    EXPECT_TRUE(lines("lan").has("screen capture started; feeding BufferCapturer; input channel ready "
                                 "(assist mode: ambient subsystems off)"))
        << lines("lan").dump();
    EXPECT_EQ(clipboard.logCount("clipwatch: started"), 0);
    EXPECT_FALSE(lan->pointerStreamRuns());
}

} // namespace
} // namespace kovra
