#include "app/shell/notification_center.h"
#include "app/ui/session/session_ribbon.h"
#include "app/ui/session/session_screen.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/host_look.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace kovra::ui;
using kovra::viewer::RevealPlacement;
using kovra::viewer::RibbonPresentation;

TEST(SessionRibbon, BarPlaceGivesRevealPlacementColumnAndNextForm)
{
    using S = RevealPlacement::Side;
    using A = RevealPlacement::Align;
    struct Case {
        BarShape bar;
        RevealPlacement reveal;
        bool column;
    };
    const std::vector<Case> cases {
        { { BarSpot::bottomCenter }, { S::above, A::center, false }, false },
        { { BarSpot::leadingCenter }, { S::below, A::leading, true }, true },
        { { BarSpot::topTrailing }, { S::below, A::trailing, false }, false },
        { { BarSpot::trailingBottom }, { S::above, A::trailing, true }, true },
        { { BarSpot::bottomLeading }, { S::above, A::leading, false }, false },
        { { BarSpot::leadingTop, BarForm::large, true, true }, { S::below, A::trailing, true }, true },
        { { BarSpot::leadingTop, BarForm::large, true, false }, { S::below, A::center, false }, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(revealPlacement(c.bar), c.reveal) << int(c.bar.spot) << " detached " << c.bar.detached;
        EXPECT_EQ(barIsColumn(c.bar), c.column) << int(c.bar.spot);
    }

    // A row: large, small, micro, large …; medium steps to small. A column: micro ↔ small.
    BarShape row { BarSpot::topCenter, BarForm::large };
    std::vector<BarForm> seen;
    for (int i = 0; i < 4; ++i) {
        row.form = nextBarForm(row);
        seen.push_back(row.form);
    }
    EXPECT_EQ(
        seen, (std::vector<BarForm> { BarForm::small, BarForm::micro, BarForm::large, BarForm::small }));
    EXPECT_EQ(nextBarForm({ BarSpot::topCenter, BarForm::medium }), BarForm::small);
    for (const BarShape column : { BarShape { BarSpot::trailingCenter, BarForm::large },
             BarShape { BarSpot::topCenter, BarForm::large, true, true } }) {
        EXPECT_EQ(nextBarForm(column), BarForm::micro);
        EXPECT_EQ(nextBarForm({ column.spot, BarForm::micro, column.detached, column.detachedVertical }),
            BarForm::small);
        EXPECT_EQ(nextBarForm({ column.spot, BarForm::small, column.detached, column.detachedVertical }),
            BarForm::micro);
    }

    RibbonContextFacts facts;
    facts.bar.form = BarForm::medium;
    const auto context = ribbonContext(true, true, facts);
    EXPECT_EQ(context.displayCount, 1) << "no displays listed still counts one";
    EXPECT_TRUE(context.minimal);
    EXPECT_FALSE(context.micro);
    EXPECT_TRUE(context.hostIsWindows);
    EXPECT_TRUE(context.compact);
}

TEST(SessionRibbon, ControlTextsEscapeDataAndSkipWhatCannotBeNamed)
{
    EXPECT_EQ(ribbon_text::focusApp(true, "com.a\"b"), R"({"t":"focusApp","bundle":"com.a\"b"})");
    EXPECT_EQ(ribbon_text::focusApp(false, "com.x"), R"({"t":"captureApp","bundle":"com.x","takeover":0})");
    EXPECT_EQ(ribbon_text::openApp("Notes\n"), R"({"t":"openApp","app":"Notes\n"})");
    EXPECT_FALSE(ribbon_text::appIcons({}));
    EXPECT_EQ(ribbon_text::appIcons({ "Mail", "Fi\\nd" }), R"({"t":"appIcon","names":["Mail","Fi\\nd"]})");
    EXPECT_EQ(ribbon_text::keepOnlyThis({ "web-1", std::string("bad\xff"), "mac-2" }),
        (std::vector<std::string> { R"({"t":"floor","a":"take"})", R"({"t":"dropViewer","vid":"web-1"})",
            R"({"t":"dropViewer","vid":"mac-2"})" }));
    EXPECT_EQ(ribbon_text::controlScript(false),
        "if(window.__kovraSetControl){window.__kovraSetControl(false);}else{var "
        "c=document.getElementById('ctrl'); "
        "if(c){c.checked=false;}}");
}

namespace {

struct RibbonRig {
    static inline bool Absorbing = false;
    static inline std::function<bool()> Edge;
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    kovra::viewer::ManualClock clock;
    kovra::viewer::control::ManualTimers timers { clock };
    kovra::viewer::NotificationCenter center;
    std::vector<std::string> sent, lines, scripts;
    std::vector<std::string> occupants;
    std::optional<std::string> frontDevice = "mac-1";
    std::optional<std::string> focused = "was";
    std::string frontQuality;
    BarForm form = BarForm::large;
    std::optional<RibbonPresentation> stored;

