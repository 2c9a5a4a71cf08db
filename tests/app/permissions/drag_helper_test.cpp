// The drag helper's rules as tables (placement, yield, contrast, texts, payload), its controller
// over a scripted desktop (placing, following, standing aside, the grant, the grace close) and the
// companion's per-permission show, hide and confirm.
#include "app/host/permission_probes.h"
#include "app/permissions/cli/drag_demo.h"
#include "app/permissions/drag/drag_companion.h"
#include "app/permissions/drag/drag_guide.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/drag/drag_helper_views.h"
#include "app/permissions/permission_wizard.h"
#include "app/shell/launch_switches.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"

#include <QLabel>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace kovra {
namespace {

using Rules = VQDragHelperRules;
using Helper = VQPermissionDragHelper;

TEST(DragHelperPlacement, FollowsTheRulesTable)
{
    const QRectF laptop(0, 0, 1728, 1080);
    const QRectF second(1728, 0, 1920, 1080);
    struct Case {
        const char* name;
        QRectF window, screen;
        double height;
        std::optional<double> width;
        QRectF expected;
    };
    const Case cases[] = {
        { "docks under, centred on the list column", { 400, 300, 715, 640 }, laptop, 132, {},
            { 638, 186, 461, 132 } },
        { "no room below: inside the bottom", { 400, 20, 715, 1000 }, laptop, 132, {},
            { 638, 34, 461, 132 } },
        { "wide window caps at 600", { 100, 300, 1500, 640 }, laptop, 132, {}, { 661, 186, 600, 132 } },
        { "narrow window: 460 but not wider than it less 24", { 400, 300, 520, 640 }, laptop, 132, {},
            { 541, 186, 460, 132 } },
        { "off the left edge: pulled on screen", { -600, 300, 715, 640 }, laptop, 132, {},
            { 8, 186, 461, 132 } },
        { "off the right edge: pulled on screen", { 1500, 300, 715, 640 }, laptop, 132, {},
            { 1259, 186, 461, 132 } },
        { "second display", { 2000, 300, 715, 640 }, second, 132, {}, { 2238, 186, 461, 132 } },
        { "glass 380 on the column", { 400, 300, 715, 640 }, laptop, 84, 380, { 678.5, 234, 380, 84 } },
        { "glass under a 360 window", { 100, 300, 360, 500 }, laptop, 84, 380, { 223, 234, 336, 84 } },
    };
    for (const auto& c : cases) {
        const QRectF r = Rules::place(c.height, c.window, c.screen, c.width);
        EXPECT_NEAR(r.x(), c.expected.x(), 0.51) << c.name;
        EXPECT_NEAR(r.y(), c.expected.y(), 0.01) << c.name;
        EXPECT_NEAR(r.width(), c.expected.width(), 0.01) << c.name;
        EXPECT_EQ(r.height(), c.expected.height()) << c.name;
        EXPECT_TRUE(c.screen.contains(r)) << c.name;
    }
}

TEST(DragHelperWindows, YieldsAndFindsTheSettingsWindowByTheTable)
{
    using W = VQDragWindowInfo;
    const W main { 500, "System Settings", 0, { 400, 100, 754, 888 } };
    const W own { 900, "Kovra Desktop", 3, { 600, 900, 380, 84 } };
    struct Case {
        const char* name;
        std::vector<W> windows;
        std::optional<std::int32_t> secure;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases {
        { "own panel only", { own, main }, {}, {} },
        { "privacy prompt", { own, { 501, "Privacy & Security", 0, { 650, 380, 260, 337 } }, main }, {},
            "authorization window (Privacy & Security)" },
        { "its own dialog", { own, { 500, "System Settings", 0, { 1141, 367, 260, 337 } }, main }, {},
            "dialog over System Settings (its own)" },
        { "unnamed window over it", { { 777, "", 0, { 650, 380, 300, 200 } }, main }, {},
            "dialog over System Settings (pid 777)" },
        { "named window over it", { { 778, "Editor", 0, { 650, 380, 300, 200 } }, main }, {},
            "dialog over System Settings (Editor)" },
        { "the same window behind", { main, { 777, "", 0, { 650, 380, 300, 200 } } }, {}, {} },
        { "SecurityAgent anywhere", { { 88, "SecurityAgent", 1000, { 0, 0, 400, 300 } }, main }, {},
            "authorization window (SecurityAgent)" },
        { "a 120 x 80 prompt counts", { { 88, "coreautha", 0, { 0, 0, 120, 80 } } }, {},
            "authorization window (coreautha)" },
        { "a 119 x 80 prompt does not", { { 88, "coreautha", 0, { 0, 0, 119, 80 } } }, {}, {} },
        { "a polkit agent's prompt, its class capitalised",
            { { 89, "Polkit-gnome-authentication-agent-1", 0, { 0, 0, 400, 200 } }, main }, {},
            "authorization window (Polkit-gnome-authentication-agent-1)" },
        { "KDE's polkit agent", { { 89, "polkit-kde-authentication-agent-1", 0, { 0, 0, 400, 200 } } }, {},
            "authorization window (polkit-kde-authentication-agent-1)" },
        { "lxpolkit", { { 89, "Lxpolkit", 0, { 0, 0, 300, 150 } } }, {}, "authorization window (Lxpolkit)" },
        { "a program merely named polkit", { { 89, "polkit-viewer", 0, { 0, 0, 300, 150 } } }, {}, {} },
        { "secure input elsewhere", { main }, 501, "keyboard grabbed by pid 501" },
        { "secure input here", { main }, 900, {} },
        { "floating bar over it", { { 333, "Other", 3, { 600, 120, 500, 120 } }, main }, {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rules::yieldReason(c.windows, 500, 900, c.secure), c.reason) << c.name;

    EXPECT_EQ(Rules::settingsWindowFrame({ own, main }, 500), main.frame);
    EXPECT_EQ(Rules::settingsWindowFrame({ main }, std::nullopt), std::nullopt);
    EXPECT_EQ(Rules::settingsWindowFrame({ { 500, "S", 0, { 0, 0, 300, 900 } } }, 500), std::nullopt);
    EXPECT_EQ(Rules::settingsWindowFrame({ { 500, "S", 0, { 0, 0, 900, 300 } } }, 500), std::nullopt);
    EXPECT_EQ(Rules::settingsWindowFrame({ { 500, "S", 1, { 0, 0, 900, 900 } } }, 500), std::nullopt);
    EXPECT_TRUE(Rules::sameFrame({ 10, 10, 380, 84 }, { 10.5, 10, 380, 84 }));
    EXPECT_FALSE(Rules::sameFrame({ 10, 10, 380, 84 }, { 40, 10, 380, 84 }));
    EXPECT_FALSE(Rules::sameFrame({ 10, 10, 380, 84 }, { 10, 10, 380.75, 84 }));
    EXPECT_EQ(Rules::appKitRect({ 400, 300, 715, 640 }, 1080), QRectF(400, 140, 715, 640));
    EXPECT_EQ(Rules::desktopRect(Rules::appKitRect({ 400, 300, 715, 640 }, 1080), 1080),
        QRectF(400, 300, 715, 640));
}

TEST(DragHelperContrast, MakesAccentsLegibleByTheTable)
{
    using C = VQDragHelperContrast;
    EXPECT_DOUBLE_EQ(C::luminance(Qt::white), 1.0);
    EXPECT_DOUBLE_EQ(C::luminance(Qt::black), 0.0);
    EXPECT_DOUBLE_EQ(C::luminance(QColor()), 0.0);
    struct Case {
        const char* name;
        QColor in;
        bool dark;
        double grey; ///< < 0: unchanged
        double ratioAtLeast;
    };
    const Case cases[] = {
        { "blue already legible on dark", QColor::fromRgbF(0, 0.478f, 1), true, -1, 3 },
        { "blue already legible on light", QColor::fromRgbF(0, 0.478f, 1), false, -1, 3 },
        { "black on dark: three blends", Qt::black, true, 0.413, 3 },
        { "white on light: four blends", Qt::white, false, 0.453, 3 },
        { "a pale light accent is darkened", QColor::fromRgbF(1, 0.96f, 0.62f), false, -2, 3 },
        { "a dim dark accent is lightened", QColor::fromRgbF(0.1f, 0.1f, 0.3f), true, -2, 3 },
    };
    for (const auto& c : cases) {
        const QColor out = C::legibleNS(c.in, c.dark, 3);
        EXPECT_GE(C::ratio(out, C::background(c.dark)), c.ratioAtLeast) << c.name;
        if (c.grey == -1) {
            EXPECT_EQ(out, c.in.toRgb()) << c.name;
        } else if (c.grey >= 0) {
            EXPECT_NEAR(out.redF(), c.grey, 0.002) << c.name;
        }
    }
    // The loop stops after 13 blends whatever the ratio: an impossible minimum.
    const QColor capped = C::legibleNS(Qt::black, true, 100);
    double expected = 0;
    for (int i = 1; i <= 13; ++i)
        expected = (1 - 0.08 * i) * expected + 0.08 * i;
    EXPECT_NEAR(capped.redF(), expected, 0.002);
    // An invalid colour counts as luminance 0 and comes back as it is.
    EXPECT_FALSE(C::legibleNS(QColor(), true, 3).isValid());
}

TEST(DragHelperModel, TextsPanesStylesAndSkins)
{
    VQDragHelperModel add(
        "Kovra Desktop", "Screen Recording", VQDragMode::add, "/x", {}, {}, VQDragSkin::standard());
    EXPECT_EQ(add.headline(), "Drag Kovra Desktop to the list above to allow Screen Recording");
    EXPECT_EQ(add.glassLine(), "Drag up to allow Screen Recording");
    VQDragHelperModel missing(
        "Kovra Desktop", "Screen Recording", VQDragMode::notInList, "/x", {}, {}, VQDragSkin::standard());
    EXPECT_EQ(missing.headline(), "Not listed? Drag Kovra Desktop up to allow Screen Recording");
    EXPECT_EQ(missing.accessibilityHeadline(), add.accessibilityHeadline());
    missing.setGranted(true);
    EXPECT_EQ(missing.headline(), "Kovra Desktop can now use Screen Recording");
    EXPECT_EQ(missing.glassLine(), "Can now use Screen Recording");
    EXPECT_EQ(missing.accessibilityHeadline(), missing.headline());

    for (const VQDragPane pane : VQDragPanes::all()) {
        EXPECT_EQ(VQDragPanes::fromSettingsURL(VQDragPanes::settingsURL(pane)), pane);
        EXPECT_EQ(VQDragPanes::fromRawValue(VQDragPanes::rawValue(pane)), pane);
    }
    for (const auto& decoy : { VQPermissionProbes::Pane::microphone, VQPermissionProbes::Pane::camera,
             VQPermissionProbes::Pane::automation })
        EXPECT_EQ(VQDragPanes::fromSettingsURL(decoy), std::nullopt);
    EXPECT_EQ(Helper::resolvedStyle(std::nullopt, std::string("card")), VQDragStyle::card);
    EXPECT_EQ(Helper::resolvedStyle(std::nullopt, std::string("neon")), VQDragStyle::glass);
    EXPECT_EQ(Helper::resolvedStyle(std::nullopt, std::nullopt), VQDragStyle::glass);
    EXPECT_EQ(Helper::resolvedStyle(VQDragStyle::glass, std::string("card")), VQDragStyle::glass);
    EXPECT_EQ(VQDragSkin::forBundle(std::string("com.ostrel.kovradesktop")), VQDragSkin::kovra());
    EXPECT_EQ(VQDragSkin::forBundle(std::nullopt), VQDragSkin::standard());

    // Emphasis: the last occurrence of the app name, then the pane title.
    const auto runs = VQDragHelperCard::attributedHeadline("Drag A to A for P", "A", "P");
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].text, QStringLiteral("Drag A to "));
    EXPECT_TRUE(runs[1].emphasised);
    EXPECT_EQ(runs[2].text, QStringLiteral(" for "));
    EXPECT_TRUE(runs[3].emphasised);
}

TEST(DragHelperPayload, CarriesTheItemAsAFileUriListNamedAfterIt)
{
    const auto payload = VQDragPayload::forItem("/opt/Kovra Desktop/bin/kovra-desktop");
    std::unique_ptr<QMimeData> mime(payload.mimeData());
    EXPECT_TRUE(mime->hasFormat(QStringLiteral("text/uri-list")));
    ASSERT_EQ(mime->urls().size(), 1);
    EXPECT_EQ(mime->urls().front().toLocalFile(), QStringLiteral("/opt/Kovra Desktop/bin/kovra-desktop"));
    EXPECT_EQ(QString::fromUtf8(mime->data(QStringLiteral("text/uri-list"))).trimmed(),
        QStringLiteral("file:///opt/Kovra%20Desktop/bin/kovra-desktop"));
    EXPECT_EQ(payload.suggestedName, QStringLiteral("kovra-desktop"));
    EXPECT_EQ(
        VQDragPayload::forItem("/Applications/Example.app/").suggestedName, QStringLiteral("Example.app"));
    EXPECT_EQ(Helper::displayName("/Applications/Example.app"), "Example");
}

// The controller over a scripted desktop: a manual clock, windows, the front app and one screen.
struct DragController : ::testing::Test {
    double now = 1000;
    std::vector<VQDragWindowInfo> windows;
    std::optional<std::int32_t> settings = 500;
    std::optional<std::int32_t> front = 500;
    std::vector<std::string> logged;
    static constexpr double screenHeight = 1080;

    void SetUp() override
    {
        auto& w = Helper::world();
        w.now = [this] { return now; };
        w.windows = [this] { return windows; };
        w.settingsPID = [this] { return settings; };
        w.secureInputPID = [] { return std::nullopt; };
        w.frontPID = [this] { return front; };
        w.ownPID = [] { return 900; };
        w.screens = [] {
            const QRectF s(0, 0, 1728, screenHeight);
            return std::vector<Helper::Screen> { { s, s } };
        };
        w.log = [this](const std::string& line) { logged.push_back(line); };
        vqStore().remove(Helper::styleKey);
        windows = { { 500, "System Settings", 0, { 400, 300, 715, 640 } } };
    }
    void TearDown() override
    {
        Helper::shared().hide();
        Helper::resetWorld();
        vqStore().remove(Helper::styleKey);
    }
    Helper::Request request(VQDragPane pane = VQDragPane::screenRecording, VQDragMode mode = VQDragMode::add)
    {
        Helper::Request r;
        r.appName = "Kovra Desktop";
        r.pane = pane;
        r.mode = mode;
        return r;
    }
    /// Where the rules put the panel for the first window, in desktop coordinates.
    QRect expected(double height, std::optional<double> width) const
    {
        const QRectF w = Rules::appKitRect(windows.front().frame, screenHeight);
        const QRectF r = Rules::desktopRect(
            Rules::place(height, w, QRectF(0, 0, 1728, screenHeight), width), screenHeight);
        return QRect(qRound(r.x()), qRound(r.y()), qRound(r.width()), qRound(r.height()));
    }
};

TEST_F(DragController, PlacesFollowsAndStandsAside)
{
    auto& helper = Helper::shared();
    helper.present(request());
    ASSERT_TRUE(helper.isShowing());
    EXPECT_EQ(helper.style(), VQDragStyle::glass);
    EXPECT_EQ(helper.panel()->windowTitle(), QStringLiteral("Allow Screen Recording for Kovra Desktop"));
    EXPECT_TRUE(helper.panel()->isVisible());
    EXPECT_EQ(helper.panel()->geometry(), expected(84, 380));

    windows.front().frame.translate(120, -40);
    helper.tick();
    EXPECT_EQ(helper.panel()->geometry(), expected(84, 380));

    // Another app in front: out, still presented; back when System Settings is in front again.
    front = 777;
    helper.tick();
    EXPECT_FALSE(helper.panel()->isVisible());
    front = 900;
    helper.tick();
    EXPECT_TRUE(helper.panel()->isVisible());

    // A prompt: out at once, logged once, back no sooner than 1.5 s after the last tick that saw it.
    windows.insert(windows.begin(), { 88, "SecurityAgent", 1000, { 0, 0, 400, 300 } });
    for (int i = 0; i < 3; ++i) {
        helper.tick();
        now += 0.2;
    }
    EXPECT_FALSE(helper.panel()->isVisible());
    windows.erase(windows.begin());
    helper.tick();
    EXPECT_FALSE(helper.panel()->isVisible());
    now += 1.5;
    helper.tick();
    EXPECT_TRUE(helper.panel()->isVisible());
    EXPECT_EQ(
        logged, (std::vector<std::string> { "yield: authorization window (SecurityAgent)", "yield over" }));
}

TEST_F(DragController, KeepsAnAddPanelAndReplacesOnlyForAddOrAnotherPane)
{
    auto& helper = Helper::shared();
    helper.present(request(VQDragPane::screenRecording, VQDragMode::add));
    const auto* first = helper.model();
    helper.present(request(VQDragPane::screenRecording, VQDragMode::notInList));
    EXPECT_EQ(helper.model(), first);
    helper.present(request(VQDragPane::accessibility, VQDragMode::notInList));
    const auto* second = helper.model();
    EXPECT_NE(second, first);
    helper.present(request(VQDragPane::accessibility, VQDragMode::add));
    EXPECT_NE(helper.model(), second);
    EXPECT_EQ(helper.model()->mode, VQDragMode::add);

    vqStore().setValue(Helper::styleKey, QStringLiteral("card"));
    helper.hide();
    helper.present(request());
    EXPECT_EQ(helper.panel()->content()->size(), QSize(460, 132));
    EXPECT_EQ(helper.panel()->geometry(), expected(132, std::nullopt));
}

TEST_F(DragController, ClosesAfterTheGraceWhenSystemSettingsIsAway)
{
    auto& helper = Helper::shared();
    settings.reset();
    helper.present(request());
    now += 8;
    helper.tick();
    EXPECT_TRUE(helper.isShowing());
    now += 0.2;
    helper.tick();
    EXPECT_FALSE(helper.isShowing());

    // Seen, then gone: one second.
    settings = 500;
    helper.present(request());
    settings.reset();
    now += 1.0;
    helper.tick();
    EXPECT_TRUE(helper.isShowing());
    now += 0.2;
    helper.tick();
    EXPECT_FALSE(helper.isShowing());
}

TEST_F(DragController, ShowsTheGrantThenClosesAndRunsOnGrantedOnce)
{
    auto& helper = Helper::shared();
    bool granted = false;
    int calls = 0;
    auto r = request();
    r.probe = [&] { return granted; };
    r.onGranted = [&] { ++calls; };
    helper.present(std::move(r)); // the first tick
    helper.tick();
    granted = true;
    helper.tick(); // the third tick asks the probe
    ASSERT_TRUE(helper.confirming());
    EXPECT_TRUE(helper.model()->granted());
    // While confirming, System Settings going away does not close it early.
    settings.reset();
    now += 5;
    helper.tick();
    EXPECT_TRUE(helper.isShowing());
    QTest::qWait(1800);
    EXPECT_FALSE(helper.isShowing());
    EXPECT_EQ(calls, 1);
}

TEST_F(DragController, TheCompanionActsOnlyForItsOwnPermission)
{
    auto grants = std::make_shared<platform::SimPermissions>();
    VQPermissionProbes::setFacility(grants);
    VQPermission screen;
    screen.id = "screen";
    screen.settingsURL = VQPermissionProbes::Pane::screenRecording;
    VQPermission microphone = screen;
    microphone.id = "microphone";
    microphone.settingsURL = VQPermissionProbes::Pane::microphone;
    VQWizardProduct product;
    product.name = "Kovra Desktop";
    const VQWizardBrand brand([](bool) { return QColor(Qt::red); }, [](bool) { return QColor(Qt::white); },
        [](bool) { return QColor(Qt::gray); }, {}, [](bool) { return QColor(Qt::black); },
        [](bool dark) { return dark ? QColor(Qt::yellow) : QColor(Qt::darkBlue); }, {});
    auto& companion = VQDragCompanion::shared();
    auto& helper = Helper::shared();

    companion.show(product, brand, microphone, VQDragCompanion::Mode::manualAdd);
    EXPECT_FALSE(companion.isShowing());
    EXPECT_EQ(companion.permissionID(), std::nullopt);
    companion.show(product, brand, screen, VQDragCompanion::Mode::manualAdd);
    ASSERT_TRUE(companion.isShowing());
    EXPECT_EQ(helper.pane(), VQDragPane::screenRecording);
    EXPECT_EQ(helper.model()->accent(true), QColor(Qt::yellow)); // the brand's accent text
    companion.hideIfFor("accessibility");
    EXPECT_TRUE(companion.isShowing());
    companion.confirmIfFor("screen");
    EXPECT_EQ(companion.permissionID(), std::nullopt);
    EXPECT_TRUE(helper.confirming());
    companion.confirmIfFor("screen"); // a second confirm does nothing
    companion.hide();
    EXPECT_FALSE(companion.isShowing());

    // Accessibility on and input listening denied: the list to visit is Input reading.
    VQPermission input = screen;
    input.id = "accessibility";
    input.settingsURL = VQPermissionProbes::Pane::accessibility;
    grants->setAccessibility(true);
    grants->setListenEvent(platform::ListenAccess::denied);
    companion.show(product, brand, input, VQDragCompanion::Mode::manualAdd);
    EXPECT_EQ(helper.pane(), VQDragPane::inputMonitoring);
    EXPECT_EQ(helper.panel()->windowTitle(), QStringLiteral("Allow Input reading for Kovra Desktop"));
    companion.hideIfFor("accessibility");
    EXPECT_FALSE(companion.isShowing());
    VQPermissionProbes::setFacility(nullptr);

    EXPECT_EQ(VQPermissionWizard::pickerPath("/Applications/Kovra Desktop.app", "/Users/x"),
        "Applications > Kovra Desktop");
    EXPECT_EQ(VQPermissionWizard::pickerPath("/Users/x/Applications/A.app", "/Users/x"),
        "Applications in your home folder > A");
    EXPECT_EQ(VQPermissionWizard::pickerPath("/opt/tools/A.app", "/Users/x"), "tools > A");
    EXPECT_EQ(VQPermissionWizard::plusLine(screen, "/Applications/Kovra Desktop.app"),
        "Not in the list? Click + under it and choose Applications > Kovra Desktop.");
    EXPECT_EQ(VQPermissionWizard::plusLine(microphone, "/Applications/Kovra Desktop.app"), std::nullopt);
}

TEST(DragHelperSelftests, PassOnTheirOwnAndNameAFailedCase)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(VQDragCompanion::selftest());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("drag-helper selftest OK (placement 9, panes 4 + 3 decoys"), std::string::npos) << out;
    EXPECT_NE(out.find("drag-companion adapter selftest OK (2 capable, 2 decoys)\n"), std::string::npos)
        << out;
}

