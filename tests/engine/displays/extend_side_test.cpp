// An extra screen built again keeps the side it was last placed on: only the first extra screen
// is placed by force (to the right); a rebuilt one left beside the Mac's screens on the left stays
// there, and one that floats apart goes back to the left.
#include "engine/displays/fit_state.h"
#include "engine/displays/viewer_display.h"
#include "platform/virtual_displays.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kovra {
namespace {

using Screen = platform::SimDisplayConfiguration::Screen;
using Mode = platform::ScreenMode;

TEST(ExtendSide, ARebuiltExtraScreenKeepsItsSide)
{
    const Mode mainMode { 1, 1512, 982, 3024, 1964, 60, true };
    const Mode extraMode { 9, 1024, 768, 1024, 768, 60, true };
    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    ViewerDisplay::useConfiguration(config);
    FitState screens;
    screens.useDisplays(std::make_shared<platform::SimVirtualDisplays>());
    std::vector<std::string> lines;
    const auto log = [&](const std::string& line) { lines.push_back(line); };
    int leg = 0;
    const ViewerDisplay::Plan plan { 1024, 768, false, 60, 1.0, {} };

    struct Build {
        const char* what;
        int x, y; // where the new display shows up before placement
        const char* placement;
    };
    // The sim's displays count up from its first id; each build makes the next one.
    uint32_t id = 0x4B560001;
    for (const Build& b : std::vector<Build> {
             { "first: placed by force, to the right", 200, 100,
                 "placed at (1512,0), asked (1512,0), to the right of the computer's displays" },
             { "rebuilt flush on the left: left alone", -1024, 0,
                 "left where it is (-1024,0): already beside another display" },
             { "rebuilt apart: back to the left", -5000, 3000,
                 "placed at (-1024,0), asked (-1024,0), to the left of the computer's displays" },
         }) {
        SCOPED_TRACE(b.what);
        config->setScreens({ { 1, { mainMode }, 1, 0, 0, 0, true, 0, true },
            { id, { extraMode }, 9, b.x, b.y, 0, false, 0xEEEE, true } });
        lines.clear();
        ASSERT_TRUE(screens.adopt(&leg, "lan", plan, "ipad-viewer-1", log, FitState::Kind::extra, {}));
        ASSERT_EQ(ViewerDisplay::activeID(), id);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(b.placement) != std::string::npos;
        })) << testing::PrintToString(lines);
        ++id;
    }
    ViewerDisplay::release();
    ViewerDisplay::useConfiguration(nullptr);
}

} // namespace
} // namespace kovra
