// Seat tags per requesting peer, and the device key of a shared Mac seat over time.
#include "engine/admission/mac_seat_registry.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(MacSeatRegistry, MintsKeepTheirTagWhileUsedOrRecent)
{
    MacSeatRegistry seats;
    EXPECT_FALSE(seats.noteMint("rail-viewer", "10.0.0.1", 0));
    EXPECT_FALSE(seats.noteMint("lan-viewer", "   ", 0));
    EXPECT_FALSE(seats.deviceKey("lan-viewer", 0));

    const auto first = seats.noteMint("lan-viewer", " 10.0.0.1 ", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 12u);
    EXPECT_EQ(seats.noteMint("cable-viewer", "10.0.0.1", 5 * 3600), first);
    // Seven hours after the last mint with nothing joined: a new tag.
    const auto later = seats.noteMint("lan-viewer", "10.0.0.1", 12 * 3600 + 1);
    EXPECT_NE(later, first);

    // Seven hours later while a session with that tag is joined: the same tag.
    seats.noteJoined("lan-viewer", "PA_1", std::nullopt, 12 * 3600 + 2);
    EXPECT_EQ(seats.noteMint("lan-viewer", "10.0.0.1", 19 * 3600 + 10), later);
}

TEST(MacSeatRegistry, DeviceKeyFollowsMintJoinAndLeave)
{
    MacSeatRegistry seats;
    const auto tag = *seats.noteMint("lan-viewer", "peer", 1000);
    EXPECT_EQ(seats.deviceKey("lan-viewer", 1000), "mac-seat@" + tag);
    EXPECT_FALSE(seats.deviceKey("lan-viewer", 1091));

    seats.noteJoined("lan-viewer", "PA_1", std::nullopt, 1010);
    seats.noteLeft("lan-viewer", "PA_1", 2000);
    EXPECT_EQ(seats.deviceKey("lan-viewer", 2059), "mac-seat@" + tag);
    EXPECT_FALSE(seats.deviceKey("lan-viewer", 2061));

    // A metadata tag wins over the mint-derived entry of the same session; a later join of that
    // session without metadata leaves it.
    seats.noteJoined("cable-viewer", "PA_2", std::nullopt, 3000);
    seats.noteJoined("cable-viewer", "PA_2", R"({"kovra.seat":"feedfacecafe"})", 3001);
    seats.noteJoined("cable-viewer", "PA_2", std::nullopt, 3002);
    EXPECT_EQ(seats.deviceKey("cable-viewer", 3003), "mac-seat@feedfacecafe");
}

TEST(MacSeatRegistry, MetadataMergeAndTagReading)
{
    EXPECT_EQ(MacSeatRegistry::metadata(std::nullopt, "t"), R"({"kovra.seat":"t"})");
    EXPECT_EQ(MacSeatRegistry::metadata("x", "t"), "x");
    EXPECT_EQ(MacSeatRegistry::metadata("{}", std::nullopt), "{}");
    EXPECT_EQ(MacSeatRegistry::metadata(R"({"kovra.join":"manual"})", "t"),
        R"({"kovra.join":"manual","kovra.seat":"t"})");
    EXPECT_EQ(MacSeatRegistry::tagFromMetadata(R"({"kovra.seat":"ab"})"), "ab");
    for (const char* bad : { R"({"kovra.seat":""})", R"({"kovra.seat":5})", "[]", "nope" })
        EXPECT_FALSE(MacSeatRegistry::tagFromMetadata(std::string(bad))) << bad;
}

} // namespace
} // namespace kovra