TEST(DragHelperLooks, PaintTheirAccentAndSwitchToTheGrantedLook)
{
    const auto accent = [](bool) { return QColor(200, 40, 120); };
    for (const bool glass : { true, false }) {
        VQDragHelperModel model("Kovra Desktop", "Screen Recording", VQDragMode::add, "/x", {}, accent,
            glass ? VQDragSkin::kovra() : VQDragSkin::standard());
        std::unique_ptr<VQDragHelperView> view(glass
                ? static_cast<VQDragHelperView*>(new VQDragHelperGlass(&model, {}))
                : new VQDragHelperCard(&model, {}));
        view->setDark(true);
        view->setReduceMotion(true);
        const QImage before = view->grab().toImage();
        // The badge (glass) or the arrow (card) is drawn in the legible accent.
        const QPoint mark = glass ? QPoint(47, 20) : QPoint(60 + 12 + 18, 16 + 21);
        const QColor seen = before.pixelColor(mark);
        const QColor want = VQDragHelperContrast::legibleNS(accent(true), true, 3);
        EXPECT_LT(std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green())
                + std::abs(seen.blue() - want.blue()),
            40)
            << (glass ? "glass" : "card") << " " << seen.name().toStdString();
        if (const char* keep = std::getenv("KOVRA_KEEP_RENDERS"))
            before.save(QString::fromUtf8(keep) + (glass ? "/glass.png" : "/card.png"));
        model.setGranted(true);
        EXPECT_NE(view->grab().toImage(), before);
    }
}

