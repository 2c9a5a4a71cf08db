// The window host and the responder over the simulated window server and poster, with captures
// that deliver what the test hands them: the tracker's rules and change reports, attach and
// detach and their edges, input routing and its drops, reshapes and putting windows back, the
// responder's packet handling and ownership.
#include "engine/coherence/coherence_responder.h"
#include "platform/defaults.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/window_elements.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace kovra::coherence {
namespace {

using platform::ServerWindow;

ServerWindow win(uint32_t id, int32_t pid, std::string title, platform::CaptureRect frame, int64_t level = 0)
{
    ServerWindow w;
    w.windowId = id;
    w.processId = pid;
    w.title = std::move(title);
    w.className = "App" + std::to_string(pid);
    w.frame = frame;
    w.level = level;
    w.mapped = true;
    return w;
}

class FakeCapture : public WindowCapture {
public:
    explicit FakeCapture(uint32_t id, bool fail)
        : id_(id)
        , fail_(fail)
    {
    }
    void start(const CaptureQuality&) override
    {
        if (fail_)
            throw CoherenceError(CoherenceError::Kind::windowNotFound, id_);
        started = true;
    }
    void armWatchdog() override { armed = true; }
    void stop() override
    {
        std::lock_guard guard(stopLock);
        stopped = true;
        stopCondition.notify_all();
    }
    bool waitStopped()
    {
        std::unique_lock guard(stopLock);
        return stopCondition.wait_for(guard, std::chrono::seconds(20), [this] { return stopped.load(); });
    }
    std::string updateSize(int w, int h, int) override
    {
        sizes.emplace_back(w, h);
        return "reconfigured to " + std::to_string(w) + "x" + std::to_string(h);
    }
    uint64_t frameCount() const override { return 0; }
    void deliver() { onFrame(platform::PixelBuffer::create(4, 4, platform::PixelFormat::Bgra), 0); }
    uint32_t id_;
    bool fail_;
    std::atomic<bool> started { false }, armed { false }, stopped { false };
    std::vector<std::pair<int, int>> sizes;
    std::mutex stopLock;
    std::condition_variable stopCondition;
};

struct Rig {
    std::shared_ptr<platform::SimWindowServer> server = std::make_shared<platform::SimWindowServer>();
    std::shared_ptr<platform::SimEventPoster> poster = std::make_shared<platform::SimEventPoster>();
    std::mutex lock;
    std::vector<CoherenceMessage> messages;
    std::vector<std::string> audit;
    std::map<uint32_t, std::shared_ptr<FakeCapture>> captures;
    std::set<uint32_t> failing;
    std::set<int32_t> noApp;
    // Runs on the attach worker before a window's capture is made.
    std::function<void(uint32_t)> beforeCapture;
    // Runs where the host or the reshaper waits for the window server (on their workers).
    std::function<void()> onSleep;

