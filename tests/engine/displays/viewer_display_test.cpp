// A Mac viewer's screen at this host's own desktop size: the reshape, the 2x raise, and where the
// host's own size comes from (live, remembered, fallback).
#include "engine/displays/viewer_display.h"
#include "platform/defaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using Points = ViewerDisplay::Points;

ViewerDisplay::Plan plan2x(int w, int h)
{
    return ViewerDisplay::Plan { w, h, true, 60, 1.0 };
}

TEST(ViewerDisplay, RaisesSmallPointSizesTo2xOnlyWhenTheyFit)
{
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(1512, 982), std::nullopt);
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(640, 400), (Points { 864, 540 }));
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(3840, 400), std::nullopt) << "the raised width would pass 3840";
    EXPECT_EQ(ViewerDisplay::hiDPIRaise(0, 400), std::nullopt);
}

TEST(ViewerDisplay, AMacViewerGetsItsShapeAtTheHostsSize)
{
    struct Case {
        const char* what;
        ViewerDisplay::Plan plan;
        Points host;
        bool floorAtHost;
        int pixelW, pixelH;
    };
    const Case cases[] = {
        { "2x near the host's area: kept", plan2x(2880, 1800), { 1512, 982 }, false, 2880, 1800 },
        { "a laptop host: never under its own points", plan2x(2880, 1800), { 1512, 982 }, true, 3142, 1964 },
        { "1x: always reshaped", { 1600, 1000, false, 60, 1.0 }, { 1512, 982 }, false, 3082, 1926 },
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
}

TEST(ViewerDisplay, RememberedSizesParseOnlyAsTwoLargeEnoughNumbers)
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
        { "1512x9 82", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& [text, points] : cases)
        EXPECT_EQ(ViewerDisplay::parsePoints(text), points) << text.value_or("(none)");
}

TEST(ViewerDisplay, TheHostsOwnSizeIsTheRealLiveDisplayElseWhatWasRemembered)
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
    EXPECT_EQ(ViewerDisplay::ownPoints(Points { 600, 400 }, false, false, false, std::nullopt, "bad"),
        (Own { { 1920, 1080 }, false }));

    QTemporaryDir home;
    const platform::Defaults defaults(std::filesystem::path(home.path().toStdString()) / "defaults.ini");
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults, std::nullopt, false), (Points { 1920, 1080 }));
    EXPECT_FALSE(defaults.contains(ViewerDisplay::hostPointsKey));
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults, live, false), *live);
    EXPECT_EQ(defaults.string(ViewerDisplay::hostPointsKey), std::optional<std::string>("2560x1440"));
    EXPECT_EQ(ViewerDisplay::hostOwnPoints(defaults, std::nullopt, false), *live) << "remembered";
}

} // namespace
} // namespace kovra
