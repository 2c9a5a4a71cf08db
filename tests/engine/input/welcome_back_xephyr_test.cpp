// The person's return by hand: a nested Xephyr has ordinary input devices (not XTEST) that the
// outer display drives, so xdotool there stands for a person at the host's own keyboard and mouse.
// The hardware input clock reads them, and the welcome-back rules turn a key into "put back at
// once" and a pointer move into "ask first". Skipped where Xephyr cannot run.
#include "engine/displays/fit_return_watch.h"
#include "engine/input/input_clocks.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace kovra {
namespace {

/// Xephyr on `outer`, on a display number claimed for it (at most 15 s).
class NestedXephyr {
public:
    explicit NestedXephyr(const std::string& outer)
    {
        claim_ = platform::x11::DisplayClaim::take();
        if (!claim_)
            return;
        const std::string given = claim_->name();
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = { "Xephyr", given.c_str(), "-displayfd", fd.c_str(), "-screen", "640x480",
            "-nolisten", "tcp", "-noreset", nullptr };
        std::vector<std::string> env { "DISPLAY=" + outer };
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0)
                env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc
            = posix_spawnp(&pid_, "Xephyr", &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        display_ = test::awaitDisplay(fds[0], *claim_, &pid_, 15s);
    }
    ~NestedXephyr()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
            usleep(50'000);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    std::optional<platform::x11::DisplayClaim> claim_;
    pid_t pid_ = -1;
    std::string display_;
};

/// xdotool on the outer display (a person's hands on the host's own devices).
bool outerHands(const std::string& outer, const std::vector<std::string>& args)
{
    std::string command = "DISPLAY=" + outer + " xdotool";
    for (const auto& a : args)
        command += " " + a;
    return std::system(command.c_str()) == 0;
}

bool waitForIdle(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return done();
}

TEST(WelcomeBackByHand, AMoveOnTheHostsOwnPointerAsksAndAKeyPutsTheScreenBack)
{
    if (std::system("command -v Xephyr >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xephyr or xdotool is not installed";
    test::XvfbServer outer(1024, 768);
    ASSERT_TRUE(outer.ok());
    NestedXephyr host(outer.display());
    if (host.display().empty())
        GTEST_SKIP() << "Xephyr cannot run here";
    setenv("DISPLAY", host.display().c_str(), 1);
    HardwareInputClock::resetForTest(false); // a clock an earlier case started reads its own display
    HardwareInputClock::start();
    ASSERT_TRUE(HardwareInputClock::idlesNow().has_value()) << "the clock reads the nested display";
    const auto idle = [](size_t slot) { return (*HardwareInputClock::idlesNow())[slot]; };

    // The fit screen was built a while ago; the viewer has not sent input for a minute.
    FitReturnWatch watch(uptimeSeconds() - 60, [](const std::string& id) { return id; });
    FitReturnWatch::Facts facts;
    facts.fitActive = true;
    facts.owner = "mac-viewer-a-1";
    facts.fitViewers = { facts.owner };
    facts.fitDevices = 1;
    facts.hardwareClock = true;
    facts.sinceRemoteInput = 5; // the viewer is still at work: a move alone only asks
    const auto pass = [&] {
        facts.idles = *HardwareInputClock::idlesNow();
        facts.physicallyActiveWithin3
            = std::any_of(facts.idles.begin(), facts.idles.end(), [](double s) { return s <= 3; });
        return watch.pass(facts, uptimeSeconds());
    };
    EXPECT_EQ(pass().act, FitReturnWatch::Step::Act::watch) << "nobody at the host yet";

    // The person moves the host's pointer: Xephyr's own pointer device moves.
    ASSERT_TRUE(outerHands(outer.display(), { "mousemove", "200", "200" }));
    ASSERT_TRUE(outerHands(outer.display(), { "mousemove", "260", "240" }));
    ASSERT_TRUE(waitForIdle([&] { return idle(0) < 3; }, 5s)) << "the move reached the clock";
    EXPECT_GT(idle(3), 3) << "no key yet";
    EXPECT_EQ(ReturnByHand::decide(*HardwareInputClock::idlesNow(), true, false, 3).kind,
        ReturnByHand::Verdict::Kind::ask);
    EXPECT_EQ(pass().act, FitReturnWatch::Step::Act::offer) << "a move asks first";

    // Then a key at the host's own keyboard puts the screen back at once.
    ASSERT_TRUE(outerHands(outer.display(), { "key", "a" }));
    ASSERT_TRUE(waitForIdle([&] { return idle(3) < 3; }, 5s)) << "the key reached the clock";
    const auto step = pass();
    EXPECT_EQ(step.act, FitReturnWatch::Step::Act::putBack);
    EXPECT_EQ(step.reason.rfind("he came back to this computer (key ", 0), 0u) << step.reason;
    EXPECT_NE(step.reason.find(", after the question)"), std::string::npos) << step.reason;
}

} // namespace
} // namespace kovra
