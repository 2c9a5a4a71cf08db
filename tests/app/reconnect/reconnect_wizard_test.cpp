// The wizard over a temporary home and a machine id the test sets: the first launch, the same
// computer, a move with everything in place, a move with something to do (window, Done, the quiet
// launch after it), the close button, no machine id, the merge that never drops an entry; and the
// window shot's files, its unwritable folder and a check that never answers.
#include "app/reconnect/reconnect_wizard.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

namespace W = VQReconnectWizard;
namespace M = VQDeviceMove;
using S = VQReconnectStatus;

class ReconnectWizard : public ::testing::Test {
protected:
    void SetUp() override
    {
        M::rawIDSource = [this] { return machine; };
        M::deviceNameSource = [this] { return name; };
        W::reset();
        W::onEvent = [this](const std::string& e) { events.push_back(e); };
    }
    void TearDown() override
    {
        W::reset();
        M::rawIDSource = {};
        M::deviceNameSource = {};
    }
    VQReconnectItem row(std::string id, S* answer, bool optional = false)
    {
        VQReconnectItem i;
        i.id = std::move(id);
        i.title = i.id;
        i.actionLabel = "Fix";
        i.isOptional = optional;
        i.check = [answer, this](VQReconnectItem::Reply reply) {
            ++checks;
            reply(*answer);
        };
        return i;
    }
    // A launch: configure, then presentIfMoved, then the loop until its first refresh ran.
    bool launch(std::vector<VQReconnectItem> items)
    {
        W::configure(
            { "Kovra Desktop", "kovra" }, [](bool) { return QColor(Qt::darkBlue); }, std::move(items));
        const bool moved = W::presentIfMoved();
        test::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        return moved;
    }

    test::TempHome home;
    std::optional<std::string> machine = "machine-one";
    std::optional<std::string> name = "Studio";
    std::vector<std::string> events;
    int checks = 0;
};

TEST_F(ReconnectWizard, FirstLaunchThenSameComputer)
{
    S screen = S::connected("Allowed");
    EXPECT_FALSE(launch({ row("screen", &screen) }));
    const auto first = M::load("kovra");
    ASSERT_TRUE(first) << "written during configure";
    EXPECT_EQ(first->fingerprint, M::fingerprint("machine-one", "kovra"));
    EXPECT_TRUE(first->lastConnected.empty());
    EXPECT_EQ(checks, 0);
    name = "Studio Renamed";
    EXPECT_FALSE(launch({ row("screen", &screen) }));
    EXPECT_EQ(checks, 1) << "one background check of every item";
    EXPECT_FALSE(W::window);
    const auto touched = M::load("kovra");
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->deviceName, "Studio Renamed");
    EXPECT_EQ(touched->lastConnected.at("screen"), "Allowed");
    EXPECT_TRUE(events.empty());
}

TEST_F(ReconnectWizard, AMoveWithEverythingInPlaceOpensNothing)
{
    S screen = S::connected("Allowed"), optional = S::needsAction();
    launch({ row("screen", &screen) });
    machine = "machine-two";
    EXPECT_TRUE(launch({ row("screen", &screen), row("tunnel", &optional, true) }));
    EXPECT_FALSE(W::window);
    EXPECT_EQ(events, std::vector<std::string> { "reconnect_all_clear" });
    EXPECT_EQ(M::load("kovra")->fingerprint, M::fingerprint("machine-two", "kovra"));
    // An empty checklist after a move reads all connected too.
    machine = "machine-three";
    events.clear();
    EXPECT_TRUE(launch({}));
    EXPECT_EQ(events, std::vector<std::string> { "reconnect_all_clear" });
}

