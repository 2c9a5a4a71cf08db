// The picture's drawn pieces: the trouble overlay at its time thresholds and the quality chip in
// its states, grabbed to PNG files (beside the test program, in "picture-grabs") and checked.
#include "app/shell/brand.h"
#include "app/shell/notification_center.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/picture_chip.h"
#include "app/ui/picture_fit_menu.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/link_trouble.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/picture_scale.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/picture/prompt_hint_pill.h"
#include "app/viewer/picture/surface_layers.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/support/picture_fit.h"
#include "parlane/views/video_view.h"
#include "recording_seat.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

// The host-away wording belongs to the session bar; these stand-ins name their inputs.
class NamedWording : public TroubleWording {
public:
    std::string pill(const std::string& name, const PictureLossCause&, int seconds) const override
    {
        return name + " pill " + std::to_string(seconds);
    }
    std::string title(const std::string& name, const PictureLossCause&, int) const override
    {
        return name + " title";
    }
    std::string body(const std::string& name, const PictureLossCause&, int, std::optional<int>) const override
    {
        return name + " body";
    }
    std::string elapsed(const PictureLossCause&, int seconds) const override
    {
        return "announced " + std::to_string(seconds) + "s ago";
    }
    std::string troubleBody(const std::string& name, int, std::optional<int>) const override
    {
        return name + " dropped and is being put back.";
    }
};

QString grabsFolder()
{
    const QString dir = QCoreApplication::applicationDirPath() + "/picture-grabs";
    QDir().mkpath(dir);
    return dir;
}