TEST(DragDemoLines, ReadTheirArgumentsJudgeThePlacementAndStayJson)
{
    struct Length {
        std::vector<std::string> args;
        long long expected;
    };
    const Length lengths[] = {
        { { "x" }, 30 },
        { { "x", "--seconds" }, 30 },
        { { "x", "--seconds", "5" }, 5 },
        { { "x", "--seconds", "+5" }, 5 },
        { { "x", "--seconds", "-3" }, -3 },
        { { "x", "--seconds", "0" }, 0 },
        { { "x", "--seconds", "5.0" }, 30 },
        { { "x", "--seconds", "five" }, 30 },
        { { "x", "--seconds", "-" }, 30 },
        { { "x", "--seconds", "99999999999999999999" }, 30 },
        { { "x", "--seconds", "7", "--seconds", "9" }, 7 },
    };
    for (const auto& c : lengths)
        EXPECT_EQ(VQDragDemo::runLength(c.args), c.expected) << c.args.size();

    struct Place {
        double pMin, pMax, sMin, sMax;
        const char* expected;
        bool docked;
    };
    const Place places[] = {
        { 100, 218.5, 200, 840, "under", true },
        { 100, 219, 200, 840, "off", false },
        { 214, 298, 200, 840, "inside-bottom", false },
        { 215, 299, 200, 840, "inside-bottom", false },
        { 215.5, 299.5, 200, 840, "off", false },
        { 214, 900, 200, 840, "off", false },
    };
    for (const auto& c : places) {
        bool docked = !c.docked;
        EXPECT_EQ(VQDragDemo::placement(c.pMin, c.pMax, c.sMin, c.sMax, docked), c.expected) << c.pMin;
        EXPECT_EQ(docked, c.docked) << c.pMin;
    }
    EXPECT_EQ(VQDragDemo::rect(10.9, -3.7, 380, 84.99), "[10,-3,380,84]");

    // Quotes, backslashes, control characters and broken UTF-8 still make a line a parser reads.
    const std::string odd = std::string("a\"b\\c\x01\x1f\td") + "\xff\xfe" + "\xc3\xa9";
    const std::string line = VQDragDemo::object({ { "front", VQDragDemo::text(odd) }, { "t", "1" } });
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed["front"].get<std::string>().substr(0, 9), "a\"b\\c\x01\x1f\td");
    EXPECT_EQ(parsed["t"], 1);
}

