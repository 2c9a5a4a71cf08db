// The hold after a remote unlock on a manual clock: it locks again after the grace without
// viewers, lets go when the session locked by itself, swaps a connection for a newer one, and
// holds nothing when the system stays unlocked on its own.
#include "engine/access/rfb_socket.h"
#include "engine/access/unlock_hold.h"
#include "platform/property_list.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra {
namespace {

// A listening socket on loopback whose accepted ends show whether the client closed.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const
    {
        const int c = ::accept(fd, nullptr, nullptr);
        timeval tv { 5, 0 };
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return c;
    }
};

bool closedByPeer(int fd)
{
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) == 0;
}

class UnlockHoldTest : public ::testing::Test {
protected:
    UnlockHoldTest()
    {
        UnlockHold::Hooks hooks;
        hooks.readState = [this] { return state; };
        hooks.leavesUnlocked = [this] { return leaves; };
        hooks.lockNow = [this] {
            ++locks;
            state = HostState::locked;
            return std::string("locked it");
        };
        hooks.pause = [this](double s) { pauses.push_back(s); };
        hooks.log = [this](const std::string& line) { lines.push_back(line); };
        hooks.clock = [this] { return now; };
        hooks.ownThread = false;
        hold = std::make_unique<UnlockHold>(std::move(hooks));
        hold->setViewers([this] { return viewers; });
    }

    // Ticks every 5 s up to `until`; answers how many ticks ran.
    int tickUntil(double until)
    {
        int ticks = 0;
        while (now + 5 <= until && ticks < 10000) {
            now += 5;
            hold->tick();
            ++ticks;
        }
        return ticks;
    }

    double now = 100;
    HostState state = HostState::active;
    bool leaves = false;
    int viewers = 1;
    int locks = 0;
    std::vector<double> pauses;
    std::vector<std::string> lines;
    std::unique_ptr<UnlockHold> hold;
};

TEST_F(UnlockHoldTest, ViewersKeepItUnlockedAndTheLastOneLeavingLocksAfterTheGrace)
{
    hold->hold(nullptr);
    EXPECT_TRUE(hold->holding());
    EXPECT_EQ(lines.back(), "unlock: keeping the session unlocked while Kovra is in use");
    tickUntil(100 + 3000);
    EXPECT_EQ(locks, 0) << "viewers were there the whole time";
    const double lastCounted = now;
    viewers = 0;
    tickUntil(lastCounted + 595);
    EXPECT_EQ(locks, 0);
    EXPECT_TRUE(hold->holding());
    tickUntil(lastCounted + 600);
    EXPECT_EQ(locks, 1);
    EXPECT_FALSE(hold->holding());
    EXPECT_EQ(lines.back(), "unlock: released the unlocked session (no viewer for 10 minutes); locked it");
    EXPECT_TRUE(pauses.empty()) << "no connection to close a second later";
    tickUntil(now + 1200);
    EXPECT_EQ(locks, 1) << "released: nothing ticks any more";
}

TEST_F(UnlockHoldTest, ASessionThatLockedByItselfIsLetGoWithoutALockCall)
{
    hold->hold(nullptr);
    state = HostState::locked;
    tickUntil(now + 5);
    EXPECT_EQ(locks, 0);
    EXPECT_FALSE(hold->holding());
    EXPECT_EQ(lines.back(), "unlock: released the unlocked session (the computer locked again); already locked");
}

TEST_F(UnlockHoldTest, ANewHoldClosesTheOldConnectionAndTheReleaseLocksBeforeClosing)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    auto first = RFBSocket::connect("127.0.0.1", listener.port, 5);
    ASSERT_TRUE(first);
    const int firstPeer = listener.accept();
    auto second = RFBSocket::connect("127.0.0.1", listener.port, 5);
    ASSERT_TRUE(second);
    const int secondPeer = listener.accept();
    first->startDraining();
    second->startDraining();
    hold->hold(first);
    EXPECT_EQ(lines.back(), "unlock: holding the Screen Sharing session while Kovra is in use");
    hold->hold(second);
    EXPECT_TRUE(closedByPeer(firstPeer));
    EXPECT_TRUE(second->isOpen());
    viewers = 0;
    tickUntil(now + 600);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(pauses, std::vector<double> { 1 });
    EXPECT_TRUE(closedByPeer(secondPeer));
    EXPECT_EQ(
        lines.back(), "unlock: released the Screen Sharing session (no viewer for 10 minutes); locked it");
    ::close(firstPeer);
    ::close(secondPeer);
}

TEST_F(UnlockHoldTest, NothingIsHeldWhenTheSystemStaysUnlockedOnItsOwn)
{
    leaves = true;
    hold->hold(nullptr);
    EXPECT_FALSE(hold->holding());
    EXPECT_EQ(lines.back(),
        "unlock: the desktop is set to stay unlocked after a VNC session; nothing to hold, and no lock from "
        "Kovra");
    leaves = false;
    hold->hold(nullptr);
    leaves = true; // the setting changes while holding
    tickUntil(now + 5);
    EXPECT_FALSE(hold->holding());
    EXPECT_EQ(lines.back(),
        "unlock: released the VNC session (the desktop is now set to stay unlocked); no lock from "
        "Kovra");
    EXPECT_EQ(locks, 0);
}

TEST(UnlockHoldSetting, OnlyABooleanRestoreMachineStateFalseLeavesTheSessionUnlocked)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    struct Case {
        const char* what;
        std::optional<QVariantMap> dictionary;
        bool leaves;
    };
    const Case cases[] = {
        { "no file", std::nullopt, false },
        { "restores the machine state", QVariantMap { { "RestoreMachineState", true } }, false },
        { "leaves it unlocked", QVariantMap { { "RestoreMachineState", false } }, true },
        { "no such key", QVariantMap { { "Other", false } }, false },
        { "a number", QVariantMap { { "RestoreMachineState", qint64(0) } }, false },
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = folder / ("case" + std::to_string(i++) + ".plist");
        if (c.dictionary) {
            const auto xml = platform::propertyListXml(*c.dictionary);
            ASSERT_TRUE(xml);
            std::ofstream(path) << xml->toStdString();
        }
        EXPECT_EQ(UnlockHold::macOSLeavesUnlocked(path), c.leaves) << c.what;
    }
    const auto garbage = folder / "garbage.plist";
    std::ofstream(garbage) << "not a property list";
    EXPECT_FALSE(UnlockHold::macOSLeavesUnlocked(garbage));
}

} // namespace
} // namespace kovra
