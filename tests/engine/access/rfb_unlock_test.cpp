// The screen-sharing unlock road end to end against kovra-rfb-type30 on loopback (its own OpenSSL
// arithmetic decrypts what the client computed): the sign-in, the typing sequence, each fault of
// the server, and the host's own listener checks keeping the password from it.
#include "engine/access/rfb_socket.h"
#include "engine/access/rfb_unlock.h"
#include "kovra_build_paths.h"
#include "platform/process_table.h"
#include "support/async_wait.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>

namespace kovra {
namespace {

using O = RFBUnlock::Outcome;
using platform::SecretBytes;

// Built beside the stand-in logind.
std::string standInPath()
{
    return (std::filesystem::path(KOVRA_FAKE_LOGIND_PATH).parent_path().parent_path()
        / "rfb-type30/kovra-rfb-type30")
        .string();
}

class RFBUnlockTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(3000);
        }
    }
    uint16_t start(QStringList args = {})
    {
        server.start(QString::fromStdString(standInPath()), args);
        if (!server.waitForStarted(5000))
            return 0;
        uint16_t port = 0;
        test::pumpUntil([&] {
            output += server.readAllStandardOutput().toStdString();
            const auto at = output.find("listening ");
            if (at != std::string::npos && output.find('\n', at) != std::string::npos)
                port = uint16_t(std::stoi(output.substr(at + 10)));
            return port != 0;
        });
        return port;
    }
    // The server's lines once it reported the connection closed.
    std::string linesAfterClose()
    {
        test::pumpUntil([&] {
            output += server.readAllStandardOutput().toStdString();
            return output.find("closed") != std::string::npos;
        });
        return output;
    }
    // A test's listener providers: this machine's real socket table, with the stand-in's process
    // vouched for as the system's own daemon running as root.
    ScreenSharingListener::Providers vouched()
    {
        auto p = ScreenSharingListener::live();
        const int32_t pid = int32_t(server.processId());
        auto uid = p.uid;
        auto path = p.path;
        p.uid = [pid, uid](int32_t who) { return who == pid ? std::optional<uint32_t>(0) : uid(who); };
        p.path = [pid, path](int32_t who) {
            return who == pid ? std::optional(std::string(ScreenSharingListener::daemonPath)) : path(who);
        };
        return p;
    }
    RFBUnlockRun run(uint16_t port)
    {
        RFBUnlockRun r;
        r.user = "person";
        r.port = port;
        r.timeout = 3;
        r.listener = vouched();
        r.pause = [](double) {};
        return r;
    }

    QProcess server;
    std::string output;
};

TEST_F(RFBUnlockTest, TheRightPasswordSignsInAndIsTypedAtTheLoginWindow)
{
    const auto port = start();
    ASSERT_NE(port, 0);
    const auto result = runRFBUnlock(run(port), SecretBytes::copyOf("right horse", 11));
    EXPECT_EQ(result.outcome, O::typed) << result.note;
    EXPECT_EQ(result.note, "typed the password and Return");
    ASSERT_TRUE(result.session);
    result.session->close();
    result.session->close(); // a second close does nothing
    const auto lines = linesAfterClose();
    EXPECT_NE(lines.find("credentials accepted user=person"), std::string::npos) << lines;
    EXPECT_NE(lines.find("pointer 0 300 300\npointer 0 310 310\n"), std::string::npos) << lines;
    std::string typed;
    for (const char c : std::string("right horse"))
        typed += "key 1 " + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15]
            + "\nkey 0 " + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15] + "\n";
    EXPECT_NE(lines.find(typed + "key 1 ff0d\nkey 0 ff0d\n"), std::string::npos) << lines;
    size_t backspaces = 0;
    for (size_t at = lines.find("key 1 ff08"); at != std::string::npos; at = lines.find("key 1 ff08", at + 1))
        ++backspaces;
    EXPECT_EQ(backspaces, 64u);
}

