// The Room's region preparation ahead of connect: refusals, the region kept for the same
// address and discarded for another, and the prewarm-only road for other addresses.
#include "parlane/core/room.h"
#include "region_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace parlane;
using parlane::test::LoopbackIsHostedCloud;
using parlane::test::RegionSettingsServer;

namespace {

class RoomPrepareTest : public ::testing::Test {
protected:
    kovra::test::TempHome home;
    std::shared_ptr<Room> room = Room::create();

    void prepare(const QUrl& url, std::optional<std::string> token = "tok")
    {
        kovra::test::await(room->prepareConnection(url.toString().toStdString(), token));
    }
};

TEST_F(RoomPrepareTest, RefusesBusyRoomsAndUnusableAddresses)
{
    struct Case {
        ConnectionState state;
        std::string url;
        ParlaneErrorType type;
        std::string message;
    };
    const Case cases[] = {
        { ConnectionState::connecting, "ws://127.0.0.1:7880", ParlaneErrorType::stateMismatch,
            "Cannot prepare connection when in state connecting" },
        { ConnectionState::connected, "ws://127.0.0.1:7880", ParlaneErrorType::stateMismatch,
            "Cannot prepare connection when in state connected" },
        { ConnectionState::disconnected, "not a url", ParlaneErrorType::failedToParseUrl,
            "Invalid URL: not a url" },
        { ConnectionState::disconnected, "ftp://127.0.0.1/x", ParlaneErrorType::failedToParseUrl,
            "Invalid URL: ftp://127.0.0.1/x" },
        { ConnectionState::disconnected, "ws://", ParlaneErrorType::failedToParseUrl, "Invalid URL: ws://" },
    };
    for (const auto& c : cases) {
        room->state().mutate([&](Room::State& state) { state.connectionState = c.state; });
        try {
            kovra::test::await(room->prepareConnection(c.url, "tok"));
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), c.type) << c.url;
            EXPECT_EQ(error.message().value_or(""), c.message) << c.url;
        }
        EXPECT_FALSE(room->state().copy().preparedRegion);
    }
}

TEST_F(RoomPrepareTest, HostedAddressKeepsItsBestRegionForTheNextConnect)
{
    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    settings.body = RegionSettingsServer::regionsJson(
        { { "near", "ws://127.0.0.1:9001" }, { "far", "ws://127.0.0.1:9002" } });
    prepare(settings.url("/rtc"));

    const auto state = room->state().copy();
    ASSERT_TRUE(state.preparedRegion);
    EXPECT_EQ(state.preparedRegion->regionId(), "near");
    EXPECT_EQ(state.providedUrl, settings.url("/rtc"));
    EXPECT_EQ(state.token, "tok");
    EXPECT_EQ(state.connectionState, ConnectionState::disconnected);
    EXPECT_EQ(settings.authorizations, (std::vector<std::string> { "Bearer tok" }));
    auto manager = room->regionManager(settings.url());
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->state().remaining.size(), 2u); // resolving takes nothing out

    // Taken once for the same address (its "/rtc" and query do not matter), then gone.
    QUrl sameAddress = settings.url();
    sameAddress.setQuery("x=1");
    const auto taken = room->consumePreparedRegion(sameAddress);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->regionId(), "near");
    EXPECT_FALSE(room->consumePreparedRegion(sameAddress));

    // Preparing again within 30 s reuses the list; another address discards the region.
    prepare(settings.url("/rtc"));
    EXPECT_EQ(settings.requestCount(), 1);
    EXPECT_FALSE(room->consumePreparedRegion(QUrl("ws://127.0.0.1:9003")));
    EXPECT_FALSE(room->state().copy().preparedRegion);
    EXPECT_FALSE(room->consumePreparedRegion(settings.url("/rtc")));
}

TEST_F(RoomPrepareTest, OtherAddressesOrNoTokenOnlyWarmTheConnection)
{
    RegionSettingsServer settings; // loopback is not hosted-cloud here
    prepare(settings.url("/rtc"));
    {
        LoopbackIsHostedCloud hosted;
        prepare(settings.url("/rtc"), std::nullopt);
    }
    const auto state = room->state().copy();
    EXPECT_FALSE(state.preparedRegion || state.providedUrl || state.token);
    EXPECT_EQ(settings.requestCount(), 0);
    EXPECT_FALSE(room->regionManager(settings.url()));
}

TEST_F(RoomPrepareTest, SettingsFailureFailsThePreparation)
{
    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    settings.status = QHttpServerResponse::StatusCode::NotFound;
    settings.body = "no such project";
    try {
        prepare(settings.url("/rtc"));
        ADD_FAILURE() << "no error";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::validation);
        EXPECT_EQ(error.message().value_or(""), "Region settings error: HTTP 404: no such project");
    }
    EXPECT_FALSE(room->state().copy().preparedRegion);
}

} // namespace
