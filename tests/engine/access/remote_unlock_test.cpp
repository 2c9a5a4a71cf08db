// The unlock checks in their order against a fake typist, a settable host state and a manual
// clock: every answer, the replay memory, freshness, the budget and who may try.
#include "engine/access/remote_unlock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kovra {
namespace {

using platform::SecretBytes;
using O = RFBUnlock::Outcome;

constexpr double kStart = 1'800'000'000; // Unix seconds when the handler was made

class RemoteUnlockTest : public ::testing::Test {
protected:
    RemoteUnlockTest() { unlock = std::make_unique<RemoteUnlock>(hooks(), kStart); }

    RemoteUnlock::Hooks hooks()
    {
        RemoteUnlock::Hooks hooks;
        hooks.readState = [this] {
            std::lock_guard guard(lock);
            return state;
        };
        hooks.typist = [this](const std::string& user, const SecretBytes& password, double prime,
                           const RemoteUnlock::Probe& stillLocked) {
            std::unique_lock guard(lock);
            typed.push_back(std::string(password.view()));
            primes.push_back(prime);
            users.push_back(user);
            if (block) {
                typing = true;
                moved.notify_all();
                moved.wait(guard, [this] { return !block; });
            }
            const auto result = results.empty()
                ? RFBUnlock::Result { O::typed, "typed the password and Return", {} }
                : results.front();
            if (!results.empty())
                results.erase(results.begin());
            if (unlockOnType > 0 && --unlockOnType == 0)
                state = HostState::active;
            guard.unlock();
            probed = stillLocked();
            return result;
        };
        hooks.settle
            = [this](double, const std::function<bool()>& condition) { settled.push_back(condition()); };
        hooks.accountName = [] { return std::string("person"); };
        hooks.holdSession = [this](std::shared_ptr<RFBSocket>) { ++holds; };
        hooks.secretProvider = [this] { return secret; };
        hooks.leavesUnlocked = [this] { return leaves; };
        return hooks;
    }

    std::string box(std::string_view password = "right horse", std::string_view sender = "lan-viewer",
        double at = kStart + 10, std::string_view secretText = "pairing-secret")
    {
        return std::get<std::string>(UnlockCrypto::seal(SecretBytes::copyOf(password.data(), password.size()),
            UnlockCrypto::key(secretText), sender, uint64_t(at)));
    }

    RemoteUnlock::Reply ask(const std::optional<std::string>& b, std::string sender = "lan-viewer",
        bool allowed = true, double after = 10)
    {
        return unlock->handle(b, sender, allowed, false, { 5000 + after, kStart + after });
    }

public:
    std::mutex lock;
    std::condition_variable moved;
    HostState state = HostState::locked;
    std::vector<RFBUnlock::Result> results;
    int unlockOnType = 1; // the session unlocks at the first typing
    bool block = false;
    bool typing = false;
    bool probed = false;
    std::vector<std::string> typed;
    std::vector<double> primes;
    std::vector<std::string> users;
    std::vector<bool> settled;
    int holds = 0;
    std::optional<std::string> secret = "pairing-secret";
    bool leaves = false;
    std::unique_ptr<RemoteUnlock> unlock;
};

TEST_F(RemoteUnlockTest, TheRightPasswordUnlocksAndTheSessionIsHeld)
{
    const auto reply = ask(box());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.code, "unlocked");
    EXPECT_EQ(reply.message, "Your computer is unlocked. It locks again 10 minutes after you leave Kovra.");
    EXPECT_EQ(reply.before, HostState::locked);
    EXPECT_EQ(reply.after, HostState::active);
    EXPECT_EQ(reply.note, "typed the password and Return");
    EXPECT_EQ(typed, std::vector<std::string> { "right horse" });
    EXPECT_EQ(users, std::vector<std::string> { "person" });
    EXPECT_EQ(primes, std::vector<double> { 3 });
    EXPECT_FALSE(probed) << "the probe reads the state now";
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(reply.payload(),
        (nlohmann::json { { "t", "unlockResult" }, { "ok", true }, { "code", "unlocked" },
            { "message", "Your computer is unlocked. It locks again 10 minutes after you leave Kovra." } }));
}

