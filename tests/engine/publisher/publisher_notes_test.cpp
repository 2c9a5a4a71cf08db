// The leg's host-wide notes and relays on their own: the fit plan and hidden-window notes, the
// clipboard and agent relays' messages and addressing, the installed-application catalogue's
// warm-up and use counts, and the focus watcher with the placing of its messages.
#include "engine/admission/mac_seat_registry.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/app_catalog_keeper.h"
#include "engine/publisher/clip_relay.h"
#include "engine/publisher/fit_notes.h"
#include "engine/publisher/focus_watcher.h"
#include "engine/publisher/front_app_watch.h"
#include "support/async_wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace kovra {
namespace {

// ---- fit plan and hidden-window notes ----

TEST(FitNotes, AMacViewerKeepsTheHostsSizeAndAMissingScaleCountsAsTwo)
{
    const FitNotes::HostSized keepHost = [](const ViewerDisplay::Plan& plan) {
        auto sized = plan;
        sized.pixelW = 3024;
        sized.pixelH = 1964;
        return sized;
    };
    struct Case {
        const char* asker;
        std::optional<double> scale;
        int pixelW, pixelH;
        bool hiDPI;
    };
    for (const auto& c : std::vector<Case> { { "ios-viewer-1", std::nullopt, 2360, 1640, true },
             { "ios-viewer-1", 1.0, 2360, 1640, false }, { "mac-viewer-1", std::nullopt, 3024, 1964, true },
             { "lan-viewer-2", std::nullopt, 3024, 1964, true }, { "rail-viewer", 2.0, 3024, 1964, true } }) {
        const auto plan = FitNotes::fitPlan(2360, 1640, c.scale, 60, c.asker, keepHost);
        ASSERT_TRUE(plan) << c.asker;
        EXPECT_EQ(plan->pixelW, c.pixelW) << c.asker;
        EXPECT_EQ(plan->pixelH, c.pixelH) << c.asker;
        EXPECT_EQ(plan->hiDPI, c.hiDPI) << c.asker;
    }
    EXPECT_EQ(FitNotes::fitPlan(0, 1640, std::nullopt, 60, "mac-viewer-1", keepHost), std::nullopt)
        << "no screen, whoever asks";
}

TEST(FitNotes, HiddenWindowsKeepTheirFirstTimeAndShowingAgainForgetsTheScreenSharingNote)
{
    FitNotes notes;
    notes.noteHiddenChange({}, { "a" }, 100);
    notes.noteHiddenChange({ "a" }, { "a", "b" }, 130);
    EXPECT_EQ(notes.hiddenFor("a", 150), 50.0);
    EXPECT_EQ(notes.hiddenFor("b", 150), 20.0);
    EXPECT_EQ(notes.hiddenFor("c", 150), std::nullopt) << "a visible viewer";

    // Screen Sharing in front: stored changes report true, repeats false, clearing true.
    EXPECT_TRUE(notes.setScreenSharingInFront("a", true));
    EXPECT_FALSE(notes.setScreenSharingInFront("a", true));
    EXPECT_TRUE(notes.setScreenSharingInFront("a", false));
    EXPECT_FALSE(notes.setScreenSharingInFront("c", std::nullopt));
    EXPECT_TRUE(notes.setScreenSharingInFront("b", true));
    EXPECT_TRUE(notes.setScreenSharingInFront("b", std::nullopt));
    EXPECT_EQ(notes.screenSharingInFront("b"), std::nullopt);

    notes.noteHiddenChange({ "a", "b" }, { "b" }, 160);
    EXPECT_EQ(notes.hiddenFor("a", 170), std::nullopt);
    EXPECT_EQ(notes.screenSharingInFront("a"), std::nullopt) << "shown again: the note goes with it";
    EXPECT_EQ(notes.hiddenFor("b", 170), 40.0);
}

// ---- clipboard and agent relays ----

TEST(ClipRelay, TheLeaseAddressesClipboardMessagesToTheViewersItCounts)
{
    using Ids = std::vector<std::string>;
    struct Case {
        const char* what;
        bool lease;
        Ids viewers;
        Ids counted;
        std::optional<Ids> to;
    };
    for (const auto& c : std::vector<Case> {
             { "lease off", false, { "a", "b" }, { "a" }, Ids {} },
             { "counts one of two", true, { "a", "b" }, { "b" }, Ids { "b" } },
             { "counts both", true, { "a", "b" }, { "a", "b" }, Ids {} },
             { "counts none of two", true, { "a", "b" }, {}, std::nullopt },
             { "no viewers at all", true, {}, {}, Ids {} },
         }) {
        bool asked = false;
        const auto to = ClipRelay::destinations(c.lease, c.viewers, [&](const Ids& ids) {
            asked = true;
            EXPECT_EQ(ids, c.viewers) << c.what;
            return c.counted;
        });
        EXPECT_EQ(to, c.to) << c.what;
        EXPECT_EQ(asked, c.lease) << c.what << ": the lease is asked only while on";
    }
}

TEST(ClipRelay, ImagesOverOnePacketGoAsNumberedPartsWithALogLine)
{
    struct Case {
        size_t bytes;
        std::vector<size_t> parts; // base64 characters per "chunk"; empty: one "clip"
    };
    for (const auto& c : std::vector<Case> {
             { 9000, {} }, { 9001, { 12000, 4 } }, { 30000, { 12000, 12000, 12000, 4000 } } }) {
        const auto image = ClipRelay::image(std::string(c.bytes, '\x89'), "0123456789ab");
        if (c.parts.empty()) {
            ASSERT_EQ(image.messages.size(), 1u);
            EXPECT_EQ(image.messages[0]["t"], "clip");
            EXPECT_EQ(image.messages[0]["png"].get<std::string>().size(), 12000u);
            EXPECT_EQ(image.logLine, std::nullopt);
            continue;
        }
        ASSERT_EQ(image.messages.size(), c.parts.size()) << c.bytes;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const auto& m = image.messages[i];
            EXPECT_EQ(m["t"], "chunk");
            EXPECT_EQ(m["id"], "0123456789ab");
            EXPECT_EQ(m["i"], i);
            EXPECT_EQ(m["n"], c.parts.size());
            EXPECT_EQ(m["b64"].get<std::string>().size(), c.parts[i]) << c.bytes << " part " << i;
        }
        EXPECT_EQ(image.logLine,
            "clip: image " + std::to_string(c.bytes) + " bytes → " + std::to_string(c.parts.size())
                + " chunk packets id=0123456789ab");
    }
}