    CoherencePlatform platform()
    {
        CoherencePlatform p;
        p.server = server;
        p.poster = poster;
        p.apps = [this](int32_t pid) -> std::optional<AppFacts> {
            if (noApp.contains(pid))
                return std::nullopt;
            return AppFacts { "org.example.app" + std::to_string(pid), "App " + std::to_string(pid) };
        };
        p.makeCapture = [this](uint32_t id) {
            if (beforeCapture)
                beforeCapture(id);
            auto c = std::make_shared<FakeCapture>(id, failing.contains(id));
            std::lock_guard guard(lock);
            captures[id] = c;
            return c;
        };
        p.sleep = [this](std::chrono::milliseconds) {
            if (onSleep)
                onSleep();
        };
        return p;
    }
    std::shared_ptr<CoherenceHost> host()
    {
        auto h = CoherenceHost::create(std::nullopt, platform());
        h->setOnMessage([this](const CoherenceMessage& m) {
            std::lock_guard guard(lock);
            messages.push_back(m);
        });
        h->setOnAudit([this](const std::string& line) {
            std::lock_guard guard(lock);
            audit.push_back(line);
        });
        return h;
    }
    std::vector<std::string> verbs()
    {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.emplace_back(wireName(m.t));
        return out;
    }
    bool logged(const std::string& part)
    {
        std::lock_guard guard(lock);
        return std::any_of(
            audit.begin(), audit.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
    void clear()
    {
        std::lock_guard guard(lock);
        messages.clear();
        audit.clear();
    }
};

CoherenceMessage request(CoherenceVerb verb, std::optional<uint32_t> id = std::nullopt)
{
    CoherenceMessage m(verb);
    m.windowID = id;
    return m;
}

TEST(WindowTrackerRules, SnapshotFloorsLayersAndMemory)
{
    std::vector<ServerWindow> list {
        win(1, 10, "front", { 0, 0, 400, 300 }),
        win(2, 10, "sliver", { 0, 0, 15, 500 }),
        win(3, 10, "palette", { 0, 0, 16, 16 }, 3),
        win(4, 20, "accessory popup", { 0, 0, 200, 200 }, 25),
        win(5, 30, "no app", { 0, 0, 400, 300 }),
        win(6, 10, "dialog", { 10, 10, 300, 200 }),
        win(7, 40, "hidden", { 0, 0, 400, 300 }),
        win(8, 0, "no pid", { 0, 0, 400, 300 }),
        win(9, 10, "invisible", { 0, 0, 400, 300 }),
        win(10, 0, "no pid, no class", { 0, 0, 400, 300 }),
        win(11, 0, "no pid, a floating palette", { 0, 0, 200, 200 }, 3),
        win(12, 10, "a message box", { 0, 0, 118, 68 }),
    };
    list[5].transientFor = 1;
    list[6].mapped = false;
    list[8].alpha = 0.001;
    list[9].className.clear();
    AppLookup apps = [](int32_t pid) -> std::optional<AppFacts> {
        if (pid == 30)
            return std::nullopt;
        if (pid == 40)
            return AppFacts { "", "" };
        return AppFacts { "app" + std::to_string(pid), "App" };
    };
    std::set<uint32_t> composited;
    auto snap = buildSnapshot(list, apps, std::nullopt, composited);
    std::vector<uint32_t> ids;
    for (const auto& w : snap)
        ids.push_back(w.windowID);
    // A window whose process nobody can tell stands for itself under its class.
    EXPECT_EQ(ids, (std::vector<uint32_t> { 1, 3, 6, 7, 8, 12 }));
    EXPECT_EQ(snap[4].pid, 0);
    EXPECT_EQ(snap[4].bundleID, "class.app0");
    EXPECT_EQ(snap[4].appName, "App0");
    EXPECT_EQ(snap[1].windowClass, WindowClass::panel);
    EXPECT_EQ(snap[2].windowClass, WindowClass::sheet);
    EXPECT_EQ(snap[2].ownerWindowID, 1u);
    EXPECT_EQ(snap[3].bundleID, "pid.40");
    EXPECT_TRUE(snap[3].isMinimized);
    EXPECT_FALSE(snap[3].everComposited);
    EXPECT_EQ(snap[3].zOrder, 3);
    EXPECT_TRUE(composited.contains(9)) << "an invisible window on screen still counts as drawn";
    EXPECT_EQ(buildSnapshot(list, apps, std::set<std::string> { "app10" }, composited).size(), 4u);
    EXPECT_TRUE(buildSnapshot(list, apps, std::set<std::string> { "pid.40" }, composited).size() == 1u);

    // X window ids are reused: once an id is gone from a readable list it is forgotten.
    list[6].mapped = true;
    buildSnapshot(list, apps, std::nullopt, composited);
    EXPECT_TRUE(composited.contains(7));
    list.erase(list.begin() + 6);
    buildSnapshot(list, apps, std::nullopt, composited);
    auto reused = win(7, 41, "new window, old id", { 0, 0, 400, 300 });
    reused.mapped = false;
    list.push_back(reused);
    snap = buildSnapshot(list, apps, std::nullopt, composited);
    EXPECT_FALSE(snap.back().everComposited);
}

TEST(WindowTrackerRules, ChangesBetweenPolls)
{
    std::map<uint32_t, RemoteWindow> known;
    RemoteWindow a, b;
    a.windowID = 1;
    b.windowID = 2;
    known[1] = a;
    known[2] = b;
    RemoteWindow a2 = a;
    a2.title = "renamed";
    RemoteWindow c;
    c.windowID = 3;
    auto change = diffWindows(known, { c, a2 });
    ASSERT_EQ(change.appeared.size(), 1u);
    EXPECT_EQ(change.appeared[0].windowID, 3u);
    ASSERT_EQ(change.changed.size(), 1u);
    EXPECT_EQ(change.changed[0].title, "renamed");
    EXPECT_EQ(change.vanished, (std::vector<uint32_t> { 2 }));
    EXPECT_EQ(change.zOrder, (std::vector<uint32_t> { 3, 1 }));
    EXPECT_TRUE(diffWindows(known, { a, b }).isEmpty());
}

// Motion switches the poll to the fast period until half a second of quiet, unless the idle
// period is not the slower one.
TEST(WindowTrackerRules, MotionSpeedsThePollUntilQuiet)
{
    auto server = std::make_shared<platform::SimWindowServer>();
    server->place(win(1, 10, "one", { 0, 0, 400, 300 }));
    std::atomic<int> polls { 0 };
    auto tracker = WindowTracker::create(server, [&](int32_t) -> std::optional<AppFacts> {
        ++polls;
        return AppFacts { "app", "App" };
    });
    tracker->setIntervals(0.2, 0.01);
    tracker->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // quiet since ever
    EXPECT_FALSE(tracker->isFast());
    tracker->noteMotion();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(tracker->isFast());
    const int before = polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(polls.load() - before, 2) << "polls at the fast period";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(tracker->isFast()) << "back to the idle period after 0.5 s of quiet";
    tracker->setIntervals(0.01, 0.02);
    tracker->noteMotion();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(tracker->isFast()) << "an idle period not above the fast one keeps the fast one";
    tracker->stop();
}

TEST(CoherenceHostTest, StartListAndChangesBecomeMessages)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 0, 0, 400, 300 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    // The tracker's first poll may already have reported the window after these three.
    auto first = rig.verbs();
    first.resize(std::min<size_t>(first.size(), 3));
    EXPECT_EQ(first, (std::vector<std::string> { "coh.sync.begin", "coh.roster", "coh.sync.end" }));
    rig.clear();
    host->handle(request(CoherenceVerb::list));
    EXPECT_EQ(rig.verbs(), (std::vector<std::string> { "coh.roster" }));
    host->tracker().pollNow(); // the first poll reports the window as new
    rig.clear();

    auto two = win(2, 10, "two", { 0, 0, 400, 300 });
    rig.server->place(two);
    auto dialog = win(3, 10, "dialog", { 20, 20, 300, 200 });
    dialog.transientFor = 2;
    rig.server->place(dialog);
    auto one = win(1, 10, "one renamed", { 0, 0, 400, 300 });
    rig.server->place(one);
    host->tracker().pollNow();
    auto verbs = rig.verbs();
    EXPECT_EQ(verbs,
        (std::vector<std::string> { "coh.win.new", "coh.win.new", "coh.win.meta", "coh.win.restack" }));
    EXPECT_TRUE(rig.logged("coherence: window 3 appeared class sheet parent 2 level 0 size 300x200"));
    rig.clear();
    rig.server->remove(2);
    rig.server->remove(3);
    host->tracker().pollNow();
    host->drain();
    verbs = rig.verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "coh.win.gone"), 2);
    EXPECT_EQ(verbs.back(), "coh.win.restack");
    {
        std::lock_guard guard(rig.lock);
        for (const auto& m : rig.messages) {
            if (m.t == CoherenceVerb::windowGone) {
                EXPECT_EQ(m.reason, "closed");
            }
        }
    }
    host->stop();
}

