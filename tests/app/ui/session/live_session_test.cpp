// The live session window's bar and menu: the ribbon as the bar's content around the screen's own
// items, its form following the bar, its sends through the screen, unset services doing nothing,
// the session record read into the ribbon and the menu, and the menu's health-strip switch.
#include "app/journal/usage_store.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/live_session.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/ribbon/launcher_model.h"
#include "app/viewer/seams/session_telemetry.h"
#include "engine/control/audio_seat.h"
#include "support/async_wait.h"
#include "support/journal_lines.h"
#include "support/temp_home.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

using namespace kovra::ui;
using kovra::viewer::StripEntry;
using Ids = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

struct LiveRig {
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    kovra::ThemeStore theme { defaults };
    kovra::viewer::NotificationCenter center;
    kovra::viewer::PictureFit fit { defaults, center };
    kovra::viewer::StripOrderStore order { defaults };
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    kovra::viewer::ManualClock clock;
    kovra::viewer::control::ManualTimers timers { clock };
    kovra::viewer::RibbonFacts facts;
    kovra::SessionBarStore barStore { defaults };
    RibbonContextFacts context = [] {
        RibbonContextFacts f;
        f.hasTransport = true;
        return f;
    }();

    RibbonBar::Shared shared(kovra::viewer::RibbonServices services)
    {
        return RibbonBar::Shared { order, theme, fit, center, std::move(services), [this] { return facts; },
            nullptr, nullptr, defaults, nullptr, nullptr, [] { return 1'800'000'000.0; } };
    }
    SessionScreen::Services screenServices(kovra::viewer::RibbonServices services)
    {
        SessionScreen::Services s { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
        s.bar.store = &barStore;
        s.ribbon.facts = [this] { return context; };
        useRibbonAsBar(s.bar, shared(std::move(services)));
        return s;
    }
};

SessionScreenArgs studioArgs()
{
    return { "https://relay.example/s?room=r1", "Studio", std::nullopt, false, "mac-1", false, {} };
}

} // namespace

TEST(LiveSessionBar, TheRibbonIsTheBarAroundTheScreensItemsAndSendsThroughTheScreen)
{
    LiveRig rig;
    SessionScreen screen(studioArgs(), new QWidget, rig.screenServices({}));
    auto* ribbon = qobject_cast<RibbonBar*>(screen.barContent());
    ASSERT_TRUE(ribbon) << "the bar's content is the ribbon";
    EXPECT_EQ(ribbon->inputs().deviceName, "Studio");
    EXPECT_EQ(ribbon->inputs().sessionURL, std::optional<std::string>("https://relay.example/s?room=r1"));
    ASSERT_TRUE(screen.transportChip());
    EXPECT_TRUE(ribbon->isAncestorOf(screen.transportChip())) << "the chip sits in the ribbon";
    QWidget* head = ribbon->itemWidget(StripEntry::identity);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->findChild<DeviceStrip*>() || qobject_cast<DeviceStrip*>(head))
        << "the head is the screen's";

    // The ribbon's sends (its own control messages and its actions) take the screen's one path.
    Ids sent;
    screen.bridge()->nativeSend = [&](const std::string& json) { return sent.push_back(json), true; };
    ASSERT_TRUE(ribbon->services().menuInject);
    ribbon->services().menuInject(R"({"t":"takeFloor"})");
    ribbon->inputs().actions.selectDisplay(2);
    EXPECT_EQ(sent, (Ids { R"({"t":"takeFloor"})", R"({"t":"display","id":2})" }));

    // The control switch shows its new state at once.
    ASSERT_TRUE(screen.controlOn());
    ribbon->inputs().actions.toggleControl();
    EXPECT_FALSE(screen.controlOn());
    EXPECT_FALSE(ribbon->inputs().controlOn);

    // The bar's form reaches the ribbon's context, both ways.
    for (const bool compact : { true, false }) {
        rig.barStore.setCompact(compact);
        screen.barContainer().relayout();
        EXPECT_EQ(ribbon->inputs().context.compact, compact);
        EXPECT_EQ(screen.barContent(), ribbon) << "the same ribbon takes the other form";
    }
}

TEST(LiveSessionBar, ServicesLeftUnsetDoNothing)
{
    LiveRig rig;
    rig.context.floorKnown = rig.context.holdsFloor = true; // the low-latency item shows
    for (const bool compact : { false, true })
        rig.order.setOrder({ "lowLatency", "microphone", "control", "curtain", "zoomToFit" }, compact);
    SessionScreen screen(studioArgs(), new QWidget, rig.screenServices({}));
    auto* ribbon = qobject_cast<RibbonBar*>(screen.barContent());
    ASSERT_TRUE(ribbon);
    Ids sent;
    screen.bridge()->nativeSend = [&](const std::string& json) { return sent.push_back(json), true; };
    // Each item that calls a service (the faster toggle, the microphone, usage) is pressed with
    // none set: nothing throws and nothing reaches the host from the unset ones.
    for (const auto entry : { StripEntry::lowLatency, StripEntry::microphone }) {
        SCOPED_TRACE(static_cast<int>(entry));
        ASSERT_TRUE(ribbon->itemWidget(entry));
        EXPECT_NO_THROW(ribbon->activate(entry));
    }
    EXPECT_TRUE(sent.empty()) << sent.front();
    // The hidden-ribbon menu's rows (floor, keys, quality) with no services: chosen, they do nothing.
    int chosen = 0;
    for (const auto& row : ribbon->trayRows()) {
        if (row.kind == kovra::viewer::RibbonMenuRow::Kind::button && row.run) {
            EXPECT_NO_THROW(kovra::viewer::chooseRibbonRow(row, ribbon->services())) << row.title;
            ++chosen;
        }
    }
    EXPECT_GT(chosen, 0);
}

// The microphone item as the running app wires it: refused with the seat's reason while this
// machine sends its sound to a viewer (told when the seat changes hands, with no other prompt),
// and otherwise switching whether the host hears this machine's microphone.
TEST(LiveSessionBar, TheMicrophoneItemFollowsTheAudioSeatAndSwitchesTheSetting)
{
    LiveRig rig;
    for (const bool compact : { false, true })
        rig.order.setOrder({ "microphone", "control" }, compact);
    SessionScreen screen(studioArgs(), new QWidget, rig.screenServices(liveRibbonServices()));
    auto* ribbon = qobject_cast<RibbonBar*>(screen.barContent());
    ASSERT_TRUE(ribbon);
    QWidget* mic = ribbon->itemWidget(StripEntry::microphone);
    ASSERT_TRUE(mic);
    auto& seat = kovra::KovraAudioSeat::shared();
    const std::string reason
        = kovra::KovraAudioSeatRefusal(kovra::KovraAudioClaim::systemAudioToViewer).reason();

    seat.acquire(kovra::KovraAudioClaim::systemAudioToViewer);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return mic->accessibleDescription().toStdString() == reason; }, 5s))
        << mic->accessibleDescription().toStdString();
    ribbon->activate(StripEntry::microphone);
    EXPECT_EQ(kovra::KovraMicSources::stored(), kovra::KovraMicSource::farMacsOwn)
        << "a refused item does nothing";

    seat.release(kovra::KovraAudioClaim::systemAudioToViewer);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return mic->accessibleDescription().toStdString() != reason; }, 5s));
    EXPECT_FALSE(ribbon->itemState().micRefusal);
    ribbon->activate(StripEntry::microphone);
    EXPECT_EQ(kovra::KovraMicSources::stored(), kovra::KovraMicSource::driversSeat);
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] {
            return mic->accessibleDescription().toStdString().rfind("Apps on Studio are hearing THIS computer", 0)
                == 0;
        },
        5s))
        << mic->accessibleDescription().toStdString();
    ribbon->activate(StripEntry::microphone);
    EXPECT_EQ(kovra::KovraMicSources::stored(), kovra::KovraMicSource::farMacsOwn);
}

