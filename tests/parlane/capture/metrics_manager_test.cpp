// The metrics manager's following of tracks and its sends: one batch per new snapshot of a followed
// track, none for a snapshot already sent or a track no longer followed, and a failed send leaves the
// next snapshot free to go.

#include "parlane/core/room.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/metrics/metrics_batch.h"
#include "parlane/track/metrics/metrics_manager.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

// Records the packets handed to the transport; fails while `failing` is set.
struct FakeTransport {
    std::vector<zadivur::DataPacket> packets;
    bool failing = false;
    int attempts = 0;

    MetricsManager::Transport transport()
    {
        return [this](zadivur::DataPacket packet) -> QCoro::Task<void> {
            ++attempts;
            if (failing)
                throw ParlaneError(ParlaneErrorType::network, "send failed");
            packets.push_back(std::move(packet));
            co_return;
        };
    }
};

std::shared_ptr<const TrackStatistics> snapshot(double jitterDelay)
{
    kovra::webrtc::Statistics entry;
    entry.id = "IN1";
    entry.type = "inbound-rtp";
    entry.timestamp_us = 2'000'000;
    entry.values = { { "trackIdentifier", kovra::webrtc::StatisticsValue(std::string("TR_remote")) },
        { "jitterBufferDelay", kovra::webrtc::StatisticsValue(jitterDelay) } };
    return std::make_shared<const TrackStatistics>(std::vector<kovra::webrtc::Statistics> { entry }, nullptr);
}

} // namespace

class MetricsManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        track_ = LocalVideoTrack::createBufferTrack(
            "screen", Track::Source::screenShareVideo, BufferCaptureOptions(Dimensions(640, 360), 30), false);
        track_->_state.mutate([](Track::State& s) { s.sid = TrackSid("TR_local"); });
        manager_ = std::make_shared<MetricsManager>();
    }
    // Delivers a statistics update as the track's delegate list would, and lets the sends run.
    void deliver(const std::shared_ptr<const TrackStatistics>& statistics, size_t expectedAttempts)
    {
        manager_->trackDidUpdateStatistics(*track_, statistics, {});
        EXPECT_TRUE(test::pumpUntil(
            [&] { return size_t(fake_.attempts) >= expectedAttempts; }, std::chrono::seconds(2)));
        test::drainEvents();
    }

    std::shared_ptr<LocalVideoTrack> track_;
    std::shared_ptr<MetricsManager> manager_;
    FakeTransport fake_;
};

TEST_F(MetricsManagerTest, SendsEachNewSnapshotOnceAttributedToTheIdentity)
{
    manager_->follow(track_, "alice", fake_.transport());
    EXPECT_TRUE(manager_->isFollowing("TR_local"));
    EXPECT_EQ(track_->delegates().countDelegates(), 1);
    manager_->follow(track_, "alice", fake_.transport()); // again: still one delegate
    EXPECT_EQ(track_->delegates().countDelegates(), 1);

    const auto first = snapshot(0.25);
    deliver(first, 1);
    ASSERT_EQ(fake_.packets.size(), 1u);
    const auto& packet = fake_.packets[0];
    ASSERT_TRUE(packet.has_metrics());
    EXPECT_EQ(packet.destination_identities_size(), 0);
    const auto& batch = packet.metrics();
    ASSERT_EQ(batch.time_series_size(), 1);
    EXPECT_EQ(batch.time_series(0).label(), uint32_t(zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_DELAY));
    EXPECT_EQ(std::vector<std::string>(batch.str_data().begin(), batch.str_data().end()),
        (std::vector<std::string> { "alice", "TR_remote" }));

    manager_->trackDidUpdateStatistics(*track_, first, {}); // the very same snapshot: not again
    test::drainEvents();
    EXPECT_EQ(fake_.attempts, 1);

    deliver(snapshot(0.0), 2); // an empty batch still goes
    ASSERT_EQ(fake_.packets.size(), 2u);
    EXPECT_EQ(fake_.packets[1].metrics().time_series_size(), 0);
}

TEST_F(MetricsManagerTest, FailedSendIsNotRememberedAndUnfollowedTracksSendNothing)
{
    manager_->follow(track_, std::nullopt, fake_.transport());
    const auto stats = snapshot(0.5);
    fake_.failing = true;
    deliver(stats, 1);
    EXPECT_TRUE(fake_.packets.empty());
    fake_.failing = false;
    deliver(stats, 2); // not marked as sent: it goes now
    ASSERT_EQ(fake_.packets.size(), 1u);
    EXPECT_EQ(fake_.packets[0].metrics().time_series(0).participant_identity(), 0u);

    manager_->unfollow(track_);
    EXPECT_FALSE(manager_->isFollowing("TR_local"));
    EXPECT_EQ(track_->delegates().countDelegates(), 0);
    manager_->trackDidUpdateStatistics(*track_, snapshot(0.75), {});
    test::drainEvents();
    EXPECT_EQ(fake_.attempts, 2);

    auto unpublished = LocalVideoTrack::createBufferTrack(
        "other", Track::Source::camera, BufferCaptureOptions(Dimensions(640, 360), 30), false);
    manager_->follow(unpublished, "alice", fake_.transport()); // no sid: never followed
    EXPECT_EQ(unpublished->delegates().countDelegates(), 0);
}

TEST(MetricsManagerRoomTest, RegistersAsADelegateOfItsRoom)
{
    auto room = Room::create();
    auto manager = std::make_shared<MetricsManager>();
    const int before = room->delegates().countDelegates();
    manager->registerRoom(*room);
    EXPECT_EQ(room->delegates().countDelegates(), before + 1);
    // Callbacks about publications without a track are ignored.
    manager->roomLocalParticipantDidPublishTrack(*room, room->localParticipant(), nullptr);
    manager->roomParticipantDidUnsubscribeTrack(*room, nullptr, nullptr);
    test::drainEvents();
    EXPECT_FALSE(manager->isFollowing("TR_local"));
}
