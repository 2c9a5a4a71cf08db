// The audio seat: one holder between the host's sound to a viewer and this machine's microphone to
// the host it drives; the refusal names the holder's feature, and observers hear of every change
// outside the seat's lock (an observer may read or take the seat itself).
#include "engine/control/audio_seat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kovra;

TEST(KovraAudioSeat, OneHolderAndARefusalNamingIt)
{
    struct Case {
        KovraAudioClaim heldBy;
        const char* raw;
        const char* reason;
    };
    const Case cases[] = {
        { KovraAudioClaim::microphoneToHost, "microphoneToHost",
            "Not available right now because this computer is sending its microphone to the computer it is driving. "
            "Turn "
            "that off first." },
        { KovraAudioClaim::systemAudioToViewer, "systemAudioToViewer",
            "Not available right now because this computer is sending its sound to the device viewing it. Turn "
            "that "
            "off first." },
    };
    for (const auto& c : cases) {
        const auto other = c.heldBy == KovraAudioClaim::microphoneToHost
            ? KovraAudioClaim::systemAudioToViewer
            : KovraAudioClaim::microphoneToHost;
        KovraAudioSeat seat;
        EXPECT_EQ(rawValue(c.heldBy), c.raw);
        EXPECT_EQ(seat.refusalFor(other), std::nullopt) << "free";
        seat.acquire(c.heldBy);
        seat.acquire(c.heldBy); // again by the holder: fine
        EXPECT_EQ(seat.refusalFor(c.heldBy), std::nullopt);
        const auto refusal = seat.refusalFor(other);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->heldBy, c.heldBy);
        EXPECT_EQ(refusal->reason(), c.reason);
        try {
            seat.acquire(other);
            ADD_FAILURE() << "the other feature took a held seat";
        } catch (const KovraAudioSeatRefusal& thrown) {
            EXPECT_EQ(thrown.reason(), c.reason);
        }
        EXPECT_EQ(seat.currentHolder(), c.heldBy) << "a refused acquire changes nothing";
        seat.release(other);
        EXPECT_EQ(seat.currentHolder(), c.heldBy) << "only the holder frees the seat";
        seat.release(c.heldBy);
        EXPECT_EQ(seat.currentHolder(), std::nullopt);
        seat.acquire(other);
        EXPECT_EQ(seat.currentHolder(), other);
    }
}

TEST(KovraAudioSeat, ObserversHearEveryChangeOutsideTheLock)
{
    KovraAudioSeat seat;
    seat.acquire(KovraAudioClaim::microphoneToHost);
    std::vector<std::optional<KovraAudioClaim>> heard;
    std::vector<std::optional<KovraAudioClaim>> readBack;
    seat.observe([&](std::optional<KovraAudioClaim> holder) {
        heard.push_back(holder);
        readBack.push_back(seat.currentHolder()); // would deadlock under the seat's lock
    });
    EXPECT_EQ(heard, (std::vector<std::optional<KovraAudioClaim>> { KovraAudioClaim::microphoneToHost }))
        << "told at once of the current holder";
    seat.acquire(KovraAudioClaim::microphoneToHost); // no change, nothing told
    EXPECT_THROW(seat.acquire(KovraAudioClaim::systemAudioToViewer), KovraAudioSeatRefusal);
    seat.release(KovraAudioClaim::systemAudioToViewer); // not the holder: nothing told
    seat.release(KovraAudioClaim::microphoneToHost);
    seat.acquire(KovraAudioClaim::systemAudioToViewer);
    seat.release(KovraAudioClaim::systemAudioToViewer);
    const std::vector<std::optional<KovraAudioClaim>> expected { KovraAudioClaim::microphoneToHost,
        std::nullopt, KovraAudioClaim::systemAudioToViewer, std::nullopt };
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(readBack, expected);

    // An observer may take the seat for its own feature when it frees.
    KovraAudioSeat second;
    second.observe([&](std::optional<KovraAudioClaim> holder) {
        if (!holder)
            second.acquire(KovraAudioClaim::systemAudioToViewer);
    });
    EXPECT_EQ(second.currentHolder(), KovraAudioClaim::systemAudioToViewer);
}

// Both features racing for the seat from their own threads: one holder at a time, and every change
// reaches the observer (run under ThreadSanitizer).
TEST(KovraAudioSeat, TwoFeaturesRacingKeepOneHolder)
{
    KovraAudioSeat seat;
    std::atomic<int> told { 0 };
    std::atomic<int> changes { 0 };
    seat.observe([&](std::optional<KovraAudioClaim>) { told.fetch_add(1); });
    const auto feature = [&](KovraAudioClaim claim) {
        for (int i = 0; i < 2000; ++i) {
            try {
                seat.acquire(claim);
            } catch (const KovraAudioSeatRefusal& refusal) {
                EXPECT_NE(refusal.heldBy, claim);
                continue;
            }
            changes.fetch_add(2);
            EXPECT_EQ(seat.refusalFor(claim), std::nullopt);
            seat.release(claim);
        }
    };
    std::thread a(feature, KovraAudioClaim::microphoneToHost);
    std::thread b(feature, KovraAudioClaim::systemAudioToViewer);
    a.join();
    b.join();
    EXPECT_EQ(seat.currentHolder(), std::nullopt);
    EXPECT_EQ(told.load(), 1 + changes.load());
}
