// The reopen list: which sessions are saved and which reopen at once, the pause evidence, and the
// list's round trip through the settings file with its age and build rules (a manual wall clock).
#include "app/shell/app_relaunch.h"
#include "app/update/update_reopen.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/session/pause_evidence.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

TEST(UpdateReopenVerdict, whichSessionsAreSaved)
{
    struct Row {
        bool device, control;
        std::optional<double> frame, input, paused;
        UpdateReopenVerdict expected;
    };
    const std::vector<Row> rows {
        { false, true, 1, 1, {}, { false, "no device id" } },
        { true, true, {}, 1, {}, { false, "never showed a picture" } },
        { true, false, 61, 5, {}, { false, "no picture for 61s (dormant)" } },
        { true, false, 900, 5, 1200, { true, "paused by its hidden window 1200s ago with a live picture" } },
        { true, false, 900, 5, 3600, { false, "no picture for 900s (dormant)" } },
        { true, false, 2.7, 45.9, {}, { true, "picture 2s ago, view-only, input 45s ago" } },
        { true, false, 0, {}, {}, { true, "picture 0s ago, view-only, input unreadable" } },
        { true, true, 60, 9999, {}, { true, "picture 60s ago, driving" } },
        { true, true, -1, 1, {}, { false, "no picture for -1s (dormant)" } },
    };
    for (const auto& r : rows)
        EXPECT_EQ(UpdateReopenVerdict::save(r.device, r.control, r.frame, r.input, r.paused), r.expected)
            << r.expected.reason;
}

TEST(UpdateReopenVerdict, whichSavedSessionsReopenAtOnce)
{
    EXPECT_EQ(
        UpdateReopenVerdict::reopen(true, 299.9), (UpdateReopenVerdict { true, "driving, input 299s ago" }));
    EXPECT_EQ(UpdateReopenVerdict::reopen(false, 300),
        (UpdateReopenVerdict { false, "view-only and nobody at this computer for 300s: offered, not reopened" }));
    EXPECT_EQ(UpdateReopenVerdict::reopen(true, std::nullopt),
        (UpdateReopenVerdict { false, "driving, input unreadable: offered, not reopened" }));
    EXPECT_EQ(UpdateReopenVerdict::reopen(false, -2),
        (UpdateReopenVerdict { false, "view-only, input unreadable: offered, not reopened" }));
    // The viewer model asks the same rule: no second copy of it.
    const auto services = viewer::ViewerModelServices::standard();
    EXPECT_EQ(services.reopenVerdict(true, 12), std::nullopt);
    EXPECT_EQ(
        services.reopenVerdict(true, 400), "driving and nobody at this computer for 400s: offered, not reopened");
}

TEST(PauseEvidence, opensOnceWithALivePictureAndCloses)
{
    PauseEvidence p;
    p.hiddenReported(100, 90);
    EXPECT_EQ(p, (PauseEvidence { 100.0, false }));
    p.hiddenReported(200, 195); // still open: its start stays
    EXPECT_EQ(p.at, 100.0);
    p.visibleReported();
    EXPECT_TRUE(p.ended);
    p.hiddenReported(300, 210); // the picture was 90 s old
    EXPECT_EQ(p, (PauseEvidence { std::nullopt, false }));
    p.visibleReported();
    EXPECT_EQ(p, (PauseEvidence { std::nullopt, false }));
}

class ReopenList : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = UpdateReopen::sources();
        auto& s = UpdateReopen::sources();
        s.defaults = platform::Defaults::standard();
        s.sessions = [this] { return sessions; };
        s.sinceInput = [this] { return sinceInput; };
        s.front = [] { return true; };
        s.wallNow = [this] { return wall; };
        s.runningVersion = [this] { return version; };
        s.runningBuild = [this] { return build; };
        s.log = [this](const std::string& line) { lines.push_back(line); };
    }
    void TearDown() override { UpdateReopen::sources() = saved_; }
    bool logged(const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    test::TempHome home;
    UpdateReopen::Sources saved_;
    std::vector<UpdateReopen::LiveSession> sessions;
    std::optional<double> sinceInput = 12;
    double wall = 1'800'000'000;
    std::string version = "2.0", build = "15";
    std::vector<std::string> lines;
};

TEST_F(ReopenList, savedOnDiskThenTakenOnceByTheRules)
{
    sessions = {
        { std::string("kovra-studio"), true, 1.5, std::nullopt },
        { std::string("kovra-studio"), false, 0.5, std::nullopt }, // the same device: the first stays
        { std::nullopt, true, 1, std::nullopt },
        { std::string("attic"), false, std::nullopt, std::nullopt },
        { std::string("den"), false, 900, 1200.0 },
    };
    UpdateReopen::save("2.0 (15)");
    EXPECT_TRUE(logged("update: reopen saved studio: picture 1s ago, driving"));
    EXPECT_TRUE(logged("update: reopen skipped (no device): no device id"));
    EXPECT_TRUE(logged("update: reopen skipped attic: never showed a picture"));
    EXPECT_TRUE(logged("update: saved 2 session(s) to reopen after the relaunch"));

    // On disk when save returns: a fresh reader of the settings file finds the whole list.
    const auto stored = platform::Defaults(platform::Defaults::standard().file()).data(UpdateReopen::kKey);
    ASSERT_TRUE(stored);
    const auto list = nlohmann::json::parse(stored->toStdString());
    EXPECT_EQ(list["version"], "2.0 (15)");
    EXPECT_EQ(list["entries"].size(), 2u);
    EXPECT_EQ(list["entries"][0],
        (nlohmann::json { { "deviceId", "kovra-studio" }, { "controlOn", true }, { "wasFront", true } }));

    wall += 601;
    build = "16"; // a later build of the same version is the one installed
    const auto taken = UpdateReopen::take();
    EXPECT_TRUE(taken.offerOnly);
    ASSERT_EQ(taken.entries.size(), 2u);
    EXPECT_EQ(taken.entries[0], (UpdateReopen::Entry { "kovra-studio", true, true }));
    EXPECT_EQ(taken.entries[1].deviceId, "den");
    EXPECT_TRUE(UpdateReopen::take().entries.empty()); // taken once
}