// Without a secret hook the handler reads the pairing file where the host writes it: under
// XDG_CONFIG_HOME, even when that is not ~/.config (an older copy left there is not the secret).
TEST_F(RemoteUnlockTest, TheDefaultSecretIsReadFromThePairingFileUnderTheConfigBase)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* folder; // under the temporary home
        const char* code;
    };
    const Case cases[] = {
        { "the config base", "elsewhere/kovramymac", "unlocked" },
        { "only the home's .config", ".config/kovramymac", "bad_key" },
    };
    for (const auto& c : cases) {
        const test::TempHome home;
        const fs::path root = home.path().toStdString();
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root / "elsewhere").c_str(), 1), 0);
        fs::create_directories(root / c.folder);
        std::ofstream(root / c.folder / "lan.json") << R"({"key": "kovrakey", "secret": "pairing-secret"})";
        RemoteUnlock::Hooks h = hooks();
        h.secretProvider = nullptr;
        unlock = std::make_unique<RemoteUnlock>(std::move(h), kStart);
        state = HostState::locked;
        unlockOnType = 1;
        EXPECT_EQ(ask(box()).code, c.code) << c.what;
    }
}

TEST_F(RemoteUnlockTest, ASystemThatStaysUnlockedAfterScreenSharingSaysSoWithoutTheRelockText)
{
    leaves = true;
    EXPECT_EQ(ask(box()).message, "Your computer is unlocked.");
}

TEST_F(RemoteUnlockTest, RefusalsComeInOrderAndSpendNoAttempt)
{
    struct Case {
        const char* what;
        std::function<void(RemoteUnlockTest&)> prepare;
        std::optional<std::string> box;
        std::string sender;
        bool allowed;
        std::string code;
        std::string message;
    };
    const std::string good = box();
    const std::string other = box("right horse", "other-viewer");
    const Case cases[] = {
        { "not allowed", {}, good, "lan-viewer", false, "not_allowed",
            "Only the person in control of this computer can unlock it. Ask for control, then try again." },
        { "no sender", {}, good, "", true, "not_allowed", "" },
        { "not allowed and not locked", [](auto& t) { t.state = HostState::screensaver; }, good, "lan-viewer",
            false, "not_allowed", "" },
        { "the screensaver", [](auto& t) { t.state = HostState::screensaver; }, good, "lan-viewer", true,
            "not_locked", "Your computer is not locked right now." },
        { "another session on the console", [](auto& t) { t.state = HostState::switchedAway; }, good,
            "lan-viewer", true, "not_locked", "" },
        { "no box", {}, std::nullopt, "lan-viewer", true, "bad_key",
            "This device's pairing with the computer is out of date. Scan the computer's Kovra code again, then try "
            "Unlock." },
        { "no pairing secret", [](auto& t) { t.secret.reset(); }, good, "lan-viewer", true, "bad_key", "" },
        { "an empty pairing secret", [](auto& t) { t.secret = ""; }, good, "lan-viewer", true, "bad_key",
            "" },
        { "a box for another sender", {}, other, "lan-viewer", true, "bad_key", "" },
        { "garbage", {}, std::string("not a box"), "lan-viewer", true, "bad_key", "" },
    };
    for (const auto& c : cases) {
        state = HostState::locked;
        secret = "pairing-secret";
        if (c.prepare)
            c.prepare(*this);
        const auto reply = ask(c.box, c.sender, c.allowed);
        EXPECT_EQ(reply.code, c.code) << c.what;
        EXPECT_FALSE(reply.ok) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.message, c.message) << c.what;
        }
        EXPECT_FALSE(reply.payload().contains("retryAfter")) << c.what;
    }
    EXPECT_TRUE(typed.empty());
    state = HostState::locked;
    EXPECT_EQ(ask(box()).code, "unlocked") << "none of them spent the budget or marked the handler busy";
}

