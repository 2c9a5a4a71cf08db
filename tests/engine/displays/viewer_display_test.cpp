// The display shaped to a viewer: the plan and its sentence, a Mac viewer's plan at this host's
// own desktop size, where that size comes from, and the one adopted display's lifecycle through
// a provider.
#include "engine/displays/viewer_display.h"
#include "platform/defaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace kovra {
namespace {

using Points = ViewerDisplay::Points;
using Plan = ViewerDisplay::Plan;

Plan plan2x(int w, int h)
{
    return Plan { w, h, true, 60, 1.0, {} };
}

TEST(ViewerDisplayPlan, AsksBecomePlansWithTheirReason)
{
    struct Case {
        const char* what;
        int64_t w, h;
        double scale;
        std::optional<int64_t> hz;
        std::optional<double> zoom;
        std::optional<Points> floor;
        int pixelW, pixelH;
        bool hiDPI;
        int planHz;
        double z;
        const char* reasonEnd; // the reason ends with this
    };
    const Case cases[] = {
        { "Retina", 3024, 1964, 2.0, {}, {}, {}, 3024, 1964, true, 60, 1.0,
            "client scale 2.0x is HiDPI, so 3024x1964 pixels backed as 1512x982 points at 2x" },
        { "1x", 1920, 1080, 1.0, {}, {}, {}, 1920, 1080, false, 60, 1.0,
            "is below 2x, so a point grid equal to the pixel grid is what it can actually show" },
        { "raised to 2x", 1280, 800, 2.0, {}, {}, {}, 1728, 1080, true, 60, 1.0,
            "so raised to 1728x1080 pixels as 864x540 points at 2x, same shape; the viewer shrinks it 1.35x "
            "instead of blowing up a 1x picture" },
        { "under the floor: 1x", 1000, 700, 2.0, {}, {}, {}, 1000, 700, false, 60, 1.0,
            "2x would leave a 500x350-point desktop, under the 640x400 floor this display needs, so 1x "
            "instead" },
        { "extend floor: raised", 1000, 700, 2.0, {}, {}, Points { 320, 320 }, 1544, 1080, true, 60, 1.0,
            "as 772x540 points at 2x, same shape; the viewer shrinks it 1.54x instead of blowing up a 1x "
            "picture" },
        { "extend floor: 1x", 800, 600, 2.0, {}, {}, Points { 320, 320 }, 800, 600, false, 60, 1.0,
            "2x would leave a 400x300-point desktop, under the 320x320 floor this display needs, so 1x "
            "instead" },
        { "zoom", 2000, 1200, 2.0, {}, 1.5, {}, 3000, 1800, true, 60, 1.5,
            "; sized for zoom 1.5x rather than the 2000x1200 panel, so a pinch has real pixels behind it" },
        { "zoom at the ceiling", 5000, 3000, 2.0, 60, 2.0, {}, 7680, 6000, true, 60, 2.0,
            "; zoom 2.0x headroom asked for 10000x6000 but the 7680px ceiling capped it at 7680x6000, so a "
            "pinch "
            "past here still upscales" },
        { "odd zoomed size made even", 1003, 1000, 2.0, {}, 1.5, {}, 1504, 1500, true, 60, 1.5,
            "; sized for zoom 1.5x rather than the 1003x1000 panel, so a pinch has real pixels behind it" },
        { "the ceiling without zoom", 15360, 900, 1.0, {}, {}, {}, 7680, 900, false, 60, 1.0,
            "actually show" },
        { "hz below the range", 1920, 1080, 1.0, 10, {}, {}, 1920, 1080, false, 24, 1.0, "actually show" },
        { "hz above the range", 1920, 1080, 1.0, 240, {}, {}, 1920, 1080, false, 120, 1.0, "actually show" },
    };
    for (const auto& c : cases) {
        const auto plan = ViewerDisplay::plan(c.w, c.h, c.scale, c.hz, c.zoom, c.floor);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ(plan->pixelW, c.pixelW) << c.what;
        EXPECT_EQ(plan->pixelH, c.pixelH) << c.what;
        EXPECT_EQ(plan->hiDPI, c.hiDPI) << c.what;
        EXPECT_EQ(plan->hz, c.planHz) << c.what;
        EXPECT_DOUBLE_EQ(plan->zoom, c.z) << c.what;
        const std::string end = c.reasonEnd;
        EXPECT_TRUE(plan->reason.size() >= end.size()
            && plan->reason.compare(plan->reason.size() - end.size(), end.size(), end) == 0)
            << c.what << ": " << plan->reason;
    }
    EXPECT_EQ(ViewerDisplay::plan(3024, 1964, 2.0, {}, {}, {})->reason,
        "client scale 2.0x is HiDPI, so 3024x1964 pixels backed as 1512x982 points at 2x");
    EXPECT_EQ(ViewerDisplay::plan(300, 500, 2.0, {}, {}, {}), std::nullopt);
    EXPECT_EQ(ViewerDisplay::plan(15361, 900, 2.0, {}, {}, {}), std::nullopt);
    EXPECT_EQ(ViewerDisplay::plan(1920, 1080, NAN, {}, {}, {}), std::nullopt);
    EXPECT_TRUE(ViewerDisplay::plan(320, 15360, 1.0, {}, {}, {}));
    EXPECT_EQ(ViewerDisplay::extendPlan(1000, 700, 2.0, {}),
        ViewerDisplay::plan(1000, 700, 2.0, {}, {}, Points { 320, 320 }));
}

TEST(ViewerDisplayPlan, ZoomsRoundUpToTheLadder)
{
    const std::pair<std::optional<double>, double> cases[] = { { std::nullopt, 1.0 }, { 0.5, 1.0 },
        { 1.00005, 1.0 }, { 1.2, 1.5 }, { 1.5, 1.5 }, { 2.5, 3.0 }, { 9, 4.0 }, { NAN, 1.0 } };
    for (const auto& [zoom, step] : cases)
        EXPECT_DOUBLE_EQ(ViewerDisplay::zoomStep(zoom), step) << zoom.value_or(-1);
}

TEST(ViewerDisplayPlan, RaisesSmallPointSizesTo2xOnlyWhenTheyFit)
{
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(1512, 982), std::nullopt);
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(640, 400), (Points { 864, 540 }));
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(3840, 400), std::nullopt) << "the raised width would pass 3840";
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(0, 400), std::nullopt);
}

