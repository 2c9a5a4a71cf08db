// Someone sharing this screen by other means is seen: one of this desktop's screen-sharing servers
// with a client on the port it listens on, or the other system's agent by its process name as the
// kernel keeps it (15 bytes); a 3-second cache that a failed scan shares like any other answer.
#include "engine/access/screen_sharing_presence.h"
#include "platform/process_table.h"
#include "support/named_process.h"

#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra {
namespace {

TEST(ScreenSharingPresence, TheAgentCountsAndTheDaemonDoesNot)
{
    using V = std::vector<std::string>;
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "launchd", "ScreensharingAgent" }));
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "ScreensharingAge" }));
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "ScreensharingAg" })) << "the agent in /proc/<pid>/comm";
    EXPECT_FALSE(ScreenSharingPresence::sessionLive(V { "screensharingd", "ScreensharingA" }));
    EXPECT_FALSE(ScreenSharingPresence::sessionLive(V {}));
}

TEST(ScreenSharingPresence, OneScanServesThreeSecondsOfQuestions)
{
    double uptime = 100;
    int scans = 0;
    std::vector<std::string> names; // a failed scan gives no names
    ScreenSharingPresence presence({ [&] {
                                        ++scans;
                                        return names;
                                    },
        [&] { return uptime; }, {}, {} });
    EXPECT_FALSE(presence.sessionLive());
    names = { "ScreensharingAgent" };
    uptime += 2.9;
    EXPECT_FALSE(presence.sessionLive()) << "the cached answer";
    EXPECT_EQ(scans, 1);
    uptime += 0.1;
    EXPECT_TRUE(presence.sessionLive());
    EXPECT_EQ(scans, 2);
}

// A real process named as the agent is, read from this machine's process table.
TEST(ScreenSharingPresence, ARunningAgentIsSeenInTheProcessTable)
{
    const test::NamedProcess agent("ScreensharingAgent");
    ASSERT_GT(agent.pid(), 0);
    ScreenSharingPresence presence({ [] { return platform::ProcessTable::names(); }, [] { return 0.0; }, {}, {} });
    EXPECT_TRUE(presence.sessionLive());
}

TEST(ScreenSharingPresence, AServerCountsOnlyWithAClientOnItsOwnListeningPort)
{
    using Row = platform::TcpSocketRow;
    const std::map<std::int32_t, std::string> processes { { 10, "x11vnc" }, { 11, "gnome-remote-de" },
        { 12, "wayvnc" }, { 13, "krfb" }, { 14, "vino-server" }, { 20, "sshd" } };
    const auto nameOf = [&](std::int32_t pid) -> std::optional<std::string> {
        const auto it = processes.find(pid);
        return it == processes.end() ? std::nullopt : std::optional(it->second);
    };
    const Row client5900 { "192.168.1.5.5900", "192.168.1.9.51000", "ESTABLISHED", 1000, std::nullopt };
    const struct {
        const char* what;
        std::vector<Row> rows;
        bool live;
    } cases[] = {
        { "x11vnc with a client", { { "*.5900", "*.*", "LISTEN", 1000, 10 }, client5900 }, true },
        { "GNOME's RDP on IPv6 with a client",
            { { "[::].3389", "[::].0", "LISTEN", 120, 11 },
                { "[::ffff:10.0.0.2].3389", "[::ffff:10.0.0.7].40000", "ESTABLISHED", 120, 11 } },
            true },
        { "wayvnc with a client on loopback",
            { { "127.0.0.1.5901", "*.*", "LISTEN", 1000, 12 },
                { "127.0.0.1.5901", "127.0.0.1.40001", "ESTABLISHED", 1000, 12 } },
            true },
        { "krfb", { { "*.5902", "*.*", "LISTEN", 1000, 13 }, { "10.0.0.2.5902", "10.0.0.3.1", "ESTABLISHED", 1000, 13 } },
            true },
        { "vino", { { "*.5903", "*.*", "LISTEN", 1000, 14 }, { "10.0.0.2.5903", "10.0.0.3.1", "ESTABLISHED", 1000, 14 } },
            true },
        { "a server nobody is connected to", { { "*.5900", "*.*", "LISTEN", 1000, 10 } }, false },
        { "a connection closing is no client",
            { { "*.5900", "*.*", "LISTEN", 1000, 10 }, { "10.0.0.2.5900", "10.0.0.3.1", "TIME_WAIT", 1000, {} } },
            false },
        { "this machine as the client of another's 5900",
            { { "*.5900", "*.*", "LISTEN", 1000, 10 },
                { "10.0.0.2.51000", "10.0.0.9.5900", "ESTABLISHED", 1000, 30 } },
            false },
        { "a client of another program's port",
            { { "*.22", "*.*", "LISTEN", 0, 20 }, { "10.0.0.2.22", "10.0.0.3.1", "ESTABLISHED", 0, 20 } }, false },
        { "a listener whose process is unreadable", { { "*.5900", "*.*", "LISTEN", 0, {} }, client5900 }, false },
        { "no sockets", {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenSharingPresence::serverConnected(c.rows, nameOf), c.live) << c.what;
}

// A real server process (named x11vnc, holding a listening socket on loopback) read from this
// machine's process and TCP tables: not sharing until a client connects to its port.
TEST(ScreenSharingPresence, AServerOfThisDesktopWithAConnectedClientIsSeen)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const test::NamedProcess server("x11vnc", listener); // the socket is now the server's alone
    ASSERT_GT(server.pid(), 0);
    double uptime = 0;
    const auto presence = [&] {
        uptime += 3; // past the cache
        ScreenSharingPresence p({ [] { return platform::ProcessTable::names(); }, [&] { return uptime; },
            [] { return platform::ProcessTable::tcpSockets(true); },
            [](std::int32_t pid) { return platform::ProcessTable::name(pid); } });
        return p.sessionLive();
    };
    EXPECT_FALSE(presence()) << "listening, nobody connected";
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(presence()) << "a client on the server's port";
    ::close(client);
}

} // namespace
} // namespace kovra