TEST(ClipRelay, AgentStatesAreWordedAndAnEmptyNextIsLeftOut)
{
    AgentStateEvent waiting { AgentStateEvent::State::needsInput, "Terminal", "org.gnome.Terminal", "asks",
        "" };
    EXPECT_EQ(ClipRelay::agentMessage(waiting),
        (nlohmann::json { { "t", "agent" }, { "state", "needs_input" }, { "app", "Terminal" },
            { "bundle", "org.gnome.Terminal" }, { "detail", "asks" } }));
    AgentStateEvent done { AgentStateEvent::State::done, "Terminal", "org.gnome.Terminal", "",
        "run the tests" };
    EXPECT_EQ(ClipRelay::agentMessage(done)["state"], "done");
    EXPECT_EQ(ClipRelay::agentMessage(done)["next"], "run the tests");

    // A sink whose leg is gone is dropped at the next delivery; the live one keeps getting them.
    AgentWatch hub;
    int live = 0;
    hub.addSink([](const AgentStateEvent&) { return false; });
    hub.addSink([&live](const AgentStateEvent&) { return ++live > 0; });
    hub.deliver(done);
    hub.deliver(waiting);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(hub.sinkCount(), 1u);
}

// ---- installed-application catalogue ----

platform::DesktopEntry desktopApp(const std::string& id, const std::string& name)
{
    platform::DesktopEntry e;
    e.desktopId = id;
    e.name = name;
    e.file = "/usr/share/applications/" + id + ".desktop";
    return e;
}

TEST(AppCatalogKeeper, StoredCountsOfTheWrongShapeAreIgnoredEntirely)
{
    struct Case {
        std::optional<std::string> stored;
        AppCatalogKeeper::Usage usage;
    };
    for (const auto& c : std::vector<Case> {
             { std::nullopt, {} },
             { R"({"a":3,"b":0})", { { "a", 3 }, { "b", 0 } } },
             { R"({"a":3,"b":"two"})", {} },
             { R"({"a":1.5})", {} },
             { R"([1,2])", {} },
             { R"({"a":18446744073709551615})", {} },
             { "not json", {} },
         })
        EXPECT_EQ(AppCatalogKeeper::parseUsage(c.stored), c.usage) << c.stored.value_or("(none)");
}

