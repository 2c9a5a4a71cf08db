// The in-process server fixture: its options reach the server (key, secret, room), and a
// restart brings a fresh server to the same URL while a stopped one turns clients away.
#include "in_process_server.h"
#include "signal_test_client.h"

#include <gtest/gtest.h>

using kovra::test::InProcessServer;
using kovra::test::SignalTestClient;
using R = zadivur::SignalResponse;

namespace {

InProcessServer::Options labOptions()
{
    InProcessServer::Options options;
    options.media = InProcessServer::Media::simulated;
    options.key = "labkey";
    options.secret = "lab-secret";
    options.room = "lab";
    return options;
}

/// Opens a signal connection with `token` and answers the room named by the join response ("" when
/// the connection or the join fails).
std::string joinedRoom(uint16_t port, const std::string& token)
{
    SignalTestClient client;
    if (!client.open(kovra::test::v1Url(port), token))
        return "";
    const auto join = client.nextOfKind(R::kJoin, 5000);
    return join ? join->join().room().name() : "";
}

} // namespace

TEST(InProcessServer, TokensCarryTheOptionsKeyAndRoom)
{
    InProcessServer server(labOptions());
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()));

    struct Case {
        const char* name;
        std::string token;
        std::string room;
    };
    const std::vector<Case> cases {
        { "join token", server.joinToken("ann"), "lab" },
        { "member token", server.memberToken("bea"), "lab" },
        { "default key and secret are unknown here", kovra::test::roomJoinToken("cid", "lab"), "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinedRoom(server.port(), c.token), c.room) << c.name;
}

TEST(InProcessServer, StopTurnsClientsAwayAndRestartServesTheSamePort)
{
    InProcessServer server(labOptions());
    ASSERT_TRUE(server.start());
    const auto port = server.port();

    SignalTestClient connected;
    ASSERT_TRUE(connected.open(kovra::test::v1Url(port), server.joinToken("ann")));
    ASSERT_TRUE(connected.nextOfKind(R::kJoin, 5000));
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_THROW(server.server(), std::logic_error);
    EXPECT_TRUE(connected.waitClosed(5000)); // the session went with the server
    EXPECT_EQ(joinedRoom(port, server.joinToken("ann")), "");

    ASSERT_TRUE(server.restart());
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(joinedRoom(port, server.joinToken("ann")), "lab");

    // A port that is taken cannot be had: the second server reports it and stays stopped.
    InProcessServer second(labOptions());
    EXPECT_FALSE(second.start(port));
    EXPECT_FALSE(second.running());
}
