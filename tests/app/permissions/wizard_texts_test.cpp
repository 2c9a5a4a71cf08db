// The wizard's words as tables: the summary's counted wording, the done page's sentence, the rows
// headline, the primary button's label and width, the waiting line and the status line in each
// state of a permission page, the capture page chosen from the arguments, and the balanced wrap.
#include "app/permissions/kovra_permission_wizard.h"
#include "app/shell/platform_words.h"
#include "app/permissions/wizard/done_screen.h"
#include "app/permissions/wizard/permission_page_state.h"
#include "app/permissions/wizard/permission_screen.h"
#include "app/permissions/wizard/summary_screen.h"
#include "app/permissions/wizard/wizard_text.h"
#include "app/permissions/wizard/wizard_widgets.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

VQPermission permission(const std::string& id, const std::string& title, bool optional,
    std::optional<std::string> cost = std::nullopt)
{
    VQPermission p;
    p.id = id;
    p.title = title;
    p.isOptional = optional;
    p.costOfSkipping = std::move(cost);
    return p;
}

TEST(WizardTexts, SummaryCountsInWordsAndKeepsTheLeadsPunctuation)
{
    const std::pair<int, std::string> spelled[] = { { 0, "zero" }, { 1, "one" }, { 2, "two" }, { 9, "nine" },
        { 10, "10" }, { 12, "12" }, { -1, "-1" } };
    for (const auto& [n, word] : spelled)
        EXPECT_EQ(SummaryScreen::spelled(n), word) << n;

    VQWizardProduct product;
    product.name = "Kovra Desktop";
    struct Case {
        std::optional<std::string> lead;
        int count;
        std::string subtitle;
    };
    const Case cases[] = {
        { std::nullopt, 1, "Kovra Desktop needs one permission from macOS. Here is what it is for." },
        { std::nullopt, 2, "Kovra Desktop needs two permissions from macOS. Here is what each one is for." },
        { std::nullopt, 0, "Kovra Desktop needs zero permissions from macOS. Here is what each one is for." },
        { std::nullopt, 10, "Kovra Desktop needs 10 permissions from macOS. Here is what each one is for." },
        { std::string(" \n\t "), 1,
            "Kovra Desktop needs one permission from macOS. Here is what it is for." },
        { std::string("\n  Share this screen.  \n"), 3,
            "Share this screen. It needs three permissions from macOS. Here is what each one is for." },
    };
    for (const auto& c : cases) {
        product.summaryLead = c.lead;
        EXPECT_EQ(SummaryScreen::subtitle(product, c.count), c.subtitle);
    }
    EXPECT_EQ(SummaryScreen::footerLine(product),
        "You can check any of these again later from Kovra Desktop Settings.");
    product.reopenHint = "the tray's Permissions card";
    EXPECT_EQ(SummaryScreen::footerLine(product),
        "You can check any of these again later from the tray's Permissions card.");
}