TEST_F(RemoteUnlockTest, AReplayAStaleTimeAndABoxFromBeforeTheStartAreStale)
{
    const std::string first = box();
    unlockOnType = 0;
    results = { { O::wrongPassword, "Screen Sharing refused the credentials (status 1)", {} } };
    EXPECT_EQ(ask(first).code, "wrong_password");
    const std::string stale = "That unlock request expired or was already used. Try again.";
    const auto replay = ask(first, "lan-viewer", true, 20);
    EXPECT_EQ(replay.code, "stale");
    EXPECT_EQ(replay.message, stale);
    EXPECT_EQ(ask(first, "lan-viewer", true, 700).code, "stale") << "forgotten after 660 s, but then too old";
    EXPECT_EQ(ask(box("pw", "lan-viewer", kStart + 10 + 301)).code, "stale") << "from the future";
    EXPECT_EQ(ask(box("pw", "lan-viewer", kStart - 1)).code, "stale") << "sealed before the handler existed";
    EXPECT_EQ(typed.size(), 1u);
}

TEST_F(RemoteUnlockTest, TheFourthAttemptInTenMinutesWaitsAndAReplayOfItStaysStale)
{
    unlockOnType = 0;
    for (int i = 0; i < 3; ++i) {
        results = { { O::wrongPassword, "", {} } };
        EXPECT_EQ(ask(box("wrong"), "lan-viewer", true, 10 + i).code, "wrong_password");
    }
    const std::string fourth = box("right horse", "lan-viewer", kStart + 40);
    const auto limited = ask(fourth, "lan-viewer", true, 40);
    EXPECT_EQ(limited.code, "rate_limited");
    EXPECT_EQ(limited.retryAfter, 570);
    EXPECT_EQ(limited.message,
        "Too many unlock attempts. Kovra allows 3 every 10 minutes; try again in 10 minutes.");
    EXPECT_EQ(limited.payload().value("retryAfter", 0), 570);
    EXPECT_EQ(ask(fourth, "lan-viewer", true, 45).code, "stale")
        << "its identifier was recorded before the budget";
    unlockOnType = 1;
    EXPECT_EQ(ask(box("right horse", "lan-viewer", kStart + 620), "lan-viewer", true, 620).code, "unlocked");
}

TEST_F(RemoteUnlockTest, TypistOutcomesBecomeTheirCodesWithTheNote)
{
    unlockOnType = 0;
    struct Case {
        O outcome;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        { O::wrongPassword, "wrong_password", "Your computer did not accept that password." },
        { O::screenSharingOff, "screen_sharing_off",
            "No VNC server is listening on this computer, so Kovra cannot reach its lock screen. Start the "
            "desktop's screen sharing (its VNC server) there, then try again." },
        { O::untrustedServer, "untrusted_server",
            "Something other than the desktop's VNC server answered on this computer, so Kovra did not send your "
            "password." },
        { O::unsupported, "unsupported",
            "This computer's VNC server does not offer the sign-in Kovra uses for unlocking." },
        { O::badPassword, "bad_password",
            "That password has a character Kovra cannot type at the lock screen, or is longer than 63 "
            "characters." },
        { O::failed, "failed", "Kovra could not unlock the computer. Try again, or check the computer in person." },
    };
    int minute = 0;
    for (const auto& c : cases) {
        // A fresh budget per case: each attempt ten minutes after the one before.
        const double at = 10 + 700.0 * minute++;
        results = { { c.outcome, "the note", {} } };
        const auto reply = ask(box("pw", "lan-viewer", kStart + at), "lan-viewer", true, at);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(reply.note, "the note");
        EXPECT_EQ(reply.after, HostState::locked);
    }
    EXPECT_EQ(holds, 0);
}