TEST(LiveSessionBar, TheSessionRecordFeedsTheRibbonAndTheMenu)
{
    kovra::SessionTelemetry session;
    session.quality = "balanced";
    session.displays = { { 1, 1920, 1080, true }, { 2, 1280, 800, false } };
    session.currentDisplay = 2;
    session.focusedAppBundle = "com.example.notes";
    session.floorKnown = true;
    session.holdsFloor = true;
    session.apps = { { "Notes", "com.example.notes" } };
    session.negotiatedCodec = "H265";

    const auto facts = liveRibbonFacts(session);
    EXPECT_EQ(facts.quality, "balanced");
    EXPECT_EQ(facts.displays.size(), 2u);
    EXPECT_EQ(facts.currentDisplay, std::optional<int>(2));
    EXPECT_TRUE(facts.holdsFloor);
    EXPECT_EQ(facts.focusedAppBundle, session.focusedAppBundle);

    kovra::test::TempHome home;
    kovra::SessionBarStore bar(kovra::platform::Defaults::standard());
    bar.setSize(kovra::SessionBarStore::BarSize::micro);
    const auto context = liveContextFacts(session, bar, true);
    EXPECT_EQ(context.displayCount, 2);
    EXPECT_TRUE(context.floorKnown && context.holdsFloor && context.hasTransport);
    EXPECT_EQ(context.bar.form, BarForm::micro);
    EXPECT_EQ(context.negotiatedCodec, std::optional<std::string>("H265"));

    SessionRequest request { "mac-1", "Studio", "https://relay.example/s", "studio.local", false, false };
    const auto menu = liveMenuFacts(session, request, true);
    EXPECT_EQ(menu.sessionName, std::optional<std::string>("Studio"));
    EXPECT_EQ(menu.displays.size(), 2u);
    EXPECT_EQ(menu.currentDisplay, 2);
    ASSERT_EQ(menu.apps.size(), 1u);
    EXPECT_EQ(menu.apps[0].bundle, "com.example.notes");
    EXPECT_TRUE(menu.showHealthStrip);
    EXPECT_EQ(menu.appleHost, std::optional<std::string>("studio.local"));
}