TEST(DragDemoRun, AGrantDuringTheRunEndsItAtOnceAndAWrongPaneIsSaid)
{
    std::vector<std::string> lines;
    std::optional<int> status;
    bool granted = false;
    auto world = VQDragDemo::liveWorld();
    world.idleSeconds = [] { return 500.0; };
    world.environment = [](const std::string& name) -> std::optional<std::string> {
        return name == "VQ_DRAG_DEMO" ? std::optional<std::string>("1") : std::nullopt;
    };
    world.print = [&](const std::string& line) { lines.push_back(line); };
    world.finish = [&](int s) { status = s; };
    world.probe = [&](VQDragPane) { return granted; };

    EXPECT_EQ(VQDragDemo::start("camera", { "kovra-desktop" }, world), 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        R"({"error":"unknown pane camera; use accessibility, screenRecording, inputMonitoring or fullDiskAccess"})");
    lines.clear();

    ASSERT_EQ(VQDragDemo::start("inputMonitoring", { "kovra-desktop", "--seconds", "30" }, world),
        LaunchExit::keepRunning);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.size() >= 2; }, std::chrono::seconds(5)));
    granted = true;
    ASSERT_TRUE(test::pumpUntil([&] { return status.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(lines.back(), R"({"granted":true})");
    for (const auto& line : lines)
        EXPECT_EQ(line.find("\"done\""), std::string::npos) << line;
    EXPECT_FALSE(VQPermissionDragHelper::shared().isShowing());
}

TEST(DragGuideView, SaysWhatToClickAndOffersTheAppsTile)
{
    const VQWizardBrand brand([](bool) { return QColor(120, 90, 255); },
        [](bool) { return QColor(Qt::white); }, [](bool) { return QColor(Qt::gray); }, {},
        [](bool) { return QColor(Qt::black); }, {}, VQWizardBrand::appIconMark(52));
    DragGuide guide(VQResolvedBrand(brand, true), "Kovra Desktop");
    QStringList texts;
    for (const auto* label : guide.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(
        texts.contains(QStringLiteral("Click + in that list and choose Kovra Desktop, then switch it on:")));
    EXPECT_TRUE(texts.contains(
        QStringLiteral("Or drag it in. Either way pick the app itself, not anything inside it.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("drag me")));
    EXPECT_EQ(guide.tile()->toolTip(), QStringLiteral("Drag Kovra Desktop into the list in System Settings"));
    guide.resize(560, 140);
    const QImage picture = guide.grab().toImage();
    EXPECT_FALSE(picture.isNull());
    if (const char* keep = std::getenv("KOVRA_KEEP_RENDERS"))
        picture.save(QString::fromUtf8(keep) + "/guide.png");
    guide.setHovering(true);
    EXPECT_TRUE(guide.hovering());
}

} // namespace
} // namespace kovra
