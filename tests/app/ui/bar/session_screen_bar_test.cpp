// The session bar on the session screen: floated over the picture by the container, its transport
// chip and rebuild badge and the health strip under the picture fed by the session's own records.
#include "app/ui/session/session_screen.h"
#include "app/viewer/bar/session_figures.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "support/temp_home.h"

#include <QAction>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPointer>
#include <QToolTip>
#include <gtest/gtest.h>

#include <memory>

namespace kovra::ui {
namespace {

struct ScreenBarRig {
    test::TempHome home;
    platform::Defaults defaults = platform::Defaults::standard();
    viewer::QualityStore quality { defaults };
    viewer::BudgetStore budget { defaults };
    viewer::ConstantFPSStore cfps { defaults };
    viewer::ManualClock clock;
    viewer::control::ManualTimers timers { clock };
    viewer::NotificationCenter center;
    std::unique_ptr<SessionBarStore> store;
    FloatingSurfaces surfaces;
    viewer::SessionStats stats;
    SessionTelemetry telemetry { &clock };
    SessionTransport transport { SessionTransport::Dependencies {} };
    RebuildLedger ledger;
    bool stripOn = false;
    std::vector<std::string> cableAsks;

    ScreenBarRig()
    {
        defaults.setBool("viewer.bar.rehomed.133", true);
        store = std::make_unique<SessionBarStore>(defaults);
    }