TEST(ViewerDisplayPlan, AMacViewerGetsItsShapeAtTheHostsSize)
{
    struct Case {
        const char* what;
        Plan plan;
        Points host;
        bool floorAtHost;
        int pixelW, pixelH;
    };
    const Case cases[] = {
        { "2x near the host's area: kept", plan2x(2880, 1800), { 1512, 982 }, false, 2880, 1800 },
        { "a laptop host: never under its own points", plan2x(2880, 1800), { 1512, 982 }, true, 3142, 1964 },
        { "1x: always reshaped", { 1600, 1000, false, 60, 1.0, {} }, { 1512, 982 }, false, 3082, 1926 },
        { "a big window keeps 75 % of its pixels", plan2x(7680, 4320), { 1512, 982 }, false, 5760, 3240 },
        { "a tall window: the host's area in its shape", plan2x(1170, 2532), { 1512, 982 }, false, 1656,
            3586 },
        { "capped at 3840 points", plan2x(15000, 1000), { 1920, 1080 }, false, 7680, 512 },
        { "a host under 640x400: unchanged", plan2x(2000, 1000), { 600, 400 }, false, 2000, 1000 },
        { "an empty plan: unchanged", plan2x(0, 0), { 1512, 982 }, false, 0, 0 },
    };
    for (const auto& c : cases) {
        const auto sized = ViewerDisplay::hostSized(c.plan, c.host, c.floorAtHost);
        EXPECT_EQ(sized.pixelW, c.pixelW) << c.what;
        EXPECT_EQ(sized.pixelH, c.pixelH) << c.what;
        EXPECT_EQ(sized.hz, c.plan.hz) << c.what;
        if (sized.pixelW != c.plan.pixelW) {
            EXPECT_TRUE(sized.hiDPI) << c.what;
        }
    }
    EXPECT_EQ(ViewerDisplay::hostSized(plan2x(2880, 1800), { 1512, 982 }, true).reason,
        "a computer viewer: the window asked for 2880x1800 pixels, so its shape is kept, but this computer keeps its "
        "own "
        "desktop size (1512x982 points), so 3142x1964 pixels as 1571x982 points at 2x; the viewer scales the "
        "picture to its window");
}