    std::unique_ptr<SessionScreen> screen(bool isPC)
    {
        SessionScreen::Services s { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.ribbon.occupants = [this] { return occupants; };
        s.ribbon.activeDeviceId = [this] { return frontDevice; };
        s.ribbon.setFocusedApp = [this](std::optional<std::string> bundle) { focused = bundle; };
        s.ribbon.setFrontQuality = [this](const std::string& tier) { frontQuality = tier; };
        s.ribbon.facts = [this] {
            RibbonContextFacts f;
            f.bar = { BarSpot::topCenter, form };
            return f;
        };
        s.ribbon.setBarForm = [this](BarForm next) { form = next; };
        s.ribbon.storePresentation = [this](RibbonPresentation p) { stored = p; };
        s.ribbon.barStyle
            = [](BarStyleFacts& facts, BarStyleActions&) { facts.keyboardAbsorbing = Absorbing; };
        s.ribbon.hostColour = [] { return std::optional<QColor>(QColor(Qt::red)); };
        s.ribbon.hostEdgeOn = [] { return Edge && Edge(); };
        SessionScreenArgs args;
        args.url = "https://relay.example/s";
        args.name = "Studio";
        args.deviceId = "mac-1";
        args.isPC = isPC;
        auto made = std::make_unique<SessionScreen>(std::move(args), nullptr, std::move(s));
        made->bridge()->nativeSend = [this](const std::string& json) { return sent.push_back(json), true; };
        return made;
    }
};

} // namespace

TEST(SessionRibbon, ActionsSendTheirMessagesAndChangeTheFrontSession)
{
    RibbonRig rig;
    auto screen = rig.screen(false);
    auto actions = screen->ribbonActions();

    actions.keepOnlyThis();
    EXPECT_EQ(rig.sent, (std::vector<std::string> { R"({"t":"floor","a":"take"})" }));
    EXPECT_EQ(rig.lines.back(), "company: keep only this (0 other) for Studio");
    rig.occupants = { "web-1", "mac-2" };
    rig.sent.clear();
    actions.keepOnlyThis();
    EXPECT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.lines.back(), "company: keep only this (2 other) for Studio");

    rig.sent.clear();
    actions.focusApp({ "Mail", "com.apple.mail" });
    EXPECT_EQ(rig.focused, std::optional<std::string>("com.apple.mail"));
    actions.wholeScreen();
    EXPECT_EQ(rig.focused, std::nullopt);
    actions.requestIcons({});
    actions.selectDisplay(2);
    EXPECT_EQ(rig.sent,
        (std::vector<std::string> { R"({"t":"captureApp","bundle":"com.apple.mail","takeover":0})",
            R"({"t":"captureDisplay"})", R"({"t":"display","id":2})" }));

    rig.sent.clear();
    actions.setQuality("fast");
    EXPECT_EQ(rig.sent,
        (std::vector<std::string> { R"({"t":"quality","maxDim":1280,"cropDim":1024})",
            R"({"t":"fps","target":0})", R"({"t":"chroma444","on":false})" }));
    EXPECT_EQ(rig.frontQuality, "fast");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "fast");
    rig.sent.clear();
    actions.setQuality("sharp-ish");
    EXPECT_EQ(rig.sent.front(), R"({"t":"quality","maxDim":0,"cropDim":8192})");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "sharp-ish") << "any tier id is remembered for the device";
    rig.frontDevice = "";
    actions.setQuality("balanced");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "sharp-ish") << "no front device: nothing remembered";

    EXPECT_TRUE(screen->controlOn());
    actions.toggleControl();
    EXPECT_FALSE(screen->controlOn()) << "flips without a page too";

    actions.cycleForm();
    actions.cycleForm();
    EXPECT_EQ(rig.form, BarForm::micro);

    actions.setPresentation(RibbonPresentation::dock);
    EXPECT_EQ(rig.stored, RibbonPresentation::dock);
    EXPECT_EQ(screen->presentation(), RibbonPresentation::dock);
    EXPECT_TRUE(screen->dock()) << "the corner button stands in for the bar";

    actions.toggleFullscreen();
    EXPECT_EQ(rig.lines.back(), "viewer: full screen button pressed for Studio: no window to toggle");

    // Actions kept past the screen's life (a bar, a menu) find nothing to act on.
    screen.reset();
    rig.sent.clear();
    actions.keepOnlyThis();
    actions.setQuality("fast");
    actions.toggleControl();
    EXPECT_TRUE(rig.sent.empty());
}

TEST(SessionRibbon, WindowsHostFocusesTheAppAndLeavesTheFocusRecordAlone)
{
    RibbonRig rig;
    auto screen = rig.screen(true);
    auto actions = screen->ribbonActions();
    actions.focusApp({ "Paint", "mspaint.exe" });
    EXPECT_EQ(rig.sent, (std::vector<std::string> { R"({"t":"focusApp","bundle":"mspaint.exe"})" }));
    EXPECT_EQ(rig.focused, std::optional<std::string>("was"));
}

