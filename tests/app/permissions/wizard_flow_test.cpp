// The wizard's page flow over the simulated grants, driven as a person would: Get Started, the
// pane opened and the waiting line, a grant arriving while its page waits (the granted state, one
// state file write, the step kept), skip, the done page, Back and Not now; the footer rules; the
// fresh-copy check every third second of waiting; the one automatic relaunch for a fresh input
// grant; the relaunch a ticked-but-dead grant asks for; the input-reading detour.
#include "app/permissions/kit_helpers.h"
#include "app/shell/platform_words.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/wizard/permission_screen.h"
#include "app/permissions/wizard/wizard_text.h"
#include "app/permissions/wizard/wizard_view.h"
#include "kit_fixture.h"

#include <QAbstractButton>

#include <filesystem>

namespace kovra::test {
namespace {

struct WizardFlow : KitFixture {
    std::shared_ptr<platform::SimWorkspace> settings = std::make_shared<platform::SimWorkspace>();
    std::vector<bool> relaunches; ///< each relaunch asked for: true in the background
    bool closed = false;

    void SetUp() override
    {
        KitFixture::SetUp();
        VQPermissionProbes::setSystemSettings(settings);
        VQPermissionWizard::world().relaunch = [this](bool background) { relaunches.push_back(background); };
        VQPermissionState::fileURLOverride = stateFile();
        VQPermissionWizard::StaleRestarts::fileURLOverride
            = std::filesystem::path(home.path().toStdString()) / "r.json";
        for (const char* id : { "screen", "accessibility" })
            vqStore().remove(std::string("VQPermWizard.relaunchTried.") + id);
        useAppPermissions();
    }

    std::filesystem::path stateFile() const
    {
        return std::filesystem::path(home.path().toStdString()) / "state.json";
    }

    void useAppPermissions(std::function<void(std::vector<VQPermission>&)> change = {})
    {
        auto list = KovraPermissionWizard::hostFreePermissions();
        if (change)
            change(list);
        VQPermissionWizard::configure(
            KovraPermissionWizard::product(), KovraPermissionWizard::brand(), list, false);
    }

    std::unique_ptr<VQPermissionWizardView> open(
        std::optional<int> step = std::nullopt, bool forcedDidAsk = false)
    {
        VQPermissionWizardView::Inputs inputs {
            .brand = *VQPermissionWizard::brand,
            .product = VQPermissionWizard::product,
            .permissions = VQPermissionWizard::permissions,
            .onClose = [this] { closed = true; },
            .initialStep = step,
            .forcedDidAsk = forcedDidAsk,
        };
        auto v = std::make_unique<VQPermissionWizardView>(std::move(inputs), true);
        v->resize(660, 870);
        v->appear();
        return v;
    }

    static void press(VQPermissionWizardView& v, const char* name)
    {
        auto* page = v.page();
        ASSERT_TRUE(page) << name;
        auto* button = page->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!button) // the footer's Back
            for (auto* b : v.findChildren<QAbstractButton*>(QString::fromLatin1(name)))
                if (b->isVisibleTo(&v))
                    button = b;
        ASSERT_TRUE(button) << name;
        button->click();
    }

    static QString status(VQPermissionWizardView& v)
    {
        auto* line = v.page()->findChild<WizardText*>(QStringLiteral("kovra.wizard.status"));
        return line ? line->text() : QString();
    }

    static QString primary(VQPermissionWizardView& v)
    {
        auto* b = v.page()->findChild<QAbstractButton*>(QStringLiteral("kovra.wizard.primary"));
        return b ? b->text() : QString();
    }

    static bool footerVisible(VQPermissionWizardView& v)
    {
        for (auto* f : v.findChildren<QWidget*>(QStringLiteral("kovra.wizard.footer")))
            if (f->isVisibleTo(&v))
                return true;
        return false;
    }

