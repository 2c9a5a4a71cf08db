// The remote-input file writer on a temporary folder, its clock moved by hand.
#include "app/viewer/input/tap/remote_input_file.h"
#include "support/temp_home.h"

#include <QDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace kovra::viewer {
namespace {

nlohmann::json readJson(const std::filesystem::path& file)
{
    std::ifstream in(file);
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

const RemoteInputFile::State kForwarding { true, "immersive", "receives-keys", true, "hid", 0 };

TEST(RemoteInputFile, EncodesCompactSortedVersionOne)
{
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
    EXPECT_EQ(RemoteInputFile::encode(kForwarding, 4242, at),
        R"({"forwarding":true,"hook":"receives-keys","hookPoint":"hid","level":"immersive","pid":4242,)"
        R"("refusedAttempts":0,"updated":1700000000,"v":1,"viewing":true})");
}

TEST(RemoteInputFile, WritesOnChangeLogsOnlyForwardingAndBeatsWhileForwarding)
{
    test::TempHome home;
    const auto file = std::filesystem::path(home.path().toStdString()) / "data" / "remote-input.json";
    ManualClock clock;
    std::vector<std::string> lines;
    RemoteInputFile writer(
        file, [&](const std::string& l) { lines.push_back(l); }, clock);

    writer.publish(kForwarding);
    const auto firstUpdated = readJson(file)["updated"];
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(writer.heartbeatRunning());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "remote-input: forwarding true (level immersive, hook receives-keys); hotkey apps stand aside");

    clock.advance(5);
    writer.publish(kForwarding);
    EXPECT_EQ(readJson(file)["updated"], firstUpdated) << "an unchanged state is not rewritten";
    writer.beat();
    EXPECT_EQ(readJson(file)["updated"].get<long long>(), firstUpdated.get<long long>() + 5)
        << "the heartbeat is";

    auto viewingOnly = kForwarding;
    viewingOnly.viewing = false;
    writer.publish(viewingOnly);
    EXPECT_EQ(readJson(file)["viewing"], false);
    EXPECT_EQ(lines.size(), 1u) << "a change other than forwarding is written, not logged";

    auto idle = viewingOnly;
    idle.forwarding = false;
    writer.publish(idle);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_FALSE(writer.heartbeatRunning()) << "not forwarding and on disk";

    // A state change nobody published reaches the file at the next beat.
    writer.current = [] { return std::optional<RemoteInputFile::State>(kForwarding); };
    writer.beat();
    EXPECT_EQ(readJson(file)["forwarding"], true);
}

TEST(RemoteInputFile, FailedWriteIsRetriedByTheHeartbeatAndLoggedOnce)
{
    test::TempHome home;
    const auto folder = std::filesystem::path(home.path().toStdString()) / "blocked";
    std::ofstream(folder) << "blocker";
    std::vector<std::string> lines;
    RemoteInputFile writer(folder / "remote-input.json", [&](const std::string& l) { lines.push_back(l); });
    auto idle = kForwarding;
    idle.forwarding = false;
    writer.publish(idle);
    EXPECT_TRUE(writer.heartbeatRunning()) << "a state not on disk keeps the heartbeat";
    writer.beat();
    const auto failures = std::count_if(lines.begin(), lines.end(),
        [](const std::string& l) { return l.starts_with("remote-input: could not write "); });
    EXPECT_EQ(failures, 1);
    std::filesystem::remove(folder);
    writer.beat();
    EXPECT_EQ(readJson(folder / "remote-input.json")["viewing"], true);
    EXPECT_FALSE(writer.heartbeatRunning());
}

TEST(RemoteInputFile, ShutdownWritesRestingOrLastStateWithForwardingAndViewingOff)
{
    test::TempHome home;
    const auto file = std::filesystem::path(home.path().toStdString()) / "remote-input.json";
    {
        RemoteInputFile writer(file);
        writer.shutdown();
        const auto j = readJson(file);
        EXPECT_EQ(j["level"], "off");
        EXPECT_EQ(j["hook"], "not-measured");
        EXPECT_EQ(j["hookPoint"], "none");
    }
    RemoteInputFile writer(file);
    auto refused = kForwarding;
    refused.hook = "refused";
    refused.hookPoint = "none";
    refused.refusedAttempts = 3;
    writer.publish(refused);
    writer.shutdown();
    EXPECT_FALSE(writer.heartbeatRunning());
    const auto j = readJson(file);
    EXPECT_EQ(j["forwarding"], false);
    EXPECT_EQ(j["viewing"], false);
    EXPECT_EQ(j["level"], "immersive");
    EXPECT_EQ(j["hook"], "refused");
    EXPECT_EQ(j["refusedAttempts"], 3);
}

} // namespace
} // namespace kovra::viewer