TEST(SessionRibbon, HostColourIsThePickElseTheIdsOwnAndNoneWithoutAnId)
{
    kovra::test::TempHome home;
    const auto defaults = kovra::platform::Defaults::standard();
    const auto own = kovra::viewer::HostPalette::ownIndex("mac-1");
    const auto swatch = [](int index) {
        const auto& s = kovra::viewer::HostPalette::swatches[size_t(index)];
        return QColor::fromRgbF(float(s.red), float(s.green), float(s.blue));
    };
    EXPECT_EQ(hostSwatchColour(std::string("MAC-1"), defaults), swatch(own)) << "the id counts lower-cased";
    defaults.setInteger("kovra.host.color.mac-1", (own + 1) % 10);
    EXPECT_EQ(hostSwatchColour(std::string("mac-1"), defaults), swatch((own + 1) % 10));
    defaults.setInteger("kovra.host.color.mac-1", 12);
    EXPECT_EQ(hostSwatchColour(std::string("mac-1"), defaults), swatch(own))
        << "a pick out of range: its own";
    EXPECT_FALSE(hostSwatchColour(std::nullopt, defaults));
    EXPECT_FALSE(hostSwatchColour(std::string(), defaults));
}

// The bar's own menu from a live screen: the hand-back names the chord installed now (it can be
// changed), Customize asks this session's ribbon, hiding the ribbon reaches the screen.
TEST(SessionRibbon, BarMenuNamesTheInstalledChordAndActsOnThisSession)
{
    RibbonRig rig;
    auto screen = rig.screen(false);
    std::vector<std::string> customize;
    auto watch = rig.center.observe("kovra.ribbon.customize", std::nullopt,
        [&](const kovra::viewer::Notification& n) { customize.push_back(n.object.value_or("")); });
    auto& sources = kovra::viewer::CaptureDecision::shared();
    const auto release = sources.releaseChord();
    const auto lock = sources.lockChord();
    sources.installSessionChords({ kovra::viewer::keycodes::kK + 1, 0x60000 }, lock);
    const std::string installed = kovra::viewer::describe(sources.releaseChord());
    ASSERT_NE(installed, kovra::viewer::describe(kovra::viewer::kDefaultReleaseChord));
    const auto rows = [&](bool absorbing) {
        RibbonRig::Absorbing = absorbing;
        return screen->barStyleMenu();
    };
    EXPECT_NE(rows(false).front().title.rfind("Give My Keyboard Back", 0), 0u);
    auto menu = rows(true);
    EXPECT_EQ(menu.front().title, "Give My Keyboard Back (" + installed + ")");
    sources.installSessionChords(release, lock);
    for (const auto& row : menu) {
        if (row.title == "Customize Bar…" || row.title == "Hide the Ribbon (Kovra button in a corner)")
            row.run();
    }
    EXPECT_EQ(customize, (std::vector<std::string> { "https://relay.example/s" }));
    EXPECT_EQ(screen->presentation(), RibbonPresentation::dock);
    EXPECT_EQ(rig.stored, RibbonPresentation::dock);
}

// "Show Pointer Afterimage" in the bar's menu shows the stored setting and switches it, and every
// session hears the change.
TEST(SessionRibbon, BarMenuSwitchesThePointerAfterimage)
{
    RibbonRig rig;
    auto screen = rig.screen(false);
    int heard = 0;
    auto watch = kovra::viewer::NotificationCenter::shared().observe(
        kovra::viewer::PointerAfterimage::changed, std::nullopt, [&](const auto&) { ++heard; });
    const auto row = [&] {
        for (const auto& r : screen->barStyleMenu())
            if (r.title == "Show Pointer Afterimage")
                return r;
        ADD_FAILURE() << "no afterimage row";
        return kovra::viewer::RibbonMenuRow {};
    };
    EXPECT_NE(row().symbol, "checkmark");
    row().run();
    EXPECT_TRUE(kovra::viewer::PointerAfterimage::shared().show());
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(row().symbol, "checkmark");
    row().run();
    EXPECT_FALSE(kovra::viewer::PointerAfterimage::shared().show());
    EXPECT_EQ(heard, 2);
}

TEST(SessionRibbon, HostEdgeOutlinesTheScreenInTheHostColourWhileSwitchedOn)
{
    RibbonRig rig;
    bool edgeOn = true;
    RibbonRig::Edge = [&] { return edgeOn; };
    auto screen = rig.screen(false);
    screen->resize(200, 150);
    screen->show();
    QCoreApplication::processEvents();
    screen->refreshHostEdge();
    const QImage shot = screen->grab().toImage();
    EXPECT_EQ(shot.pixelColor(1, 1).name(), QColor(Qt::red).name());
    EXPECT_EQ(shot.pixelColor(198, 148).name(), QColor(Qt::red).name());
    EXPECT_NE(shot.pixelColor(100, 75).name(), QColor(Qt::red).name());
    edgeOn = false;
    screen->refreshHostEdge();
    EXPECT_TRUE(screen->hostEdge()->isHidden());
    RibbonRig::Edge = nullptr;
}
