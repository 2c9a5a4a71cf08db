// The native session surface over a stand-in session: which layers it stacks at the trouble and
// connect thresholds, what their buttons ask of the session, and grabs of each state (beside the
// test program, in "picture-grabs"). Also the host-away words the trouble cards show.
#include "app/shell/notification_center.h"
#include "app/shell/theme_store.h"
#include "app/update/update_relaunch.h"
#include "app/viewer/open/tarnwell_picker.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/follow_me_badge.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/input_ignored_card.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/prompt_hint_pill.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/picture/tarnwell_surface.h"
#include "app/viewer/picture/update_cards.h"
#include "app/viewer/session/session_message_out.h"
#include "app/viewer/session/surface_state.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/viewer_clock.h"
#include "recording_seat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

namespace kovra::viewer {
namespace {

using Kind = PictureLossCause::Kind;

TEST(HostAwayWords, PillsTitlesBodiesAndElapsed)
{
    const auto& w = HostAwayWording::shared();
    const PictureLossCause restart { Kind::away, HostAwayKind::restart };
    const PictureLossCause logout { Kind::away, HostAwayKind::logout };
    const PictureLossCause shutdown { Kind::away, HostAwayKind::shutdown };
    const PictureLossCause lost { Kind::linkLost };
    const PictureLossCause silent { Kind::hostSilent };

    struct PillCase {
        PictureLossCause cause;
        int seconds;
        const char* text;
    };
    for (const auto& c : { PillCase { restart, 42, "Studio is restarting · 42s" },
             PillCase { { Kind::away, HostAwayKind::sleep }, 60, "Studio went to sleep · 1m 0s" },
             PillCase { lost, 7, "Picture paused · 7s" },
             PillCase { silent, 3599, "Studio is not answering · 59m 59s" } })
        EXPECT_EQ(w.pill("Studio", c.cause, c.seconds), c.text) << c.text;

    EXPECT_EQ(w.title("Studio", lost, 119), "Rebuilding the connection");
    EXPECT_EQ(w.title("Studio", lost, 120), "Waiting for Studio");
    EXPECT_EQ(w.title("Studio", silent, 119), "Studio stopped answering");
    EXPECT_EQ(w.title("Studio", silent, 120), "Waiting for Studio");
    EXPECT_EQ(w.title("Studio", shutdown, 500), "Studio is shutting down");

    // The "longer than usual" sentence: restart from 300 s, log out from 600 s, shut down never.
    const std::string longer = "longer than usual";
    struct LongCase {
        PictureLossCause cause;
        int seconds;
        bool longer;
    };
    for (const auto& c :
        { LongCase { restart, 299, false }, LongCase { restart, 300, true }, LongCase { logout, 599, false },
            LongCase { logout, 600, true }, LongCase { shutdown, 5000, false } })
        EXPECT_EQ(
            w.body("Studio", c.cause, c.seconds, std::nullopt).find(longer) != std::string::npos, c.longer)
            << c.seconds;
    EXPECT_EQ(w.body("Studio", restart, 300, std::nullopt),
        "Studio said it was restarting, so this was planned. Kovra reconnects on its own when it is back. "
        "It has taken 5m 0s, longer than usual. If it does not come back, check that computer.");
    // A silent host has its own words for two minutes, then the host-wait words a lost link has.
    EXPECT_TRUE(
        w.body("Studio", silent, 119, std::nullopt).starts_with("Studio stopped answering. It may be"));
    EXPECT_EQ(w.body("Studio", silent, 120, 30), HostWait::troubleBody("Studio", 120, 30));
    EXPECT_EQ(w.body("Studio", lost, 10, 30), HostWait::troubleBody("Studio", 10, 30));

    EXPECT_EQ(w.elapsed(restart, 75), "announced 1m 15s ago");
    EXPECT_EQ(w.elapsed(silent, 5), "no picture for 5s");
    EXPECT_EQ(HostAwayWording::kindNamed("logout"), HostAwayKind::logout);
    EXPECT_FALSE(HostAwayWording::kindNamed("reboot"));
}

// What the seat knows names the cause, and the pill and card say that: this computer offline, or
// its link back with the host not yet answering (a pill, never a card), not the host silent; a
// host back after it left, a host that answers again after it stopped, or a session reopened by a
// press, not a dropped link.
TEST(HostAwayWords, ThePillAndCardSayWhatTheSeatKnows)
{
    const auto& w = HostAwayWording::shared();
    struct Case {
        const char* name;
        LossFacts facts;
        Kind kind;
        int seconds;
        std::string pill, status, title, foot; ///< pill empty: the card shows at once
    };
    const auto facts = [](auto tweak) {
        LossFacts f;
        tweak(f);
        return f;
    };
    const Case cases[] = {
        { "this computer's own link down while the host is silent", facts([](LossFacts& f) {
             f.hostSilent = true;
             f.ownLinkDown = true;
         }),
            Kind::ownLinkDown, 6, "This computer is offline · 6s", "OFFLINE", "This computer is offline",
            "waiting for the link" },
        { "the host silent on a working link", facts([](LossFacts& f) { f.hostSilent = true; }),
            Kind::hostSilent, 6, "Studio is not answering · 6s", "NOT ANSWERING", "Studio stopped answering",
            "retrying automatically" },
        { "the host back in the room before its picture", facts([](LossFacts& f) { f.hostBack = true; }),
            Kind::hostBack, 60, "", "REJOINING", "Studio is back", "getting its picture" },
        { "the host that stopped answering answers again before its picture",
            facts([](LossFacts& f) { f.hostAnswersAgain = true; }), Kind::hostAnswersAgain, 6,
            "Studio is answering again · getting its picture", "REJOINING", "Studio is answering again",
            "getting its picture" },
        { "this computer's own link back, the host asked and not yet had its chance to answer",
            facts([](LossFacts& f) {
                f.hostSilent = true;
                f.ownLinkBack = true;
            }),
            Kind::ownLinkBack, 8, "This computer's link is back · reaching Studio", "REJOINING",
            "This computer's link is back", "reaching Studio" },
        { "a press reopening an ended session", facts([](LossFacts& f) { f.reopened = true; }),
            Kind::reopened, 30, "", "RECONNECTING", "Reconnecting to Studio", "looking for Studio" },
        { "an announcement outranks the own link", facts([](LossFacts& f) {
             f.away = HostAwayKind::sleep;
             f.ownLinkDown = true;
         }),
            Kind::away, 20, "", "ASLEEP", "Studio went to sleep", "reconnects automatically" },
        { "nothing known", LossFacts {}, Kind::linkLost, 6, "Picture paused · 6s", "RECONNECTING",
            "Rebuilding the connection", "retrying automatically" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cause = LinkTrouble::causeOf(c.facts);
        EXPECT_EQ(cause.kind, c.kind);
        LinkTroubleFacts f;
        f.name = "Studio";
        f.attempt = 1;
        f.seconds = c.seconds;
        f.cause = cause;
        if (c.kind == Kind::reopened)
            f.pressStep = "looking for Studio";
        if (c.kind == Kind::away)
            f.awayAt = 1000.0 - c.seconds;
        const auto shown = LinkTrouble::overlay(f, 1000, w);
        if (!c.pill.empty()) {
            ASSERT_TRUE(shown.pill);
            EXPECT_EQ(shown.pill->text, c.pill);
        }
        const auto at = [&](int seconds) {
            auto later = f;
            later.seconds = seconds;
            return LinkTrouble::overlay(later, 1000, w);
        };
        std::optional<TroubleCard> card = c.pill.empty() ? shown.card : at(15).card;
        if (c.kind == Kind::ownLinkBack) {
            // The link is back and the host asked: however long the outage was, the pill stays
            // over the last picture; its card words are those a press shows.
            for (int seconds : { 15, 60 }) {
                const auto later = at(seconds);
                EXPECT_FALSE(later.card) << seconds << " s: a card hides the picture";
                ASSERT_TRUE(later.pill) << seconds;
                EXPECT_EQ(later.pill->text, c.pill);
            }
            card = LinkTrouble::troubleCard(f, true, w);
        }
        ASSERT_TRUE(card);
        EXPECT_EQ(card->status, c.status);
        EXPECT_EQ(card->title, c.title);
        EXPECT_EQ(card->footRight, c.foot);
        // Only a lost link is told as one.
        EXPECT_EQ(card->explanation.find("dropped") != std::string::npos, c.kind == Kind::linkLost)
            << card->explanation;
    }
}

// A session stand-in for both ports of the surface: it publishes what the test sets and records
// what the surface's buttons ask.
class StandInSession : public PictureSessionPort, public SurfaceSessionPort {
public:
    void setViewMetrics(const ViewMetrics&) override { }
    void viewScreenEvent(ScreenEvent) override { }
    void windowVisibilityChanged(bool) override { }
    void stop(const std::string& reason) override { asked.push_back("stop " + reason); }
    std::shared_ptr<parlane::Track> videoTrack() const override { return nullptr; }
    std::optional<QSizeF> livePictureSize() const override { return std::nullopt; }
    std::weak_ptr<InputSeatController> inputSeat() override { return seat; }

    SurfaceState surfaceState() const override { return state; }
    void setControlOn(bool on) override { asked.push_back(on ? "control on" : "control off"); }
    void reconnectNow() override { asked.push_back("reconnect"); }
    void retryFromAbsent() override { asked.push_back("retry"); }
    void takeControlFromCard() override { asked.push_back("take control"); }
    void keepWatching() override { asked.push_back("keep watching"); }
    void openDirectFromPanel() override { asked.push_back("open direct"); }
    void refreshHostLastSeen() override { asked.push_back("last seen"); }

    std::shared_ptr<test::RecordingSeat> seat = std::make_shared<test::RecordingSeat>();
    SurfaceState state;
    std::vector<std::string> asked;
};

QString surfaceGrabsFolder()
{
    const QString dir = QCoreApplication::applicationDirPath() + "/picture-grabs";
    QDir().mkpath(dir);
    return dir;
}

double wallOf(const ManualClock& clock)
{
    return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

class SurfaceTest : public ::testing::Test {
protected:
    SurfaceTest()
        : theme(platform::Defaults(std::filesystem::path(settings.filePath("theme.ini").toStdString())))
    {
        session->state.facts.name = "Studio";
        surface = std::make_unique<TarnwellSurface>(
            session, session, theme, true, HostAwayWording::shared(), clock);
        surface->resize(800, 500);
        surface->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(surface.get()));
    }

    // Publishes `facts`, lets the surface restack and grabs it to `file` (no extension).
    QImage show(const SurfaceFacts& facts, const char* file)
    {
        session->state.facts = facts;
        surface->refresh();
        QCoreApplication::processEvents(); // layers dropped with deleteLater go now
        const QImage image = surface->grab().toImage();
        EXPECT_TRUE(image.save(surfaceGrabsFolder() + "/surface-" + file + ".png")) << file;
        return image;
    }

    // Opens the window navigator over a picker of `roster` (read on every refresh) and grabs it to
    // `file`; the picker it holds.
    teleport::TarnwellPicker* openNavigator(const std::vector<teleport::TarnWindow>& roster, const char* file)
    {
        surface->setNavigator(
            [this, &roster](QWidget* parent, std::function<void()> close) -> QWidget* {
                teleport::PickerPort port;
                port.roster = [&roster] { return roster; };
                port.send = [](const nlohmann::json&) {};
                picker = new teleport::TarnwellPicker(port, "Studio", std::nullopt, std::move(close), parent);
                return picker;
            },
            [] {});
        SurfaceFacts f;
        f.name = "Studio";
        f.revealed = true;
        f.navigatorOpen = true;
        show(f, file);
        return picker;
    }

    QTemporaryDir settings;
    QPointer<teleport::TarnwellPicker> picker; ///< the navigator's picker, once opened
    ThemeStore theme;
    ManualClock clock;
    std::shared_ptr<StandInSession> session = std::make_shared<StandInSession>();
    std::unique_ptr<TarnwellSurface> surface;
};

TEST_F(SurfaceTest, BeforeThePictureTheScrimShowsTheConnectCardThenTheTroubleCard)
{
    // The surface told the session on its first appearance that it may drive.
    EXPECT_EQ(session->asked, (std::vector<std::string> { "control on", "last seen" }));
    SurfaceFacts f;
    f.name = "Studio";
    f.connectStage = 3;
    show(f, "connect-stage3");
    ASSERT_TRUE(surface->scrim() && surface->connectCard());
    EXPECT_EQ(surface->connectCard()->step(), 3);
    EXPECT_FALSE(surface->troubleView());

    // Waiting for the host: absent after 20 s, with Retry.
    f.connectStage = 2;
    f.waitedSeconds = 20;
    show(f, "connect-host-absent");
    ASSERT_TRUE(surface->connectCard() && surface->connectCard()->absent());
    ASSERT_TRUE(surface->connectCard()->retryButton());
    surface->connectCard()->retryButton()->click();
    EXPECT_EQ(session->asked.back(), "retry");

    // Trouble before any picture: the connect card through 14 s, the trouble card from 15 s.
    f.connectStage = 1;
    f.linkTroubleAttempt = 1;
    f.linkTroubleSeconds = 14;
    show(f, "scrim-trouble-14s");
    EXPECT_TRUE(surface->connectCard());
    EXPECT_FALSE(surface->troubleView());
    f.linkTroubleSeconds = 15;
    show(f, "scrim-trouble-15s");
    EXPECT_FALSE(surface->connectCard());
    ASSERT_TRUE(surface->troubleView());
    EXPECT_EQ(surface->troubleView()->parentWidget(), surface->scrim());
    EXPECT_FALSE(surface->troubleView()->cardRect().isEmpty());

    f.endedReason = "The host ended this session.";
    show(f, "scrim-ended");
    ASSERT_TRUE(surface->troubleView());
    surface->troubleView()->findChild<QPushButton*>()->click();
    EXPECT_EQ(session->asked.back(), "reconnect");
}

TEST_F(SurfaceTest, OverThePictureTroubleShowsNothingThenAPillThenACard)
{
    SurfaceFacts f;
    f.name = "Studio";
    f.revealed = true;
    f.linkTroubleAttempt = 1;
    f.pictureLossCause = { Kind::linkLost };
    struct Case {
        int seconds;
        bool pill;
        bool card;
        bool clicksThrough; // the pill lets clicks reach the picture; the card takes them
    };
    for (const auto& c :
        { Case { 4, false, false, true }, Case { 5, true, false, true }, Case { 14, true, false, true },
            Case { 15, false, true, false }, Case { 120, false, true, false } }) {
        f.linkTroubleSeconds = c.seconds;
        const auto file = "trouble-link-lost-" + std::to_string(c.seconds) + "s";
        show(f, file.c_str());
        EXPECT_FALSE(surface->scrim()) << c.seconds;
        EXPECT_EQ(surface->troubleView() != nullptr, c.pill || c.card) << c.seconds;
        if (!surface->troubleView())
            continue;
        EXPECT_EQ(surface->troubleView()->cardRect().isEmpty(), !c.card) << c.seconds;
        EXPECT_EQ(surface->troubleView()->testAttribute(Qt::WA_TransparentForMouseEvents), c.clicksThrough)
            << c.seconds;
    }
    // Lasting trouble looks the host up again once per five minutes.
    session->asked.clear();
    for (const int seconds : { 299, 300, 450, 599, 600 }) {
        f.linkTroubleSeconds = seconds;
        session->state.facts = f;
        surface->refresh();
    }
    EXPECT_EQ(session->asked, (std::vector<std::string> { "last seen", "last seen" }));

    // The follow-me badge shows over a live picture only; the prompt pill over any picture.
    f.linkTroubleAttempt.reset();
    f.followParkedFor = "Laptop";
    session->state.promptHint = PromptHint { "h1", "That prompt takes the keyboard only." };
    show(f, "follow-badge-and-hint");
    EXPECT_TRUE(surface->followBadge());
    ASSERT_TRUE(surface->promptPill());
    EXPECT_EQ(surface->promptPill()->text(), "That prompt takes the keyboard only.");
    EXPECT_EQ(surface->promptPill()->geometry().bottom(), 500 - 28 - 1);
    f.endedReason = "Sharing was turned off on Studio.";
    show(f, "ended-over-picture");
    EXPECT_FALSE(surface->followBadge());
    EXPECT_TRUE(surface->promptPill());
    ASSERT_TRUE(surface->troubleView());
    EXPECT_FALSE(surface->troubleView()->cardRect().isEmpty());
}

TEST_F(SurfaceTest, AnAnnouncedRestartCountsFromTheAnnouncement)
{
    SurfaceFacts f;
    f.name = "Studio";
    f.revealed = true;
    f.hostAway = HostAwayKind::restart;
    f.hostAwayAt = wallOf(clock) - 3;
    f.pictureLossCause = { Kind::away, HostAwayKind::restart };
    const QImage at3 = show(f, "restart-announced-3s");
    ASSERT_TRUE(surface->troubleView());
    EXPECT_TRUE(surface->troubleView()->cardRect().isEmpty()); // the picture still flows: a pill
    // The pill's seconds count on the surface's own tick, with nothing new published.
    clock.advance(2);
    QTest::qWait(600);
    const QImage at5 = surface->grab().toImage();
    EXPECT_NE(at3, at5);
    // The picture stops: the card, still counting from the announcement.
    f.linkTroubleAttempt = 0;
    f.linkTroubleSeconds = 1;
    show(f, "restart-card");
    EXPECT_FALSE(surface->troubleView()->cardRect().isEmpty());
}

TEST_F(SurfaceTest, TheCardAndBadgeButtonsReachTheSession)
{
    SurfaceFacts f;
    f.name = "Studio";
    f.revealed = true;
    session->state.ignoredCard = InputIgnoredVerdict::Card { "Laptop", "lap-1", false, false };
    show(f, "input-ignored");
    ASSERT_TRUE(surface->ignoredCard());
    EXPECT_EQ(surface->ignoredCard()->geometry().top(), 18);
    surface->ignoredCard()->takeButton()->click();
    surface->ignoredCard()->watchButton()->click();
    session->state.ignoredCard.reset();

    session->state.leaseShade = control::LeaseShade { control::LeaseShade::Kind::driven, "Laptop" };
    show(f, "lease-driven");
    ASSERT_TRUE(surface->leaseBadge() && surface->leaseBadge()->openButton());
    surface->leaseBadge()->openButton()->click();
    surface->setControlOn(false);
    EXPECT_EQ(session->asked,
        (std::vector<std::string> {
            "control on", "last seen", "take control", "keep watching", "open direct", "control off" }));
    EXPECT_FALSE(surface->ignoredCard());
}

// The window picker as the navigator over the picture holds it, 320 wide: its heading in the app's
// face, its placeholder whole and the hidden group's header with its count.
TEST_F(SurfaceTest, TheWindowPickerInTheNavigatorShowsItsTextsWhole)
{
    std::vector<teleport::TarnWindow> roster;
    for (std::uint32_t id : { 1u, 2u, 3u }) {
        teleport::TarnWindow w;
        w.windowID = id;
        w.bundleID = "org.example.mail";
        w.appName = "Mail";
        w.title = id == 1 ? "Inbox" : "";
        w.isOnScreen = true;
        w.width = 640;
        w.height = 480;
        w.windowClass = "normal";
        roster.push_back(w);
    }
    openNavigator(roster, "navigator");
    ASSERT_TRUE(picker && surface->navigatorPanel());
    picker->search()->setText(QStringLiteral("mail"));
    picker->refresh();
    for (int turn = 0; turn < 3; ++turn) // the nested layouts settle one turn of the loop each
        QCoreApplication::processEvents();
    surface->grab().save(surfaceGrabsFolder() + "/surface-navigator-search.png");

    // The picker fits the navigator's column: nothing runs past its right edge.
    const QWidget* viewport = picker->parentWidget();
    ASSERT_TRUE(viewport);
    EXPECT_LE(picker->width(), viewport->width())
        << "the picker is wider than the navigator: " << picker->minimumSizeHint().width() << " px at least";
    for (const QWidget* w : picker->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(picker))
            continue;
        const int right = w->mapTo(picker, QPoint(w->width(), 0)).x();
        EXPECT_LE(right, viewport->width())
            << w->metaObject()->className() << " " << w->objectName().toStdString() << " ends at " << right;
    }
    auto* title = picker->findChild<QLabel*>(QStringLiteral("tarnwell-picker-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(QFontInfo(title->font()).family(), QFontInfo(QApplication::font()).family())
        << "the heading is in " << QFontInfo(title->font()).family().toStdString();
    picker->search()->clear();
    QCoreApplication::processEvents();
    const QLineEdit* search = picker->search();
    EXPECT_LE(search->fontMetrics().horizontalAdvance(search->placeholderText()),
        search->contentsRect().width() - 8)
        << "the placeholder is cut at " << search->width() << " px";
    picker->search()->setText(QStringLiteral("mail"));
    picker->refresh();
    QCoreApplication::processEvents();
    auto* caption = picker->findChild<QLabel*>(QStringLiteral("tarnwell-picker-hidden-caption"));
    ASSERT_TRUE(caption) << "no hidden group while searching";
    EXPECT_EQ(caption->text(), QStringLiteral("HIDDEN WINDOWS (2)"));
    caption->parentWidget()->layout()->activate();
    EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text()))
        << "the header is cut at " << caption->width() << " px";
    EXPECT_GE(caption->mapTo(picker, QPoint(caption->width(), 0)).x(), 0);
    EXPECT_LE(caption->mapTo(picker, QPoint(caption->width(), 0)).x(), picker->width())
        << "the header runs past the picker's edge";
}

// The host's windows arrive after the navigator opened: the panel grows to hold their rows at once,
// so a click on a row lands on it rather than falling through to the picture below the panel.
TEST_F(SurfaceTest, TheNavigatorGrowsAtOnceToHoldRowsThatArriveAfterItOpened)
{
    std::vector<teleport::TarnWindow> roster;
    openNavigator(roster, "navigator-empty");
    ASSERT_TRUE(picker && surface->navigatorPanel());
    const int emptyHeight = surface->navigatorPanel()->height();

    for (std::uint32_t id : { 1u, 2u, 3u, 4u }) {
        teleport::TarnWindow w;
        w.windowID = id;
        w.bundleID = "org.example.app" + std::to_string(id);
        w.appName = "App " + std::to_string(id);
        w.title = "Window " + std::to_string(id);
        w.isOnScreen = true;
        w.width = 640;
        w.height = 480;
        w.windowClass = "normal";
        roster.push_back(w);
    }
    // The surface's own restacking tick stays still: the panel must follow its rows without it.
    for (QTimer* tick : surface->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        tick->stop();
    picker->refresh();
    for (int turn = 0; turn < 3; ++turn) // the nested layouts settle one turn of the loop each
        QCoreApplication::processEvents();

    const QWidget* panel = surface->navigatorPanel();
    EXPECT_GT(panel->height(), emptyHeight);
    const auto rows = picker->findChildren<QPushButton*>(QStringLiteral("tarnwell-picker-row"));
    ASSERT_EQ(rows.size(), 4);
    for (const QPushButton* row : rows) {
        const QPoint centre = row->mapTo(surface.get(), row->rect().center());
        EXPECT_TRUE(panel->geometry().contains(centre))
            << row->accessibleName().toStdString() << " lies at " << centre.y() << ", the panel ends at "
            << panel->geometry().bottom();
        const QWidget* hit = surface->childAt(centre);
        EXPECT_TRUE(hit && (hit == row || row->isAncestorOf(hit)))
            << "a click on " << row->accessibleName().toStdString() << " does not reach its row";
    }
}

class DroppedOut final : public SessionMessageOut {
public:
    void transmit(const nlohmann::json&, bool) override { }
};

TEST(SurfaceStateOfASession, WallTimesCausesAndTheChannelsTexts)
{
    ManualClock clock;
    NotificationCenter notices;
    TarnwellController::Dependencies deps;
    deps.clock = &clock;
    deps.notices = &notices;
    deps.log = [](const std::string&) {};
    deps.messageOut = std::make_shared<DroppedOut>();
    TarnwellController controller("ws://127.0.0.1:9/", "token", "Studio", deps);
    control::ControlChannel::State channel;
    controller.revealed.set(true);
    controller.hostAway.set(TarnwellController::HostAway { "restart", clock.uptime() - 30 });
    controller.hostSilentSince.set(clock.uptime() - 5);
    channel.promptHint = "Type your answer.";
    channel.promptHintId = 4;
    channel.leaseShade = control::LeaseShade { control::LeaseShade::Kind::ready, std::nullopt };

    // The announcement, kept on uptime, becomes a wall time that counts the same 30 s.
    auto state = surfaceStateOf(controller, channel, { "Laptop", std::nullopt, false }, clock);
    EXPECT_EQ(state.facts.name, "Studio");
    EXPECT_TRUE(state.facts.revealed);
    EXPECT_EQ(state.facts.hostAway, HostAwayKind::restart);
    ASSERT_TRUE(state.facts.hostAwayAt);
    EXPECT_DOUBLE_EQ(*state.facts.hostAwayAt, wallOf(clock) - 30);
    EXPECT_EQ(state.facts.pictureLossCause, (PictureLossCause { Kind::away, HostAwayKind::restart }));
    EXPECT_EQ(state.facts.followParkedFor, "Laptop");
    EXPECT_EQ(state.promptHint, (PromptHint { "4", "Type your answer." }));
    EXPECT_TRUE(state.leaseShade);

    // Without an announcement, a silent host; with neither, a lost link. An unknown kind is no
    // announcement.
    controller.hostAway.set(TarnwellController::HostAway { "vacation", clock.uptime() });
    state = surfaceStateOf(controller, channel, {}, clock);
    EXPECT_FALSE(state.facts.hostAway);
    EXPECT_EQ(state.facts.pictureLossCause.kind, Kind::hostSilent);
    controller.hostSilentSince.set(std::nullopt);
    EXPECT_EQ(surfaceStateOf(controller, channel, {}, clock).facts.pictureLossCause.kind, Kind::linkLost);
}

TEST_F(SurfaceTest, TheUpdateCardsSitAtTheTopOfThePictureBelowATroubleCard)
{
    // This computer's own countdown: a staged 2.0 while a session is open here.
    bool staged = false;
    UpdateRelaunch::Facts facts;
    facts.uptime = [] { return 50.0; };
    facts.pendingUpdate = [&staged]() -> std::optional<std::pair<std::string, std::optional<std::int64_t>>> {
        if (!staged)
            return std::nullopt;
        return std::pair<std::string, std::optional<std::int64_t>> { "2.0", 15 };
    };
    facts.runningVersion = [] { return std::string("1.9"); };
    facts.lockOn = [] { return false; };
    facts.sessionOpen = [] { return true; };
    facts.hostViewers = [] { return 0; };
    facts.idle = [] { return 1000.0; };
    facts.restartAnytime = [] { return true; };
    facts.testerFastUpdates = [] { return true; };
    facts.announce = [](const std::string&, int) {};
    facts.saveReopen = [](const std::string&) {};
    facts.removeReopen = [] {};
    facts.installPendingNow = [] {};
    facts.later = [](std::chrono::milliseconds, std::function<void()>) {};
    facts.log = [](const std::string&) {};
    UpdateRelaunch relaunch(facts);
    surface->setUpdateRelaunch(relaunch);

    SurfaceFacts f;
    f.name = "Studio";
    f.revealed = true;
    session->state.hostUpdate = HostUpdateAnnouncement { "3.1", wallOf(clock) + 20 };
    show(f, "update-host-updating");
    QTest::qWait(300); // the card slides in; the grab below shows it at rest
    show(f, "update-host-updating");
    ASSERT_TRUE(surface->updateCards());
    EXPECT_EQ(surface->updateCards()->choice().kind, UpdateCardChoice::Kind::hostUpdating);
    EXPECT_EQ(surface->updateCards()->y(), 18);
    EXPECT_TRUE(surface->updateCards()->hostUpdatingCard()->isVisible());

    staged = true;
    relaunch.tick();
    QTest::qWait(300);
    show(f, "update-relaunch");
    EXPECT_EQ(surface->updateCards()->choice().kind, UpdateCardChoice::Kind::relaunch);

    // Below the trouble pill while the link is rebuilt; gone once the session ended.
    f.linkTroubleAttempt = 1;
    f.linkTroubleSeconds = 4;
    show(f, "update-relaunch-during-trouble");
    EXPECT_EQ(surface->updateCards()->y(), 96);
    f.endedReason = "The host ended this session.";
    show(f, "update-ended");
    EXPECT_FALSE(surface->updateCards());
    session->state.hostUpdate.reset();
}

} // namespace
} // namespace kovra::viewer
