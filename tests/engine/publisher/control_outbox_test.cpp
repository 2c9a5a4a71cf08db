// The control outbox: the order and addressing of queued messages as viewers on
// the stand-in server receive them, discarding while stopped, the closed outbox, its bound, and a
// failed publish that does not hold up the next message.
#include "engine/publisher/control_outbox.h"
#include "publisher_test_support.h"

#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::RecordingLeg;

TEST(ControlOutboxBound, KeepsNoMoreThanItsCapacity)
{
    auto full = ControlOutbox::create(3);
    for (int i = 0; i < 250; ++i)
        full->enqueueControl({ { "t", "n" }, { "i", i } });
    EXPECT_EQ(full->pending(), 3u);
    // Invalid UTF-8 does not encode and is dropped without a line.
    full->enqueueControl({ { "t", std::string("\xff") } });
    EXPECT_EQ(full->pending(), 3u);
}

class ControlOutboxRoomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.join();
        leg->setRoom(host.room);
    }
    test::HostOnServer host;
    std::shared_ptr<RecordingLeg> leg = std::make_shared<RecordingLeg>();
    std::shared_ptr<ControlOutbox> outbox = ControlOutbox::create();
};

TEST_F(ControlOutboxRoomTest, KeepsPutOrderAndAddressesNamedViewersOnly)
{
    auto [a, aInbox] = host.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = host.viewer("web-viewer");
    // Queued before the drain task runs: goes out first.
    outbox->enqueueControl({ { "t", "early" } });
    outbox->startDraining(leg);
    outbox->enqueueTo(QByteArray(R"({"t":"onlyB"})"), { "web-viewer" });
    outbox->enqueueTo(QByteArray(R"({"t":"everyone"})"), {});
    constexpr int perThread = 40;
    std::thread first([&] {
        for (int i = 0; i < perThread; ++i)
            outbox->enqueueControl({ { "t", "seq" }, { "from", 1 }, { "i", i } });
    });
    std::thread second([&] {
        for (int i = 0; i < perThread; ++i)
            outbox->enqueueControl({ { "t", "seq" }, { "from", 2 }, { "i", i } });
    });
    first.join();
    second.join();
    ASSERT_TRUE(test::pumpUntil([&] { return aInbox->withVerb("seq").size() == 2 * perThread; }, 15s))
        << aInbox->printed();
    ASSERT_TRUE(test::pumpUntil([&] { return bInbox->withVerb("seq").size() == 2 * perThread; }, 15s));

    const auto aVerbs = aInbox->verbs();
    ASSERT_GE(aVerbs.size(), 2u);
    EXPECT_EQ(aVerbs[0], "early");
    EXPECT_EQ(aVerbs[1], "everyone");
    EXPECT_TRUE(aInbox->withVerb("onlyB").empty());
    EXPECT_EQ(bInbox->verbs()[1], "onlyB");
    // Each producer's messages arrive whole and in its own order.
    int next[3] = { 0, 0, 0 };
    for (const auto& m : aInbox->withVerb("seq")) {
        const int from = m.at("from");
        EXPECT_EQ(m.at("i").get<int>(), next[from]++);
    }
    EXPECT_EQ(outbox->pending(), 0u);
}

TEST_F(ControlOutboxRoomTest, StoppedLegDiscardsAndClosedOutboxDropsSilently)
{
    auto [a, aInbox] = host.viewer("web-viewer");
    outbox->startDraining(leg);
    leg->isStopped = true;
    outbox->enqueueControl({ { "t", "whileStopped" } });
    ASSERT_TRUE(test::pumpUntil([&] { return outbox->pending() == 0; }, 5s));
    leg->isStopped = false;
    outbox->enqueueControl({ { "t", "afterwards" } });
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("afterwards").empty(); }, 10s));
    EXPECT_TRUE(aInbox->withVerb("whileStopped").empty()) << "items taken while stopped are not kept";

    outbox->finish();
    outbox->enqueueControl({ { "t", "afterFinish" } });
    EXPECT_EQ(outbox->pending(), 0u);
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(aInbox->withVerb("afterFinish").empty());
}

TEST_F(ControlOutboxRoomTest, FailedPublishDoesNotHoldUpTheNext)
{
    auto [a, aInbox] = host.viewer("web-viewer");
    // A room that never connected cannot publish: that one message is lost.
    auto unconnected = host.rooms.make();
    leg->setRoom(unconnected);
    outbox->startDraining(leg);
    outbox->enqueueControl({ { "t", "lost" } });
    ASSERT_TRUE(test::pumpUntil([&] { return outbox->pending() == 0; }, 10s));
    leg->setRoom(host.room);
    outbox->enqueueControl({ { "t", "next" } });
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("next").empty(); }, 10s));
    EXPECT_TRUE(aInbox->withVerb("lost").empty());
}

TEST_F(ControlOutboxRoomTest, OverflowIsLoggedOnTheLeg)
{
    auto small = ControlOutbox::create(2);
    small->startDraining(leg);
    // Puts from this thread all happen before the drain task gets a turn on the main loop.
    for (int i = 0; i < 102; ++i)
        small->enqueueControl({ { "t", "n" } });
    EXPECT_EQ(leg->count("control outbox: 2 messages are waiting; dropped a"), 2)
        << leg->dump(); // #1 and #100
    EXPECT_TRUE(leg->has("control outbox: 2 messages are waiting; dropped a 9-byte message (#1)"))
        << leg->dump();
}

} // namespace
} // namespace kovra