// The widget drawn on a transparent image: what it leaves unpainted stays transparent.
QImage grabTransparent(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Pixels that differ from a fully transparent grab.
int paintedPixels(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qAlpha(image.pixel(x, y)) != 0;
    return n;
}

TEST(LinkTroubleWords, ThresholdsTitlesAndFootnotes)
{
    NamedWording words;
    LinkTroubleFacts lost { "Studio", 0, 0, { PictureLossCause::Kind::linkLost }, std::nullopt, false,
        std::nullopt, "", std::nullopt };
    struct Case {
        int seconds;
        bool pill;
        bool card;
    };
    for (const auto& c : { Case { 4, false, false }, Case { 5, true, false }, Case { 14, true, false },
             Case { 15, false, true } }) {
        lost.seconds = c.seconds;
        const auto shown = LinkTrouble::overlay(lost, 0, words);
        EXPECT_EQ(shown.pill.has_value(), c.pill) << c.seconds;
        EXPECT_EQ(shown.card.has_value(), c.card) << c.seconds;
    }
    lost.seconds = 6;
    EXPECT_FALSE(LinkTrouble::overlay(lost, 0, words).pill->dimmed);
    auto silent = lost;
    silent.cause.kind = PictureLossCause::Kind::hostSilent;
    EXPECT_TRUE(LinkTrouble::overlay(silent, 0, words).pill->dimmed);

    lost.seconds = 119;
    EXPECT_EQ(LinkTrouble::troubleCard(lost, true, words).title, "Rebuilding the connection");
    lost.seconds = 120;
    lost.attempt = 2;
    const auto waiting = LinkTrouble::troubleCard(lost, true, words);
    EXPECT_EQ(waiting.title, "Waiting for Studio");
    EXPECT_EQ(waiting.footLeft, "no picture for 2m 0s");
    EXPECT_EQ(waiting.footRight, "attempt 2");
    EXPECT_EQ(LinkTrouble::troubleCard(lost, false, words).title, "Still reaching Studio");

    // An announced restart counts from the announcement; one in the future counts as 0.
    LinkTroubleFacts away { "Studio", 0, 3, { PictureLossCause::Kind::away, HostAwayKind::restart }, 1000.0,
        true, std::nullopt, "", std::nullopt };
    EXPECT_EQ(LinkTrouble::overlay(away, 1042.7, words).pill->text, "Studio pill 42");
    EXPECT_TRUE(LinkTrouble::overlay(away, 1042.7, words).pill->planned);
    EXPECT_EQ(LinkTrouble::overlay(away, 990, words).pill->text, "Studio pill 0");
    away.pictureLive = false;
    const auto card = LinkTrouble::overlay(away, 1042.7, words).card;
    ASSERT_TRUE(card);
    EXPECT_EQ(card->status, "RESTARTING");
    EXPECT_EQ(card->footLeft, "announced 42s ago");
    EXPECT_EQ(card->footRight, "reconnects automatically");

    // A host that left the room: its card after a short settle, no pill first, counted from the
    // leave and worded as the host gone, never as a link being rebuilt.
    SurfaceFacts facts;
    facts.name = "Studio";
    facts.revealed = true;
    facts.hostLeftAt = 1000.0;
    facts.pictureLossCause = { PictureLossCause::Kind::hostLeft };
    for (const double now : { 1001.5, 1003.2 }) {
        const auto layers = SurfaceLayout::decide(facts, now);
        ASSERT_EQ(layers.overlay, SurfaceLayers::Overlay::trouble);
        const auto shown = LinkTrouble::overlay(layers.trouble, now, HostAwayWording::shared());
        EXPECT_FALSE(shown.pill) << now;
        ASSERT_EQ(shown.card.has_value(), now > 1002) << now;
        if (!shown.card)
            continue;
        EXPECT_EQ(shown.card->status, "NOT SHARING");
        EXPECT_EQ(shown.card->title, "Studio stopped sharing");
        EXPECT_EQ(shown.card->footLeft, "left 3s ago");
        EXPECT_EQ(shown.card->footRight, "reconnects automatically");
        EXPECT_EQ(shown.card->explanation.find("Nothing on that computer has changed"), std::string::npos);
    }
    // While the seat's next try waits out its back-off, the foot says when it comes (rounded up),
    // on the host-gone card and on the rebuilding one alike; a press's step still wins.
    facts.nextTryAt = 1015.0;
    const auto gone = LinkTrouble::overlay(SurfaceLayout::decide(facts, 1003.2).trouble, 1003.2, words);
    ASSERT_TRUE(gone.card);
    EXPECT_EQ(gone.card->footRight, "trying again in 12s");
    lost.nextTryIn = 75;
    EXPECT_EQ(LinkTrouble::troubleCard(lost, true, words).footRight, "trying again in 1m 15s");
    lost.nextTryIn = 0;
    EXPECT_EQ(LinkTrouble::troubleCard(lost, true, words).footRight, "trying again in 1s");
    lost.pressStep = "looking for Studio on this network first";
    EXPECT_EQ(LinkTrouble::troubleCard(lost, true, words).footRight, lost.pressStep);

    EXPECT_EQ(LinkTrouble::human(59), "59s");
    EXPECT_EQ(LinkTrouble::human(60), "1m 0s");
    EXPECT_EQ(LinkTrouble::human(75), "1m 15s");
    EXPECT_EQ(LinkTrouble::endedCard("the host quit").explanation, "the host quit");
}

TEST(PictureViewsGrabbed, TroubleOverlayAndChipDrawTheirStates)
{
    QTemporaryDir settings;
    ThemeStore theme(platform::Defaults(std::filesystem::path(settings.filePath("theme.ini").toStdString())));
    NamedWording words;
    const QString out = grabsFolder();

    ui::LinkTroubleView view(theme);
    view.resize(720, 450);
    int reconnects = 0;
    view.setOnReconnect([&] { ++reconnects; });
    LinkTroubleFacts silent { "Studio", 1, 0, { PictureLossCause::Kind::hostSilent }, std::nullopt, false, 30,
        "", std::nullopt };
    std::map<int, QImage> grabs;
    for (int seconds : { 4, 5, 14, 15 }) {
        silent.seconds = seconds;
        view.setShown(LinkTrouble::overlay(silent, 0, words));
        const QImage image = grabTransparent(view);
        ASSERT_TRUE(image.save(out + QString("/trouble-%1s.png").arg(seconds)));
        grabs[seconds] = image;
    }
    EXPECT_EQ(paintedPixels(grabs[4]), 0);
    // From 5 s the silent host's pill dims the whole picture; at 15 s the card's veil is darker.
    EXPECT_EQ(paintedPixels(grabs[5]), 720 * 450);
    const QColor dim = grabs[5].pixelColor(5, 440);
    const QColor veil = grabs[15].pixelColor(5, 440);
    EXPECT_GT(veil.alpha(), dim.alpha());
    EXPECT_NE(grabs[5], grabs[14]); // the pill's seconds count
    const QRect card = view.cardRect();
    ASSERT_FALSE(card.isEmpty());
    EXPECT_EQ(grabs[15].pixelColor(card.left() + 10, card.center().y()).rgb(), Brand::card().rgb());
    // The card's words as painted (and said to a screen reader), in this platform's words.
    EXPECT_FALSE(view.accessibleName().isEmpty());
    EXPECT_EQ(
        foreignWords(view.accessibleName() + QLatin1Char(' ') + view.accessibleDescription()), QStringList())
        << view.accessibleDescription().toStdString();
    viewer::TroubleShown unreached;
    unreached.card = viewer::TroubleCard {};
    unreached.card->title = "Studio is not answering";
    unreached.card->explanation
        = "Kovra has not been able to reach Studio yet and is still trying. That computer may "
          "be waking up or restarting.";
    view.setShown(unreached);
    EXPECT_EQ(view.accessibleDescription(),
        "Kovra has not been able to reach Studio yet and is still trying. That computer may be waking up or "
        "restarting.");
    view.findChild<QPushButton*>()->click();
    EXPECT_EQ(reconnects, 1);

    view.setShown({ {}, LinkTrouble::endedCard("The host quit.") });
    ASSERT_TRUE(grabTransparent(view).save(out + "/trouble-ended.png"));

    ui::PictureChip chip(theme);
    struct ChipCase {
        const char* file;
        const char* quality;
        const char* rung;
        bool reduced;
    };
    for (const auto& c : { ChipCase { "chip-auto-full", "autoSharp", "full@host", false },
             ChipCase { "chip-auto-held", "autoSharp", "balanced@30", true },
             ChipCase { "chip-fast", "fast", "", false } }) {
        PictureChipFacts facts;
        facts.quality = c.quality;
        facts.autoRung = c.rung;
        facts.otherViewerCount = 0;
        chip.setFacts(facts);
        chip.resize(chip.sizeHint());
        const QImage image = chip.grab().toImage();
        ASSERT_TRUE(image.save(out + "/" + c.file + ".png"));
        EXPECT_EQ(chip.text().reduced, c.reduced);
        EXPECT_EQ(chip.toolTip().toStdString(), chip.text().helpText);
    }
    // A held picture draws the arrow in the scheme's companion colour.
    const QImage held = [&] {
        PictureChipFacts facts;
        facts.quality = "autoSharp";
        facts.autoRung = "low@30";
        facts.otherViewerCount = 0;
        chip.setFacts(facts);
        chip.resize(chip.sizeHint());
        return chip.grab().toImage();
    }();
    bool accentSeen = false;
    for (int y = 0; y < held.height() && !accentSeen; ++y)
        for (int x = 0; x < held.width() && !accentSeen; ++x)
            accentSeen = held.pixelColor(x, y).rgb() == theme.scheme().accent2.rgb();
    EXPECT_TRUE(accentSeen);
    ui::PromptHintPill pill(theme);
    pill.setText("That prompt takes the keyboard only: type your answer.");
    pill.resize(pill.sizeHint());
    EXPECT_LE(pill.width(), 640 + 2 * 18);
    EXPECT_TRUE(pill.testAttribute(Qt::WA_TransparentForMouseEvents));
    const QImage hint = grabTransparent(pill);
    ASSERT_TRUE(hint.save(out + "/prompt-hint.png"));
    EXPECT_EQ(hint.pixelColor(hint.width() / 2, 18 + 2).rgb(), Brand::card().rgb());

    chip.setQualityPicker([](const std::string&) {});
    ASSERT_TRUE(chip.menu());
    EXPECT_EQ(chip.menu()->actions().first()->text(), "✓ Auto (Full Sharpness)");
}

TEST(PictureFitMenu, ChecksTheModeInForceAndNeedsASessionForTheFit)
{
    QTemporaryDir dir;
    platform::Defaults defaults(std::filesystem::path(dir.filePath("fit.ini").toStdString()));
    NotificationCenter notices;
    std::vector<std::string> injected;
    auto injectWatch = notices.observe("kovraMenuInject", std::nullopt,
        [&](const Notification& n) { injected.push_back(n.object.value_or("")); });
    PictureFit fit(defaults, notices);
    MacFitPreference macFit(defaults, notices);
    bool session = false;
    QMenu view;
    ui::addPictureFitCommands(view, fit, macFit, [&] { return session; });

    const auto actions = view.actions();
    ASSERT_EQ(actions.size(), 3); // the submenu, the switch, the divider
    QMenu* submenu = actions[0]->menu();
    ASSERT_TRUE(submenu);
    EXPECT_EQ(actions[0]->text(), "Picture Fit");
    EXPECT_FALSE(submenu->isEnabled());
    EXPECT_EQ(actions[1]->text(), "✓ Fit the Other Computer to This Screen");
    EXPECT_TRUE(actions[1]->isEnabled());
    EXPECT_TRUE(actions[2]->isSeparator());

    const auto modes = submenu->actions();
    ASSERT_EQ(modes.size(), 3);
    struct Row {
        const char* title;
        QKeySequence shortcut;
    };
    const Row rows[] { { "✓ Fit to Window", QKeySequence(Qt::META | Qt::Key_9) },
        { "Fill Window", QKeySequence(Qt::META | Qt::Key_8) },
        { "Actual Size", QKeySequence(Qt::META | Qt::Key_7) } };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(modes[i]->text().toStdString(), rows[i].title);
        EXPECT_EQ(modes[i]->shortcut(), rows[i].shortcut) << rows[i].title;
    }

    modes[1]->trigger();
    actions[1]->trigger();
    session = true;
    emit view.aboutToShow();
    EXPECT_EQ(fit.mode(), PictureFitMode::fill);
    EXPECT_EQ(injected, (std::vector<std::string> { R"({"t":"fit","mode":"fill"})" }));
    EXPECT_EQ(modes[1]->text(), "✓ Fill Window");
    EXPECT_EQ(modes[0]->text(), "Fit to Window");
    EXPECT_TRUE(submenu->isEnabled());
    EXPECT_FALSE(macFit.enabled());
    EXPECT_EQ(actions[1]->text(), "Fit the Other Computer to This Screen");
}

