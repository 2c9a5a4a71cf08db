// Codec swaps of a whole leg, H.264 to H.265 in full chroma and back 50 times, watched by a viewer
// that stays, on both signalling roads: each new track is subscribed and its pictures decoded. The
// new stream's first packets may reach the viewer before the description that announces it. And a
// swap whose new track's publish hangs still ends published once the server answers again.
#include "engine/publisher/publisher.h"
#include "leg_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::PublisherLegTest;
using kovra::test::pumpUntil;
using kovra::test::ScriptedViewer;

namespace kovra {
namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

class PublisherSwapTest : public PublisherLegTest, public ::testing::WithParamInterface<bool> { };

TEST_P(PublisherSwapTest, EveryNewTrackOfASwapReachesTheViewerThatStays)
{
    constexpr int swaps = 50;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto stayer = std::make_shared<ScriptedViewer>(engine_);
    await(stayer->join(server_.url(), server_.token("viewer-1", R"({"device":"d1"})"), GetParam()), 20s);
    viewers_.push_back(stayer);
    ASSERT_TRUE(test::picturesFollowTheScreen(*stayer, 5, 2, 30s));
    for (int swap = 1; swap <= swaps; ++swap) {
        const bool toH265 = swap % 2 == 1;
        SCOPED_TRACE("swap " + std::to_string(swap) + (toH265 ? " to h265" : " to h264"));
        const int subscribed = stayer->subscriptions();
        if (toH265)
            lan->codecDeclarations().declare("viewer-1", true, std::nullopt);
        else
            lan->codecDeclarations().forget("viewer-1");
        lan->reconcileCodec(std::nullopt);
        ASSERT_TRUE(pumpUntil(
            [&] { return lan->published() && lan->videoCodec() == (toH265 ? "h265" : "h264"); }, 30s))
            << lines("lan").dump();
        ASSERT_TRUE(pumpUntil([&] { return stayer->subscriptions() > subscribed; }, 30s))
            << "the viewer was never subscribed to the new track (subscribed before: " << subscribed
            << ", tracks: " << joined(stayer->trackNames()) << ")";
        const int frames = stayer->pictures().frames;
        ASSERT_TRUE(pumpUntil([&] { return stayer->pictures().frames >= frames + 5; }, 20s))
            << "5 pictures of the new track never came (" << frames << " before, "
            << stayer->pictures().frames << " now)";
    }
}

class PublisherStalledSwapTest : public PublisherLegTest { };

// The new track of a swap whose publish hangs (the server never answers its add-track request, as
// an overloaded one may not for longer than the watchdog waits): the watchdog resets the attempt,
// and the republish, not queued behind the attempt it replaces, publishes as soon as the server
// answers again; the viewer that stays is subscribed to it and sees its pictures.
TEST_F(PublisherStalledSwapTest, ASwapWhosePublishHangsPublishesOnceTheWatchdogResetsIt)
{
    // Far longer than the watchdog's 20 s: the hung attempt outlives its reset.
    engine_.signalTiming.addTrackSeconds = 600;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s)) << lines("lan").dump();
    auto stayer = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(test::picturesFollowTheScreen(*stayer, 5, 2, 30s));
    const int subscribed = stayer->subscriptions();

    ASSERT_EQ(server_.control({ { "action", "set" }, { "withhold_track_published", true } }), 200);
    lan->codecDeclarations().declare("viewer-1", true, std::nullopt);
    lan->reconcileCodec(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").contains("publish stalled: attempt #"); }, 60s))
        << "the watchdog never reset the hung publish";
    ASSERT_EQ(server_.control({ { "action", "set" }, { "withhold_track_published", false } }), 200);
    ASSERT_TRUE(pumpUntil([&] { return lan->published() && lan->videoCodec() == "h265"; }, 20s))
        << "the republish after the reset never published the h265 track";
    ASSERT_TRUE(pumpUntil([&] { return stayer->subscriptions() > subscribed; }, 20s))
        << "the viewer was never subscribed to the republished track (tracks: "
        << joined(stayer->trackNames()) << ")";
    const int frames = stayer->pictures().frames;
    ASSERT_TRUE(pumpUntil([&] { return stayer->pictures().frames >= frames + 5; }, 20s))
        << "5 pictures of the republished track never came (" << frames << " before)";
}

INSTANTIATE_TEST_SUITE_P(
    ViewerRoads, PublisherSwapTest, ::testing::Values(false, true), [](const auto& info) {
        return info.param ? std::string("OneConnection") : std::string("TwoConnections");
    });

} // namespace
} // namespace kovra