TEST(CoherenceHostTest, AttachDetachAndTheirEdges)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 0, 0, 400, 300 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    host->tracker().pollNow();
    rig.clear();

    host->handle(request(CoherenceVerb::attach, 1));
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    EXPECT_EQ(host->attachedIDs(), (std::vector<uint32_t> { 1 }));
    ASSERT_TRUE(rig.captures.contains(1));
    EXPECT_TRUE(rig.captures[1]->armed);
    EXPECT_TRUE(rig.verbs().empty()) << "a second attach does nothing";

    // A failing capture: one gone message, nothing stored, the attach-threw line.
    rig.failing.insert(99);
    host->handle(request(CoherenceVerb::attach, 99));
    host->drain();
    EXPECT_EQ(rig.verbs(), (std::vector<std::string> { "coh.win.gone" }));
    EXPECT_TRUE(rig.logged(
        "coherence: window 99 ATTACH FAILED — Window 99 is no longer on the host.; app=? class=?"));
    EXPECT_TRUE(rig.logged("coherence: attach threw for window 99: Window 99 is no longer on the host."));

    // The capture stops on its own, or delivers no first frame: released and reported.
    rig.clear();
    rig.captures[1]->onNoFirstFrame();
    host->drain();
    EXPECT_TRUE(host->attachedIDs().empty());
    EXPECT_EQ(rig.verbs(), (std::vector<std::string> { "coh.win.gone" }));
    EXPECT_TRUE(rig.logged("NO FIRST FRAME"));

    // A window off screen is activated before its capture starts.
    auto hidden = win(5, 10, "", { 0, 0, 400, 300 });
    hidden.minimized = true;
    rig.server->place(hidden);
    host->tracker().pollNow();
    rig.clear();
    host->handle(request(CoherenceVerb::attach, 5));
    host->drain();
    EXPECT_TRUE(rig.logged("coherence: window 5 was minimized — restore succeeded; app=org.example.app10"));
    EXPECT_TRUE(rig.captures.contains(5));

    // At most sixteen windows at once.
    for (uint32_t id = 100; id < 117; ++id)
        host->handle(request(CoherenceVerb::attach, id));
    host->drain();
    EXPECT_EQ(host->attachedIDs().size(), CoherenceHost::maxAttached);
    EXPECT_TRUE(rig.logged("coherence: window 116 REFUSED: 16 windows are attached already"));
    host->stop();
    EXPECT_TRUE(host->attachedIDs().empty());
}

// The last viewer leaves (every teleport released) while a window's capture is starting: the
// capture is stopped, not kept running for nobody, and a later viewer's attach makes a new one.
TEST(CoherenceHostTest, AReleaseWhileACaptureStartsStopsIt)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 0, 0, 400, 300 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop();
    host->tracker().pollNow();
    rig.beforeCapture = [&](uint32_t) { host->releaseAll(); };
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    ASSERT_TRUE(rig.captures.contains(1));
    EXPECT_TRUE(host->attachedIDs().empty());
    EXPECT_TRUE(rig.captures[1]->waitStopped()) << "the capture started for nobody is stopped";
    EXPECT_FALSE(rig.captures[1]->armed);
    EXPECT_TRUE(rig.logged("coherence: window 1 let go while its capture started; capture stopped"));

    rig.beforeCapture = nullptr;
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    EXPECT_EQ(host->attachedIDs(), std::vector<uint32_t> { 1 });
    EXPECT_FALSE(rig.captures[1]->stopped);
    host->stop();
}

// A window off screen that activation cannot show: the re-open rung (once a minute per app, never
// with the escalation switched off), and a never drawn, untitled one is refused.
TEST(CoherenceHostTest, TheOnScreenLadderAndThePlaceholderRefusal)
{
    Rig rig;
    std::atomic<int> reopened { 0 };
    auto platform = rig.platform();
    platform.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    platform.reopenApp = [&](int32_t) {
        ++reopened;
        return false;
    };
    auto hidden = win(1, 10, "", { 0, 0, 400, 300 });
    hidden.mapped = false;
    rig.server->place(hidden);
    rig.server->setActivationGranted(false);
    auto host = CoherenceHost::create(std::nullopt, platform);
    host->setOnAudit([&](const std::string& line) {
        std::lock_guard guard(rig.lock);
        rig.audit.push_back(line);
    });
    host->setOnMessage([&](const CoherenceMessage& m) {
        std::lock_guard guard(rig.lock);
        rig.messages.push_back(m);
    });
    host->start();
    host->tracker().stop();
    host->tracker().pollNow();
    rig.noApp.insert(99);
    EXPECT_EQ(host->bringOnScreen(1, 99), CoherenceHost::OnScreenRung::noApp);

    host->attach(1);
    EXPECT_EQ(reopened.load(), 1);
    EXPECT_TRUE(rig.logged("coherence: window 1 was not on screen: COULD NOT bring it on screen"));
    EXPECT_TRUE(rig.logged("coherence: window 1 REFUSED: never composited, untitled"));
    EXPECT_TRUE(host->attachedIDs().empty());
    EXPECT_EQ(rig.verbs().back(), "coh.win.gone");
    // Within the minute the same app is not re-opened again.
    EXPECT_EQ(host->bringOnScreen(1, 10), CoherenceHost::OnScreenRung::throttled);
    EXPECT_EQ(reopened.load(), 1);
    platform::Defaults::standard().setBool("KovraNoForegroundEscalation", true);
    EXPECT_EQ(host->bringOnScreen(1, 11), CoherenceHost::OnScreenRung::escalationOff);
    platform::Defaults::standard().remove("KovraNoForegroundEscalation");
    // A titled window is captured anyway.
    auto titled = win(2, 12, "Titled", { 0, 0, 400, 300 });
    titled.mapped = false;
    rig.server->place(titled);
    host->tracker().pollNow();
    host->attach(2);
    EXPECT_EQ(host->attachedIDs(), (std::vector<uint32_t> { 2 }));
    host->stop();
}