    std::unique_ptr<SessionScreen> screen(const std::string& url)
    {
        SessionScreen::Services s { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
        s.bar.store = store.get();
        s.bar.surfaces = &surfaces;
        s.bar.environment.panelThickness = [](const QWidget*) { return 0.0; };
        s.bar.stats = &stats;
        s.bar.telemetry = &telemetry;
        s.bar.transport = &transport;
        s.bar.ledger = &ledger;
        // A cable answers: the chip's switch is open.
        s.bar.legs = [](const std::string&) { return LegSwitchFacts { false, std::nullopt, true, true }; };
        s.bar.switchToCable = [this](const std::string& room) { cableAsks.push_back(room); };
        s.bar.healthStripOn = [this] { return stripOn; };
        auto screen = std::make_unique<SessionScreen>(
            SessionScreenArgs { url, "Studio", std::nullopt, false, "mac1", false, {} }, new QWidget, s);
        screen->resize(800, 600);
        screen->show();
        return screen;
    }
};

const std::string kRelayUrl
    = "https://kovradesktop.net/s?room=kovra-mac1&url=wss://relay.kovradesktop.net/rtc";

TEST(SessionScreenBar, FloatsOverThePictureAtItsAnchorAndFollowsTheStore)
{
    ScreenBarRig rig;
    auto screen = rig.screen(kRelayUrl);
    QWidget* bar = screen->barContent();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(screen->transportChip(), nullptr);
    EXPECT_TRUE(bar->isAncestorOf(screen->transportChip()));
    EXPECT_EQ(rig.surfaces.claims().at(FloatingSurfaces::sessionBarId), BarAnchor::topCenter);
    const QWidget* stage = bar->parentWidget();
    EXPECT_EQ(bar->geometry().top(), 8);
    EXPECT_NEAR(bar->geometry().center().x(), stage->width() / 2, 1);

    rig.store->setPlacement({ BarAnchor::bottomTrailing });
    EXPECT_EQ(bar->geometry().right(), stage->width() - 8 - 1);
    EXPECT_EQ(bar->geometry().bottom(), stage->height() - 8 - 1);

    // A side anchor makes the bar compact: the chip keeps only its icon.
    rig.store->setPlacement({ BarAnchor::leadingCenter });
    EXPECT_TRUE(screen->transportChip()->shown().label.empty());
    rig.store->setPlacement({ BarAnchor::topLeading });
    EXPECT_EQ(screen->transportChip()->shown().label, "Relay");

    // Detached, the bar lives in its own panel; docked again, back over the picture.
    rig.store->setDetached(true);
    ASSERT_NE(screen->barContainer().detachedPanel(), nullptr);
    EXPECT_EQ(bar->window(), screen->barContainer().detachedPanel());
    rig.store->setDetached(false);
    EXPECT_EQ(bar->parentWidget(), stage);
    EXPECT_EQ(bar->geometry().topLeft(), QPoint(8, 8));

    // A screen that goes while its bar is detached takes the panel with it.
    rig.store->setDetached(true);
    QPointer<QWidget> panel = screen->barContainer().detachedPanel();
    ASSERT_TRUE(panel);
    screen.reset();
    ASSERT_TRUE(!panel || panel->isHidden());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(panel);
    EXPECT_EQ(rig.surfaces.claims().count(FloatingSurfaces::sessionBarId), 0u);
}

// An item of the bar names itself with its own label: the pointer over it brings no second tip,
// the bar's placement tip ("Top center. Drag to snap it…"), over that label.
TEST(SessionScreenBar, AnItemOfTheBarShowsNoPlacementTipOverItsOwnLabel)
{
    ScreenBarRig rig;
    auto screen = rig.screen(kRelayUrl);
    QWidget* bar = screen->barContent();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(bar->toolTip().contains(QStringLiteral("Drag to snap"))) << bar->toolTip().toStdString();
    int items = 0;
    for (QWidget* item : bar->findChildren<QWidget*>()) {
        if (!item->isVisible() || !item->toolTip().isEmpty() || item->size().isEmpty())
            continue;
        ++items;
        QToolTip::hideText();
        const QPoint at = item->rect().center();
        QHelpEvent over(QEvent::ToolTip, at, item->mapToGlobal(at));
        QCoreApplication::sendEvent(item, &over);
        EXPECT_FALSE(QToolTip::isVisible() && QToolTip::text().contains(QStringLiteral("Drag to snap")))
            << item->metaObject()->className() << " " << item->objectName().toStdString();
    }
    EXPECT_GT(items, 0) << "no item of the bar was pointed at";
    QToolTip::hideText();
}

TEST(SessionScreenBar, TheChipNamesTheLegTheSessionRecordsOrItsAddressImplies)
{
    struct Case {
        std::string url;
        std::optional<std::string> recorded; // the ladder's word for room "kovra-mac1"
        std::optional<std::string> shown; // none: no chip
    };
    const std::vector<Case> cases {
        { kRelayUrl, std::nullopt, "Relay" },
        { kRelayUrl, "Wi-Fi", "Wi-Fi" },
        { "https://kovradesktop.net/s?room=kovra-mac1&url=ws://10.77.0.9:7880/rtc", std::nullopt,
            "Rozeruva" },
        { "https://kovradesktop.net/s?room=kovra-mac1", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        ScreenBarRig rig;
        auto screen = rig.screen(c.url);
        if (c.recorded) // recorded after the screen is up: the chip follows the record
            rig.transport.set(
                "kovra-mac1", { *c.recorded, "Directly to the host.", SessionTransport::Tone::best });
        TransportChipButton* chip = screen->transportChip();
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->isVisible(), c.shown.has_value()) << c.url;
        if (c.shown) {
            EXPECT_EQ(chip->shown().label, *c.shown) << c.url;
        }
    }
}

TEST(SessionScreenBar, LiveFiguresRebuildsAndTheHealthStripFollowTheSession)
{
    ScreenBarRig rig;
    auto screen = rig.screen(kRelayUrl);
    TransportChipButton* chip = screen->transportChip();
    RebuildBadgeLabel* badge = screen->rebuildBadge();
    ASSERT_TRUE(chip && badge);
    EXPECT_FALSE(badge->isVisible()) << "no rebuild yet";
    EXPECT_EQ(chip->toolTip().toStdString().find("Live"), std::string::npos);
    EXPECT_FALSE(screen->healthStrip()->isVisible());

    // A stats tick: the chip's help carries the live figures.
    rig.stats.update(R"({"rtt":"34 ms","fps":"60","kbps":"12500","res":"1920x1080","decodeMs":"2.1"})");
    EXPECT_NE(chip->toolTip().toStdString().find("Live (most recent session tick):"), std::string::npos);
    EXPECT_NE(chip->accessibleName().toStdString().find("34 ms"), std::string::npos);

    // The session rebuilt twice: the badge counts, the chip's menu sums up.
    rig.ledger.note("kovra-mac1", "Moved to the cable", 1.0);
    rig.ledger.note("kovra-mac1", "no publisher for 20 s", 2.0);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), QStringLiteral("⟳ 2"));
    EXPECT_EQ(badge->toolTip().toStdString(),
        "Rebuilt 2 times: 1 moved legs, 1 the host stopped sending\nLast: the host stopped sending its "
        "screen; the session asked for it again.");
    chip->refresh();
    const auto& texts = chip->shown().menuTexts;
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "Rebuilt 2 times: 1 moved legs, 1 the host stopped sending"),
        texts.end());

    // The menu's switch reaches the failover for this session's room.
    for (QAction* action : chip->menu()->actions())
        if (action->text().startsWith("Switch to cable now"))
            action->trigger();
    EXPECT_EQ(rig.cableAsks, std::vector<std::string> { "kovra-mac1" });

    // The strip shows while its setting is on, with the host's health sample.
    rig.stripOn = true;
    rig.telemetry.hostData(
        R"({"t":"health","encMs":3.5,"rtt":12.6,"codec":"hevc","chroma":"444","depth":10})");
    ASSERT_TRUE(screen->healthStrip()->isVisible());
    const std::string strip = screen->healthStrip()->text().toStdString();
    for (const char* part : { "Decode 2.1 ms", "Encode 3.5 ms", "Network 13 ms", "Codec hevc 4:4:4 10-bit",
             "Resolution 1920x1080" })
        EXPECT_NE(strip.find(part), std::string::npos) << part << " in " << strip;
    rig.stripOn = false;
    rig.stats.update(R"({"rtt":"35 ms"})");
    EXPECT_FALSE(screen->healthStrip()->isVisible());
}

