#include "webrtc/internal/decode_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovra::webrtc::detail;

namespace {

// Waiting frames written as a string, oldest first: 'K' a key frame, 'd' a
// delta frame.
BacklogCut cut(const std::string& frames, size_t limit)
{
    const std::vector<char> waiting(frames.begin(), frames.end());
    return cutBacklog(
        waiting, [](char f) { return f == 'K'; }, limit);
}

TEST(DecodeQueue, BacklogIsCutOnlyBeyondTheLimitAndOnlyUpToAKeyFrame)
{
    struct Case {
        const char* waiting;
        size_t limit;
        BacklogCut expected;
    } cases[] = {
        { "", 4, {} },
        { "dddd", 4, {} }, // at the limit: every frame is still decoded
        { "Kddd", 4, {} },
        { "ddddd", 4, { 5, true } }, // no key frame waits: all given up, wait for one
        { "Kdddd", 4, { 5, true } }, // only the oldest is a key frame: nothing to resume from
        { "ddKdd", 4, { 2, false } }, // resume at the key frame
        { "dKddK", 4, { 4, false } }, // the newest key frame wins
        { "ddddK", 4, { 4, false } }, // the frame just added is a key frame
        { "KdKdKd", 5, { 4, false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut(c.waiting, c.limit), c.expected) << c.waiting << " limit " << c.limit;
}

TEST(DecodeQueue, StalePicturesAreSkippedAFewInARowAtMost)
{
    struct Case {
        size_t waiting;
        int skippedInARow;
        bool shown;
    } cases[] = {
        { 0, 0, true },
        { 0, 5, true },
        { 1, 0, true }, // one frame waiting is ordinary arrival jitter
        { 2, 0, false },
        { 3, kMaxStalePicturesSkipped - 1, false },
        { 3, kMaxStalePicturesSkipped, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(showDecodedPicture(c.waiting, c.skippedInARow), c.shown)
            << c.waiting << " waiting, " << c.skippedInARow << " skipped";
}

// Frames arriving with no picture find it overdue once the bound has passed since the wait began
// (the first frame, the last picture or the last fresh start), and never before any frame.
TEST(DecodeQueue, APictureIsOverdueOnlyOnceTheBoundHasPassedSinceTheWaitBegan)
{
    constexpr int64_t s = 1'000'000'000;
    struct Case {
        int64_t now, since;
        bool overdue;
    } cases[] = {
        { 10 * s, 0, false }, // no frame yet: nothing waits
        { 10 * s, 10 * s, false },
        { 10 * s + kPictureOverdueNs - 1, 10 * s, false },
        { 10 * s + kPictureOverdueNs, 10 * s, true },
        { 60 * s, 10 * s, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pictureOverdue(c.now, c.since), c.overdue) << c.now << " since " << c.since;
}

// A queue the decoder never drains, cut as the receive path does, stays
// bounded, and after every cut it either starts at a key frame or is empty
// (decoding then waits for a key frame).
TEST(DecodeQueue, AQueueThatIsNeverDrainedStaysBoundedAndDecodable)
{
    std::vector<char> waiting;
    int cuts = 0;
    for (int i = 0; i < 200; ++i) {
        waiting.push_back(i % 37 == 0 ? 'K' : 'd');
        const BacklogCut c = cutBacklog(waiting, [](char f) { return f == 'K'; });
        waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(c.discard));
        ASSERT_LE(waiting.size(), kMaxWaitingFrames);
        if (c.discard > 0) {
            ++cuts;
            ASSERT_EQ(c.awaitKeyFrame, waiting.empty()) << "frame " << i;
            if (!waiting.empty()) {
                ASSERT_EQ(waiting.front(), 'K') << "frame " << i;
            }
        }
    }
    EXPECT_GT(cuts, 0);
}

} // namespace
