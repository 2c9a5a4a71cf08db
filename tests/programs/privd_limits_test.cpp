// kovra-privd against callers that keep connections open or write what is no request: a member
// of the group holding connections through an exec of a signed program leaves root and the other
// members served, callers together never take root's room, and a request it cannot read is
// answered and logged. The real daemon at the descriptor limit a unit without LimitNOFILE gets.
#include "platform/xpc_admission_policy.h"
#include "privd_fixture.h"

#include <iostream>

namespace {

class PrivdDaemonAtDefaultLimit : public PrivdDaemon {
protected:
    void SetUp() override
    {
        descriptorLimit_ = 1024;
        PrivdDaemon::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            fs::permissions(socket_, fs::perms(0666)); // the group check, not the mode, keeps others out
    }

    // A program of `uid` (a member: group "users") that opens `count` connections and becomes the
    // signed client holding them all; `nudge` has it write one byte on each (no whole request).
    std::unique_ptr<platform::ChildProcess> hold(
        uid_t uid, int count, const fs::path& out, bool nudge = false)
    {
        std::vector<std::string> arguments
            = { "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--groups=100",
                  (prefix_ / "bin/kovra-desktop").string(), "--hold-open", socket_.string(),
                  std::to_string(count), (prefix_ / "bin/kovra-desktop").string() };
        if (nudge)
            arguments.push_back("nudge");
        return platform::ChildProcess::start(
            { .program = "/usr/bin/setpriv", .arguments = arguments, .outputFile = out });
    }

    // The holder's report of its connections, once it has made them all (at most 60 s).
    std::string heldReport(const fs::path& out)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (
            readFile(out).find("ready ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return readFile(out);
    }

    std::string callAs(uid_t uid, const std::string& line)
    {
        return platform::runProcess(
            { .program = "/usr/bin/setpriv",
                .arguments = { "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--groups=100", (prefix_ / "bin/kovra-desktop").string(), socket_.string(), line } },
            30s)
            .standardOutput;
    }
};

std::string busyLine(const std::string& who)
{
    return R"({"ok":false,"text":")" + who
        + R"( calls open already; try again when one has ended"})"
          "\n";
}

const std::string kStatus = R"({"call":"railStatus"})";

// A status call's answer (the fake wg's state aside), not a refusal.
bool answered(const std::string& reply)
{
    return reply.rfind(R"({"text":")", 0) == 0;
}

// "ready <n> of <count> in <ms> ms": n and ms.
std::pair<int, int> readyOf(const std::string& report)
{
    int ready = -1, count = 0, ms = 0;
    if (std::sscanf(report.c_str(), "ready %d of %d in %d ms", &ready, &count, &ms) != 3)
        return { -1, 0 };
    return { ready, ms };
}

} // namespace

// 1,500 connections of one member, kept through an exec of the signed client that then writes
// nothing: 16 are let in, the rest are answered at once that the member has enough open, and the
// 16 are closed 5 s after the ready line with nothing sent; all the while root and another member
// are served, and so is root after a second hold of the same member.
TEST_F(PrivdDaemonAtDefaultLimit, OneMembersHeldConnectionsLeaveRootAndOthersServed)
{
    const fs::path out = root_ / "hold.out";
    const auto started = std::chrono::steady_clock::now();
    auto holder = hold(65534, 1500, out);
    const std::string report = heldReport(out);
    const auto [ready, ms] = readyOf(report);
    // Connecting for longer than the 5 s wait, it may have had some of its first ones back.
    if (ms < 4000) {
        EXPECT_EQ(ready, 16) << report;
    } else {
        EXPECT_GE(ready, 16) << report;
    }
    EXPECT_NE(report.find("\n" + busyLine("uid 65534 has 16")), std::string::npos) << report << daemonLog();
    EXPECT_TRUE(answered(callAs(0, kStatus))) << daemonLog();
    EXPECT_TRUE(answered(callAs(65533, kStatus))) << daemonLog();
    // The member's own signed kovra-mictool hears why, not that the helper is gone.
    const auto tool
        = platform::runProcess({ .program = "/usr/bin/setpriv",
                                   .arguments = { "--reuid=65534", "--regid=65534", "--groups=100",
                                       (prefix_ / "bin/kovra-mictool").string(), "status" },
                                   .environment = platform::Environment { { "PATH", "/usr/bin:/bin" },
                                       { "KOVRA_PRIVD_SOCKET", socket_.string() } } },
            30s);
    EXPECT_EQ(tool.status.code, 1) << tool.standardError;
    EXPECT_EQ(tool.standardOutput, "uid 65534 has 16 calls open already; try again when one has ended\n");
    // The holder ends when its first connection is closed: well before the 30 s a whole request has.
    ASSERT_TRUE(holder->waitFor(20s)) << daemonLog();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    const std::string log = daemonLog();
    EXPECT_NE(log.find("(uid 65534): uid 65534 has 16 calls open already"), std::string::npos) << log;
    EXPECT_NE(log.find("(uid 65534): no request within 5 s"), std::string::npos) << log;

    const fs::path again = root_ / "again.out";
    auto second = hold(65534, 1500, again);
    EXPECT_NE(heldReport(again).find("\n" + busyLine("uid 65534 has 16")), std::string::npos);
    EXPECT_TRUE(answered(callAs(0, kStatus))) << daemonLog();
    EXPECT_TRUE(answered(callAs(65533, kStatus))) << daemonLog();
    ASSERT_TRUE(second->waitFor(20s));
}