    static bool backVisible(VQPermissionWizardView& v)
    {
        for (auto* b : v.findChildren<QWidget*>(QStringLiteral("kovra.wizard.back")))
            if (b->isVisibleTo(&v))
                return true;
        return false;
    }
};

TEST_F(WizardFlow, GetStartedWaitForTheGrantSkipAndFinish)
{
    grants->setScreenCapture(false);
    grants->setAccessibility(false);
    auto v = open();
    EXPECT_EQ(v->step(), -1);
    EXPECT_FALSE(footerVisible(*v)) << "the summary has no footer";
    EXPECT_TRUE(std::filesystem::exists(stateFile())) << "the first reading is recorded";

    press(*v, "kovra.wizard.getStarted");
    ASSERT_EQ(v->step(), 0);
    EXPECT_TRUE(footerVisible(*v));
    EXPECT_FALSE(backVisible(*v)) << "no way back to the summary";
    EXPECT_EQ(primary(*v), "Check Screen capture");
    // The wait count does nothing before the first press.
    v->permissionPage()->waitTick();
    EXPECT_EQ(v->permissionPage()->state().waitedSeconds, 0);

    press(*v, "kovra.wizard.primary");
    EXPECT_EQ(
        settings->opened(), std::vector<std::filesystem::path> { VQPermissionProbes::Pane::screenRecording });
    EXPECT_EQ(count("prompt: Screen capture reads off; asking the system for it"), 1);
    EXPECT_EQ(primary(*v), "Waiting for the X server");
    EXPECT_TRUE(status(*v).startsWith("Nothing opens on this desktop to switch it on in"));
    EXPECT_TRUE(status(*v).endsWith("Restart Kovra."));
    v->permissionPage()->waitTick();
    v->permissionPage()->waitTick();
    EXPECT_EQ(v->permissionPage()->state().waitedSeconds, 2);

    // The grant arrives while the page waits: the granted state on the same page, one write.
    std::filesystem::remove(stateFile());
    grants->setScreenCapture(true);
    v->refresh();
    EXPECT_EQ(v->step(), 0);
    EXPECT_TRUE(v->granted().at("screen"));
    EXPECT_EQ(primary(*v), "Continue");
    EXPECT_EQ(status(*v), "Screen capture is on.");
    EXPECT_FALSE(v->page()->findChild<QAbstractButton*>(QStringLiteral("kovra.wizard.skip")));
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
    std::filesystem::remove(stateFile());
    v->refresh();
    EXPECT_FALSE(std::filesystem::exists(stateFile())) << "nothing changed, nothing written";

    press(*v, "kovra.wizard.primary");
    ASSERT_EQ(v->step(), 1);
    EXPECT_TRUE(backVisible(*v));
    EXPECT_EQ(status(*v),
        platformText("You can still watch this computer from anywhere. You just cannot type or click on it remotely."));
    press(*v, "kovra.wizard.skip");
    EXPECT_EQ(VQPermissionWizard::skippedIDs(), std::set<std::string> { "accessibility" });
    ASSERT_EQ(v->step(), 2);
    auto* line = v->page()->findChild<WizardText*>(QStringLiteral("status"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(),
        platformText("Kovra Desktop works now. Input control is still off. You can still watch this computer from "
                     "anywhere. You just cannot type or click on it remotely."));
    EXPECT_TRUE(backVisible(*v));
    press(*v, "kovra.wizard.back");
    EXPECT_EQ(v->step(), 1);
    v->advance();
    EXPECT_EQ(v->step(), 2);
    EXPECT_FALSE(closed);
    press(*v, "kovra.wizard.doneButton");
    EXPECT_TRUE(closed);
}

TEST_F(WizardFlow, GetStartedOpensTheFirstPermissionThatIsOffAndNotNowSkipsTheRest)
{
    struct Case {
        bool screen, ax;
        int step;
    };
    for (const Case c : { Case { false, false, 0 }, Case { true, false, 1 }, Case { false, true, 0 },
             Case { true, true, 2 } }) {
        grants->setScreenCapture(c.screen);
        grants->setAccessibility(c.ax);
        auto v = open();
        press(*v, "kovra.wizard.getStarted");
        EXPECT_EQ(v->step(), c.step) << c.screen << c.ax;
    }
    vqStore().remove("VQPermissionWizard.skipped.kovra");
    grants->setScreenCapture(true);
    grants->setAccessibility(false);
    auto v = open();
    press(*v, "kovra.wizard.notNow");
    EXPECT_TRUE(closed);
    EXPECT_EQ(v->step(), -1);
    EXPECT_EQ(VQPermissionWizard::skippedIDs(), std::set<std::string> { "accessibility" });
}

TEST_F(WizardFlow, FooterRulesForOneAndForNoPermissions)
{
    grants->setScreenCapture(false);
    useAppPermissions([](std::vector<VQPermission>& list) { list.resize(1); });
    auto one = open();
    press(*one, "kovra.wizard.getStarted");
    EXPECT_EQ(one->step(), 0);
    EXPECT_FALSE(footerVisible(*one)) << "a single permission page has no footer";
    EXPECT_EQ(one->permissionPage()->state().stepText(), "Step 1 of 1");
    one->advance();
    EXPECT_EQ(one->step(), 1);
    EXPECT_TRUE(backVisible(*one)) << "the done page goes back to it";
    press(*one, "kovra.wizard.back");
    EXPECT_EQ(one->step(), 0);

    useAppPermissions([](std::vector<VQPermission>& list) { list.clear(); });
    auto none = open();
    press(*none, "kovra.wizard.getStarted");
    EXPECT_EQ(none->step(), 0);
    EXPECT_TRUE(none->page()->objectName() == "kovra.wizard.done");
    EXPECT_FALSE(footerVisible(*none));
}

TEST_F(WizardFlow, AFreshCopyIsAskedEveryThirdSecondOfWaitingAndADeclinedRestartWaitsOn)
{
    grants->setScreenCapture(false);
    int asks = 0;
    bool accept = false;
    int restarts = 0;
    VQPermissionWizard::freshProcessGrants = [&]() -> std::optional<GrantMap> {
        ++asks;
        return GrantMap { { "screen", true }, { "accessibility", false } };
    };
    VQPermissionWizard::restartThisProcess = [&] {
        ++restarts;
        return accept;
    };
    auto v = open(0);
    ASSERT_EQ(v->step(), 0);
    press(*v, "kovra.wizard.primary");
    // The press's own prompt asks a fresh copy first (and tries its restart).
    runUntil(now);
    const int pressAsks = asks, pressRestarts = restarts;
    EXPECT_EQ(pressAsks, 1);
    auto* page = v->permissionPage();
    for (int t = 1; t <= 3; ++t) {
        page->waitTick();
        runUntil(now);
        EXPECT_EQ(asks - pressAsks, t == 3 ? 1 : 0) << t;
    }
    EXPECT_EQ(restarts - pressRestarts, 1);
    EXPECT_FALSE(page->state().restarting) << "the declined restart leaves the page waiting";
    EXPECT_TRUE(status(*v).startsWith("Nothing opens on this desktop"));

    // While one question is out, no second one starts.
    accept = true;
    std::filesystem::remove(std::filesystem::path(home.path().toStdString()) / "r.json"); // recent restarts
    for (int t = 4; t <= 6; ++t)
        page->waitTick();
    EXPECT_TRUE(page->state().freshInFlight);
    page->checkFreshProcess();
    EXPECT_EQ(posted.size(), 1u);
    runUntil(now);
    EXPECT_EQ(asks - pressAsks, 2);
    EXPECT_EQ(restarts - pressRestarts, 2);
    EXPECT_TRUE(page->state().restarting);
    EXPECT_EQ(status(*v), "The X server offers it now. Restarting Kovra Desktop so it can see that.");
    for (int t = 7; t <= 9; ++t)
        page->waitTick();
    runUntil(now);
    EXPECT_EQ(asks - pressAsks, 2) << "no check while restarting";

    // A forced asked state (a screenshot) never asks.
    auto shot = open(0, true);
    for (int t = 1; t <= 6; ++t)
        shot->permissionPage()->waitTick();
    runUntil(now);
    EXPECT_EQ(asks - pressAsks, 2);
    EXPECT_EQ(shot->permissionPage()->state().waitedSeconds, 6);
}

// Once the grant is here the page stops waiting: no count, and no fresh copy of the app started
// every third second until the person presses Continue.
TEST_F(WizardFlow, AGrantedPageStartsNoFreshCopies)
{
    grants->setScreenCapture(false);
    int asks = 0;
    VQPermissionWizard::freshProcessGrants = [&]() -> std::optional<GrantMap> {
        ++asks;
        return GrantMap { { "screen", false } };
    };
    auto v = open(0);
    ASSERT_EQ(v->step(), 0);
    press(*v, "kovra.wizard.primary");
    runUntil(now);
    auto* page = v->permissionPage();
    for (int t = 1; t <= 3; ++t)
        page->waitTick();
    runUntil(now);
    const int waiting = asks;
    EXPECT_GE(waiting, 1) << "a waiting page asks a fresh copy at its third second";
    EXPECT_EQ(page->state().waitedSeconds, 3);

    grants->setScreenCapture(true);
    v->refresh();
    ASSERT_EQ(primary(*v), "Continue");
    page = v->permissionPage();
    ASSERT_TRUE(page);
    for (int t = 4; t <= 12; ++t)
        page->waitTick();
    runUntil(now);
    EXPECT_EQ(asks, waiting) << "fresh copies started after the grant arrived";
    EXPECT_EQ(page->state().waitedSeconds, 3) << "the waiting count went on past the grant";
    EXPECT_FALSE(page->state().freshInFlight);
}

TEST_F(WizardFlow, AFreshInputGrantRelaunchesOnceThenTheMarkGoesWithTheGrant)
{
    grants->setScreenCapture(true);
    grants->setAccessibility(false);
    grants->setListenEvent(platform::ListenAccess::denied);
    auto v = open(1);
    EXPECT_TRUE(relaunches.empty());
    std::filesystem::remove(stateFile());
    grants->setListenEvent(platform::ListenAccess::granted);
    const GrantMap before = v->granted();
    v->refresh();
    EXPECT_EQ(relaunches, std::vector<bool> { true }) << "in the background";
    EXPECT_TRUE(vqStore().boolValue("VQPermWizard.relaunchTried.accessibility"));
    EXPECT_EQ(v->granted(), before);
    EXPECT_FALSE(std::filesystem::exists(stateFile())) << "that refresh ends at once";
    v->refresh();
    EXPECT_EQ(relaunches.size(), 1u) << "at most once";
    grants->setAccessibility(true);
    v->refresh();
    EXPECT_FALSE(vqStore().contains("VQPermWizard.relaunchTried.accessibility"));

    // A restart that did not hold on this Mac rules the relaunch out.
    relaunches.clear();
    grants->setAccessibility(false);
    grants->setListenEvent(platform::ListenAccess::denied);
    kit::storeSet("VQPermissionWizard.restartDidNotHold.kovra", { "accessibility" });
    auto again = open(1);
    grants->setListenEvent(platform::ListenAccess::granted);
    again->refresh();
    EXPECT_TRUE(relaunches.empty());
    vqStore().remove("VQPermissionWizard.restartDidNotHold.kovra");
}

TEST_F(WizardFlow, ATickedButDeadGrantAsksForARelaunchFirstThenTheRepair)
{
    grants->setScreenCapture(false);
    useAppPermissions([](std::vector<VQPermission>& list) { list[0].checkboxProbe = [] { return true; }; });
    auto v = open(0);
    EXPECT_EQ(primary(*v), "Relaunch Kovra Desktop");
    EXPECT_TRUE(v->page()->findChild<QWidget*>(QStringLiteral("repair")));
    EXPECT_FALSE(v->page()->findChild<QWidget*>(QStringLiteral("guidance")));
    press(*v, "kovra.wizard.primary");
    EXPECT_EQ(relaunches, std::vector<bool> { false }) << "in the foreground";
    EXPECT_TRUE(settings->opened().empty()) << "nothing opened";
    v->refresh();
    EXPECT_EQ(primary(*v), "Check Screen capture");
    EXPECT_EQ(v->page()->findChildren<WizardText*>(QStringLiteral("repairStep")).size(), 3);
    press(*v, "kovra.wizard.primary");
    EXPECT_EQ(primary(*v), "Waiting for the X server");
    EXPECT_EQ(settings->opened().size(), 1u);
}

TEST_F(WizardFlow, TrustedButNotListeningOpensInputMonitoringWithoutAsking)
{
    grants->setScreenCapture(true);
    grants->setAccessibility(true);
    grants->setListenEvent(platform::ListenAccess::denied);
    useAppPermissions([](std::vector<VQPermission>& list) { list[1].probe = [] { return false; }; });
    int requests = 0;
    VQPermissionWizard::permissions[1].request = [&] { ++requests; };
    auto v = open(1);
    EXPECT_EQ(primary(*v), "Check Input reading");
    relaunches.clear();
    // No relaunch: the listen check has answered denied on every refresh so far.
    press(*v, "kovra.wizard.primary");
    EXPECT_EQ(
        settings->opened(), std::vector<std::filesystem::path> { VQPermissionProbes::Pane::inputMonitoring });
    EXPECT_EQ(requests, 0) << "the permission is not asked for again";
}

} // namespace
} // namespace kovra::test