TEST(AppCatalogKeeper, ScansOnceOffTheCallerAndRanksByActivationsKeptAcrossRestarts)
{
    QTemporaryDir dir;
    const platform::Defaults settings(std::filesystem::path(dir.filePath("settings.ini").toStdString()));
    auto desk = std::make_shared<platform::SimWorkspace>();
    desk->setInstalled({ desktopApp("org.b.Beta", "beta"), desktopApp("org.a.Alpha", "Alpha"),
        desktopApp("org.c.Gamma", "Gamma"), desktopApp("org.d.Delta", "delta") });
    std::mutex mutex;
    std::vector<std::string> lines;
    auto keeper = std::make_unique<AppCatalogKeeper>(
        desk, [settings] { return settings; },
        [&](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
        });
    EXPECT_TRUE(keeper->catalog()->entries().empty()) << "nothing before the scan";
    std::vector<std::thread> legs;
    for (int i = 0; i < 3; ++i)
        legs.emplace_back([&] { keeper->warmInBackground(); });
    for (auto& leg : legs)
        leg.join();
    // The scan says it is done after it marks the catalog warmed.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            std::lock_guard guard(mutex);
            return keeper->warmed() && !lines.empty();
        },
        10s));
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : keeper->catalog()->entries())
            out.push_back(e.name);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string> { "Alpha", "beta", "delta", "Gamma" }))
        << "alphabetical, any case";
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(lines.size(), 1u) << "three legs, one scan";
        EXPECT_TRUE(lines[0].starts_with("appcatalog: warmed 4 apps (0 with usage history) in ")) << lines[0];
    }

    for (int i = 0; i < 3; ++i)
        keeper->didActivate("org.c.Gamma");
    keeper->didActivate("org.d.Delta");
    keeper->didActivate("org.b.Beta");
    keeper->didActivate(std::nullopt); // an application without an id is never counted
    EXPECT_EQ(names(), (std::vector<std::string> { "Gamma", "beta", "delta", "Alpha" }));

    // A restart reads the counts back.
    keeper.reset();
    AppCatalogKeeper again(desk, [settings] { return settings; }, {});
    EXPECT_EQ(again.usage(),
        (AppCatalogKeeper::Usage { { "org.b.Beta", 1 }, { "org.c.Gamma", 3 }, { "org.d.Delta", 1 } }));
    again.warmInBackground();
    ASSERT_TRUE(test::pumpUntil([&] { return again.warmed(); }, 10s));
    EXPECT_EQ(again.catalog()->entries().front().name, "Gamma");
}

TEST(FrontAppWatch, PostsOnlyWhenAnotherProcessComesForward)
{
    auto desk = std::make_shared<platform::SimWorkspace>();
    platform::WorkspaceApp editor;
    editor.processId = 41;
    editor.bundleId = "org.example.Editor";
    desk->setRunning({ editor });
    platform::WindowInfo behind;
    behind.isOnScreen = true;
    behind.owningApplication = platform::RunningApplicationInfo { 41, "", "" };
    platform::WindowInfo panel = behind;
    panel.windowLayer = 1;
    panel.owningApplication->processId = 7;
    desk->setWindows({ panel, behind });
    auto watch = FrontAppWatch::create(FrontAppWatch::fromWorkspace(desk));
    std::vector<FrontAppWatch::Activation> heard;
    watch->addListener([&](const FrontAppWatch::Activation& a) { heard.push_back(a); });
    watch->poll();
    watch->poll();
    ASSERT_EQ(heard.size(), 1u) << "the same front twice is one activation";
    EXPECT_EQ(heard[0].processId, 41) << "panels above ordinary windows do not count";
    EXPECT_EQ(heard[0].bundleID, "org.example.Editor");
}

// ---- focus messages and the focus watcher ----