TEST_F(RemoteUnlockTest, ATypingThatDoesNotTakeIsTriedOnceMoreWithALongerPrime)
{
    unlockOnType = 2; // the second typing takes
    const auto twice = ask(box());
    EXPECT_EQ(twice.code, "unlocked");
    EXPECT_EQ(primes, (std::vector<double> { 3, 5 }));
    EXPECT_EQ(twice.note, "typed the password and Return (typed twice; the first did not take)");
    EXPECT_EQ(typed, (std::vector<std::string> { "right horse", "right horse" }));

    state = HostState::locked;
    unlockOnType = 0; // a locker that never lets go
    primes.clear();
    const auto still = ask(box("right horse", "lan-viewer", kStart + 700), "lan-viewer", true, 700);
    EXPECT_EQ(still.code, "typed_still_locked");
    EXPECT_FALSE(still.ok);
    EXPECT_EQ(still.message,
        "Kovra typed your password, but the computer still reports locked. Try again in a moment, or check the "
        "computer in person.");
    EXPECT_EQ(primes, (std::vector<double> { 3, 5 }));
    EXPECT_EQ(holds, 1) << "only the unlocked request holds the session";
}

TEST_F(RemoteUnlockTest, ASecondRequestWhileOneTypesIsBusyAtOnce)
{
    block = true;
    std::optional<RemoteUnlock::Reply> first;
    std::thread typingThread([&] { first = ask(box()); });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(moved.wait_for(guard, std::chrono::seconds(10), [&] { return typing; }));
    }
    const auto second = ask(box("right horse", "lan-viewer", kStart + 11), "lan-viewer", true, 11);
    EXPECT_EQ(second.code, "busy");
    EXPECT_EQ(second.message, "An unlock is already in progress.");
    {
        std::lock_guard guard(lock);
        block = false;
    }
    moved.notify_all();
    typingThread.join();
    EXPECT_EQ(first->code, "unlocked");
}

TEST(RemoteUnlockAttribution, TheHolderAloneOrTheOneDeviceWhenNobodyHoldsTheFloor)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<std::string> sender;
        std::optional<std::string> holder;
        V roster;
        V room;
        bool allowed;
    };
    const Case cases[] = {
        { "the holder", "ipad-viewer-a1-s1", "ipad-viewer-a1-s1", {}, { "ipad-viewer-a1-s1" }, true },
        { "someone else holds it", "ipad-viewer-a1-s1", "mac-viewer-b2-s1", {},
            { "ipad-viewer-a1-s1", "mac-viewer-b2-s1" }, false },
        { "no identity", std::nullopt, std::nullopt, {}, { "lan-viewer" }, false },
        { "the only device", "lan-viewer", std::nullopt, { "lan-viewer" }, { "lan-viewer" }, true },
        { "one device on two joins", "ipad-viewer-a1-s1", std::nullopt, { "ipad-viewer-a1-s2.auto" },
            { "ipad-viewer-a1-s1" }, true },
        { "a probe is no device", "lan-viewer", std::nullopt, {}, { "lan-viewer", "kovraprobe-x" }, true },
        { "two devices", "lan-viewer", std::nullopt, { "other-viewer" }, { "lan-viewer" }, false },
        { "not in this room", "lan-viewer", std::nullopt, { "lan-viewer" }, {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteUnlock::allowed(c.sender, c.holder, c.roster, c.room), c.allowed) << c.what;
}

TEST(RemoteUnlockTexts, MinutesRoundUpAndEveryUnknownCodeReadsAsAFailure)
{
    const std::pair<std::optional<int>, std::string> minutes[]
        = { { std::nullopt, "a few minutes" }, { -5, "1 minute" }, { 0, "1 minute" }, { 60, "1 minute" },
              { 61, "2 minutes" }, { 600, "10 minutes" } };
    for (const auto& [seconds, text] : minutes)
        EXPECT_EQ(RemoteUnlock::minutes(seconds), text);
    EXPECT_EQ(RemoteUnlock::reply("no_such_code", false, std::nullopt, false).message,
        "Kovra could not unlock the computer. Try again, or check the computer in person.");
}

} // namespace
} // namespace kovra