namespace kovra::test {
namespace {

TEST_F(WizardFlow, AThemeChangeRedrawsTheOpenPageInItsColours)
{
    grants->setScreenCapture(false);
    auto accent = std::make_shared<QColor>(Qt::red);
    VQWizardBrand brand([accent](bool) { return *accent; }, [](bool) { return QColor(Qt::white); },
        [](bool) { return QColor(Qt::gray); }, [](bool) { return QColor(Qt::black); },
        [](bool) { return QColor(Qt::black); }, {}, {});
    VQPermissionWizard::configure(
        KovraPermissionWizard::product(), brand, KovraPermissionWizard::hostFreePermissions(), false);
    auto v = open(0);
    auto buttonFill = [&] {
        auto* b = v->page()->findChild<QAbstractButton*>(QStringLiteral("kovra.wizard.primary"));
        const QImage picture = b->grab().toImage();
        return picture.pixelColor(4, picture.height() / 2);
    };
    press(*v, "kovra.wizard.primary");
    EXPECT_EQ(buttonFill().rgb(), QColor(Qt::red).rgb());
    *accent = QColor(Qt::green);
    v->refresh();
    EXPECT_EQ(buttonFill().rgb(), QColor(Qt::green).rgb());
    EXPECT_EQ(primary(*v), "Waiting for the X server") << "the page keeps its own state";
}

} // namespace
} // namespace kovra::test