TEST(ViewerDisplayOwnSize, RememberedSizesParseOnlyAsTwoLargeEnoughNumbers)
{
    const std::pair<std::optional<std::string>, std::optional<Points>> cases[] = {
        { "1512x982", Points { 1512, 982 } },
        { "x1512xx982x", Points { 1512, 982 } },
        { "+1512x982", Points { 1512, 982 } },
        { "1512xabcx982", Points { 1512, 982 } }, // a piece that is no number is dropped
        { "1512x982x5", std::nullopt },
        { "639x982", std::nullopt },
        { "1512x399", std::nullopt },
        { "-1512x982", std::nullopt },
        { "1512 x 982", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& [text, points] : cases)
        EXPECT_EQ(ViewerDisplay::parsePoints(text), points) << text.value_or("(none)");
}

TEST(ViewerDisplayOwnSize, TheHostsOwnSizeIsTheRealLiveDisplayElseWhatWasRemembered)
{
    using Own = ViewerDisplay::Own;
    const std::optional<Points> live = Points { 2560, 1440 };
    EXPECT_EQ(ViewerDisplay::ownPoints(live, false, false, true, "1512x982", "1920x1200"),
        (Own { { 2560, 1440 }, true }));
    EXPECT_EQ(ViewerDisplay::ownPoints(live, true, false, true, "1512x982", "1920x1200"),
        (Own { { 1512, 982 }, false }))
        << "a viewer's screen in front: a laptop's panel";
    EXPECT_EQ(ViewerDisplay::ownPoints(live, false, true, false, "1512x982", "1920x1200"),
        (Own { { 1920, 1200 }, false }));
    EXPECT_EQ(ViewerDisplay::ownPoints(Points { 600, 1000 }, false, false, false, std::nullopt, "bad"),
        (Own { { 1920, 1080 }, false }));
}

// The live reading over a scripted machine: a real main display is the answer and remembered; a
// panel is remembered as the built-in size; while a display is adopted only the keys answer.
TEST(ViewerDisplayOwnSize, TheLiveMainDisplayIsReadAndRememberedWhileNothingIsAdopted)
{
    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    config->setScreens({ { 7, { { 1, 1512, 982, 1512, 982, 60, true } }, 1, 0, 0, 0, true, 0, true } });
    ViewerDisplay::useConfiguration(config);
    QTemporaryDir home;
    const platform::Defaults defaults(std::filesystem::path(home.path().toStdString()) / "defaults.ini");
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults), (Points { 1512, 982 }));
    EXPECT_EQ(defaults.string(ViewerDisplay::hostPointsKey), std::optional<std::string>("1512x982"));
    EXPECT_EQ(defaults.string(ViewerDisplay::builtinPointsKey), std::optional<std::string>("1512x982"));

    config->setScreens({ { 7, { { 1, 600, 1000, 600, 1000, 60, true } }, 1, 0, 0, 0, false, 0, true } });
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults), (Points { 1512, 982 })) << "too small a live display";
    config->setScreens(
        { { 7, { { 1, 2560, 1440, 2560, 1440, 60, true } }, 1, 0, 0, 0, false, 0xEEEE, true } });
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults), (Points { 1512, 982 }))
        << "one of this app's own displays";
    ViewerDisplay::useConfiguration(nullptr);
}

// A provider that records what the engine asks of it.
struct FakeProvider {
    uint32_t next = 10;
    uint32_t live = 0;
    bool fails = false;
    bool permanent = false;
    int creates = 0, destroys = 0, permanentAsks = 0;
    ViewerDisplay::Provider make()
    {
        ViewerDisplay::Provider p;
        p.create = [this](uint32_t, uint32_t, uint32_t, bool, const std::string&) -> uint32_t {
            ++creates;
            if (fails)
                return 0;
            live = next++;
            return live;
        };
        p.destroy = [this] {
            ++destroys;
            live = 0;
        };
        p.current = [this] { return live; };
        p.note = [this] { return "made " + std::to_string(live); };
        p.hasRealScreen = [] { return true; };
        p.permanent = [this] {
            ++permanentAsks;
            return permanent;
        };
        return p;
    }
};