TEST(LiveSessionMenu, SessionHealthSwitchesTheStripOfTheScreen)
{
    LiveRig rig;
    kovra::platform::SimWindowSystem sim;
    SessionWindow* shown = nullptr;
    SessionWindow::Services services { rig.screenServices({}),
        WindowStateLearner::Services {
            sim, rig.defaults, rig.timers, rig.clock, [] { return qtDisplayAreas(); }, {} },
        {}, {}, {}, {}, {} };
    kovra::SessionTelemetry session;
    const SessionRequest request { "mac-1", "Studio", "https://relay.example/s", std::nullopt, false, false };
    services.menuFacts = [&] { return liveMenuFacts(session, request, healthStripSetting()); };
    services.menuActions = liveMenuActions([&] {
        if (shown)
            shown->screen().refreshFigures();
    });
    SessionWindow window(request, new QWidget, services);
    shown = &window;
    window.show();
    ASSERT_FALSE(healthStripSetting());
    EXPECT_FALSE(window.screen().healthStrip()->isVisibleTo(&window));

    // Finds "Session Health" in the menu as it is built when it opens.
    const auto healthAction = [&]() -> QAction* {
        QMenu* session = window.menuBar()->actions().at(0)->menu();
        emit session->aboutToShow();
        for (QAction* a : session->actions()) {
            if (!a->menu())
                continue;
            emit a->menu()->aboutToShow();
            for (QAction* sub : a->menu()->actions())
                if (sub->text().contains("Session Health"))
                    return sub;
        }
        return nullptr;
    };
    for (const bool on : { true, false }) {
        QAction* health = healthAction();
        ASSERT_TRUE(health);
        health->trigger();
        EXPECT_EQ(healthStripSetting(), on);
        EXPECT_EQ(window.screen().healthStrip()->isVisibleTo(&window), on);
    }
    window.close();
}

