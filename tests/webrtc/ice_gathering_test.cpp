// ICE gathering over webrtcbin: candidates are gathered once per connection, whichever gathering
// policy the configuration names (libnice has no continual gathering, and webrtcbin 1.22 no new
// ICE generation), and an ICE-restart offer gathers nothing new.
#include "peer_pair.h"

#include <gtest/gtest.h>

namespace kovra::webrtc::test {
namespace {

TEST(IceGathering, CandidatesAreGatheredOncePerConnectionUnderEitherPolicy)
{
    PeerConnectionFactory factory;
    for (const auto policy :
        { ContinualGatheringPolicy::gatherOnce, ContinualGatheringPolicy::gatherContinually }) {
        const char* name
            = policy == ContinualGatheringPolicy::gatherOnce ? "gather once" : "gather continually";
        Configuration config = PeerPair::loopbackConfig();
        config.continualGatheringPolicy = policy;
        PeerPair pair(factory, config);
        auto channel = pair.a->createDataChannel("_reliable", {});
        ASSERT_TRUE(pair.negotiate()) << name;
        ASSERT_TRUE(pair.waitConnected()) << name;
        ASSERT_TRUE(waitUntil([&] { return pair.a->iceGatheringState() == IceGatheringState::complete; }))
            << name;
        EXPECT_GT(pair.da.candidatesGathered, 0) << name;
        ASSERT_FALSE(pair.da.gatheringStates.empty()) << name;
        EXPECT_EQ(pair.da.gatheringStates.back(), IceGatheringState::complete) << name;
        const int gathered = pair.da.candidatesGathered;

        // Gathering stays complete: nothing more arrives, and an ICE restart brings no new generation.
        pair.a->restartIce();
        ASSERT_TRUE(pair.negotiate()) << name;
        waitUntil([] { return false; }, 1000);
        EXPECT_EQ(pair.da.candidatesGathered, gathered) << name;
        EXPECT_EQ(pair.a->iceGatheringState(), IceGatheringState::complete) << name;
        EXPECT_EQ(pair.a->connectionState(), PeerConnectionState::connected) << name;
        channel->close();
        pair.a->close();
        pair.b->close();
    }
}

} // namespace
} // namespace kovra::webrtc::test