TEST(FocusMessages, RectanglesArePlacedOnTheCapturedDisplay)
{
    const FocusRect display { 1000, 0, 1000, 500 };
    struct Case {
        const char* what;
        FocusRect r;
        std::optional<FocusRect> normalized;
    };
    for (const auto& c : std::vector<Case> {
             { "inside", { 1100, 100, 200, 50 }, FocusRect { 0.1, 0.2, 0.2, 0.1 } },
             { "wider than the display", { 1500, 100, 3000, 50 }, FocusRect { 0.5, 0.2, 0.5, 0.1 } },
             { "left of it, overlapping", { 900, 0, 300, 50 }, FocusRect { 0, 0, 0.3, 0.1 } },
             { "on another display", { 10, 10, 200, 50 }, std::nullopt },
             { "a sliver", { 1100, 100, 1, 50 }, std::nullopt },
         })
        EXPECT_EQ(FocusMessages::normalizedFocusRect(c.r, display), c.normalized) << c.what;
    EXPECT_EQ(FocusMessages::normalizedFocusRect({ 0, 0, 10, 10 }, { 0, 0, 0, 500 }), std::nullopt);

    const auto caret = FocusMessages::caret({ 1100, 480, 2, 30 }, display);
    ASSERT_TRUE(caret);
    EXPECT_EQ(*caret, (nlohmann::json { { "t", "caret" }, { "x", 0.1 }, { "y", 0.96 }, { "h", 1 - 0.96 } }));
    EXPECT_EQ(FocusMessages::caret({ 990, 100, 2, 18 }, display), std::nullopt) << "its left edge elsewhere";
    EXPECT_EQ(FocusMessages::caretField({ 10, 10, 200, 50 }, display), std::nullopt);

    EXPECT_EQ(FocusMessages::textFocus(
                  true, true, false, std::string("viewer-1"), FocusRect { 0.1, 0.2, 0.3, 0.4 }),
        (nlohmann::json { { "t", "textFocus" }, { "on", true }, { "secure", true }, { "attr", true },
            { "by", "viewer-1" }, { "x", 0.1 }, { "y", 0.2 }, { "w", 0.3 }, { "h", 0.4 } }));
    EXPECT_EQ(FocusMessages::textFocus(false, false, true, std::nullopt, std::nullopt),
        (nlohmann::json { { "t", "textFocus" }, { "on", false }, { "replay", true }, { "attr", true } }));
    EXPECT_EQ(FocusMessages::textFocusLine(true, true, false, FocusRect { 0.1, 0.2, 0.3, 0.4 }),
        "focus: textInput=true SECURE field=(0.100,0.200,0.300,0.400)");
    EXPECT_EQ(FocusMessages::textFocusLine(true, false, true, std::nullopt),
        "focus: textInput=true (local-active → no autozoom)");
}

// An element whose reads a test sets; the application hands out whatever is focused now.
struct FocusedThing : AccessibleElement {
    std::string roleName = "AXTextField";
    std::string subroleName;
    std::pair<double, double> origin { 100, 100 };
    std::pair<double, double> extent { 200, 30 };
    std::pair<int64_t, int64_t> range { 0, 0 };
    AxRead<std::string> role() override { return { roleName }; }
    AxRead<std::string> subrole() override
    {
        return subroleName.empty() ? AxRead<std::string> {} : AxRead<std::string> { subroleName };
    }
    AxRead<std::pair<double, double>> position() override { return { origin }; }
    AxRead<std::pair<double, double>> size() override { return { extent }; }
    AxRead<std::pair<int64_t, int64_t>> selectedRange() override { return { range }; }
    AxRead<CaretBox> boundsForRange(int64_t, int64_t) override { return {}; }
    bool isTextInput() override { return roleName == "AXTextField"; }
};

struct FocusedApp : AccessibleApplication {
    std::mutex mutex;
    std::shared_ptr<FocusedThing> focused = std::make_shared<FocusedThing>();
    std::atomic<int> reads { 0 };
    AxRead<std::shared_ptr<AccessibleElement>> focusedElement() override
    {
        ++reads;
        std::lock_guard guard(mutex);
        return { focused };
    }
    void focus(std::shared_ptr<FocusedThing> thing)
    {
        std::lock_guard guard(mutex);
        focused = std::move(thing);
    }
};

struct FocusRig {
    std::shared_ptr<FocusedApp> app = std::make_shared<FocusedApp>();
    std::mutex noticeLock;
    std::function<void(std::string)> deliver; // set on the watcher's reader queue
    std::vector<nlohmann::json> reports; // {"on","secure"[,"rect"]} / {"caret"} / {"field"}
    std::shared_ptr<FocusWatcher> watcher;