TEST(CoherenceHostTest, ADialogOfAnAttachedAppIsFollowed)
{
    Rig rig;
    rig.server->place(win(1, 10, "main", { 0, 0, 400, 300 }));
    rig.server->place(win(2, 20, "other", { 0, 0, 400, 300 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    host->tracker().pollNow();
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    auto dialog = win(3, 10, "Save?", { 50, 50, 300, 200 });
    dialog.transientFor = 1;
    rig.server->place(dialog);
    auto foreign = win(4, 20, "Other's dialog", { 50, 50, 300, 200 });
    foreign.transientFor = 2;
    rig.server->place(foreign);
    host->tracker().pollNow();
    host->drain();
    auto ids = host->attachedIDs();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t> { 1, 3 }));
    // A still dialog draws once; when the viewer asks for it, that picture goes out at once.
    std::atomic<int> frames { 0 };
    host->setOnFrame([&](uint32_t id, const platform::PixelBuffer::Ptr&) {
        if (id == 3)
            ++frames;
    });
    rig.captures[3]->deliver();
    EXPECT_EQ(frames.load(), 1);
    host->handle(request(CoherenceVerb::attach, 3));
    host->drain();
    EXPECT_EQ(frames.load(), 3);
    host->stop();
}

TEST(CoherenceHostTest, ReshapeToAPhoneAndBack)
{
    Rig rig;
    auto editor = win(1, 10, "editor", { 100, 50, 1000, 700 });
    editor.minimumSize = std::make_pair(500, 400);
    rig.server->place(editor);
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    host->tracker().pollNow();

    const auto phone = *DeviceProfile::preset("iPhone");
    auto result = host->reshape(1, phone, true, FitPolicy::ratio);
    EXPECT_EQ(result.requested, (WireSize { 393, 852 }));
    // The window will not go below 500 points wide: the device's proportions at that width.
    EXPECT_NEAR(result.achieved.w, 500, 1);
    EXPECT_NEAR(result.achieved.w / result.achieved.h, 393.0 / 852.0, 0.02);
    EXPECT_NE(result.note.find("app enforces a minimum size and would not go smaller"), std::string::npos);
    EXPECT_NE(result.note.find("held the device aspect at"), std::string::npos) << result.note;
    EXPECT_TRUE(rig.logged("capture size for window 1 held (1500x")) << "no stream yet: the size waits";

    // The same device again, window untouched: the stored answer, nothing moved.
    const auto before = rig.server->requests().size();
    EXPECT_EQ(host->reshape(1, phone, false, FitPolicy::exact), result);
    EXPECT_EQ(rig.server->requests().size(), before);
    EXPECT_TRUE(rig.logged("coherence: reshape window 1 unchanged (500x"));

    // Values no device has are clamped; non-finite ones refused.
    auto wild = host->reshape(1, DeviceProfile { "wild", { 1e12, -5 }, 1e9, false }, true, FitPolicy::exact);
    EXPECT_EQ(wild.requested, (WireSize { 16384, 1 }));
    auto nan = host->reshape(1, DeviceProfile { "nan", { NAN, 3 }, 2, false }, true, FitPolicy::exact);
    EXPECT_EQ(nan.achieved, (WireSize { 0, 0 }));

    auto shapedAway = rig.server->window(1)->frame;
    EXPECT_NE(shapedAway.width, 1000);
    host->releaseAll();
    const auto back = rig.server->window(1)->frame;
    EXPECT_EQ(back, (platform::CaptureRect { 100, 50, 1000, 700 }))
        << "a window always goes back where it was";

    auto gone = host->reshape(42, phone, true, FitPolicy::ratio);
    EXPECT_TRUE(gone.note.starts_with("no window the window manager manages"));
    EXPECT_TRUE(rig.logged("coherence: reshape window 42 retried after a transient miss"));
    host->stop();
}

// The window is let go while it is being reshaped (the viewers leave, or the viewer closes its
// torn-off window): it goes back where it was, and a reshape asked before that which had not yet
// run is not done.
TEST(CoherenceHostTest, LettingGoDuringAReshapePutsTheWindowBack)
{
    struct Case {
        const char* what;
        bool releaseAll;
    };
    for (const Case& c : { Case { "the viewers leave", true }, Case { "the window is detached", false } }) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.server->place(win(1, 10, "editor", { 100, 50, 1000, 700 }));
        auto host = rig.host();
        host->start();
        host->tracker().stop();
        host->tracker().pollNow();
        CoherenceMessage reshape(CoherenceVerb::reshape);
        reshape.windowID = 1;
        reshape.device = *DeviceProfile::preset("iPhone");
        reshape.useVirtualDisplay = false;
        bool letGo = false;
        rig.onSleep = [&] {
            if (std::exchange(letGo, true))
                return;
            host->handle(reshape); // waits behind the one under way
            if (c.releaseAll)
                host->releaseAll();
            else
                host->handle(request(CoherenceVerb::detach, 1));
        };
        host->handle(reshape);
        host->drain();
        ASSERT_TRUE(letGo);
        EXPECT_EQ(rig.server->window(1)->frame, (platform::CaptureRect { 100, 50, 1000, 700 }))
            << "a window let go goes back where it was";
        EXPECT_TRUE(rig.logged("coherence: window 1 let go while it was reshaped; put back"));
        std::vector<std::string> notes;
        {
            std::lock_guard guard(rig.lock);
            for (const auto& m : rig.messages)
                if (m.t == CoherenceVerb::shapeResult && m.shaped)
                    notes.push_back(m.shaped->note);
        }
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[1], "not reshaped: the window was let go before its turn");

        // A reshape asked afterwards is a new teleport's and is done.
        rig.onSleep = nullptr;
        host->handle(reshape);
        host->drain();
        EXPECT_NE(rig.server->window(1)->frame.width, 1000);
        host->stop();
        EXPECT_EQ(rig.server->window(1)->frame, (platform::CaptureRect { 100, 50, 1000, 700 }));
    }
}