namespace {

// The entry titled `title` anywhere in the menu, or none.
const SessionMenuEntry* menuEntry(const std::vector<SessionMenuEntry>& entries, const std::string& title)
{
    for (const auto& e : entries) {
        if (e.title == title)
            return &e;
        if (const auto* inner = menuEntry(e.children, title))
            return inner;
    }
    return nullptr;
}

} // namespace

TEST(LiveSessionMenu, ABitrateCeilingPickedInTheMenuIsKeptForTheDeviceAndMarked)
{
    kovra::test::TempHome home;
    kovra::MeteredBudget::reset();
    const std::string device = "mac-ceiling-1";
    kovra::SessionTelemetry session;
    session.activeDeviceId = device;
    const SessionRequest request { device, "Studio", "https://relay.example/s", std::nullopt, false, false };
    const auto actions = liveMenuActions({});
    const auto menu = [&] { return sessionMenuEntries(liveMenuFacts(session, request, false), actions); };

    struct Row {
        const char* pick;
        int mbps;
    };
    for (const Row row : { Row { "15 Mbps", 15 }, Row { "Automatic (host default)", 0 } }) {
        SCOPED_TRACE(row.pick);
        auto entries = menu();
        const auto* item = menuEntry(entries, row.pick);
        ASSERT_TRUE(item && item->run);
        item->run();
        // Kept for the device: the next session's steering reads it from the same store.
        EXPECT_EQ(kovra::viewer::BudgetStore::shared().resolve(device), row.mbps);
        EXPECT_TRUE(kovra::MeteredBudget::isHandPicked(device));
        // Picked by hand, even "automatic" stays automatic on a hotspot.
        EXPECT_EQ(kovra::MeteredBudget::effectiveMbps(device, row.mbps, true), row.mbps);
        // The menu as it opens next marks the pick, and only it.
        entries = menu();
        EXPECT_TRUE(menuEntry(entries, std::string("✓ ") + row.pick));
        EXPECT_FALSE(menuEntry(entries, row.pick));
    }
    EXPECT_FALSE(kovra::MeteredBudget::isHandPicked("mac-ceiling-other"));
    kovra::MeteredBudget::reset();
}

// Match Window Size is offered while the automatic picture size is turned on in the settings,
// and choosing it makes the front session's quality "auto".
TEST(LiveSessionMenu, MatchWindowSizeIsOfferedWhileAutomaticPictureSizeIsOn)
{
    kovra::test::TempHome home;
    const auto settings = kovra::platform::Defaults::standard();
    kovra::SessionTelemetry session;
    const SessionRequest request { "mac-fit-1", "Studio", "https://relay.example/s", std::nullopt, false,
        false };
    const auto actions = liveMenuActions({});
    auto& front = kovra::SessionTelemetry::shared();
    front.setQuality("full");
    for (const bool on : { false, true }) {
        SCOPED_TRACE(on ? "on" : "off");
        settings.setBool("kovraAutoQuality", on);
        const auto entries = sessionMenuEntries(liveMenuFacts(session, request, false), actions);
        const auto* item = menuEntry(entries, "Match Window Size");
        ASSERT_EQ(item != nullptr, on);
        if (!item)
            continue;
        ASSERT_TRUE(item->run);
        item->run();
        EXPECT_EQ(front.quality, "auto");
    }
    front.setQuality("full");
}

namespace {

// The ribbon's, the session menu's and the quality choices' hooks of the running app go to the
// usage journal; ids outside its vocabulary are dropped there.
TEST(LiveSessionUsage, TheHooksRecordIntoTheJournal)
{
    auto& journal = kovra::UsageStore::shared();
    liveRibbonServices().recordUsage("ribbon.curtain");
    const auto menu = liveMenuActions({});
    menu.recordUsage("menu.reconnect");
    menu.recordUsage("menu.disconnect");
    menu.recordQualityUsage("fast");
    ASSERT_TRUE(journal.flushForTerminate(5));
    Ids ids;
    for (const auto& line : kovra::test::journalEvents(journal.journalPath(), ""))
        ids.push_back(line["id"]);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(Ids(ids.end() - 3, ids.end()), (Ids { "ribbon.curtain", "menu.reconnect", "quality.fast" }));
}

} // namespace