// A relaunch that installs nothing (the self-heal of a host gone deaf to input calls the app's
// one relaunch) saves the open sessions for the running version first: the new run takes them.
TEST_F(ReopenList, aSelfHealRelaunchSavesTheOpenSessionsForTheNewRun)
{
    sessions = { { std::string("kovra-studio"), true, 1.5, std::nullopt } };
    AppRelaunch::Plan plan;
    plan.job.program = "/bin/true";
    plan.waitLimit = std::chrono::milliseconds(200); // this test process does not end
    plan.quitAfter = std::chrono::milliseconds(10);
    bool quit = false;
    bool savedBeforeQuit = false;
    AppRelaunch::configure(plan, [&] {
        savedBeforeQuit = platform::Defaults::standard().data(UpdateReopen::kKey).has_value();
        quit = true;
    });
    UpdateReopen::linkRelaunch(); // as the launch does
    ASSERT_TRUE(AppRelaunch::relaunch("host input deaf: a test"));
    ASSERT_TRUE(test::pumpUntil([&] { return quit; }));
    AppRelaunch::setBeforeQuit({});
    AppRelaunch::configure(AppRelaunch::standardPlan(), {});
    EXPECT_TRUE(savedBeforeQuit) << "the app quit before the sessions were saved";
    EXPECT_TRUE(logged("update: saved 1 session(s) to reopen after the relaunch"));
    const auto taken = UpdateReopen::take();
    ASSERT_EQ(taken.entries.size(), 1u);
    EXPECT_EQ(taken.entries[0], (UpdateReopen::Entry { "kovra-studio", true, true }));
    EXPECT_FALSE(taken.offerOnly);
}

TEST_F(ReopenList, aStaleFutureOrForeignListIsIgnoredWithItsLine)
{
    sessions = { { std::string("studio"), true, 1, std::nullopt } };
    struct Row {
        double age;
        std::string version, build;
        std::string line;
    };
    const std::vector<Row> rows {
        { 3601, "2.0", "15", "update: ignored a reopen list 3601s old" },
        { -5, "2.0", "15", "update: ignored a reopen list -5s old" },
        { 10, "2.0", "14", "update: ignored a reopen list saved for v2.0 (15) (this is v2.0 (14))" },
        { 10, "2.1", "dev", "update: ignored a reopen list saved for v2.0 (15) (this is v2.1)" },
    };
    for (const auto& r : rows) {
        lines.clear();
        wall = 1'800'000'000;
        UpdateReopen::save("2.0 (15)");
        wall += r.age;
        version = r.version;
        build = r.build;
        EXPECT_TRUE(UpdateReopen::take().entries.empty()) << r.line;
        EXPECT_TRUE(logged(r.line)) << r.line;
        EXPECT_FALSE(platform::Defaults::standard().contains(UpdateReopen::kKey));
    }
    // A fresh list at most 600 s old goes through the reopen verdict; a self-heal list fits any build.
    version = "2.0";
    build = "";
    wall = 1'800'000'000;
    UpdateReopen::save("2.0");
    wall += 600;
    const auto taken = UpdateReopen::take();
    EXPECT_FALSE(taken.offerOnly);
    EXPECT_EQ(taken.entries.size(), 1u);
}

TEST_F(ReopenList, nothingWorthSavingRemovesAnOlderListAndTheViewerModelTakesIt)
{
    sessions = { { std::string("studio"), false, 2, std::nullopt } };
    UpdateReopen::save("2.0 (15)");
    ASSERT_TRUE(platform::Defaults::standard().contains(UpdateReopen::kKey));
    sessions = { { std::string("studio"), false, 61, std::nullopt } };
    UpdateReopen::save("2.0 (15)");
    EXPECT_FALSE(platform::Defaults::standard().contains(UpdateReopen::kKey));
    EXPECT_FALSE(logged("update: saved 0 session(s) to reopen after the relaunch"));

    // The viewer model's taking is this list's take.
    sessions = { { std::string("studio"), false, 2, std::nullopt } };
    UpdateReopen::save("2.0 (15)");
    const auto services = viewer::ViewerModelServices::standard();
    const auto list = services.takeSavedSessions();
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].deviceId, "studio");
    EXPECT_FALSE(list.entries[0].controlOn);
    EXPECT_TRUE(list.entries[0].wasFront);
    EXPECT_FALSE(list.offerOnly);
    EXPECT_TRUE(services.takeSavedSessions().entries.empty());
}

TEST_F(ReopenList, unreadableDataIsDroppedSilently)
{
    platform::Defaults::standard().setData(UpdateReopen::kKey, "{\"at\":\"x\"}");
    EXPECT_TRUE(UpdateReopen::take().entries.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(platform::Defaults::standard().contains(UpdateReopen::kKey));
}

} // namespace
} // namespace kovra
