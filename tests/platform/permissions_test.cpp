// Capture permissions: this machine's answers and the scripted backend.
#include "platform/permissions.h"
#include "platform/sim/sim_permissions.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

using namespace kovra::platform;

TEST(Permissions, LinuxGrantsEveryKind)
{
    auto system = systemPermissions();
    for (const auto type : { CaptureMediaType::video, CaptureMediaType::audio }) {
        EXPECT_EQ(system->authorizationStatus(type), AuthorizationStatus::authorized);
        std::promise<bool> answer;
        system->requestAccess(type, [&](bool granted) { answer.set_value(granted); });
        EXPECT_TRUE(answer.get_future().get());
    }
}

TEST(Permissions, SimulatedPromptsAnswerOffTheCallingThreadAndDecideTheStatus)
{
    SimPermissions sim;
    EXPECT_EQ(sim.authorizationStatus(CaptureMediaType::video), AuthorizationStatus::notDetermined);
    sim.setGrant(CaptureMediaType::video, true);
    for (const auto& [type, granted, status] :
        std::vector<std::tuple<CaptureMediaType, bool, AuthorizationStatus>> {
            { CaptureMediaType::video, true, AuthorizationStatus::authorized },
            { CaptureMediaType::audio, false, AuthorizationStatus::denied },
        }) {
        std::promise<std::pair<bool, std::thread::id>> answer;
        sim.requestAccess(type, [&](bool g) { answer.set_value({ g, std::this_thread::get_id() }); });
        const auto [result, thread] = answer.get_future().get();
        EXPECT_EQ(result, granted);
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(sim.authorizationStatus(type), status);
    }

    sim.setHoldRequests(true);
    bool answered = false;
    sim.requestAccess(CaptureMediaType::audio, [&](bool) { answered = true; });
    EXPECT_FALSE(answered);
    EXPECT_EQ(sim.answerPending(), 1);
    EXPECT_TRUE(answered);
    EXPECT_EQ(sim.requests().size(), 3u);
}

TEST(Permissions, SimulatedGrantsReadAsWritten)
{
    const auto g
        = SimulatedGrants::parse("screen=off,accessibility=on,listenEvent=denied,postEvent=off,bogus=1");
    EXPECT_EQ(g.screen, false);
    EXPECT_EQ(g.accessibility, true);
    EXPECT_EQ(g.postEvent, false);
    EXPECT_EQ(g.listenEvent, ListenAccess::denied);
    const auto loose = SimulatedGrants::parse("screen=maybe,,listenEvent=unknown,accessibility");
    EXPECT_EQ(loose.screen, std::nullopt) << "an unknown value is ignored";
    EXPECT_EQ(loose.accessibility, std::nullopt);
    EXPECT_EQ(loose.listenEvent, ListenAccess::unknown);
    EXPECT_EQ(SimulatedGrants::parse("").screen, std::nullopt);
}

TEST(Permissions, SimulatedGrantsFromAFileFollowItsChanges)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string file = (folder.path() + "/grants").toStdString();
    const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
    write("screen=off\naccessibility = on\n");
    qputenv("KOVRA_SIM_GRANTS", "screen=on,postEvent=off");
    qputenv("KOVRA_SIM_GRANTS_FILE", QByteArray::fromStdString(file));
    const auto first = SimulatedGrants::current();
    EXPECT_EQ(first.screen, false) << "the file is read in place of the variable";
    EXPECT_EQ(first.accessibility, true);
    EXPECT_EQ(first.postEvent, std::nullopt);
    write("screen=on\n");
    EXPECT_EQ(SimulatedGrants::current().screen, true) << "a change is read at the next question";
    std::filesystem::remove(file);
    EXPECT_EQ(SimulatedGrants::current().screen, std::nullopt) << "a missing file simulates nothing";
    qunsetenv("KOVRA_SIM_GRANTS_FILE");
    EXPECT_EQ(SimulatedGrants::current().postEvent, false);
    qunsetenv("KOVRA_SIM_GRANTS");
}