// A size held for a window without a capture waits for the window's attach: it is applied when
// its reshape was asked after that attach, not when it came after the window was let go (a late
// resize must not shape the window's next teleport).
TEST(CoherenceHostTest, AHeldCaptureSizeGoesOnlyToTheAttachItWasAskedAfter)
{
    Rig rig;
    rig.server->place(win(1, 10, "editor", { 100, 50, 1000, 700 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop();
    host->tracker().pollNow();
    CoherenceMessage reshape(CoherenceVerb::reshape);
    reshape.windowID = 1;
    reshape.device = *DeviceProfile::preset("iPhone");
    const auto shapedCount = [&] {
        const auto verbs = rig.verbs();
        return std::count(verbs.begin(), verbs.end(), "coh.shaped");
    };

    // The attach makes its capture only once the reshape asked after it has finished: held. The
    // viewer asks for the window once more meanwhile, which changes nothing.
    rig.beforeCapture = [&](uint32_t) {
        for (int i = 0; i < 1000 && shapedCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    host->handle(request(CoherenceVerb::attach, 1));
    host->handle(reshape);
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    ASSERT_EQ(shapedCount(), 1);
    ASSERT_TRUE(rig.logged("capture size for window 1 held ("));
    ASSERT_TRUE(rig.captures.contains(1));
    EXPECT_EQ(rig.captures[1]->sizes.size(), 1u) << "the size asked for this attach reaches its capture";
    EXPECT_TRUE(rig.logged("capture size for window 1 applied at attach ("));

    // Let go; a resize still on its way arrives afterwards and is held for a capture that is gone.
    rig.beforeCapture = nullptr;
    host->handle(request(CoherenceVerb::detach, 1));
    host->drain();
    rig.clear();
    host->handle(reshape);
    host->drain();
    ASSERT_TRUE(rig.logged("capture size for window 1 held ("));
    host->handle(request(CoherenceVerb::attach, 1));
    host->drain();
    ASSERT_EQ(host->attachedIDs(), std::vector<uint32_t> { 1 });
    EXPECT_TRUE(rig.captures[1]->sizes.empty()) << "the next attach starts at the window's own size";
    EXPECT_FALSE(rig.logged("applied at attach"));
    EXPECT_TRUE(rig.logged("capture size for window 1 held from before this attach ("));
    host->stop();
}

TEST(CoherenceHostTest, InputIsRoutedInPacketOrderAndAudited)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 100, 100, 400, 300 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    host->tracker().pollNow();
    rig.server->activate(1);

    auto input = [&](InputKind kind, double x, double y, std::optional<std::string> text = std::nullopt) {
        CoherenceMessage m(CoherenceVerb::input);
        WindowInput in;
        in.kind = kind;
        in.windowID = 1;
        in.x = x;
        in.y = y;
        in.text = std::move(text);
        if (kind == InputKind::scroll) {
            in.dy = 1e300;
            in.dx = -2.5;
        }
        if (kind == InputKind::key)
            in.keyCode = 0;
        m.input = in;
        host->handle(m);
    };
    input(InputKind::down, 0.5, 0.5);
    input(InputKind::up, 0.5, 0.5);
    input(InputKind::drag, 2, -1); // no press held any more
    input(InputKind::scroll, 0.25, 0.25);
    input(InputKind::text, 0, 0, std::string(45, 'a'));
    for (int i = 0; i < 10; ++i)
        input(InputKind::move, 0.1, 0.1);
    host->drain();
    const auto posted = rig.poster->posted();
    ASSERT_FALSE(posted.empty());
    EXPECT_TRUE(
        std::all_of(posted.begin(), posted.end(), [](const auto& p) { return p.marker == 0x434F4845; }));
    EXPECT_EQ(posted.front().event.type, platform::InputEventType::leftMouseDown);
    EXPECT_EQ(posted.front().event.location, (platform::DesktopPoint { 300, 250 }));
    const auto wheel = std::find_if(posted.begin(), posted.end(),
        [](const auto& p) { return p.event.type == platform::InputEventType::scrollWheel; });
    ASSERT_NE(wheel, posted.end());
    EXPECT_EQ(wheel->event.wheelY, INT32_MAX) << "a huge delta saturates";
    EXPECT_EQ(wheel->event.wheelX, -3) << "halves away from zero";
    EXPECT_EQ(std::count_if(
                  posted.begin(), posted.end(), [](const auto& p) { return !p.event.characters.empty(); }),
        90);
    // A text longer than a packet may carry is cut at 4,096 characters.
    rig.poster->clearPosted();
    input(InputKind::text, 0, 0, std::string(5000, 'b'));
    host->drain();
    EXPECT_EQ(rig.poster->posted().size(), 2u * WindowInputRouter::maxTextGraphemes);
    EXPECT_TRUE(rig.logged(
        "coherence: input down norm(0.500,0.500) → window 1: delivered → (300,250) pid 10 via hid"));
    EXPECT_TRUE(rig.logged("DROPPED: drag with no delivered press: not injected"));
    {
        std::lock_guard guard(rig.lock);
        EXPECT_EQ(std::count_if(rig.audit.begin(), rig.audit.end(),
                      [](const auto& l) { return l.find("input first 'move'") != std::string::npos; }),
            1);
    }
    // Keys only while the window's process has the focus (the sim manager focuses on activate).
    rig.server->place(win(2, 20, "other", { 0, 0, 400, 300 }));
    rig.server->activate(2);
    host->router().policy = WindowInputRouter::FocusPolicy::considerate;
    input(InputKind::key, 0, 0);
    host->drain();
    EXPECT_TRUE(rig.logged("DROPPED: window 1 does not have the keyboard focus"));
    host->stop();
}

// Window commands and moves reach only the windows the tracker offers: a dock of a process with
// no ordinary window and a window below the size floor stay as they are, whatever a viewer names.
TEST(CoherenceHostTest, CommandsAndMovesReachOnlyTrackedWindows)
{
    Rig rig;
    rig.server->place(win(1, 10, "offered", { 100, 100, 400, 300 }));
    rig.server->place(win(7, 30, "dock", { 0, 0, 800, 40 }, 5));
    rig.server->place(win(8, 10, "sliver", { 0, 0, 12, 80 }));
    auto host = rig.host();
    host->start();
    host->tracker().stop(); // polls only when the test asks
    host->tracker().pollNow();
    ASSERT_TRUE(host->tracker().knownWindow(1));
    ASSERT_FALSE(host->tracker().knownWindow(7));
    ASSERT_FALSE(host->tracker().knownWindow(8));

    struct Case {
        std::optional<WindowCommand> command; // none: a coh.geom
        std::string request; // the sim's record of the request, before " <id>"
    };
    const std::vector<Case> cases {
        { WindowCommand::zoom, "maximize" },
        { WindowCommand::raise, "activate" },
        { WindowCommand::deminimize, "activate" },
        { WindowCommand::minimize, "minimize" },
        { std::nullopt, "moveResize" },
        { WindowCommand::close, "close" },
    };
    const auto named = [&](const std::string& request, uint32_t id) {
        const auto all = rig.server->requests();
        const std::string prefix = request + " " + std::to_string(id);
        return std::any_of(all.begin(), all.end(),
            [&](const std::string& r) { return r == prefix || r.rfind(prefix + " ", 0) == 0; });
    };
    for (const auto& c : cases) {
        for (const uint32_t id : { 7u, 8u, 1u }) {
            CoherenceMessage m(c.command ? CoherenceVerb::command : CoherenceVerb::setGeometry);
            m.windowID = id;
            m.command = c.command;
            if (!c.command)
                m.frame = WireRect { 50, 60, 320, 240 };
            host->handle(m);
            host->drain();
            EXPECT_EQ(named(c.request, id), id == 1) << c.request << " for window " << id;
        }
    }
    EXPECT_FALSE(rig.server->window(1)) << "the offered window was closed";
    EXPECT_TRUE(rig.server->window(7));
    EXPECT_TRUE(rig.server->window(8));
    host->stop();
}

// The host takes its focus policy from the setting "KovraWindowFocusPolicy"; under the considerate
// one a hover is not injected.
TEST(CoherenceHostTest, TheFocusPolicySettingReachesTheRouter)
{
    using Policy = WindowInputRouter::FocusPolicy;
    const std::pair<std::optional<std::string>, Policy> cases[] = { { std::nullopt, Policy::whateverWorks },
        { "whateverWorks", Policy::whateverWorks }, { "considerate", Policy::considerate },
        { "shared", Policy::considerate }, { "Considerate", Policy::whateverWorks } };
    for (const auto& [text, policy] : cases) {
        SCOPED_TRACE(text.value_or("(unset)"));
        auto settings = platform::Defaults::standard();
        if (text)
            settings.setString("KovraWindowFocusPolicy", *text);
        else
            settings.remove("KovraWindowFocusPolicy");
        Rig rig;
        rig.server->place(win(1, 10, "one", { 100, 100, 400, 300 }));
        auto host = rig.host();
        host->start();
        host->tracker().stop();
        host->tracker().pollNow();
        EXPECT_EQ(host->router().policy, policy);
        CoherenceMessage m(CoherenceVerb::input);
        WindowInput in;
        in.kind = InputKind::move;
        in.windowID = 1;
        in.x = in.y = 0.5;
        m.input = in;
        host->handle(m);
        host->drain();
        EXPECT_EQ(
            rig.logged("hover not injected under the considerate policy (it would move the host's cursor)"),
            policy == Policy::considerate);
        host->stop();
    }
    platform::Defaults::standard().remove("KovraWindowFocusPolicy");
}

// Under the considerate policy a click leaves the host's cursor where the person had it.
TEST(CoherenceHostTest, AConsiderateClickPutsTheCursorBack)
{
    auto server = std::make_shared<platform::SimWindowServer>();
    server->place(win(1, 10, "one", { 100, 100, 400, 300 }));
    auto poster = std::make_shared<platform::SimEventPoster>();
    WindowInputRouter router(poster, server);
    router.policy = WindowInputRouter::FocusPolicy::considerate;
    WindowInputRouter::Providers providers;
    providers.frame = [](uint32_t) { return std::optional<WireRect>(WireRect { 100, 100, 400, 300 }); };
    providers.pid = [](uint32_t) { return std::optional<int32_t>(10); };
    router.setProviders(providers);
    WindowInput in;
    in.windowID = 1;
    in.x = 0.5;
    in.y = 0.5;
    in.kind = InputKind::down;
    const auto before = poster->pointerLocation();
    ASSERT_TRUE(before);
    EXPECT_TRUE(router.handleReporting(in).delivered);
    in.kind = InputKind::up;
    EXPECT_TRUE(router.handleReporting(in).delivered);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto posted = poster->posted();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().event.type, platform::InputEventType::mouseMoved);
    EXPECT_EQ(posted.back().event.location, *before);
    EXPECT_EQ(posted.back().marker, WindowInputRouter::marker);
}

// The press tier on the simulated element tree: a plain left click on a button is pressed at the
// release with nothing posted; far releases, modifier clicks, text fields, drags, detaches and an
// app that will not press each take their own road.
TEST(CoherenceHostTest, ThePressTierPressesSimpleControls)
{
    auto server = std::make_shared<platform::SimWindowServer>();
    server->place(win(1, 10, "one", { 100, 100, 400, 300 }));
    auto poster = std::make_shared<platform::SimEventPoster>();
    auto elements = std::make_shared<platform::SimWindowElements>();
    platform::UIElement window { 1, "AXWindow", { 100, 100, 400, 300 }, true, {}, std::nullopt, 1, {}, {}, {},
        {} };
    platform::UIElement button { 2, "AXButton", { 120, 120, 80, 30 }, true, { "AXPress" }, 1, 1, {}, {}, {},
        {} };
    platform::UIElement label { 3, "AXStaticText", { 125, 125, 20, 10 }, true, {}, 2, 1, {}, {}, {}, {} };
    platform::UIElement field { 4, "AXTextField", { 120, 200, 200, 30 }, true, {}, 1, 1, {}, {}, {}, {} };
    platform::UIElement stubborn { 5, "AXCheckBox", { 300, 120, 40, 40 }, true, { "AXPress" }, 1, 1, {}, {},
        {}, {} };
    for (const auto& e : { window, button, label, field, stubborn })
        elements->add(10, e);
    elements->setPressOutcome(5, platform::WindowElements::actionUnsupported);
    WindowInputRouter router(poster, server);
    router.setElements(elements);
    WindowInputRouter::Providers providers;
    providers.frame = [](uint32_t) { return std::optional<WireRect>(WireRect { 100, 100, 400, 300 }); };
    providers.pid = [](uint32_t) { return std::optional<int32_t>(10); };
    router.setProviders(providers);
    std::vector<std::string> audit;
    router.setOnAudit([&](const std::string& line) { audit.push_back(line); });
    auto at = [](InputKind kind, double x, double y) {
        WindowInput in;
        in.kind = kind;
        in.windowID = 1;
        in.x = (x - 100) / 400;
        in.y = (y - 100) / 300;
        return in;
    };

    auto down = router.handleReporting(at(InputKind::down, 127, 127)); // on the button's label
    EXPECT_EQ(down.via, "ax AXPress AXButton, performed on release");
    EXPECT_TRUE(poster->posted().empty()) << "nothing posted at the down";
    EXPECT_EQ(router.handleReporting(at(InputKind::move, 130, 127)).via,
        "hover while an accessibility-bus press is pending: not injected");
    auto up = router.handleReporting(at(InputKind::up, 131, 131));
    EXPECT_TRUE(up.delivered);
    EXPECT_EQ(up.via, "ax AXPress AXButton");
    EXPECT_EQ(elements->presses(), (std::vector<uint64_t> { 2 }));
    EXPECT_TRUE(poster->posted().empty());

    // Released 5 points away: cancelled.
    router.handleReporting(at(InputKind::down, 130, 130));
    EXPECT_EQ(router.handleReporting(at(InputKind::up, 135, 130)).via,
        "ax AXPress AXButton cancelled: released 5pt away");
    // A command click and a text field go out as ordinary events.
    auto command = at(InputKind::down, 130, 130);
    command.modifiers = 0x100000;
    EXPECT_EQ(router.handleReporting(command).via, "hid");
    router.handleReporting(at(InputKind::up, 130, 130));
    EXPECT_TRUE(std::count(audit.begin(), audit.end(),
        "coherence: ax tier passed on window 1: modifier click (flags 0x100000)"));
    EXPECT_EQ(router.handleReporting(at(InputKind::down, 150, 210)).via, "hid");
    router.handleReporting(at(InputKind::up, 150, 210));
    EXPECT_TRUE(std::count(audit.begin(), audit.end(),
        "coherence: ax tier passed on window 1: stop role AXTextField (chain AXTextField)"));
    // A drag after a claimed press: the deferred down first, then the drag.
    poster->clearPosted();
    router.handleReporting(at(InputKind::down, 130, 130));
    EXPECT_TRUE(router.handleReporting(at(InputKind::drag, 160, 130)).delivered);
    auto posted = poster->posted();
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.type, platform::InputEventType::leftMouseDown);
    EXPECT_EQ(posted[0].event.location, (platform::DesktopPoint { 130, 130 }));
    EXPECT_EQ(posted.back().event.type, platform::InputEventType::leftMouseDragged);
    router.handleReporting(at(InputKind::up, 160, 130));
    // A detach between the down and the up ends the press.
    router.handleReporting(at(InputKind::down, 130, 130));
    router.releaseHeld(1);
    EXPECT_EQ(router.handleReporting(at(InputKind::up, 130, 130)).via,
        "release with no delivered press: not injected");
    // An app that answers "unsupported" gets an ordinary click at the press point.
    poster->clearPosted();
    router.handleReporting(at(InputKind::down, 310, 130));
    auto fallback = router.handleReporting(at(InputKind::up, 310, 130));
    EXPECT_TRUE(fallback.delivered);
    EXPECT_EQ(fallback.via, "hid (ax AXPress AXCheckBox unsupported)");
    EXPECT_EQ(poster->posted().size(), 2u) << "a down and an up at the press point";
    // With the tier off every click is ordinary.
    router.axTier = false;
    EXPECT_EQ(router.handleReporting(at(InputKind::down, 127, 127)).via, "hid");
}

TEST(CoherenceHostTest, ClicksCountAndPicturesMap)
{
    auto server = std::make_shared<platform::SimWindowServer>();
    WindowInputRouter router(std::make_shared<platform::SimEventPoster>(), server);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(router.nextClickState(1, 0, { 10, 10 }, t0), 1);
    EXPECT_EQ(router.nextClickState(1, 0, { 12, 11 }, t0 + std::chrono::milliseconds(100)), 2);
    EXPECT_EQ(router.nextClickState(1, 0, { 12, 11 }, t0 + std::chrono::milliseconds(200)), 3);
    EXPECT_EQ(router.nextClickState(1, 0, { 12, 11 }, t0 + std::chrono::milliseconds(300)), 3);
    EXPECT_EQ(router.nextClickState(1, 0, { 16, 11 }, t0 + std::chrono::milliseconds(400)), 1);
    EXPECT_EQ(router.nextClickState(1, 0, { 16, 11 }, t0 + std::chrono::seconds(5)), 1);

    WindowPicture picture { { 800, 600 }, { 0, 0, 800, 600 }, 2 };
    auto p = WindowInputRouter::pictureMap(0.5, 0.5, picture, { 100, 100, 400, 300 }, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (PointD { 300, 250 }));
    // The picture shows the window with a dialog beside it.
    picture = { { 1000, 600 }, { 0, 0, 1000, 600 }, 2 };
    p = WindowInputRouter::pictureMap(1.0, 0, picture, { 100, 100, 400, 300 }, { { 500, 100, 100, 100 } });
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (PointD { 600, 100 }));
    EXPECT_FALSE(
        WindowInputRouter::pictureMap(0.5, 0.5, { { 10, 10 }, { 0, 0, 10, 10 }, 1 }, { 0, 0, 400, 300 }, {}));
}

TEST(CoherenceResponderTest, PacketsOwnershipAndTracks)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 0, 0, 400, 300 }));
    std::mutex lock;
    std::vector<std::string> sent;
    std::vector<std::string> frames;
    auto responder = CoherenceResponder::create(
        [&](const QByteArray& bytes) {
            std::lock_guard guard(lock);
            sent.push_back(bytes.toStdString());
        },
        [&](const std::string& name, const platform::PixelBuffer::Ptr&) {
            std::lock_guard guard(lock);
            frames.push_back(name);
        },
        std::nullopt, rig.platform());
    std::vector<std::string> log;
    responder->setOnAudit([&](const std::string& line) {
        std::lock_guard guard(lock);
        log.push_back(line);
    });
    auto logged = [&](const std::string& part) {
        std::lock_guard guard(lock);
        return std::any_of(
            log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    qputenv("KOVRA_COHERENCE_ENABLED", "0");
    EXPECT_TRUE(responder->handle(R"({"t":"coh.list"})", "viewer-a"));
    EXPECT_TRUE(logged("coherence: packet refused, disabled on this host"));
    qputenv("KOVRA_COHERENCE_ENABLED", "yes");
    responder->start();
    responder->host().tracker().stop();
    responder->host().tracker().pollNow();

    // Typed text and clipboard chunks that hold the marker belong to other handlers.
    EXPECT_FALSE(responder->handle(R"({"t":"text","text":"say \"coh.list\""})", "viewer-a"));
    EXPECT_FALSE(responder->handle(R"({"t":"key","code":4})", "viewer-a"));
    EXPECT_FALSE(responder->handle(QByteArray("\"coh.\xff\xfe", 7), "viewer-a"));
    EXPECT_TRUE(responder->handle(R"({"t":"coh.attach","windowID":"x"})", "viewer-a"));
    EXPECT_TRUE(logged("coherence: undecodable packet dropped: wrong type for 'windowID' (expected UInt32); "
                       "verb=coh.attach bytes=33"));
    EXPECT_TRUE(responder->handle(R"({"x":"coh.list"})", "viewer-a"));
    EXPECT_TRUE(logged("verb=unreadable"));

    EXPECT_TRUE(responder->handle(R"({"t":"coh.attach","windowID":1})", "viewer-a"));
    EXPECT_TRUE(responder->handle(R"({"t":"coh.attach","windowID":7})", "viewer-b"));
    EXPECT_TRUE(logged("coherence: attach window:org.example.app10:1 (owner viewer-a)"));
    EXPECT_TRUE(logged("coherence: attach window:unknown:7 (owner viewer-b)"));
    responder->host().drain();
    rig.captures[1]->deliver();
    EXPECT_EQ(frames, (std::vector<std::string> { "window:org.example.app10:1" }));

    // A reshape of viewer-a's window by viewer-b is refused.
    EXPECT_TRUE(responder->handle(
        R"({"t":"coh.reshape","windowID":1,"device":{"name":"p","logical":{"w":390,"h":844},"scale":3}})",
        "viewer-b"));
    EXPECT_TRUE(logged("coherence: reshape of window 1 refused: it is attached by another viewer"));

    responder->releaseOwned("viewer-a");
    EXPECT_TRUE(logged("coherence: releasing 1 teleport(s) owned by departed viewer 'viewer-a'"));
    EXPECT_EQ(responder->activeTrackNames(), (std::set<std::string> { "window:unknown:7" }));
    responder->host().drain();
    rig.captures[1]->deliver();
    EXPECT_EQ(frames.size(), 1u) << "frames of a released window are dropped";
    responder->releaseAll("the last viewer left");
    EXPECT_TRUE(logged("coherence: releasing all (1 window(s)): the last viewer left"));
    EXPECT_TRUE(responder->activeTrackNames().empty());
    responder->stop();
    qunsetenv("KOVRA_COHERENCE_ENABLED");
}

// The person switches window sharing on while Kovra runs: the responder made while it was off
// starts its window host at the next packet, so input finds the window in the tracker.
TEST(CoherenceResponderTest, SwitchedOnWhileRunningTheWindowHostStarts)
{
    Rig rig;
    rig.server->place(win(1, 10, "one", { 100, 100, 400, 300 }));
    rig.server->activate(1);
    std::mutex lock;
    std::vector<std::string> sent, log;
    auto responder = CoherenceResponder::create(
        [&](const QByteArray& bytes) {
            std::lock_guard guard(lock);
            sent.push_back(bytes.toStdString());
        },
        {}, std::nullopt, rig.platform());
    responder->setOnAudit([&](const std::string& line) {
        std::lock_guard guard(lock);
        log.push_back(line);
    });
    auto logged = [&](const std::string& part) {
        std::lock_guard guard(lock);
        return std::any_of(
            log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    qunsetenv("KOVRA_COHERENCE_ENABLED");
    const auto settings = platform::Defaults::standard();
    settings.setBool("kovra.coherence.enabled", false);
    responder->start();
    EXPECT_TRUE(logged("coherence: refused, disabled on this host"));
    EXPECT_TRUE(responder->handle(R"({"t":"coh.list"})", "viewer-a"));
    EXPECT_TRUE(logged("coherence: packet refused, disabled on this host"));

    settings.setBool("kovra.coherence.enabled", true);
    EXPECT_TRUE(responder->handle(R"({"t":"coh.list"})", "viewer-a"));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
            [](const auto& m) { return m.find("coh.sync.begin") != std::string::npos; }))
            << "the window host did not start its sync once switched on";
    }
    EXPECT_TRUE(logged("coherence: switched on on this host while running"));
    // The tracker runs: its own first poll knows the window.
    EXPECT_TRUE(test::pumpUntil(
        [&] { return responder->host().tracker().knownWindow(1).has_value(); }, std::chrono::seconds(10)))
        << "the tracker never polled";
    EXPECT_TRUE(responder->handle(R"({"t":"coh.attach","windowID":1})", "viewer-a"));
    EXPECT_TRUE(responder->handle(
        R"({"t":"coh.input","input":{"kind":"down","windowID":1,"x":0.5,"y":0.5}})", "viewer-a"));
    responder->host().drain();
    EXPECT_FALSE(logged("is not in the tracker")) << "input dropped after the switch came on";
    EXPECT_TRUE(logged("→ window 1: delivered"));
    responder->stop();
    settings.remove("kovra.coherence.enabled");
}

} // namespace
} // namespace kovra::coherence