TEST(WizardTexts, DonePageNamesWhatIsStillOffInOneSentence)
{
    EXPECT_EQ(DoneScreen::englishList({}), "");
    EXPECT_EQ(DoneScreen::englishList({ "A" }), "A");
    EXPECT_EQ(DoneScreen::englishList({ "A", "B" }), "A and B");
    EXPECT_EQ(DoneScreen::englishList({ "A", "B", "C" }), "A, B, and C");

    const auto screen = permission("screen", "Screen Recording", false);
    const auto files = permission("files", "Files", false);
    const auto camera = permission("camera", "Camera", false);
    const auto ax = permission("accessibility", "Accessibility", true, "You cannot type remotely.");
    const auto mic = permission("mic", "Microphone", true, std::string("  \n "));
    const auto bluetooth = permission("bt", "Bluetooth", true);
    struct Case {
        std::vector<VQPermission> off;
        std::string line;
    };
    const Case cases[] = {
        { { screen, ax, mic },
            "K needs Screen Recording to work. Go back to turn it on, or turn it on any time later." },
        { { screen, files, camera },
            "K needs Screen Recording, Files, and Camera to work. Go back to turn them on, or turn them on "
            "any time "
            "later." },
        { { ax }, "K works now. Accessibility is still off. You cannot type remotely." },
        { { mic }, "K works now. Microphone is still off. You can turn it on any time." },
        { { ax, bluetooth },
            "K works now. Accessibility and Bluetooth are still off. You can turn them on any time." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoneScreen::stillOffLine(c.off, "K"), c.line);

    VQWizardProduct product;
    product.name = "Kovra Desktop";
    const std::vector<VQPermission> list { screen, ax };
    // A missing entry counts as off, like false.
    EXPECT_EQ(DoneScreen::outstanding({ { "screen", true } }, list).size(), 1u);
    EXPECT_EQ(DoneScreen::outstanding({ { "screen", true }, { "accessibility", false } }, list)[0].id,
        "accessibility");
    const auto none = DoneScreen::outstanding({ { "screen", true }, { "accessibility", true } }, list);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(DoneScreen::headline(false), "All set.");
    EXPECT_EQ(DoneScreen::headline(true), "Ready when you are.");
    EXPECT_EQ(DoneScreen::statusLine(none, product), "Kovra Desktop has everything it needs.");
    EXPECT_EQ(DoneScreen::footnote(product), "Change these any time from Kovra Desktop Settings.");
}

TEST(WizardTexts, RowsHeadlineCountsTheEntries)
{
    struct Case {
        std::vector<std::string> rows;
        bool allRequired;
        std::string headline;
    };
    const Case cases[] = {
        { { "Kovra Desktop Helper" }, true, "Turn on this entry:" },
        { { "Kovra Desktop Helper" }, false, "Turn on this entry:" },
        { { "a", "b", "c" }, false,
            "Turn on each one you want. macOS asks per app, so turning on one does not turn on the others:" },
        { { "a", "b" }, true,
            "Turn on both of these entries. macOS treats them as separate apps, and Kovra only works when "
            "both are "
            "on:" },
        { { "a", "b", "c" }, true,
            "Turn on all 3 of these entries. macOS treats them as separate apps, and Kovra only works when "
            "all of "
            "them are on:" },
    };
    for (const auto& c : cases) {
        VQPermission p;
        p.rowsToTick = c.rows;
        p.rowsAreAllRequired = c.allRequired;
        EXPECT_EQ(PermissionPageState::rowsHeadline(p, "Kovra"), c.headline);
    }
}

TEST(WizardTexts, PrimaryButtonKeepsOneWidthForItsThreeLabels)
{
    const QFontMetricsF metrics(wizardFont(13.5, QFont::DemiBold));
    // Measured as shown.
    const double waiting = metrics.horizontalAdvance(QStringLiteral("Waiting for the X server"));
    const double open = metrics.horizontalAdvance(QStringLiteral("Check X"));
    ASSERT_LT(open, waiting);
    // A short pane title: the waiting label is the widest.
    EXPECT_EQ(PermissionScreen::widestLabelWidth("X"), 26 + std::ceil(waiting));
    // A long one widens the button.
    const std::string longTitle = "Screen and System Audio Recording";
    const double longOpen
        = metrics.horizontalAdvance(QString::fromStdString("Check " + longTitle));
    EXPECT_EQ(PermissionScreen::widestLabelWidth(longTitle), 26 + std::ceil(longOpen));
}

PermissionPageState page(bool optional = false)
{
    PermissionPageState s;
    s.productName = "Kovra Desktop";
    s.bundleDisplayName = "Kovra Desktop";
    s.permission = permission("screen", "Screen Recording", optional);
    s.paneTitle = "Screen Recording";
    s.total = 2;
    s.hasFreshHook = true;
    return s;
}

TEST(WizardTexts, ButtonStatusAndWaitingFollowThePagesState)
{
    struct Case {
        const char* name;
        bool granted, dead, asked, relaunchTried, forcedRelaunched;
        std::string label;
        bool waiting;
        PermissionPageState::Press press;
        bool quitAndReopen;
    };
    using P = PermissionPageState::Press;
    const Case cases[] = {
        { "ready", false, false, false, false, false, "Check Screen Recording", false, P::openPane,
            true },
        { "waiting", false, false, true, false, false, "Waiting for the X server", true, P::openPane, true },
        { "needs relaunch", false, true, false, false, false, "Relaunch Kovra Desktop", false, P::relaunch,
            false },
        { "needs relaunch, asked", false, true, true, false, false, "Relaunch Kovra Desktop", false,
            P::relaunch, false },
        { "repair", false, true, false, true, false, "Check Screen Recording", false, P::openPane,
            true },
        { "repair forced", false, true, false, false, true, "Check Screen Recording", false,
            P::openPane, true },
        { "repair, asked", false, true, true, true, false, "Waiting for the X server", true, P::openPane, true },
        { "granted", true, false, true, false, false, "Continue", false, P::continueOn, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = page();
        s.isGranted = c.granted;
        s.isTickedDead = c.dead;
        s.didAskState = c.asked;
        s.relaunchTried = c.relaunchTried;
        s.forcedRelaunched = c.forcedRelaunched;
        EXPECT_EQ(s.primaryLabel(), c.label);
        EXPECT_EQ(s.isWaiting(), c.waiting);
        EXPECT_EQ(s.press(), c.press);
        EXPECT_EQ(s.showsQuitAndReopen(), c.quitAndReopen);
        EXPECT_EQ(s.primaryAccessibilityLabel(),
            c.waiting
                ? "Waiting for the X server to offer Screen Recording. Press to check again."
                : c.label);
    }

    auto s = page();
    EXPECT_EQ(s.stepText(), "Step 1 of 2");
    EXPECT_EQ(s.skipLabel(), "Skip for now");
    EXPECT_EQ(page(true).skipLabel(), "Skip");
    EXPECT_EQ(s.statusText(), "Nothing to switch on for Screen Recording: the X server of your session gives it, and this page checks for it.");
    s.permission.costOfSkipping = "You lose the picture.";
    EXPECT_EQ(s.statusText(), "You lose the picture.");
    s.isGranted = true;
    EXPECT_EQ(s.status(), PermissionPageState::Status::granted);
    EXPECT_EQ(s.statusText(), "Screen Recording is on.");

    // Waiting lines.
    auto w = page();
    w.didAskState = true;
    // Nothing opens on this desktop: the line says what grants it, with or without a picker line
    // and whatever other names a list would hold.
    const std::string nothingOpens = "Nothing opens on this desktop to switch it on in: the X server grants it "
                                     "to the programs of your session. This screen moves on by itself once Kovra "
                                     "Desktop can use it.";
    EXPECT_EQ(w.statusText(), nothingOpens + " Still waiting after a minute? Restart Kovra.");
    w.plusLine = "Or click + and pick it.";
    EXPECT_EQ(w.waitLine(), nothingOpens + " Still waiting after a minute?");
    w.twinNames = { "Kovra" };
    w.listedNames = { "KOVRA", "kovra-desktop" };
    EXPECT_EQ(w.waitLine(), nothingOpens);
    w.listedNames = { "kovra-desktop" };
    w.plusLine.reset();
    w.waitedSeconds = 25;
    EXPECT_EQ(w.waitLine(), nothingOpens + " Already on? A newly launched copy may see it:");
    w.restarting = true;
    EXPECT_EQ(w.statusText(), "The X server offers it now. Restarting Kovra Desktop so it can see that.");
    auto dead = page();
    dead.isTickedDead = true;
    EXPECT_EQ(dead.status(), PermissionPageState::Status::waiting);
    EXPECT_EQ(dead.statusText(),
        "The repair above is the path here. This screen keeps checking, and the moment the grant really "
        "works it "
        "turns green.");
    EXPECT_FALSE(dead.tickCounts()) << "the count waits for the first press";
}

TEST(WizardTexts, FreshChecksAtEveryThirdSecondOfWaitingOnly)
{
    auto s = page();
    s.didAskState = true;
    std::vector<int> due;
    for (int t = 0; t <= 10; ++t) {
        s.waitedSeconds = t;
        if (s.freshCheckDue())
            due.push_back(t);
    }
    EXPECT_EQ(due, (std::vector<int> { 3, 6, 9 }));
    s.waitedSeconds = 6;
    for (auto change : { +[](PermissionPageState& x) { x.forcedDidAsk = true; },
             +[](PermissionPageState& x) { x.restarting = true; },
             +[](PermissionPageState& x) { x.freshInFlight = true; },
             +[](PermissionPageState& x) { x.hasFreshHook = false; } }) {
        auto t = s;
        change(t);
        EXPECT_FALSE(t.freshCheckDue());
    }
}

TEST(WizardTexts, LegacyNoticeRestartLineAndRowNote)
{
    const std::string stillOpen
        = "System Settings is still open from before, so it points at the old copy. Opening "
          "it quits it in the background and reopens it at this list; nothing else on your "
          "screen is touched.";
    const std::string restarted
        = "System Settings was restarted in the background so it lists this copy; nothing "
          "else on your screen was touched.";
    auto s = page();
    s.permission.rowNote = "Seeing it twice?";
    s.permission.rowsToTick = { "Kovra Desktop" };
    EXPECT_EQ(s.settingsRestartLine(), std::nullopt);
    EXPECT_TRUE(s.rowsPlain());
    EXPECT_TRUE(s.showsRowsBlock()) << "the note alone makes the block";
    s.wouldQuitNow = true;
    EXPECT_EQ(s.guidanceRestartLine(), stillOpen);
    s.didAskState = true;
    EXPECT_EQ(s.settingsRestartLine(), std::nullopt) << "asked, no restart time";
    s.restartedAt = 1000.0;
    EXPECT_EQ(s.settingsRestartLine(), restarted);

    // Cleared grants of older copies: the notice, no restart line in the guidance, no note.
    auto legacy = page();
    legacy.permission.rowNote = "Seeing it twice?";
    legacy.service = "ScreenCapture";
    legacy.clearedServices = { "ScreenCapture" };
    legacy.plusLine = "Click +.";
    legacy.wouldQuitNow = true;
    EXPECT_TRUE(legacy.legacyCleared());
    EXPECT_EQ(legacy.legacyNotice(),
        "Old copies of Kovra Desktop were holding this permission; they are cleared. Turn on Kovra Desktop "
        "once more. "
        "Click +. "
            + stillOpen);
    EXPECT_EQ(legacy.guidanceRestartLine(), std::nullopt);
    EXPECT_EQ(legacy.rowNote(), std::nullopt);
    legacy.isGranted = true;
    EXPECT_EQ(legacy.legacyNotice(), std::nullopt) << "a granted page ends with the boundary";

    // A forced notice on a pane with no service: no notice, the restart line still says so.
    auto forced = page();
    forced.forcedLegacyNotice = true;
    EXPECT_FALSE(forced.legacyCleared());
    EXPECT_EQ(forced.legacyNotice(), std::nullopt);
    EXPECT_EQ(forced.guidanceRestartLine(), stillOpen);

    // The repair callout: the relaunch advice first, then the three steps.
    auto repair = page();
    repair.isTickedDead = true;
    EXPECT_TRUE(repair.showsRepairCallout());
    EXPECT_FALSE(repair.showsGuidance());
    EXPECT_TRUE(repair.repairSteps().empty());
    EXPECT_NE(repair.repairAdvice().find("so start with a relaunch"), std::string::npos);
    repair.relaunchTried = true;
    ASSERT_EQ(repair.repairSteps().size(), 3u);
    EXPECT_EQ(repair.repairSteps()[1],
        "Back here, click Enable Screen Recording: macOS adds this copy to the list.");

    // The drag guide only for a list the app is dragged into by hand, without a picture.
    auto drag = page();
    drag.permission.requiresManualDrag = true;
    EXPECT_TRUE(drag.showsDragGuide());
    drag.permission.dialogImageName = "PermissionDialog-screen";
    EXPECT_FALSE(drag.showsDragGuide());
}

TEST(WizardTexts, CapturePageFromTheArguments)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string page;
        int step;
        bool light, waiting;
    };
    const Case cases[] = {
        { { "--permission-shot" }, "summary", -1, false, false },
        { { "--permission-shot", "done" }, "done", 2, false, false },
        { { "--permission-shot", "screen" }, "screen", 0, false, false },
        { { "--permission-shot", "anything" }, "anything", 0, false, false },
        { { "--light", "--permission-shot", "accessibility", "--waiting" }, "accessibility", 1, true, true },
        { { "--permission-shot", "--light" }, "--light", 0, true, false },
    };
    for (const auto& c : cases) {
        const auto r = KovraPermissionWizard::captureRequest(c.arguments, 2);
        EXPECT_EQ(r.page, c.page);
        EXPECT_EQ(r.initialStep, c.step) << c.page;
        EXPECT_EQ(r.light, c.light) << c.page;
        EXPECT_EQ(r.waiting, c.waiting) << c.page;
    }
    EXPECT_FALSE(KovraPermissionWizard::hostFreeProbe("camera")());
}

