// Saved windows matched to the current ones: title first, then the saved place, each current
// window claimed once; and what counts as already in place.
#include "engine/displays/window_layout.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Saved = WindowLayout::Saved;
using Match = std::vector<std::optional<size_t>>;

TEST(WindowLayoutMatch, TitlesOutrankPlacesAndEachWindowIsClaimedOnce)
{
    struct Case {
        const char* what;
        std::vector<Saved> saved;
        std::vector<std::string> titles;
        Match match;
    };
    const Case cases[] = {
        { "by title, whatever the saved place", { { 1, 1, "Mail", {} }, { 1, 0, "Notes", {} } },
            { "Notes", "Mail" }, { 1, 0 } },
        { "two of a title: first and second in saved order", { { 1, 5, "Doc", {} }, { 1, 0, "Doc", {} } },
            { "Doc", "x", "Doc" }, { 0, 2 } },
        { "a changed title: by its place, whatever window is there", { { 1, 1, "Old", {} } }, { "a", "b" },
            { 1 } },
        { "a place beyond the windows: not found", { { 1, 3, "Gone", {} } }, { "a", "b" }, { std::nullopt } },
        { "an empty title goes by place", { { 1, 0, "", {} } }, { "" }, { 0 } },
        { "a place already claimed by a title", { { 1, 0, "b", {} }, { 1, 1, "zzz", {} } }, { "a", "b" },
            { 1, std::nullopt } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowLayout::match(c.saved, c.titles), c.match) << c.what;
}

TEST(WindowLayoutMatch, UnderTwoPointsIsInPlace)
{
    const platform::CaptureRect saved { 100, 100, 400, 300 };
    EXPECT_TRUE(WindowLayout::inPlace({ 101.9, 98.1, 400, 300 }, saved));
    EXPECT_FALSE(WindowLayout::inPlace({ 102, 100, 400, 300 }, saved));
    EXPECT_FALSE(WindowLayout::inPlace({ 100, 100, 400, 302 }, saved));
    platform::SimWorkspace nobody;
    EXPECT_EQ(WindowLayout::restoreBlocking(nobody, {}), (WindowLayout::Restored { 0, 0 }));
    EXPECT_EQ(
        WindowLayout::restoreBlocking(nobody, { { 7, 0, "x", saved } }), (WindowLayout::Restored { 0, 1 }))
        << "an application that quit";
}

} // namespace
} // namespace kovra

namespace kovra {
namespace {

// A window on the host's screen goes onto the fit screen at the same offset, clipped to it; one
// that lies elsewhere stays.
TEST(WindowLayoutOnto, AWindowKeepsItsOffsetAndFitsTheNewScreen)
{
    using R = platform::CaptureRect;
    const R from { 0, 0, 1280, 800 }, to { 1280, 0, 1000, 600 };
    struct Case {
        const char* what;
        R frame;
        std::optional<R> placed;
    };
    for (const auto& c : std::vector<Case> {
             { "same offset", { 100, 50, 400, 300 }, R { 1380, 50, 400, 300 } },
             { "pushed in from the right edge", { 900, 100, 300, 200 }, R { 1980, 100, 300, 200 } },
             { "larger than the screen", { 0, 0, 1280, 800 }, R { 1280, 0, 1000, 600 } },
             { "on another screen", { 1400, 10, 200, 200 }, std::nullopt },
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WindowLayout::placeOnto(c.frame, from, to), c.placed);
    }
}

} // namespace
} // namespace kovra