TEST_F(ReconnectWizard, AMoveWithSomethingToDoOpensUntilDoneAndTheNextLaunchIsQuiet)
{
    S screen = S::connected("Allowed"), account = S::connected("Signed in as a@b.c");
    launch({ row("screen", &screen), row("account", &account, true) });
    W::touch();
    test::pumpUntil([&] { return M::load("kovra") && M::load("kovra")->lastConnected.size() == 2; });
    machine = "machine-two";
    screen = S::needsAction();
    account = S::needsAction();
    EXPECT_TRUE(launch({ row("screen", &screen), row("account", &account, true) }));
    ASSERT_TRUE(W::window);
    EXPECT_EQ(events, std::vector<std::string> { "reconnect_shown" });
    ASSERT_TRUE(W::model);
    EXPECT_EQ(W::model->movedFrom(), "Studio");
    EXPECT_EQ(W::model->subtitle(W::model->items()[0]), "Previously allowed");
    EXPECT_EQ(W::model->subtitle(W::model->items()[1]), "Previously signed in as a@b.c");
    // A second show fronts the same window and says so again.
    QWidget* open = W::window;
    W::show(W::model);
    EXPECT_EQ(W::window, open);
    W::finish();
    EXPECT_EQ(events.back(), "reconnect_done_pending");
    EXPECT_FALSE(W::window);
    EXPECT_FALSE(W::model);
    const auto written = M::load("kovra");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->fingerprint, M::fingerprint("machine-two", "kovra"));
    EXPECT_EQ(written->lastConnected.at("screen"), "Allowed") << "entries are never dropped";
    events.clear();
    EXPECT_FALSE(launch({ row("screen", &screen), row("account", &account, true) }));
    EXPECT_FALSE(W::window);
}

TEST_F(ReconnectWizard, TheCloseButtonWritesTheRecordWithoutAnEvent)
{
    S screen = S::needsAction();
    launch({ row("screen", &screen) });
    machine = "machine-two";
    EXPECT_TRUE(launch({ row("screen", &screen) }));
    ASSERT_TRUE(W::window);
    events.clear();
    W::window->close();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(W::window);
    EXPECT_EQ(M::load("kovra")->fingerprint, M::fingerprint("machine-two", "kovra"));
    EXPECT_EQ(W::pendingMove, M::Result::sameDevice());
}

TEST_F(ReconnectWizard, OnDemandItOpensWithoutAMoveAndFrontsTheOpenWindow)
{
    S screen = S::connected("Allowed");
    launch({ row("screen", &screen) });
    W::present();
    ASSERT_TRUE(W::window);
    ASSERT_TRUE(W::model);
    EXPECT_FALSE(W::model->movedFrom());
    EXPECT_EQ(W::model->statuses().at("screen"), screen);
    const auto first = W::model;
    QWidget* open = W::window;
    W::present();
    EXPECT_EQ(W::window, open);
    EXPECT_EQ(W::model, first) << "the open window keeps drawing its own model";
    EXPECT_EQ(events, (std::vector<std::string> { "reconnect_shown", "reconnect_shown" }));
    W::finish();
    EXPECT_EQ(events.back(), "reconnect_done_all_clear");
}

TEST_F(ReconnectWizard, WithoutAMachineIdNothingIsEverWritten)
{
    machine.reset();
    S screen = S::needsAction();
    EXPECT_FALSE(launch({ row("screen", &screen) }));
    EXPECT_EQ(checks, 1) << "the checks still run once";
    W::present();
    ASSERT_TRUE(W::window);
    W::finish();
    EXPECT_FALSE(std::filesystem::exists(M::recordURL("kovra")));
}

TEST_F(ReconnectWizard, WindowShotFilesUnwritableFolderAndAStuckCheck)
{
    QTemporaryDir out;
    const std::string folder = out.path().toStdString() + "/shots";
    testing::internal::CaptureStdout();
    EXPECT_EQ(W::runWindowshotCLI(folder, std::nullopt, "Studio"), 0);
    const std::string wrote = testing::internal::GetCapturedStdout();
    EXPECT_NE(wrote.find("wrote " + folder + "/reconnect-light.png 540x"), std::string::npos) << wrote;
    EXPECT_LT(wrote.find("reconnect-light.png"), wrote.find("reconnect-dark.png"));
    EXPECT_GT(std::filesystem::file_size(folder + "/reconnect-dark.png"), 1000u);

    // A plain file where the folder should be.
    const std::string blocked = out.path().toStdString() + "/file";
    std::ofstream(blocked) << "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(W::runWindowshotCLI(blocked, std::nullopt, std::nullopt), 1);
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 2);
    EXPECT_EQ(refused.rfind("FAIL could not write " + blocked + "/reconnect-light.png: ", 0), 0u) << refused;

    VQReconnectItem stuck;
    stuck.id = "stuck";
    stuck.check = [](VQReconnectItem::Reply) {};
    W::windowshotWaitMs = 200;
    testing::internal::CaptureStdout();
    EXPECT_EQ(W::runWindowshotCLI(folder + "2", std::vector { stuck }, std::nullopt), 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "FAIL could not render light\nFAIL could not render dark\n");
    W::windowshotWaitMs = 30000;
}

} // namespace
} // namespace kovra
