// Camera and microphone access checks against scripted permissions.
#include "parlane/support/parlane_sdk.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::platform::AuthorizationStatus;
using kovra::platform::CaptureMediaType;
using kovra::platform::SimPermissions;

namespace {

class DeviceAccessTest : public ::testing::Test {
protected:
    void SetUp() override { ParlaneSDK::setPermissions(sim); }
    void TearDown() override { ParlaneSDK::setPermissions(kovra::platform::systemPermissions()); }

    bool ensure(std::set<CaptureMediaType> types)
    {
        return test::await(ParlaneSDK::ensureDeviceAccess(types));
    }

    std::shared_ptr<SimPermissions> sim = std::make_shared<SimPermissions>();
};

QCoro::Task<void> record(QCoro::Task<bool> check, bool* done, bool* result)
{
    *result = co_await check;
    *done = true;
}

constexpr auto V = CaptureMediaType::video;
constexpr auto A = CaptureMediaType::audio;
constexpr auto undetermined = AuthorizationStatus::notDetermined;
constexpr auto authorized = AuthorizationStatus::authorized;
constexpr auto denied = AuthorizationStatus::denied;
constexpr auto restricted = AuthorizationStatus::restricted;

} // namespace

TEST_F(DeviceAccessTest, ChecksEachKindAndAsksOnlyWhileUndecided)
{
    struct Case {
        const char* name;
        AuthorizationStatus video, audio;
        bool grantVideo, grantAudio;
        bool expected;
        std::vector<CaptureMediaType> asked; // by the waiting check
    };
    for (const Case& c : std::initializer_list<Case> {
             { "both authorized", authorized, authorized, false, false, true, {} },
             { "one denied", authorized, denied, true, true, false, {} },
             { "restricted", restricted, authorized, true, true, false, {} },
             { "asks and is granted", undetermined, undetermined, true, true, true, { V, A } },
             // A refused prompt stops the check: the audio kind is never asked.
             { "refused stops", undetermined, undetermined, false, true, false, { V } },
             { "denied first never asks later", denied, undetermined, true, true, false, {} },
             { "unknown status", static_cast<AuthorizationStatus>(9), authorized, true, true, false, {} },
         }) {
        sim = std::make_shared<SimPermissions>();
        ParlaneSDK::setPermissions(sim);
        sim->setStatus(V, c.video);
        sim->setStatus(A, c.audio);
        sim->setGrant(V, c.grantVideo);
        sim->setGrant(A, c.grantAudio);
        EXPECT_EQ(ensure({ V, A }), c.expected) << c.name;
        EXPECT_EQ(sim->requests(), c.asked) << c.name;
    }
}

TEST_F(DeviceAccessTest, EmptySetIsAllowedWithoutAsking)
{
    EXPECT_TRUE(ensure({}));
    EXPECT_TRUE(ParlaneSDK::ensureDeviceAccessSync({}));
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(DeviceAccessTest, BlockingCheckAsksForEveryUndecidedKindAndWaitsForAllAnswers)
{
    sim->setGrant(V, false);
    sim->setGrant(A, true);
    // Both prompts are open at once; the refusal of the first one is only known after the wait.
    EXPECT_FALSE(ParlaneSDK::ensureDeviceAccessSync({ V, A }));
    EXPECT_EQ(sim->requests(), (std::vector<CaptureMediaType> { V, A }));
    EXPECT_EQ(sim->authorizationStatus(V), denied);
    EXPECT_EQ(sim->authorizationStatus(A), authorized);

    // Later, with both decided, nothing is asked again.
    sim->setStatus(V, authorized);
    EXPECT_TRUE(ParlaneSDK::ensureDeviceAccessSync({ V, A }));
    EXPECT_EQ(sim->requests().size(), 2u);
}

TEST_F(DeviceAccessTest, BlockingCheckReturnsAtOnceOnARefusedKindEvenWithPromptsOpen)
{
    sim->setHoldRequests(true); // prompts stay open
    sim->setStatus(A, denied);
    EXPECT_FALSE(ParlaneSDK::ensureDeviceAccessSync({ V, A }));
    EXPECT_EQ(sim->requests(), (std::vector<CaptureMediaType> { V }));
    EXPECT_EQ(sim->answerPending(), 1); // the late answer finds its group still alive
}

TEST_F(DeviceAccessTest, WaitingCheckSuspendsUntilThePromptIsAnswered)
{
    sim->setHoldRequests(true);
    sim->setGrant(V, true);
    bool done = false;
    bool result = false;
    auto watcher = record(ParlaneSDK::ensureDeviceAccess({ V }), &done, &result);
    test::pumpUntil([&] { return !sim->requests().empty(); });
    EXPECT_FALSE(done);
    EXPECT_EQ(sim->answerPending(), 1);
    EXPECT_TRUE(test::pumpUntil([&] { return done; }));
    EXPECT_TRUE(result);
}
