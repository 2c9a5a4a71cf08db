// The capture views grabbed to images (the heads-up notice, the follow-me and lease badges), the
// per-host menu over real settings, the follow-me switch and the focus link.
#include "app/shell/notification_center.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/input/host_profile_menu.h"
#include "app/ui/input/immersion_chip.h"
#include "app/ui/input/immersion_hud.h"
#include "app/ui/input/immersion_menu.h"
#include "app/ui/input/immersion_panel.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/follow_me.h"
#include "app/viewer/input/host_lock.h"
#include "app/viewer/input/host_look.h"
#include "app/viewer/picture/follow_me_badge.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

using viewer::CaptureLevel;

// The brightest channel value in the rows from `fromRow` down.
int brightestBelow(const QImage& image, int fromRow)
{
    int best = 0;
    for (int y = fromRow; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200)
                best = std::max({ best, c.red(), c.green(), c.blue() });
        }
    }
    return best;
}

class InputViews : public ::testing::Test {
protected:
    test::TempHome home;
    platform::Defaults defaults { home.path().toStdString() + "/settings.ini" };
    ThemeStore theme { defaults };
};

TEST_F(InputViews, HudMessagesFollowTheReleaseChordAndNames)
{
    EXPECT_EQ(ImmersionHUD::message(CaptureLevel::off, "Studio", std::nullopt), std::nullopt);
    EXPECT_EQ(ImmersionHUD::message(CaptureLevel::shortcuts, "Studio", std::nullopt), std::nullopt);
    EXPECT_EQ(ImmersionHUD::message(CaptureLevel::immersive, "Studio", std::nullopt),
        "Immersive on Studio\nSwipe to another desktop to leave Studio.\nCtrl+Alt+Shift+Esc gives your keyboard back.");
    EXPECT_EQ(ImmersionHUD::message(CaptureLevel::locked, "Lab's MacBook Pro", "Lab's iMac"),
        "Keyboard locked to MacBook Pro\nEvery key goes to MacBook Pro, ⌘Tab included.\nCtrl+Alt+Shift+Esc "
        "gives "
        "your keyboard back.");
    EXPECT_EQ(ImmersionHUD::headline("One"), "One");
    EXPECT_TRUE(ImmersionHUD::lines("One").empty());
    EXPECT_EQ(ImmersionHUD::headline("\nOne\n\nTwo"), "One");
    EXPECT_EQ(ImmersionHUD::lines("One\n\nTwo"), std::vector<std::string> { "Two" });
    EXPECT_EQ(ImmersionHUD::keyedRange("⌘K then ⌘K", "⌘K"), (std::pair { 0, 2 })); // the first only
    EXPECT_EQ(ImmersionHUD::keyedRange("nothing", "⌘K"), std::nullopt);

    auto& sources = viewer::CaptureDecision::shared();
    sources.installSessionChords({ 111, 0x100000 }, viewer::kDefaultLockChord);
    EXPECT_TRUE(ImmersionHUD::message(CaptureLevel::locked, "Studio", std::nullopt)
                    ->ends_with("\nSuper+F12 gives your keyboard back."));

    // The chord in force is drawn white; a line naming an old chord stays in the line colour.
    ImmersionHUD hud(theme);
    hud.setText("Keyboard locked\n⌘F12 gives your keyboard back.");
    hud.resize(hud.sizeHint());
    EXPECT_LE(hud.width(), 420);
    const QImage keyed = hud.grab().toImage();
    hud.setText("Keyboard locked\n⌃⌥⇧Esc gives your keyboard back.");
    hud.resize(hud.sizeHint());
    const QImage plain = hud.grab().toImage();
    sources.installSessionChords(viewer::kDefaultReleaseChord, viewer::kDefaultLockChord);
    keyed.save(QCoreApplication::applicationDirPath() + "/immersion-hud.png");
    EXPECT_EQ(keyed.pixelColor(0, 0).alpha(), 0); // rounded corner
    EXPECT_GE(brightestBelow(keyed, keyed.height() * 55 / 100), 245);
    EXPECT_LT(brightestBelow(plain, plain.height() * 55 / 100), 200);
    EXPECT_TRUE(hud.testAttribute(Qt::WA_TransparentForMouseEvents));

    // A long line wraps downward instead of widening past 420 (beside a one-line notice; the
    // release chord reads "Ctrl+Alt+Shift+Esc" here and may wrap itself).
    hud.setText("Head\nshort");
    const int oneLine = hud.sizeHint().height();
    hud.setText("Head\n" + std::string(60, 'w') + " " + std::string(60, 'w'));
    hud.resize(hud.sizeHint());
    EXPECT_LE(hud.width(), 420);
    EXPECT_GT(hud.height(), oneLine);
}

