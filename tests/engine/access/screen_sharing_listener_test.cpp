// The listener checks on tables of the test's own making: which rows count, who must own them,
// and what the live facts of this (non-macOS) machine say.
#include "engine/access/screen_sharing_listener.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra {
namespace {

using L = ScreenSharingListener;
using VerdictKind = L::Verdict::Kind;

L::Providers over(std::vector<L::Row> rows, std::map<int, uint32_t> uids, std::map<int, std::string> paths,
    int* readings = nullptr)
{
    L::Providers p;
    p.table = [rows, readings]() -> std::optional<std::vector<L::Row>> {
        if (readings)
            ++*readings;
        return rows;
    };
    p.uid = [uids](int32_t pid) -> std::optional<uint32_t> {
        const auto it = uids.find(pid);
        return it == uids.end() ? std::nullopt : std::optional(it->second);
    };
    p.path = [paths](int32_t pid) -> std::optional<std::string> {
        const auto it = paths.find(pid);
        return it == paths.end() ? std::nullopt : std::optional(it->second);
    };
    p.pause = [](double) {};
    return p;
}

TEST(ScreenSharingListener, ParsesTcpRowsOfTheVerboseTableAndSkipsTheRest)
{
    const std::string table
        = "Active Internet connections (including servers)\n"
          "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)      rhiwat shiwat    "
          "pid   epid\n"
          "tcp4       0      0  *.5900                 *.*                    LISTEN       131072 131072 0 0 "
          "screensharingd:412 0x0100\n"
          "tcp46      0      0  127.0.0.1.5900         127.0.0.1.50123        ESTABLISHED  1 2 3 4 388\n"
          "tcp4  0 0 a b c d e f g\n" // 10 fields
          "tcp4  0 0 a b c d e f g h:\n" // nothing reads as a pid
          "udp4       0      0  *.5353                 *.*                                 1 2 3 4 5 6\n"
          "tcp4       0      0  *.22                   *.*                    LISTEN 1 2 3 4 name:x 6:-7\n";
    const auto rows = L::parse(table);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].local, "*.5900");
    EXPECT_EQ(rows[0].pid, 412);
    EXPECT_EQ(rows[1].state, "ESTABLISHED");
    EXPECT_EQ(rows[1].pid, 388) << "no field with a colon: the 11th field";
    EXPECT_EQ(rows[2].pid, -7) << "a colon field that is no number is passed over";
    EXPECT_TRUE(L::parse("udp4 0 0 *.5353 *.* x 1 2 3 4 5 6\n").empty());
}

TEST(ScreenSharingListener, EveryListenerMustBeRootsAndTheAcceptingEndTheDaemon)
{
    const L::Row root { "*.5900", "*.*", "LISTEN", 1 };
    const L::Row mine { "127.0.0.1.5900", "*.*", "LISTEN", 2 };
    const L::Row other { "127.0.0.1.59000", "*.*", "LISTEN", 2 };
    const L::Row accepted { "127.0.0.1.5900", "127.0.0.1.40000", "ESTABLISHED", 1 };
    const std::string daemon(L::daemonPath);
    struct Case {
        const char* what;
        std::vector<L::Row> rows;
        std::map<int, uint32_t> uids;
        L::Verdict listening;
    };
    const Case cases[] = {
        { "root only", { root }, { { 1, 0 } }, { VerdictKind::trusted, "" } },
        { "root and a user", { root, mine }, { { 1, 0 }, { 2, 1000 } },
            { VerdictKind::untrusted, "pid 2 uid 1000 /x" } },
        { "an unreadable owner", { root, mine }, { { 1, 0 } },
            { VerdictKind::unmeasured, "no uid for pid 2" } },
        { "another port only", { other }, { { 2, 1000 } }, { VerdictKind::none, "" } },
        { "an empty table", {}, {}, { VerdictKind::unmeasured, "the socket table came back empty" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(L::checkListening(over(c.rows, c.uids, { { 2, "/x" } }), 5900), c.listening) << c.what;

    EXPECT_EQ(L::checkPeer(over({ accepted }, { { 1, 0 } }, { { 1, daemon } }), 40000, 5900).kind,
        VerdictKind::trusted);
    EXPECT_EQ(L::checkPeer(over({ accepted }, { { 1, 0 } }, { { 1, "/usr/sbin/x11vnc" } }), 40000, 5900),
        (L::Verdict { VerdictKind::untrusted, "pid 1 uid 0 /usr/sbin/x11vnc" }));
    EXPECT_EQ(L::checkPeer(over({ accepted }, {}, {}), 40000, 5900),
        (L::Verdict { VerdictKind::unmeasured, "pid 1 unreadable" }));
    int readings = 0;
    EXPECT_EQ(L::checkPeer(over({ accepted }, { { 1, 0 } }, { { 1, daemon } }, &readings), 40001, 5900).kind,
        VerdictKind::none);
    EXPECT_EQ(readings, 5);
    L::Providers none;
    EXPECT_EQ(L::checkListening(none, 5900), (L::Verdict { VerdictKind::unmeasured, "netstat did not run" }));
}

} // namespace
} // namespace kovra