    FocusRig()
    {
        FocusWatcher::Reader reader;
        reader.application = [app = app](int32_t) { return app; };
        reader.observe = [this](int32_t, std::function<void(std::string)> notices) {
            std::lock_guard guard(noticeLock);
            deliver = std::move(notices);
            return std::make_unique<FocusWatcher::Observation>();
        };
        watcher = FocusWatcher::create(reader);
        FocusWatcher::Hooks hooks;
        hooks.caretWanted = [] { return true; };
        hooks.onTextFocusChange = [this](bool on, std::optional<FocusRect> rect, bool secure) {
            nlohmann::json r { { "on", on }, { "secure", secure } };
            if (rect)
                r["rect"] = { rect->x, rect->y, rect->width, rect->height };
            reports.push_back(r);
        };
        hooks.onCaret = [this](const FocusRect& c) {
            reports.push_back({ { "caret", { c.x, c.y, c.width, c.height } } });
        };
        hooks.onCaretField = [this](const FocusRect& f) {
            reports.push_back({ { "field", { f.x, f.y, f.width, f.height } } });
        };
        watcher->setHooks(hooks);
    }
    bool observed()
    {
        std::lock_guard guard(noticeLock);
        return bool(deliver);
    }
    /// A notice of the application, as its observer delivers it.
    void notice(const std::string& name)
    {
        std::lock_guard guard(noticeLock);
        deliver(name);
    }
    bool settle(size_t count)
    {
        const bool reached = test::pumpUntil([&] { return reports.size() >= count; }, 5s);
        test::pumpUntil([] { return false; }, 150ms); // nothing more follows
        return reached;
    }
};

TEST(FocusWatcher, ReportsTextFocusChangesAndCaretsButNotSmallMoves)
{
    FocusRig rig;
    rig.watcher->appActivated(42);
    // An empty field at (100, 100), 200 × 30: its caret comes from the field itself.
    ASSERT_TRUE(rig.settle(2));
    ASSERT_EQ(rig.reports.size(), 2u) << rig.reports.back();
    EXPECT_EQ(rig.reports[0],
        (nlohmann::json { { "on", true }, { "secure", false }, { "rect", { 100, 100, 200, 30 } } }));
    EXPECT_EQ(rig.reports[1], (nlohmann::json { { "caret", { 108, 106, 2, 18 } } }));
    ASSERT_TRUE(test::pumpUntil([&] { return rig.observed(); }, 5s)) << "the application is observed";

    // Another field less than 4 points away: no second text focus, and the same caret is not re-sent.
    auto near = std::make_shared<FocusedThing>();
    near->origin = { 102, 101 };
    rig.app->focus(near);
    rig.notice("AXFocusedUIElementChanged");
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(rig.reports.size(), 2u) << rig.reports.back();

    // A password field: secure, and no caret ever; a forced read sends the field instead.
    auto password = std::make_shared<FocusedThing>();
    password->origin = { 400, 300 };
    password->subroleName = "AXSecureTextField";
    rig.app->focus(password);
    rig.notice("AXFocusedUIElementChanged");
    ASSERT_TRUE(rig.settle(3));
    ASSERT_EQ(rig.reports.size(), 3u) << rig.reports.back();
    EXPECT_EQ(rig.reports[2],
        (nlohmann::json { { "on", true }, { "secure", true }, { "rect", { 400, 300, 200, 30 } } }));
    rig.watcher->scheduleCaret(0.01, true);
    ASSERT_TRUE(rig.settle(4));
    EXPECT_EQ(rig.reports[3], (nlohmann::json { { "field", { 400, 300, 200, 30 } } }));

    // A button: text focus off, without a rectangle.
    auto button = std::make_shared<FocusedThing>();
    button->roleName = "AXButton";
    rig.app->focus(button);
    rig.notice("AXFocusedWindowChanged");
    ASSERT_TRUE(rig.settle(5));
    ASSERT_EQ(rig.reports.size(), 5u);
    EXPECT_EQ(rig.reports[4], (nlohmann::json { { "on", false }, { "secure", false } }));
}

TEST(FocusWatcher, SelectionChangesInABurstMakeOneCaretRead)
{
    FocusRig rig;
    rig.watcher->appActivated(42);
    ASSERT_TRUE(rig.settle(2));
    ASSERT_TRUE(test::pumpUntil([&] { return rig.observed(); }, 5s));
    const int before = rig.app->reads.load();
    rig.notice("AXSelectedTextChanged");
    test::pumpUntil([] { return false; }, 30ms);
    rig.notice("AXSelectedTextChanged");
    rig.watcher->scheduleCaret(0.06, true); // a forced ask joining the burst keeps it forced
    ASSERT_TRUE(test::pumpUntil([&] { return rig.app->reads.load() > before; }, 5s));
    test::pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(rig.app->reads.load(), before + 1) << "one read for the burst";
    ASSERT_EQ(rig.reports.size(), 3u) << "forced: the unmoved caret is sent again";
    EXPECT_EQ(rig.reports[2], rig.reports[1]);
}

} // namespace
} // namespace kovra