TEST(ViewerDisplayLifecycle, AdoptsChecksRebuildsAndReleasesOneDisplay)
{
    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    ViewerDisplay::useConfiguration(config);
    ViewerDisplay::setProvider(std::nullopt);
    const auto plan = *ViewerDisplay::plan(2000, 1200, 2.0, {}, {}, {});
    EXPECT_EQ(ViewerDisplay::adopt(plan), 0u) << "no provider";
    EXPECT_EQ(ViewerDisplay::activeID(), 0u);

    FakeProvider fake;
    ViewerDisplay::setProvider(fake.make());
    ViewerDisplay::release();
    EXPECT_EQ(fake.destroys, 0) << "nothing adopted";
    EXPECT_EQ(fake.permanentAsks, 1) << "the provider is asked even then";

    ASSERT_EQ(ViewerDisplay::adopt(plan), 10u);
    EXPECT_EQ(ViewerDisplay::lastNote(), "made 10");
    EXPECT_TRUE(ViewerDisplay::alreadySatisfies(plan));
    auto otherReason = plan;
    otherReason.reason = "another sentence";
    EXPECT_FALSE(ViewerDisplay::alreadySatisfies(otherReason)) << "the reason counts";
    EXPECT_TRUE(ViewerDisplay::isKovraDisplay(10));

    fake.fails = true;
    EXPECT_EQ(ViewerDisplay::adopt(*ViewerDisplay::plan(1920, 1080, 1.0, {}, {}, {})), 0u);
    EXPECT_EQ(ViewerDisplay::activeID(), 10u) << "a failed make keeps the adopted display";
    EXPECT_EQ(ViewerDisplay::activePlan(), plan);
    EXPECT_EQ(ViewerDisplay::lastNote(), "made 10");
    fake.fails = false;

    EXPECT_EQ(ViewerDisplay::rebuildIfGone(0), 0u);
    EXPECT_EQ(ViewerDisplay::rebuildIfGone(99), 0u);
    config->setScreens({ { 10, { { 1, 1000, 600, 2000, 1200, 60, true } }, 1, 0, 0, 0, false, 0, true } });
    EXPECT_EQ(ViewerDisplay::rebuildIfGone(10), 0u) << "still online";
    config->setOnline(10, false);
    EXPECT_EQ(ViewerDisplay::rebuildIfGone(10), 11u) << "gone: made again from its plan";
    fake.live = 99;
    EXPECT_FALSE(ViewerDisplay::alreadySatisfies(plan)) << "the provider's live display is another";
    fake.live = 11;

    fake.permanent = true;
    ViewerDisplay::release();
    EXPECT_EQ(fake.destroys, 0) << "the permanent screen stays";
    EXPECT_EQ(ViewerDisplay::activeID(), 0u);
    EXPECT_EQ(ViewerDisplay::activePlan(), std::nullopt);
    fake.permanent = false;
    ASSERT_NE(ViewerDisplay::adopt(plan), 0u);
    ViewerDisplay::release();
    EXPECT_EQ(fake.destroys, 1);
    ViewerDisplay::setProvider(std::nullopt);
    ViewerDisplay::useConfiguration(nullptr);
}

TEST(ViewerDisplayLifecycle, ReleaseRulesAndScreenIdentity)
{
    using Action = ViewerDisplay::ReleaseAction;
    EXPECT_EQ(ViewerDisplay::releaseAction(0, true), Action::nothing);
    EXPECT_EQ(ViewerDisplay::releaseAction(5, true), Action::keep);
    EXPECT_EQ(ViewerDisplay::releaseAction(5, false), Action::destroy);

    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    config->setScreens({ { 1, { { 1, 1920, 1080, 1920, 1080, 60, true } }, 1, 0, 0, 0, true, 0xEEEE, true },
        { 2, { { 1, 1920, 1080, 1920, 1080, 60, true } }, 1, 1920, 0, 0, false, 0x1AE5, true },
        { 3, { { 1, 1920, 1080, 1920, 1080, 60, true } }, 1, 3840, 0, 0, false, 0x10AC, true } });
    ViewerDisplay::useConfiguration(config);
    EXPECT_FALSE(ViewerDisplay::isKovraDisplay(1)) << "a built-in panel, whatever its vendor";
    EXPECT_TRUE(ViewerDisplay::isKovraDisplay(2));
    EXPECT_FALSE(ViewerDisplay::isKovraDisplay(3));
    ViewerDisplay::useConfiguration(nullptr);
}

} // namespace
} // namespace kovra
