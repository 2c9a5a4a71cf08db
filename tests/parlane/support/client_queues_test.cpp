// The process-wide WebRTC creation queue and the shared peer-connection defaults.
#include "parlane/support/client_queues.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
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

// A work item's captures end off the queue's lock: here the last hold on an object whose ending
// waits for another thread to post to the same queue (as a track's ending waits for the capture
// thread, which hands a buffer to the renderers' queue).
TEST(SerialQueueEnding, AnItemsCapturesEndBeforeTheQueueIsLockedAgain)
{
    struct Shared {
        SerialQueue queue { "test.ending" };
        std::mutex m;
        std::condition_variable changed;
        bool posted = false, postedWhileEnding = false, ended = false;
        std::thread poster;
        ~Shared()
        {
            if (poster.joinable())
                poster.join();
        }
    } shared;
    struct EndingWaitsForAPost {
        Shared* shared;
        ~EndingWaitsForAPost()
        {
            Shared* s = shared;
            s->poster = std::thread([s] {
                s->queue.async([] {});
                std::lock_guard lock(s->m);
                s->posted = true;
                s->changed.notify_all();
            });
            std::unique_lock lock(s->m);
            s->postedWhileEnding
                = s->changed.wait_for(lock, std::chrono::seconds(5), [s] { return s->posted; });
            s->ended = true;
            s->changed.notify_all();
        }
    };
    auto holder = std::make_shared<EndingWaitsForAPost>(&shared);
    shared.queue.async([holder = std::move(holder)] {}); // the item holds the only reference
    {
        std::unique_lock lock(shared.m);
        ASSERT_TRUE(shared.changed.wait_for(
            lock, std::chrono::seconds(20), [&] { return shared.ended && shared.posted; }));
    }
    shared.poster.join();
    EXPECT_TRUE(shared.postedWhileEnding);
    shared.queue.sync([] {}); // the poster's item has run
}