TEST_F(RFBUnlockTest, EachServerFaultEndsWithItsOutcomeAndNote)
{
    struct Case {
        const char* what;
        QStringList args;
        std::string password;
        O outcome;
        std::string note;
    };
    const Case cases[] = {
        { "a wrong password", {}, "wrong horse", O::wrongPassword,
            "Screen Sharing refused the credentials (status 1: authentication failed)" },
        { "no type 30", { "--types", "1,2" }, "right horse", O::unsupported,
            "security types offered: [1, 2]" },
        { "key length 63", { "--key-length", "63" }, "right horse", O::failed, "implausible key length 63" },
        { "key length 513", { "--key-length", "513" }, "right horse", O::failed,
            "implausible key length 513" },
        { "key length 64 goes on", { "--key-length", "64" }, "right horse", O::typed,
            "typed the password and Return" },
        { "generator 1", { "--fault", "generator-one" }, "right horse", O::failed,
            "server key parameters out of range" },
        { "closed inside the version", { "--fault", "close-version" }, "right horse", O::failed,
            "RFB: connection closed after 5 of 12 bytes" },
        { "a refusal", { "--fault", "refuse" }, "right horse", O::failed,
            "server refused the connection: no more" },
        { "a silent server", { "--fault", "silent" }, "right horse", O::failed, "RFB: read error 11" },
        { "a tab", {}, "right\thorse", O::badPassword,
            "password empty or holds a character that cannot be typed" },
    };
    for (const auto& c : cases) {
        output.clear();
        const auto port = start(c.args);
        ASSERT_NE(port, 0) << c.what;
        auto r = run(port);
        const auto result = runRFBUnlock(r, SecretBytes::copyOf(c.password.data(), c.password.size()));
        EXPECT_EQ(result.outcome, c.outcome) << c.what << ": " << result.note;
        EXPECT_EQ(result.note, c.note) << c.what;
        EXPECT_EQ(bool(result.session), c.outcome == O::typed) << c.what;
        if (result.session)
            result.session->close();
        server.kill();
        server.waitForFinished(3000);
    }
}

TEST_F(RFBUnlockTest, TheProbeStopsTheTypingWhereTheSessionStopsReportingLocked)
{
    const auto port = start();
    ASSERT_NE(port, 0);
    auto first = run(port);
    first.stillLocked = [] { return false; };
    const auto stopped = runRFBUnlock(first, SecretBytes::copyOf("right horse", 11));
    EXPECT_EQ(stopped.outcome, O::stoppedUnlocked);
    EXPECT_EQ(stopped.note, "the computer stopped reporting locked; typing stopped");
    ASSERT_TRUE(stopped.session);
    stopped.session->close();
    auto lines = linesAfterClose();
    EXPECT_EQ(lines.find("key 1 ff08"), std::string::npos) << "no BackSpace before the first probe";

    output.clear();
    int calls = 0;
    auto second = run(port);
    second.stillLocked = [&calls] { return ++calls <= 5; }; // 4 BackSpace probes, then the first character
    const auto four = runRFBUnlock(second, SecretBytes::copyOf("right horse", 11));
    EXPECT_EQ(four.outcome, O::stoppedUnlocked);
    ASSERT_TRUE(four.session);
    four.session->close();
    lines = linesAfterClose();
    EXPECT_NE(lines.find("key 1 72\nkey 0 72\nkey 1 69\nkey 0 69\nkey 1 67\nkey 0 67\nkey 1 68\nkey 0 68\n"),
        std::string::npos)
        << "four characters went in: " << lines;
    EXPECT_EQ(lines.find("key 1 20"), std::string::npos) << "the fifth did not";
}

TEST_F(RFBUnlockTest, TheHostsOwnChecksNeverHandThePasswordToAServerTheyCannotVouchFor)
{
    const auto port = start();
    ASSERT_NE(port, 0);
    auto r = run(port);
    r.listener = ScreenSharingListener::live(); // nothing injected
    const auto result = runRFBUnlock(r, SecretBytes::copyOf("right horse", 11));
    EXPECT_EQ(result.outcome, O::untrustedServer) << result.note;
    // Run by a user the listener is refused at once; run as root its owner passes, and the process
    // that accepted is refused for not being the system's daemon.
    const bool listenerRefused
        = result.note.rfind("port " + std::to_string(port) + " listener is not root-owned: pid ", 0) == 0;
    const bool peerRefused = result.note.rfind("the connection was accepted by pid ", 0) == 0
        && result.note.find(", not screensharingd") != std::string::npos;
    EXPECT_TRUE(listenerRefused || peerRefused) << result.note;
    EXPECT_FALSE(result.session);
    const auto lines = linesAfterClose();
    EXPECT_EQ(lines.find("credentials"), std::string::npos) << "the password reached the server: " << lines;

    auto free = run(1); // nothing listens on port 1 here
    free.listener = ScreenSharingListener::live();
    EXPECT_EQ(runRFBUnlock(free, SecretBytes::copyOf("right horse", 11)).outcome, O::screenSharingOff);
}

} // namespace
} // namespace kovra