class RecordingSession : public PictureSessionPort {
public:
    void setViewMetrics(const ViewMetrics& m) override { metrics = m; }
    void viewScreenEvent(ScreenEvent e) override { events.push_back(e); }
    void windowVisibilityChanged(bool visible) override { visibility.push_back(visible); }
    void stop(const std::string& reason) override { stops.push_back(reason); }
    std::shared_ptr<parlane::Track> videoTrack() const override { return nullptr; }
    std::optional<QSizeF> livePictureSize() const override { return live; }
    std::weak_ptr<InputSeatController> inputSeat() override { return seat; }

    std::shared_ptr<test::RecordingSeat> seat = std::make_shared<test::RecordingSeat>();
    std::optional<ViewMetrics> metrics;
    std::vector<ScreenEvent> events;
    std::vector<bool> visibility;
    std::vector<std::string> stops;
    std::optional<QSizeF> live = QSizeF(1600, 1000);
};

TEST(TarnwellScreenContainerWindow, MetricsVisibilityRefreshAndClose)
{
    auto session = std::make_shared<RecordingSession>();
    QWidget window;
    window.resize(800, 500);
    auto* container = new TarnwellScreenContainer(
        session, [](const QScreen*) { return 7u; }, &window);
    container->setGeometry(0, 0, 800, 500);
    PresentStages::shared().drain();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    container->refresh();

    ASSERT_TRUE(session->metrics);
    const double scale = session->metrics->scale;
    EXPECT_EQ(session->metrics->pixelSize, QSizeF(800 * scale, 500 * scale));
    EXPECT_EQ(session->metrics->displayID, 7u);
    EXPECT_FALSE(session->metrics->fullScreen);
    EXPECT_EQ(session->visibility, (std::vector<bool> { true }));
    EXPECT_EQ(container->input()->geometry(), QRect(0, 0, 800, 500));

    // The synthetic display link ticks at the screen's rate and feeds the refresh figures.
    EXPECT_GT(container->presentPeriodMs(), 0);
    QTest::qWait(5 * container->presentPeriodMs() + 50);
    EXPECT_NE(PresentStages::shared().drain().refreshMs, "–");

    // Clicks over the picture reach the session's seat through the input view.
    QTest::mouseClick(container->input(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 250));
    ASSERT_EQ(session->seat->verbs(), (std::vector<std::string> { "click" }));

    // A cable picture sits between the video and the input view.
    auto* cable = new QWidget;
    container->setCablePicture(cable);
    const auto children = container->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(children.indexOf(cable) + 1, children.indexOf(container->input()));
    EXPECT_EQ(TarnwellPictureScale::describe(*container->video(), *container).substr(0, 4), "win ");

    window.close();
    EXPECT_EQ(session->stops, (std::vector<std::string> { "window willClose" }));
}

} // namespace
} // namespace kovra::viewer