TEST(SessionScreenBar, TheHostsLockAndSecureInputMarksFollowItsStateReports)
{
    ScreenBarRig rig;
    auto screen = rig.screen(kRelayUrl);
    KovraLockBadge* lock = screen->lockBadge();
    SecureInputBadge* secure = screen->secureInputBadge();
    ASSERT_TRUE(lock && secure);
    EXPECT_FALSE(lock->isVisible());
    EXPECT_FALSE(secure->isVisible());
    struct Step {
        const char* report;
        bool locked, secureInput;
    };
    const Step steps[] = {
        { R"({"t":"hoststate","kovraLocked":true,"secureInput":false})", true, false },
        { R"({"t":"hoststate","kovraLocked":true,"secureInput":true})", true, true },
        { R"({"t":"hoststate","secureInput":true})", false, true },
        { R"({"t":"hoststate","kovraLocked":false,"secureInput":false})", false, false },
    };
    for (const auto& step : steps) {
        rig.telemetry.hostData(step.report);
        EXPECT_EQ(lock->isVisible(), step.locked) << step.report;
        EXPECT_EQ(secure->isVisible(), step.secureInput) << step.report;
    }
    rig.telemetry.hostData(R"({"t":"hoststate","kovraLocked":true})");
    EXPECT_TRUE(lock->isVisible());
    EXPECT_TRUE(screen->barContent()->isAncestorOf(lock));
    EXPECT_EQ(lock->title(), QStringLiteral("Kovra Lock on"));
    EXPECT_EQ(lock->accessibleName(), QStringLiteral("Kovra Lock on"));
    EXPECT_EQ(secure->accessibleName(), QStringLiteral("A password prompt holds the keyboard at the far computer"));
    // Compact: the icon alone, the help and the name kept.
    const int wide = lock->sizeHint().width();
    lock->setCompact(true);
    EXPECT_LT(lock->sizeHint().width(), wide - 40);
    EXPECT_TRUE(
        lock->toolTip().startsWith(QStringLiteral("Kovra Lock is on: this computer's own screen is covered")));
    EXPECT_EQ(lock->accessibleName(), QStringLiteral("Kovra Lock on"));
    rig.telemetry.hostLeft();
    EXPECT_FALSE(lock->isVisible()) << "a host that left took its word on its lock along";
    rig.telemetry.hostData(R"({"t":"hoststate","kovraLocked":true})");
    EXPECT_TRUE(lock->isVisible()) << "a host that came back locked says so again";
    rig.telemetry.sessionClosed();
    EXPECT_FALSE(lock->isVisible()) << "a closed session forgets the host's state";
}

} // namespace
} // namespace kovra::ui
