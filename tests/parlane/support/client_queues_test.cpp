// The process-wide WebRTC creation queue and the shared peer-connection defaults.
#include "parlane/support/client_queues.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace parlane;

TEST(ClientQueues, OneSharedQueueAndConstraintsObjectAcrossThreads)
{
    std::promise<std::pair<SerialQueue*, const kovra::webrtc::MediaConstraints*>> other;
    std::thread thread([&] { other.set_value({ &parlaneWebRTC(), &defaultPCConstraints() }); });
    const auto here = std::make_pair(&parlaneWebRTC(), &defaultPCConstraints());
    const auto there = other.get_future().get();
    thread.join();
    EXPECT_EQ(here, there);
    EXPECT_EQ(parlaneWebRTC().label(), "ParlaneSDK.webRTC");
    EXPECT_TRUE(defaultPCConstraints().mandatory.empty());
    EXPECT_EQ(defaultPCConstraints().optional,
        (std::map<std::string, std::string> { { "DtlsSrtpKeyAgreement", "true" } }));
}

TEST(ClientQueues, ObjectsAreMadeOnTheQueueAndNestedCreationDoesNotDeadlock)
{
    EXPECT_FALSE(parlaneWebRTC().isCurrent());
    const auto made = createOnParlaneWebRTC([] {
        // A constructor that itself makes another object on the same queue.
        const bool nestedOnQueue = createOnParlaneWebRTC([] { return parlaneWebRTC().isCurrent(); });
        return std::make_pair(parlaneWebRTC().isCurrent(), nestedOnQueue);
    });
    EXPECT_EQ(made, std::make_pair(true, true));
    EXPECT_THROW(createOnParlaneWebRTC([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);

    const auto configuration = parlaneDefaultConfiguration();
    EXPECT_EQ(
        configuration.continualGatheringPolicy, kovra::webrtc::ContinualGatheringPolicy::gatherContinually);
    EXPECT_TRUE(configuration.tcpCandidates);
    EXPECT_TRUE(configuration.iceServers.empty());
}