// Seven members each asking 16 connections and holding them, one byte written on each (so the 30 s
// wait, not the 5 s one, ends them): the last 16 of what all but root may open (105 of this
// daemon's 120) stay for members with none open, so the seventh gets one and is told why it gets no
// more, five more members are each served a call while all are held, and root is served from the
// room kept for it.
TEST_F(PrivdDaemonAtDefaultLimit, MembersHoldingTheirCapsLeaveTheOtherMembersAndRootServed)
{
    std::vector<std::unique_ptr<platform::ChildProcess>> holders;
    std::size_t ready = 0;
    std::string reports;
    for (uid_t uid = 65520; uid < 65527; ++uid) {
        const fs::path out = root_ / ("hold-" + std::to_string(uid) + ".out");
        holders.push_back(hold(uid, 16, out, true));
        const std::string report = heldReport(out);
        reports += report;
        ready += static_cast<std::size_t>(std::max(0, readyOf(report).first));
    }
    EXPECT_EQ(ready, 90u) << reports; // 16 for five, 9 for the sixth, 1 for the seventh
    EXPECT_NE(
        reports.find(R"({"ok":false,"text":"uid 65526 has 1 calls open already, and the helper keeps its )"
                     R"(last 16 for callers with none; try again when one has ended"})"),
        std::string::npos)
        << reports;
    // Full for all but root, the daemon still has room within its limit for root's calls.
    std::size_t descriptors = 0;
    for ([[maybe_unused]] const auto& entry :
        fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd"))
        ++descriptors;
    EXPECT_LT(descriptors + 15 * platform::kDescriptorsPerConnection, 1024u) << descriptors;
    for (uid_t member = 65514; member < 65520; ++member) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(answered(callAs(member, kStatus))) << daemonLog();
    }
    EXPECT_TRUE(answered(callAs(0, kStatus))) << daemonLog();
    for (auto& holder : holders)
        EXPECT_TRUE(holder->waitFor(45s));
    EXPECT_NE(daemonLog().find("no whole request within 30 s"), std::string::npos) << daemonLog();
}

// A request it cannot read is answered so, and logged with who sent it.
TEST_F(PrivdDaemon, ARequestThatIsNoneIsAnsweredAndLogged)
{
    const fs::path client = prefix_ / "bin/kovra-desktop";
    struct Case {
        const char* name;
        std::string line;
        std::string why;
    };
    const Case cases[] = {
        { "not JSON", "railUp please", "the request is not one JSON object" },
        { "not an object", R"(["railUp"])", "the request is not one JSON object" },
        { "over-long", R"({"call":"railStatus","pad":")" + std::string(70000, 'x') + R"("})",
            "the request is longer than 65536 bytes" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(client, c.line),
            R"({"ok":false,"text":")" + c.why
                + R"("})"
                  "\n");
        EXPECT_NE(daemonLog().find("(uid 0): " + c.why), std::string::npos) << daemonLog();
    }
    EXPECT_FALSE(fs::exists(tools_ / "calls"));
}