TEST(BalancedWrap, EvensOutTheLinesWithoutAddingOne)
{
    const QFont font = wizardFont(13.5);
    WizardText text(
        QStringLiteral("You can change any of these later in System Settings, or from Kovra Desktop "
                       "Settings at once."),
        font, Qt::white, Qt::AlignHCenter);
    auto measure = [&](std::optional<double> w) { return text.measure(w); };
    const double oneLine = text.measure(std::nullopt).width();
    // A width that leaves an orphan on the second line comes back about half as wide, still two lines.
    const double W = oneLine * 0.9;
    const QSizeF natural = text.measure(W);
    const QSizeF balanced = balancedSize(W, measure);
    EXPECT_EQ(balanced.height(), natural.height());
    EXPECT_LT(balanced.width(), W * 0.7);
    EXPECT_GT(balanced.width(), oneLine / 2 - 1);
    // A text that fits on one line keeps it: its own width plus one point.
    const QSizeF roomy = balancedSize(oneLine + 50, measure);
    EXPECT_EQ(roomy.height(), text.measure(std::nullopt).height());
    EXPECT_NEAR(roomy.width(), oneLine + 1, 1.0);
    // No usable width: the text's own answer for that proposal.
    for (std::optional<double> w :
        { std::optional<double>(1.0), std::optional<double>(0.0), std::optional<double>(std::nullopt),
            std::optional<double>(std::numeric_limits<double>::infinity()) }) {
        const QSizeF passed = balancedSize(w, measure);
        EXPECT_EQ(passed, text.measure(w && std::isfinite(*w) ? w : std::nullopt));
    }
    // At most 16 measurements per pass.
    int calls = 0;
    balancedSize(W, [&](std::optional<double> w) {
        ++calls;
        return text.measure(w);
    });
    EXPECT_EQ(calls, 16);

    // The layout: an empty one is zero by zero; only the first child is measured and placed.
    QWidget host;
    auto* wrap = new VQBalancedWrap;
    EXPECT_EQ(wrap->sizeFor(300.0), QSizeF(0, 0));
    auto* first = new WizardText(text.text(), font, Qt::white, Qt::AlignHCenter, &host);
    auto* second = new WizardText(QStringLiteral("second"), font, Qt::white, Qt::AlignHCenter, &host);
    wrap->addWidget(first);
    wrap->addWidget(second);
    host.setLayout(wrap);
    const QRect untouched = second->geometry();
    EXPECT_EQ(wrap->sizeFor(W), balanced);
    wrap->setGeometry(QRect(0, 0, static_cast<int>(W), 200));
    EXPECT_LT(first->width(), W * 0.7);
    EXPECT_NEAR(first->x(), (W - first->width()) / 2, 1) << "centred";
    EXPECT_EQ(second->geometry(), untouched) << "not placed";
}

} // namespace
} // namespace kovra
