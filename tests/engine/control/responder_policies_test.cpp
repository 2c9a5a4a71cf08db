// The control responders' pure decisions, as tables: caret geometry, the display of a front
// window, More Space admission and its brake, the extra and own screen checks, and the small
// rules of the deferred verb work.
#include "engine/control/capture_target.h"
#include "engine/control/caret_geometry.h"
#include "engine/control/fit_screen_verb.h"
#include "engine/control/front_window.h"
#include "engine/control/screen_shape_verbs.h"
#include "engine/control/verb_tasks.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Box = std::optional<CaretBox>;

TEST(CaretGeometry, ResolvesTheCaretFromCharactersOrTheField)
{
    const CaretBox field { 100, 200, 300, 30 };
    struct Case {
        const char* name;
        Box next, prev;
        std::optional<int64_t> loc, len;
        Box field;
        Box caret;
    };
    const Case cases[] = {
        { "next character", CaretBox { 150, 205, 7, 16 }, std::nullopt, 5, 0, field,
            CaretBox { 150, 205, 2, 16 } },
        { "after the last character: right edge of the previous", std::nullopt, CaretBox { 150, 205, 7, 16 },
            5, 0, field, CaretBox { 157, 205, 2, 16 } },
        { "a selection gives nothing", CaretBox { 150, 205, 7, 16 }, std::nullopt, 5, 3, field,
            std::nullopt },
        { "bounds 1 point high are not used", CaretBox { 150, 205, 7, 1 }, std::nullopt, 5, 0, field,
            std::nullopt },
        { "bounds 200 points high are not used", CaretBox { 150, 205, 7, 200 }, std::nullopt, 5, 0,
            std::nullopt, std::nullopt },
        { "reference point more than 8 points outside the field", CaretBox { 409, 205, 7, 16 }, std::nullopt,
            5, 0, field, std::nullopt },
        { "within 8 points of the field", CaretBox { 408, 205, 7, 16 }, std::nullopt, 5, 0, field,
            CaretBox { 408, 205, 2, 16 } },
        { "no field: bounds used anywhere", CaretBox { 900, 900, 7, 16 }, std::nullopt, 5, 0, std::nullopt,
            CaretBox { 900, 900, 2, 16 } },
        { "empty field 30 high", std::nullopt, std::nullopt, 0, 0, field, CaretBox { 108, 206, 2, 18 } },
        { "empty field 60 high", std::nullopt, std::nullopt, 0, 0, CaretBox { 100, 200, 300, 60 },
            CaretBox { 108, 208, 2, 18 } },
        { "empty field 20 high", std::nullopt, std::nullopt, 0, 0, CaretBox { 100, 200, 300, 20 },
            CaretBox { 108, 205, 2, 10 } },
        { "narrow field: a quarter of its width", std::nullopt, std::nullopt, 0, 0,
            CaretBox { 100, 200, 20, 30 }, CaretBox { 105, 206, 2, 18 } },
        { "field 8 wide gives nothing", std::nullopt, std::nullopt, 0, 0, CaretBox { 100, 200, 8, 30 },
            std::nullopt },
        { "field rule only at location 0", std::nullopt, std::nullopt, 3, 0, field, std::nullopt },
        { "location 0 with good bounds uses them", CaretBox { 101, 204, 7, 16 }, std::nullopt, 0, 0, field,
            CaretBox { 101, 204, 2, 16 } },
        { "missing length counts as 0", CaretBox { 150, 205, 7, 16 }, std::nullopt, 5, std::nullopt, field,
            CaretBox { 150, 205, 2, 16 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaretGeometry::resolve(c.next, c.prev, c.loc, c.len, c.field), c.caret) << c.name;
}

// An element whose attribute answers a test sets.
struct ScriptedElement : AccessibleElement {
    AxRead<std::string> roleRead { "AXTextField" };
    AxRead<std::string> subroleRead;
    AxRead<std::pair<int64_t, int64_t>> range { std::pair<int64_t, int64_t> { 0, 0 } };
    std::map<int64_t, CaretBox> chars;
    std::vector<int64_t> asked;
    AxRead<std::string> role() override { return roleRead; }
    AxRead<std::string> subrole() override { return subroleRead; }
    AxRead<std::pair<double, double>> position() override { return { std::pair { 100.0, 200.0 } }; }
    AxRead<std::pair<double, double>> size() override { return { std::pair { 300.0, 30.0 } }; }
    AxRead<std::pair<int64_t, int64_t>> selectedRange() override { return range; }
    AxRead<CaretBox> boundsForRange(int64_t location, int64_t) override
    {
        asked.push_back(location);
        auto it = chars.find(location);
        return it == chars.end() ? AxRead<CaretBox> {} : AxRead<CaretBox> { it->second };
    }
    bool isTextInput() override { return true; }
};

TEST(CaretGeometry, PasswordFieldsAndNegativeLocationsGiveNoCaret)
{
    ScriptedElement secure;
    secure.subroleRead.value = "AXSecureTextField";
    secure.chars[0] = { 101, 204, 7, 16 };
    EXPECT_EQ(CaretGeometry::caretRect(secure), std::nullopt);

    ScriptedElement negative;
    negative.range.value = std::pair<int64_t, int64_t> { -1, 0 };
    EXPECT_EQ(CaretGeometry::caretRect(negative), std::nullopt);
    EXPECT_TRUE(negative.asked.empty()) << "asked for a negative index";

    struct App : AccessibleApplication {
        std::shared_ptr<ScriptedElement> element = std::make_shared<ScriptedElement>();
        bool busy = false;
        AxRead<std::shared_ptr<AccessibleElement>> focusedElement() override
        {
            return busy ? AxRead<std::shared_ptr<AccessibleElement>> { std::nullopt, true }
                        : AxRead<std::shared_ptr<AccessibleElement>> { element };
        }
    } app;
    app.element->subroleRead.busy = true; // a late subrole counts as secure
    EXPECT_EQ(CaretGeometry::readFocus(app), (FocusReading { true, CaretBox { 100, 200, 300, 30 }, true }));
    app.busy = true;
    EXPECT_EQ(CaretGeometry::readFocus(app), std::nullopt) << "a busy application is no news";
}

platform::WindowInfo windowOf(
    int32_t pid, platform::CaptureRect frame, int64_t layer = 0, bool onScreen = true)
{
    platform::WindowInfo w;
    w.frame = frame;
    w.windowLayer = layer;
    w.isOnScreen = onScreen;
    w.owningApplication = platform::RunningApplicationInfo { pid, "", "" };
    return w;
}

TEST(FrontWindow, FindsTheDisplayOfTheFrontOrdinaryWindow)
{
    const std::vector<platform::DisplayInfo> displays { { 1, 1000, 800, { 0, 0, 1000, 800 }, "left" },
        { 2, 1000, 800, { 1000, 0, 1000, 800 }, "right" } };
    EXPECT_EQ(FrontWindow::displayContaining(1000, 10, displays), 2u)
        << "a shared edge belongs to the right display";
    EXPECT_EQ(FrontWindow::displayContaining(999.5, 10, displays), 1u);
    EXPECT_EQ(FrontWindow::displayContaining(5000, 5000, displays), 1u) << "off every display: the first";
    EXPECT_EQ(FrontWindow::displayContaining(10, 10, {}), std::nullopt);

    auto app = [](int32_t pid, const char* name) {
        platform::WorkspaceApp a;
        a.processId = pid;
        a.name = name;
        return a;
    };
    const std::vector<platform::WorkspaceApp> running { app(10, "Editor"), app(11, "Editor"),
        app(12, "Viewer") };
    struct Case {
        const char* name;
        std::string app;
        std::vector<platform::WindowInfo> windows;
        std::optional<uint32_t> display;
    };
    const Case cases[] = {
        { "centre decides", "Viewer", { windowOf(12, { 900, 0, 400, 300 }) }, 2u },
        { "floating panel in front is skipped", "Viewer",
            { windowOf(12, { 1100, 0, 300, 300 }, 3), windowOf(12, { 10, 10, 300, 300 }) }, 1u },
        { "windows of 50 points are too small", "Viewer", { windowOf(12, { 10, 10, 50, 300 }) },
            std::nullopt },
        { "off-screen windows do not count", "Viewer", { windowOf(12, { 10, 10, 300, 300 }, 0, false) },
            std::nullopt },
        { "the first of two same-named apps is taken", "Editor", { windowOf(11, { 10, 10, 300, 300 }) },
            std::nullopt },
        { "letter case counts", "viewer", { windowOf(12, { 10, 10, 300, 300 }) }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrontWindow::displayOfFrontWindow(c.app, running, c.windows, displays), c.display)
            << c.name;
    EXPECT_EQ(
        FrontWindow::displayOfFrontWindow("Viewer", running, { windowOf(12, { 10, 10, 300, 300 }) }, {}),
        std::nullopt)
        << "no display at all";
}

TEST(FrontWindow, IconsAreStretchedToTheSquare)
{
    QImage wide(80, 20, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    auto png = FrontWindow::pngData(wide, 40, 2.0);
    ASSERT_TRUE(png);
    QImage back = QImage::fromData(*png, "PNG");
    EXPECT_EQ(back.size(), QSize(80, 80));
    EXPECT_EQ(back.pixelColor(79, 79), QColor(Qt::red)) << "the corner is filled: the aspect was not kept";
    EXPECT_EQ(FrontWindow::pngData(QImage(), 40), std::nullopt);
}

FitAskFacts plainAsk()
{
    FitAskFacts f;
    f.asker = "ios-viewer-1";
    f.pxW = 2048;
    f.pxH = 1536;
    f.now = 1000;
    f.devices = 1;
    f.plan = ViewerDisplay::Plan { 2048, 1536, true, 60, 1.0, {} };
    return f;
}

TEST(CaptureAppRegion, UnionOfTheAppsWindowsAsFractionsOfTheCapturedDisplay)
{
    auto window = [](int32_t pid, double x, double y, double w, double h, int64_t layer = 0,
                      bool shown = true) {
        platform::WindowInfo info;
        info.frame = { x, y, w, h };
        info.windowLayer = layer;
        info.isOnScreen = shown;
        info.owningApplication = platform::RunningApplicationInfo { pid, "app" + std::to_string(pid), "" };
        return info;
    };
    // The captured display is the right one of two 1000x500 displays side by side.
    const platform::CaptureRect display { 1000, 0, 1000, 500 };
    struct Case {
        const char* name;
        std::vector<platform::WindowInfo> windows;
        std::optional<platform::CaptureRect> expected;
    };
    const Case cases[] = {
        { "one window", { window(7, 1100, 50, 200, 100) }, platform::CaptureRect { 0.1, 0.1, 0.2, 0.2 } },
        { "two windows unite", { window(7, 1100, 50, 200, 100), window(7, 1500, 250, 100, 50) },
            platform::CaptureRect { 0.1, 0.1, 0.5, 0.5 } },
        { "clipped at the display's edges", { window(7, 900, -50, 300, 150) },
            platform::CaptureRect { 0, 0, 0.2, 0.2 } },
        { "a window on the other display only", { window(7, 100, 100, 200, 100) }, std::nullopt },
        { "other processes, panels and hidden windows do not count",
            { window(8, 1100, 50, 200, 100), window(7, 1000, 0, 1000, 30, 1),
                window(7, 1000, 0, 500, 500, 0, false) },
            std::nullopt },
        { "a pop-up 40 points wide neither counts nor widens",
            { window(7, 1100, 50, 200, 100), window(7, 1900, 400, 40, 90) },
            platform::CaptureRect { 0.1, 0.1, 0.2, 0.2 } },
        { "4 points left once clipped", { window(7, 1996, 100, 300, 300) }, std::nullopt },
    };
    for (const auto& c : cases) {
        const auto got = CaptureAppRegion::windowUnion(c.windows, { 7 }, display);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got)
            continue;
        EXPECT_NEAR(got->x, c.expected->x, 1e-9) << c.name;
        EXPECT_NEAR(got->y, c.expected->y, 1e-9) << c.name;
        EXPECT_NEAR(got->width, c.expected->width, 1e-9) << c.name;
        EXPECT_NEAR(got->height, c.expected->height, 1e-9) << c.name;
    }
    EXPECT_EQ(CaptureAppRegion::captureName({ window(8, 0, 0, 1, 1), window(7, 0, 0, 1, 1) }, { 7 }), "app7");
    EXPECT_EQ(
        CaptureAppRegion::windowUnion({ window(7, 1100, 50, 200, 100) }, { 7 }, { 0, 0, 0, 0 }), std::nullopt)
        << "a display of no size";
    // One window's frame (a phone-shaped one) on the display: the same clipping and 4-point floor.
    EXPECT_EQ(CaptureAppRegion::onDisplay({ 1996, 10, 300, 300 }, display), std::nullopt) << "4 points of overlap";
    EXPECT_EQ(CaptureAppRegion::onDisplay({ 1990, 0, 300, 250 }, display), (platform::CaptureRect { 0.99, 0, 0.01, 0.5 }));
    EXPECT_EQ(CaptureAppRegion::onDisplay({ 1100, 50, 200, 100 }, { 0, 0, 0, 500 }), std::nullopt);

    // Which display shows the application: the centre of its front-most counting window.
    platform::DisplayInfo left;
    left.displayId = 1;
    left.frame = { 0, 0, 1000, 500 };
    platform::DisplayInfo right;
    right.displayId = 2;
    right.frame = { 1000, 0, 1000, 500 };
    const std::pair<std::vector<platform::WindowInfo>, std::optional<uint32_t>> places[] = {
        { { window(7, 1100, 50, 200, 100), window(7, 100, 50, 200, 100) }, 2u },
        { { window(7, 900, 50, 300, 100) }, 2u }, // its centre is at x 1050
        { { window(7, 1100, 50, 30, 30), window(7, 100, 50, 200, 100) }, 1u },
        { { window(8, 1100, 50, 200, 100) }, std::nullopt },
        { { window(7, 2100, 50, 200, 100) }, std::nullopt },
    };
    for (const auto& [windows, display] : places)
        EXPECT_EQ(CaptureAppRegion::displayOf(windows, { 7 }, { left, right }), display);
}

TEST(FitAdmission, ChecksRefuseIgnoreOrQueueInOrder)
{
    using Kind = FitVerdict::Kind;
    struct Case {
        const char* name;
        std::function<void(FitAskFacts&)> change;
        Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases {
        { "plain ask queues", [](FitAskFacts&) {}, Kind::queue, "" },
        { "hidden under a live Screen Sharing session",
            [](FitAskFacts& f) {
                f.askerHidden = true;
                f.screenSharingLive = true;
            },
            Kind::refuse, "hidden" },
        { "hidden, but Screen Sharing is known not to be in front",
            [](FitAskFacts& f) {
                f.askerHidden = true;
                f.screenSharingLive = true;
                f.screenSharingInFront = false;
            },
            Kind::queue, "" },
        { "hidden with a permanent screen",
            [](FitAskFacts& f) {
                f.askerHidden = true;
                f.screenSharingLive = true;
                f.providerPermanent = true;
            },
            Kind::queue, "" },
        { "extra screen up", [](FitAskFacts& f) { f.extendActive = true; }, Kind::refuse, "extendScreen" },
        { "no size", [](FitAskFacts& f) { f.pxH.reset(); }, Kind::ignore, "" },
        { "came back and at it",
            [](FitAskFacts& f) {
                f.returnHoldSince = 900;
                f.hardwareIdles = std::vector<double> { 400, 20 };
            },
            Kind::refuse, "personReturned" },
        { "came back, idle 300 s since",
            [](FitAskFacts& f) {
                f.returnHoldSince = 900;
                f.hardwareIdles = std::vector<double> { 300 };
            },
            Kind::queue, "" },
        { "came back, no idle clock, active",
            [](FitAskFacts& f) {
                f.returnHoldSince = 900;
                f.physicallyActiveWithin300 = true;
            },
            Kind::refuse, "personReturned" },
        { "another Mac views", [](FitAskFacts& f) { f.otherMacViewerHere = true; }, Kind::refuse,
            "macViewer" },
        { "another Mac views, its kept screen claimed",
            [](FitAskFacts& f) {
                f.otherMacViewerHere = true;
                f.macViewerClaimHandled = true;
            },
            Kind::handled, "" },
        { "six builds within a minute brake at the door",
            [](FitAskFacts& f) {
                f.builds = { 950, 960, 970, 980, 990, 995 };
            },
            Kind::refuse, "tooManyChanges" },
        { "five builds do not",
            [](FitAskFacts& f) {
                f.builds = { 960, 970, 980, 990, 995 };
            },
            Kind::queue, "" },
        { "two devices", [](FitAskFacts& f) { f.devices = 2; }, Kind::refuse, "multipleViewers" },
        { "no plan", [](FitAskFacts& f) { f.plan.reset(); }, Kind::ignore, "" },
        { "phone asking 1023x700 is too small",
            [](FitAskFacts& f) {
                f.pxW = 1023;
                f.pxH = 700;
            },
            Kind::ignore, "" },
        { "phone asking 1024x700 goes on",
            [](FitAskFacts& f) {
                f.pxW = 1024;
                f.pxH = 700;
            },
            Kind::queue, "" },
        { "a computer may ask small",
            [](FitAskFacts& f) {
                f.asker = "mac-viewer-7";
                f.pxW = 800;
                f.pxH = 600;
            },
            Kind::queue, "" },
        { "already showing", [](FitAskFacts& f) { f.alreadyShowing = true; }, Kind::handled, "" },
    };
    for (const auto& c : cases) {
        auto facts = plainAsk();
        c.change(facts);
        const auto verdict = FitAdmission::decide(facts);
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        if (c.kind == Kind::refuse) {
            EXPECT_FALSE(FitAdmission::message(c.reason).empty()) << c.name;
        }
    }
    auto cleared = plainAsk();
    cleared.returnHoldSince = 900;
    cleared.hardwareIdles = std::vector<double> { 301 };
    EXPECT_TRUE(FitAdmission::decide(cleared).clearReturnHold);
    auto braked = plainAsk();
    braked.builds = { 950, 960, 970, 980, 990, 995 };
    EXPECT_TRUE(FitAdmission::decide(braked).recordBuild) << "a braked ask counts as a build";
}

TEST(ScreenShapeVerbs, ExtraScreenChecks)
{
    using Kind = ScreenShapeVerdict::Kind;
    auto base = [] {
        ExtendScreenFacts f;
        f.asker = "ios-viewer-2";
        f.pxW = 2732;
        f.pxH = 2048;
        f.scale = 2.0;
        f.viewersAcrossLegs = 1;
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(ExtendScreenFacts&)> change;
        Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases {
        { "plain", [](ExtendScreenFacts&) {}, Kind::queueOn, "" },
        { "no size", [](ExtendScreenFacts& f) { f.pxW.reset(); }, Kind::ignore, "" },
        { "two viewers", [](ExtendScreenFacts& f) { f.viewersAcrossLegs = 2; }, Kind::refuse,
            "multipleViewers" },
        { "two viewers with one up already",
            [](ExtendScreenFacts& f) {
                f.viewersAcrossLegs = 2;
                f.extendActive = true;
            },
            Kind::queueOn, "" },
        { "permanent screen",
            [](ExtendScreenFacts& f) {
                f.providerExists = true;
                f.providerPermanent = true;
            },
            Kind::refuse, "permanentScreen" },
        { "no provider: the permanent check passes", [](ExtendScreenFacts& f) { f.providerPermanent = true; },
            Kind::queueOn, "" },
        { "mirroring", [](ExtendScreenFacts& f) { f.hardwareMirror = true; }, Kind::refuse, "mirroring" },
        { "under the 320-point floor at 2x: a 1x screen instead",
            [](ExtendScreenFacts& f) {
                f.pxW = 600;
                f.pxH = 2048;
            },
            Kind::queueOn, "" },
        { "under 320 pixels: no screen",
            [](ExtendScreenFacts& f) {
                f.pxW = 300;
                f.pxH = 2048;
            },
            Kind::refuse, "badSize" },
        { "already showing",
            [](ExtendScreenFacts& f) {
                f.extendActive = true;
                f.alreadySatisfies = [](const ViewerDisplay::Plan&) { return true; };
            },
            Kind::ignore, "" },
    };
    for (const auto& c : cases) {
        auto facts = base();
        c.change(facts);
        const auto v = ScreenShapeVerbs::extendOn(facts);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
    auto f = base();
    f.scale.reset();
    f.pxW = 1500;
    f.pxH = 1000;
    EXPECT_EQ(ScreenShapeVerbs::extendOn(f).lines.back(),
        "extendScreen: ios-viewer-2 asked for an extra screen 1500x1000 at 1.0x (? ?)");
}

TEST(ScreenShapeVerbs, OwnScreenChecksAndTheEdgeToldToTheStreamer)
{
    using Kind = ScreenShapeVerdict::Kind;
    auto base = [] {
        ClientScreenFacts f;
        f.asker = "ios-viewer-3";
        f.pxW = 1170;
        f.pxH = 2532;
        f.providerExists = true;
        f.providerHasRealScreen = false;
        f.viewersAcrossLegs = 1;
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(ClientScreenFacts&)> change;
        Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases {
        { "plain", [](ClientScreenFacts&) {}, Kind::queueOn, "" },
        { "extra screen owns the display, even for off",
            [](ClientScreenFacts& f) {
                f.extendActive = true;
                f.on = false;
            },
            Kind::ignore, "" },
        { "fit screen owns the display, even for off",
            [](ClientScreenFacts& f) {
                f.fitActive = true;
                f.on = false;
            },
            Kind::ignore, "" },
        { "off", [](ClientScreenFacts& f) { f.on = false; }, Kind::queueOff, "" },
        { "someone at the computer", [](ClientScreenFacts& f) { f.physicallyActiveWithin120 = true; },
            Kind::refuse, "viewerActive" },
        { "real screen", [](ClientScreenFacts& f) { f.providerHasRealScreen = true; }, Kind::refuse,
            "hasRealScreen" },
        { "no provider", [](ClientScreenFacts& f) { f.providerExists = false; }, Kind::refuse,
            "hasRealScreen" },
        { "two viewers", [](ClientScreenFacts& f) { f.viewersAcrossLegs = 2; }, Kind::refuse,
            "multipleViewers" },
    };
    for (const auto& c : cases) {
        auto facts = base();
        c.change(facts);
        const auto v = ScreenShapeVerbs::clientScreen(facts);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
    auto mac = base();
    mac.asker = "mac-viewer-1";
    mac.hostSized = [](const ViewerDisplay::Plan& p) {
        auto sized = p;
        sized.pixelW = 1512;
        sized.pixelH = 982;
        return sized;
    };
    EXPECT_EQ(ScreenShapeVerbs::clientScreen(mac).plan->sizeText(), "1512x982")
        << "a computer gets the asked shape at host size";
    EXPECT_EQ(ScreenShapeVerbs::clientScreen(base()).plan->sizeText(), "1170x2532")
        << "a phone gets its pixels";

    EXPECT_EQ(ScreenShapeVerbs::viewerLongEdge(1170, 2532, 1.0), 2532);
    EXPECT_EQ(ScreenShapeVerbs::viewerLongEdge(1000, 600, 0.5), 1000) << "zoom below 1 counts as 1";
    EXPECT_EQ(ScreenShapeVerbs::viewerLongEdge(1000, 600, 1.5), 1500);
    EXPECT_EQ(ScreenShapeVerbs::viewerLongEdge(1000, 600, std::numeric_limits<double>::infinity()), 1000);
    EXPECT_EQ(ScreenShapeVerbs::viewerLongEdge(1000, 600, 1e300), 65536);
}

TEST(VerbTasks, SmallRulesOfTheDeferredWork)
{
    EXPECT_EQ(VerbTasks::iconNames(std::nullopt, std::nullopt), std::vector<std::string> {});
    EXPECT_EQ(VerbTasks::iconNames(std::nullopt, "Mail"), std::vector<std::string> { "Mail" });
    EXPECT_EQ(VerbTasks::iconNames(std::vector<std::string> { "A", "B" }, "Mail"),
        (std::vector<std::string> { "A", "B" }));

    EXPECT_EQ(
        VerbTasks::captureAppArgs("b", 1, "phone", 0.5), (VerbTasks::CaptureAppArgs { "b", true, 0.5 }));
    EXPECT_EQ(VerbTasks::captureAppArgs("b", 2, "Phone", 0.5),
        (VerbTasks::CaptureAppArgs { "b", false, std::nullopt }));

    QByteArray click = R"({"t":"click","x":0.5,"y":0.5,"cn":3})";
    EXPECT_TRUE(VerbTasks::wantsCaretRefresh(click));
    click.append(QByteArray(200 - click.size(), ' '));
    EXPECT_TRUE(VerbTasks::wantsCaretRefresh(click)) << "200 bytes";
    click.append(QByteArray(100, ' '));
    EXPECT_FALSE(VerbTasks::wantsCaretRefresh(click)) << "300 bytes";
    EXPECT_FALSE(VerbTasks::wantsCaretRefresh(R"({"t":"move"})"));

    EXPECT_EQ(VerbTasks::budgetSeed(8'000'000, 500'000, 6'000'000),
        (VerbTasks::BandwidthSeed { 500'000, 6'000'000, 6'000'000 }));
}

} // namespace
} // namespace kovra