TEST_F(InputViews, CaptureChipLooksHelpAndClicks)
{
    using Ink = ChipLook::Ink;
    using Border = ChipLook::Border;
    struct Case {
        CaptureLevel level;
        bool trusted;
        std::optional<std::string> degraded;
        bool compact, iconOnly;
        ChipLook look;
    };
    const Case cases[] = {
        { CaptureLevel::off, true, {}, false, false,
            { "keyboard", "Typing only", false, Ink::ink2, Border::line, 8 } },
        { CaptureLevel::shortcuts, true, {}, false, false,
            { "command", "System keys", false, Ink::ink2, Border::line, 8 } },
        { CaptureLevel::locked, true, {}, false, true,
            { "lock.fill", std::nullopt, false, Ink::label, Border::accent, 3 } },
        { CaptureLevel::locked, true, {}, true, false,
            { "lock.fill", std::nullopt, true, Ink::label, Border::accent, 8 } },
        { CaptureLevel::immersive, false, {}, false, false,
            { "exclamationmark.triangle", "Not capturing", false, Ink::warn, Border::warn, 8 } },
        { CaptureLevel::immersive, false, "grab lost", false, false,
            { "exclamationmark.triangle", "Paused", false, Ink::warn, Border::warn, 8 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(chipLook(c.level, c.trusted, c.degraded, c.compact, c.iconOnly), c.look) << c.look.symbol;

    ChipHelpFacts facts { CaptureLevel::shortcuts, true, {}, {}, "Studio", "Laptop", "⌃⌥⇧Esc" };
    EXPECT_TRUE(chipHelpText(facts).ends_with("\nClick to change how much goes to Studio."))
        << chipHelpText(facts);
    facts.level = CaptureLevel::immersive;
    EXPECT_EQ(chipHelpText(facts),
        "Immersive: Every key goes to Studio. Desktop swipes stay on this computer.\n⌃⌥⇧Esc brings the keyboard "
        "back to "
        "Laptop. Click to change.");
    facts.trusted = false;
    EXPECT_TRUE(chipHelpText(facts).starts_with("This display does not let Kovra take the keyboard, so Super+Tab"));
    facts.withheldReason = "Another program holds the keyboard";
    facts.degradeReason = "the grab was lost";
    EXPECT_EQ(chipHelpText(facts),
        "Kovra paused its own keyboard hook: the grab was lost. Shortcuts act on Laptop until it retries on "
        "its own.");

    ImmersionChip chip(theme);
    chip.setState(CaptureLevel::locked, true, std::nullopt);
    int recorded = 0;
    chip.onClicked = [&] { ++recorded; };
    const QImage image = chip.grab().toImage();
    image.save(QCoreApplication::applicationDirPath() + "/capture-chip.png");
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // capsule ends
    EXPECT_GE(brightestBelow(image, 0), 245); // the chord in white
    for (int i = 0; i < 2; ++i) {
        QMouseEvent press(
            QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
        QMouseEvent release(
            QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(&chip, &press);
        QApplication::sendEvent(&chip, &release);
    }
    EXPECT_EQ(recorded, 2);
    EXPECT_FALSE(chip.popoverOpen());
}

// Lets deleted rows go and queued rebuilds run.
void settlePanel()
{
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(InputViews, ImmersionPanelRowsAndSettings)
{
    EXPECT_EQ(tileAccessibleName(CaptureLevel::off), "Typing only");
    EXPECT_EQ(tileAccessibleName(CaptureLevel::locked), "Locked. Everything, including Ctrl+Q");

    bool gestures = true;
    std::vector<std::string> calls;
    auto record = [&](std::string what) { return [&calls, what] { calls.push_back(what); }; };
    ImmersionPanelActions actions;
    actions.setLevel
        = [&](CaptureLevel level) { calls.push_back("level " + std::string(viewer::rawValue(level))); };
    actions.handKeyboardBack = record("hand back");
    actions.syncGestures = record("sync");
    actions.dismiss = record("dismiss");
    actions.log = [&](const std::string& line) { calls.push_back(line); };

    { // without a way to take the keyboard (no XTEST): nothing to grant, only what that means
        ImmersionPanel untrusted(
            theme, defaults, "Studio & Co", false, CaptureLevel::immersive, "", &gestures, actions);
        EXPECT_EQ(untrusted.texts(),
            (QStringList { "This display does not let shortcuts reach Studio & Co.",
                "Super+Tab and your own shortcuts act on this computer." }));
        EXPECT_TRUE(untrusted.findChildren<QPushButton*>().isEmpty()) << "no button that grants nothing";
    }

    ImmersionPanel panel(theme, defaults, "Studio", true, CaptureLevel::shortcuts, "", &gestures, actions);
    EXPECT_EQ(panel.button("Give my keyboard back    Ctrl+Alt+Shift+Esc"), nullptr); // not absorbing
    EXPECT_EQ(panel.button("Send clipboard to Studio"), nullptr); // no action given: no row
    ASSERT_NE(panel.button("More ▾"), nullptr);
    for (auto* tile : panel.findChildren<QPushButton*>()) {
        if (tile->accessibleName() == "Locked. Everything, including Ctrl+Q") {
            tile->click();
            break;
        }
    }
    settlePanel();
    EXPECT_EQ(calls, std::vector<std::string> { "level locked" });
    ASSERT_NE(panel.button("Give my keyboard back    Ctrl+Alt+Shift+Esc"), nullptr);
    panel.button("More ▾")->click();
    settlePanel();
    EXPECT_TRUE(panel.texts().contains("Escape hatch: Ctrl+Alt+Shift+Esc"));
    EXPECT_TRUE(panel.texts().contains("Toggle full lock: Ctrl+Alt+Shift+K"));
    EXPECT_TRUE(panel.texts().contains("Taking only the chords it sends; other keys act here"));

    calls.clear();
    panel.button("✓ Send trackpad gestures too")->click();
    settlePanel();
    EXPECT_FALSE(gestures);
    EXPECT_EQ(defaults.string("viewer.capture.gestures"), "false");
    ASSERT_NE(panel.button("Send trackpad gestures too"), nullptr);

    panel.button("Dictation → this computer")->click();
    settlePanel();
    EXPECT_EQ(defaults.string("viewer.dictationSource"), "farMac");
    EXPECT_EQ(viewer::CaptureDecision::shared().dictationSource(), viewer::DictationSource::farMac)
        << "the key decision follows the toggle";
    panel.button("Dictation → Studio")->click();
    settlePanel();
    EXPECT_EQ(defaults.string("viewer.dictationSource"), "thisMac");
    EXPECT_EQ(viewer::CaptureDecision::shared().dictationSource(), viewer::DictationSource::thisMac);
    EXPECT_EQ(calls,
        (std::vector<std::string> { "sync", "capture: dictation source → farMac (from the ribbon)",
            "capture: dictation source → thisMac (from the ribbon)" }));
    panel.adjustSize();
    const QImage image = panel.grab().toImage();
    image.save(QCoreApplication::applicationDirPath() + "/capture-panel.png");
    // 292 wide, wider only as far as the hand-back chord's words need.
    EXPECT_GE(image.width(), 292);
    EXPECT_LE(image.width(), 360);
}

// The keyboard panel as shown, at each level that holds the keyboard: every text in this
// platform's words and none cut off ("Give my keyboard back    Ctrl+Alt+Shift+Esc" whole).
// The capture chip's panel, opened as the chip opens it: its gesture row writes the setting and
// has the live session's input re-synced at once, as the Settings road does.
TEST_F(InputViews, ImmersionMenusGestureRowResyncsTheLiveInput)
{
    auto keys = std::make_shared<ImmersionKeys>();
    keys->level = [] { return CaptureLevel::shortcuts; };
    keys->trusted = [] { return true; };
    defaults.setBool("viewer.capture.gestures", true);
    keys->defaults = defaults;
    int synced = 0;
    keys->syncGestures = [&synced] { ++synced; };
    ImmersionMenu::Session session;
    session.deviceName = "Studio";
    ImmersionMenu menu(theme, keys, session, false, false);
    menu.show();
    menu.toggle();
    ASSERT_TRUE(menu.panel()) << "the chip opened no panel";
    ASSERT_TRUE(menu.panel()->button("More ▾"));
    menu.panel()->button("More ▾")->click();
    settlePanel();
    ASSERT_TRUE(menu.panel());
    QPushButton* row = menu.panel()->button("✓ Send trackpad gestures too");
    ASSERT_TRUE(row) << menu.panel()->texts().join(QLatin1Char('|')).toStdString();
    row->click();
    EXPECT_EQ(defaults.string("viewer.capture.gestures"), "false");
    EXPECT_EQ(synced, 1) << "the live input kept the old gesture setting";
}

TEST_F(InputViews, ImmersionPanelAsShownCutsNothing)
{
    PlatformTextFilter* filter = PlatformTextFilter::install();
    bool gestures = true;
    for (const CaptureLevel level : { CaptureLevel::immersive, CaptureLevel::locked }) {
        ImmersionPanel panel(theme, defaults, "Studio", true, level, "", &gestures, {});
        panel.show();
        for (int i = 0; i < 3; ++i) {
            settlePanel();
            (void)panel.grab();
        }
        QStringList wrong;
        bool handBack = false;
        for (const ShownText& shown : shownTexts(&panel)) {
            handBack
                = handBack || shown.text == QStringLiteral("Give my keyboard back    Ctrl+Alt+Shift+Esc");
            if (shown.cut)
                wrong.append("\"" + shown.text + "\" is cut off");
            if (const QStringList words = foreignWords(shown.text, shown.verbatim); !words.isEmpty())
                wrong.append("\"" + shown.text + "\" says " + words.join(", "));
        }
        EXPECT_TRUE(handBack) << viewer::rawValue(level);
        EXPECT_TRUE(wrong.isEmpty()) << viewer::rawValue(level) << ": " << wrong.join("\n").toStdString();
    }
    delete filter;
}

TEST_F(InputViews, BadgeWordsAndClicks)
{
    using Shade = viewer::control::LeaseShade;
    EXPECT_EQ(FollowMeParkedBadge::words("Studio", "Laptop").title, "Studio is following you to Laptop");
    EXPECT_EQ(LeaseShadeBadge::words("Studio", Shade { Shade::Kind::dark, "Laptop" }),
        (BadgeWords { "Studio is live on Laptop", "Click here to bring it back." }));
    EXPECT_EQ(LeaseShadeBadge::words("Studio", Shade { Shade::Kind::ready, {} }),
        (BadgeWords { "Studio is ready.", "Click to wake it." }));
    EXPECT_EQ(LeaseShadeBadge::words("Studio", Shade { Shade::Kind::pending, {} }),
        (BadgeWords { "One moment", "Studio is coming to this computer." }));
    EXPECT_EQ((BadgeWords { "Only", "" }).accessibleName(), "Only");

    FollowMeParkedBadge parked(theme, "<b>Studio</b> & Co", "Laptop");
    parked.resize(400, 200);
    const QImage image = parked.grab().toImage();
    image.save(QCoreApplication::applicationDirPath() + "/follow-me-badge.png");
    EXPECT_TRUE(parked.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(parked.accessibleName().toStdString(),
        "<b>Studio</b> & Co is following you to Laptop. Move the pointer or type here to bring it back.");
    EXPECT_GT(brightestBelow(image, 0), 200); // the title is drawn

    LeaseShadeBadge dark(theme, "Studio", Shade { Shade::Kind::dark, "Laptop" }, [] {});
    EXPECT_TRUE(dark.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(dark.openButton(), nullptr);

    int opened = 0;
    const auto drivenWords = LeaseShadeBadge::words("Studio", Shade { Shade::Kind::driven, "Laptop" });
    LeaseShadeBadge driven(theme, "Studio", Shade { Shade::Kind::driven, "Laptop" }, [&] { ++opened; });
    EXPECT_FALSE(driven.testAttribute(Qt::WA_TransparentForMouseEvents));
    if (!drivenWords.detail.empty()) {
        ASSERT_NE(driven.openButton(), nullptr);
        driven.openButton()->click();
        EXPECT_EQ(opened, 1);
    } else {
        EXPECT_EQ(driven.openButton(), nullptr);
    }
}

TEST_F(InputViews, HostProfileMenuOverRealSettings)
{
    std::vector<std::string> logged;
    int changed = 0;
    // Rebuilt after every choice, as a menu is each time it opens.
    const auto menu = [&] {
        return hostProfileMenu(
            "Mac-7", "Tom & Jerry's Lab", std::nullopt, defaults,
            [&](const std::string& line) { logged.push_back(line); }, [&] { ++changed; });
    };
    const auto child
        = [](const kovra::viewer::RibbonMenuRow& row, std::size_t i) { return row.children.at(i); };
    EXPECT_EQ(menu().title, "Tom & Jerry's Lab on This Computer");
    EXPECT_EQ(menuText("Tom & Jerry's Lab").toStdString(), "Tom && Jerry's Lab");
    EXPECT_EQ(child(menu(), 0).title, "Lock Keyboard When I View Tom & Jerry's Lab Full Screen");
    EXPECT_NE(child(menu(), 0).symbol, "checkmark");
    EXPECT_EQ(child(menu(), 1).symbol, "checkmark"); // on by default, but
    EXPECT_FALSE(child(menu(), 1).enabled); // only while the lock is on
    kovra::viewer::chooseRibbonRow(child(menu(), 1), {}); // a disabled row does nothing
    EXPECT_TRUE(viewer::HostProfile::quietBanners(std::string("mac-7"), defaults));
    EXPECT_EQ(changed, 0);
    child(menu(), 0).run();
    EXPECT_TRUE(viewer::HostProfile::lockOnFullScreen(std::string("mac-7"), defaults));
    EXPECT_EQ(child(menu(), 0).symbol, "checkmark");
    EXPECT_TRUE(child(menu(), 1).enabled);
    EXPECT_EQ(logged, std::vector<std::string> { "hostlock: Tom & Jerry's Lab full-screen lock set on" });
    EXPECT_GE(defaults.integer("kovra.host.color.repaint"), 1);

    const int own = viewer::HostPalette::ownIndex("mac-7");
    const auto colours = [&] { return child(menu(), 3).children; };
    ASSERT_EQ(colours().size(), 10u);
    EXPECT_TRUE(colours()[own].title.ends_with(" (its own)"));
    EXPECT_EQ(colours()[own].symbol, "checkmark.circle.fill");
    const int other = (own + 3) % 10;
    colours()[other].run();
    EXPECT_EQ(defaults.integer("kovra.host.color.mac-7"), other);
    EXPECT_EQ(colours()[other].symbol, "checkmark.circle.fill");
    EXPECT_EQ(colours()[own].symbol, "circle.fill");
    colours()[own].run();
    EXPECT_FALSE(defaults.contains("kovra.host.color.mac-7")) << "its own colour is never stored";
    EXPECT_EQ(child(menu(), 4).symbol, "checkmark");
    child(menu(), 4).run();
    EXPECT_FALSE(viewer::HostProfile::edgeOn(defaults));
    EXPECT_EQ(changed, 4);

    // A desktop that cannot hold its banners: the row says why, greyed, and offers nothing.
    const auto cannot = hostProfileMenu(
        "Mac-7", "Studio", std::nullopt, defaults, {}, {}, std::string("no notification server is running"));
    EXPECT_EQ(child(cannot, 1).title,
        "This Computer's Notifications Can't Be Held: no notification server is running");
    EXPECT_FALSE(child(cannot, 1).enabled);
    EXPECT_FALSE(child(cannot, 1).run);
    EXPECT_EQ(platformText(QString::fromStdString(child(cannot, 1).title)).toStdString(),
        "This Computer's Notifications Can't Be Held: no notification server is running");
    EXPECT_EQ(platformText(QString::fromStdString(child(menu(), 1).title)).toStdString(),
        "Hold This Computer's Notifications While Locked");

    const auto noId = hostProfileMenu("", "Studio", std::nullopt, defaults, {});
    EXPECT_NE(child(noId, 0).symbol, "checkmark");
    EXPECT_NE(child(noId, 1).symbol, "checkmark");
    EXPECT_FALSE(child(noId, 1).enabled);
}

TEST_F(InputViews, FollowMeSwitch)
{
    EXPECT_TRUE(viewer::FollowMe::enabled(defaults));
    defaults.setString("follow_me_between_macs", "sometimes");
    EXPECT_TRUE(viewer::FollowMe::enabled(defaults));
    viewer::NotificationCenter notices;
    int posted = 0;
    auto watch = notices.observe(
        "KovraFollowMeChanged", std::nullopt, [&](const viewer::Notification&) { ++posted; });
    viewer::FollowMe::setEnabled(false, defaults, notices);
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(viewer::FollowMe::enabled(defaults));
}

TEST_F(InputViews, FocusLinks)
{
    viewer::NotificationCenter notices;
    std::vector<std::string> opened;
    auto watch = notices.observe("kovraOpenLink", std::nullopt,
        [&](const viewer::Notification& n) { opened.push_back(n.object.value_or("")); });
    std::vector<std::string> logged;
    viewer::SessionFocusLink::Context context { "my-mac", [&](const std::string& l) { logged.push_back(l); },
        &notices, 50 };

    struct Case {
        const char* url;
        bool handled;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        { "kovradesktop://open?host=x", false, std::nullopt },
        { "kovradesktop://focus", true, "url: focus link with no host=; nothing to bring forward" },
        { "kovradesktop://focus?host=%20%09", true,
            "url: focus link with no host=; nothing to bring forward" },
        { "kovradesktop://FOCUS?host=kovra-MY-MAC", true,
            "url: focus link names this computer (MY-MAC); a computer does not view itself" },
        { "kovradesktop://focus?host=a/b", true, "url: focus link with an invalid host= value; ignored" },
        { "kovradesktop://focus?host=%3Cscript%3E", true,
            "url: focus link with an invalid host= value; ignored" },
    };
    for (const auto& c : cases) {
        logged.clear();
        EXPECT_EQ(viewer::SessionFocusLink::handle(QUrl(c.url), context), c.handled) << c.url;
        EXPECT_EQ(logged.empty() ? std::nullopt : std::optional<std::string>(logged.front()), c.line)
            << c.url;
    }
    EXPECT_TRUE(viewer::SessionFocusLink::handle(
        QUrl(QString("kovradesktop://focus?host=") + QString(129, 'a')), context));

    // No session open for the device: a full session is asked for.
    logged.clear();
    EXPECT_TRUE(
        viewer::SessionFocusLink::handle(QUrl("kovradesktop://focus?host=Kovra-Studio-1&host=x"), context));
    QElapsedTimer waited;
    waited.start();
    while (opened.empty() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(opened, std::vector<std::string> { "kovra-Studio-1" });

    // An open window registered under another case is the one brought forward; what is logged
    // says whether it really came forward.
    QWidget window;
    window.setWindowTitle("Studio");
    viewer::SessionWindows::remember("STUDIO-1", &window);
    logged.clear();
    EXPECT_TRUE(viewer::SessionFocusLink::handle(QUrl("kovradesktop://focus?host=kovra-studio-1"), context));
    waited.restart();
    while (logged.empty() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(window.isVisible());
    const std::string fronted
        = "url: focus link -> fronted the open session for studio-1 ('Studio', fullScreen=false)";
    EXPECT_TRUE(
        logged[0] == fronted || logged[0] == "url: focus link: the window manager did not bring it forward")
        << logged[0];
    EXPECT_EQ(logged[0] == fronted, window.isActiveWindow());
}

} // namespace
} // namespace kovra::ui
