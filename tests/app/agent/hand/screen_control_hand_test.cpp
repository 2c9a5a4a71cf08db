// Screen control under a person's hand, on a private Xorg whose pointer is a physical device (the
// server's "inputtest" driver): the hand's click on Allow grants; another program of the session
// cannot answer for the person in the ways a window can see. Each forgery is a program of its own
// (consent_forger): a core click sent to Allow with the server time of the hand's release
// elsewhere or on the panel itself; a window laid over the panel, or made a child of it, showing
// something else and letting the hand's click through; the panel shaped to Allow alone over a
// bait; the panel moved under the pointer; another program becoming the compositing manager.
#include "app/agent/screen_control.h"
#include "engine/agent/screen_control_policy.h"
#include "engine/input/input_clocks.h"
#include "hand_test_main.h"
#include "platform/pointer_sources.h"
#include "support/async_wait.h"
#include "support/xorg_test_hand.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// The suite's one wait, with this program's longer default (a real X server and a forger process).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms)
{
    return test::pumpUntil(condition, limit);
}

class ScreenControlHand : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::handSocket().empty() || !test::windowManager())
            GTEST_SKIP() << "needs Xorg with the dummy and inputtest drivers, and openbox";
        // The driver takes one client for the server's life: one hand for every case.
        static test::XorgTestHand hand(test::handSocket(), 640, 480);
        hand_ = &hand;
        ASSERT_TRUE(hand_->ok()) << "the test pointer's driver did not answer";
        ScreenControl::Services s;
        s.idleSeconds = [] { return std::optional<double>(3); }; // someone is here: ask
        s.screenLocked = [] { return false; };
        s.leases = &leases_;
        s.log = [this](const std::string& line) { logged_.push_back(line); };
        s.canWatch = [] { return true; };
        ScreenControl::shared().configure(s); // the real judgement of each click
        // Another window of this app, away from the panel (at the top of the screen).
        other_.setWindowFlags(Qt::FramelessWindowHint);
        other_.setGeometry(40, 320, 200, 120);
        other_.show();
        ASSERT_TRUE(waitFor([&] { return other_.isVisible() && other_.internalWinId(); }));
    }
    void TearDown() override
    {
        auto& control = ScreenControl::shared();
        if (control.consentPanel()) { // a failed case's ask, answered so the next starts clean
            auto s = ScreenControl::Services {};
            s.leases = &leases_;
            s.isPerson
                = [](PersonOnlyButton*, QWidget*) { return ScreenControlPolicy::ClickVerdict::person; };
            control.configure(s);
            control.denyClicked();
        }
        control.endByAgent(std::nullopt);
        control.configure({});
    }

    // Asks, and waits until the panel has been in sight whole for the moment a click needs.
    void ask()
    {
        auto& control = ScreenControl::shared();
        ticket_ = control.request(
            "A hand test agent", "needs to click", 5, [this](ScreenControl::Result r) { result_ = r; });
        ASSERT_TRUE(control.consentPanel());
        ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }))
            << "the panel never came wholly into sight";
    }
    bool seenFor(double seconds) const
    {
        auto* panel = ScreenControl::shared().consentPanel();
        const auto since
            = panel ? platform::PointerSources::clearSince(uint32_t(panel->internalWinId())) : std::nullopt;
        return since && uptimeSeconds() - *since >= seconds;
    }
    QPoint allowOnScreen() const
    {
        auto* allow = ScreenControl::shared().consentView()->allow;
        return allow->mapToGlobal(allow->rect().center());
    }
    bool sawLog(const std::string& line) const
    {
        return std::find(logged_.begin(), logged_.end(), line) != logged_.end();
    }
    // Whether a click was refused or answered the ask.
    bool answeredOrRefused() const
    {
        return result_.has_value()
            || std::any_of(logged_.begin(), logged_.end(),
                [](const std::string& line) { return line.starts_with("screen control: refused"); });
    }
    std::string lastLog() const { return logged_.empty() ? "nothing" : logged_.back(); }
    // Whether the forger has ended (it may have while a wait pumped its signals).
    static bool ended(QProcess& forger)
    {
        return forger.state() == QProcess::NotRunning || forger.waitForFinished(10000);
    }
    // Starts the forger with `arguments` and waits for its line `start`.
    static bool run(QProcess& forger, const QStringList& arguments, const QByteArray& start)
    {
        forger.start(QStringLiteral(CONSENT_FORGER), arguments);
        return lineFrom(forger, start);
    }
    static bool lineFrom(QProcess& forger, const QByteArray& start)
    {
        return waitFor([&] {
            while (forger.canReadLine())
                if (forger.readLine().startsWith(start))
                    return true;
            return false;
        });
    }
    // The hand's click on Allow, which grants.
    void handAllows()
    {
        // The server stamps events in milliseconds, and this hand clicks within one: a click in
        // the very millisecond of a forged one shares its stamps and is rightly refused as
        // unknown. A person's next click is never that close. The stamps are the server's
        // monotonic clock (a millisecond behind this sleep's at most): 5 ms on, none can share them.
        std::this_thread::sleep_for(5ms);
        logged_.clear();
        const QPoint at = allowOnScreen();
        ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
        ASSERT_TRUE(waitFor([&] { return result_.has_value(); }))
            << "the hand's click on Allow did not grant; logged: "
            << (logged_.empty() ? "nothing" : logged_.back());
        const auto* lease = std::get_if<ControlLease>(&*result_);
        ASSERT_TRUE(lease);
        EXPECT_TRUE(lease->personApproved);
        EXPECT_TRUE(sawLog("screen control: the person allowed it"));
    }

    test::XorgTestHand* hand_ = nullptr;
    QWidget other_;
    ControlLeaseStore leases_;
    std::vector<std::string> logged_;
    std::optional<ScreenControl::Result> result_;
    uint64_t ticket_ = 0;
    const std::string refused_ = "screen control: refused an Allow that was not a person's click";
    const std::string tooSoon_
        = "screen control: refused an Allow clicked too soon after the panel appeared, moved or was covered";
};

TEST_F(ScreenControlHand, AClickSentWithTheTimeOfTheHandsReleaseDoesNotGrant)
{
    ask();
    auto& control = ScreenControl::shared();
    auto* panel = control.consentPanel();
    auto* view = control.consentView();
    const QPoint inPanel = view->allow->mapTo(panel, view->allow->rect().center());
    // Where the person clicks, whose release's time the forger stamps its click on Allow with:
    // another window, the panel's own text, the panel's blank part.
    QLabel* title = nullptr;
    for (auto* label : view->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("would like to use")))
            title = label;
    ASSERT_TRUE(title);
    const std::vector<std::pair<const char*, QPoint>> places {
        { "another window", other_.mapToGlobal(other_.rect().center()) },
        { "the panel's text", title->mapToGlobal(title->rect().center()) },
        { "the panel's blank part", panel->mapToGlobal(QPoint(panel->width() - 30, 20)) },
    };
    for (const auto& [where, at] : places) {
        SCOPED_TRACE(where);
        logged_.clear();
        QProcess forger;
        forger.start(QStringLiteral(CONSENT_FORGER),
            { "sent-click", QString::number(panel->internalWinId()), QString::number(inPanel.x()),
                QString::number(inPanel.y()) });
        ASSERT_TRUE(lineFrom(forger, "ready")) << forger.readAllStandardError().toStdString();
        ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
        ASSERT_TRUE(lineFrom(forger, "sent")) << "the forger saw no release of the hand";
        ASSERT_TRUE(waitFor([&] { return sawLog(refused_) || result_.has_value(); }))
            << "the sent click never reached Allow";
        EXPECT_FALSE(result_.has_value()) << "a sent click granted control";
        EXPECT_TRUE(sawLog(refused_));
        EXPECT_TRUE(control.consentPanel() && control.consentPanel()->isVisible());
        ended(forger);
        if (result_)
            return;
    }

    handAllows();
}

TEST_F(ScreenControlHand, AClickThroughAWindowLaidOverThePanelDoesNotGrant)
{
    ask();
    auto& control = ScreenControl::shared();
    const QRect g = control.consentPanel()->geometry();
    QProcess forger;
    forger.start(QStringLiteral(CONSENT_FORGER),
        { "cover", QString::number(g.x()), QString::number(g.y()), QString::number(g.width()),
            QString::number(g.height()) });
    ASSERT_TRUE(lineFrom(forger, "covering")) << forger.readAllStandardError().toStdString();
    ASSERT_TRUE(waitFor([&] { return !seenFor(0); })) << "the cover was not seen over the panel";
    // The person clicks what the cover shows; the click lands on Allow under it.
    const QPoint at = allowOnScreen();
    ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
    ASSERT_TRUE(waitFor([&] { return sawLog(tooSoon_) || sawLog(refused_) || result_.has_value(); }))
        << "the click did not pass through to Allow";
    EXPECT_FALSE(result_.has_value()) << "a click on a covered panel granted control";
    EXPECT_TRUE(sawLog(tooSoon_));

    // Once the cover is gone and the panel has been in sight a moment, the hand's click grants.
    forger.closeWriteChannel();
    ASSERT_TRUE(ended(forger));
    ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    handAllows();
}

// What another program can do to the panel's own window, each seen by the panel: a child window
// of its own over the panel, the panel shaped to Allow alone above a bait window, another program
// becoming the compositing manager and showing its own picture. While it lasts the person's click
// on Allow is refused as too soon and the panel says why; once it is over and the panel has been
// in sight a moment, the click grants.
TEST_F(ScreenControlHand, APanelChangedByAnotherProgramCountsAsCoveredUntilItHasRestedAMoment)
{
    struct Case {
        const char* what;
        std::function<QStringList(QWidget* panel, const QRect& allow)> arguments;
        const char* line;
    };
    const auto rect = [](const QRect& r) {
        return QStringList { QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
            QString::number(r.height()) };
    };
    const std::vector<Case> cases {
        { "a child window of another program",
            [&](QWidget* panel, const QRect&) {
                return QStringList { "child", QString::number(panel->internalWinId()) }
                + rect(QRect(0, 0, panel->width(), panel->height() - 60));
            },
            "child" },
        { "the panel shaped to Allow alone",
            [&](QWidget* panel, const QRect& allow) {
                return QStringList { "shape", QString::number(panel->internalWinId()) } + rect(allow);
            },
            "shaped" },
        { "another program becoming the compositing manager",
            [](QWidget*, const QRect&) { return QStringList { "compositor" }; }, "compositing" },
    };
    auto& control = ScreenControl::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged_.clear();
        result_.reset();
        ask();
        auto* panel = control.consentPanel();
        auto* allow = control.consentView()->allow;
        QProcess forger;
        ASSERT_TRUE(
            run(forger, c.arguments(panel, QRect(allow->mapTo(panel, QPoint(0, 0)), allow->size())), c.line))
            << forger.readAllStandardError().toStdString();
        ASSERT_TRUE(waitFor([&] { return !seenFor(0); })) << "the change was not seen";
        const QPoint at = allowOnScreen();
        ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
        ASSERT_TRUE(waitFor([&] { return sawLog(tooSoon_) || sawLog(refused_) || result_.has_value(); }))
            << "the click did not reach Allow";
        EXPECT_FALSE(result_.has_value()) << "the person's click on a changed panel granted control";
        EXPECT_TRUE(sawLog(tooSoon_));
        EXPECT_FALSE(control.consentView()->notice->text().isEmpty()) << "the panel does not say why";

        forger.closeWriteChannel();
        ASSERT_TRUE(ended(forger));
        ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }))
            << "the panel never came back into sight";
        handAllows();
        control.endByAgent(std::nullopt);
        if (HasFailure())
            return;
    }
}

// Another program moves the panel under the person's pointer: when it rests there, and between
// the two clicks of a double-click. The move restarts the panel's clock: the click right after it
// is refused, one a moment later grants.
TEST_F(ScreenControlHand, APanelMovedUnderThePointerAnswersOnlyOnceItHasRested)
{
    ask();
    auto& control = ScreenControl::shared();
    auto* panel = control.consentPanel();
    auto* allow = control.consentView()->allow;
    const QPoint allowInPanel = allow->mapTo(panel, allow->rect().center());
    // Where the pointer rests, below the panel; the panel is moved so Allow lies under it.
    const QPoint rest(panel->x() + allowInPanel.x(), panel->geometry().bottom() + 40);
    ASSERT_TRUE(hand_->moveTo(rest.x(), rest.y()));
    for (const bool doubleClick : { false, true }) {
        SCOPED_TRACE(doubleClick ? "between the clicks of a double-click" : "where the pointer rests");
        logged_.clear();
        const QPoint from = panel->pos();
        if (doubleClick) {
            ASSERT_TRUE(hand_->clickAt(rest.x(), rest.y() + 60)); // the first click, below the panel
        }
        QProcess forger;
        const QPoint to = rest - allowInPanel + (doubleClick ? QPoint(0, 60) : QPoint());
        ASSERT_TRUE(run(forger,
            { "move", QString::number(panel->internalWinId()), QString::number(to.x()),
                QString::number(to.y()) },
            "moved"));
        ASSERT_TRUE(waitFor([&] { return panel->pos() == to; })) << "the panel was not moved";
        const QPoint at = rest + (doubleClick ? QPoint(0, 60) : QPoint());
        ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
        ASSERT_TRUE(waitFor([&] { return sawLog(tooSoon_) || sawLog(refused_) || result_.has_value(); }))
            << "the click did not reach Allow";
        EXPECT_FALSE(result_.has_value())
            << "a click on a panel just moved under the pointer granted control";
        EXPECT_TRUE(sawLog(tooSoon_));
        ended(forger);
        if (result_)
            return;
        // Back where it was, for the next case (a move of its own: it rests again first).
        QProcess back;
        ASSERT_TRUE(run(back,
            { "move", QString::number(panel->internalWinId()), QString::number(from.x()),
                QString::number(from.y()) },
            "moved"));
        ended(back);
        ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    }
    // Resting where it was moved, in sight a moment: the person's click grants.
    QProcess forger;
    const QPoint to = rest - allowInPanel;
    ASSERT_TRUE(run(forger,
        { "move", QString::number(panel->internalWinId()), QString::number(to.x()), QString::number(to.y()) },
        "moved"));
    ASSERT_TRUE(
        waitFor([&] { return panel->pos() == to && seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    handAllows();
}

// Whether a compositing manager owns the screen's selection, asked on a connection of its own.
bool compositing()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
        auto* owner = atom ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)
                           : nullptr;
        owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

// Another program covers the panel inside its window manager's frame (a window of its own above
// the panel there, or the frame shaped to Allow alone over a bait), then sends the panel the X
// server's report "unobscured" twice: a client's copy is not the server's word, and the frame is
// looked at as the panel is. The person's click on Allow is refused as too soon until it is over.
// Without a compositing manager and under picom, which redirects every window.
TEST_F(ScreenControlHand, ASentUnobscuredReportDoesNotUndoACoverInsideTheFrame)
{
    struct Case {
        const char* what;
        std::function<QStringList(QWidget* panel, const QRect& allow)> arguments;
        const char* line;
    };
    const std::vector<Case> cases {
        { "a window inside the frame over the panel",
            [](QWidget* panel, const QRect&) {
                return QStringList { "frame-cover", QString::number(panel->internalWinId()) };
            },
            "covering" },
        { "the frame shaped to Allow alone",
            [](QWidget* panel, const QRect& allow) {
                return QStringList { "frame-shape", QString::number(panel->internalWinId()),
                    QString::number(allow.x()), QString::number(allow.y()), QString::number(allow.width()),
                    QString::number(allow.height()) };
            },
            "shaped" },
    };
    const QString picom = QStandardPaths::findExecutable(QStringLiteral("picom"));
    if (picom.isEmpty())
        GTEST_SKIP() << "needs picom";
    auto& control = ScreenControl::shared();
    for (const bool underPicom : { false, true }) {
        SCOPED_TRACE(underPicom ? "under picom" : "without a compositing manager");
        QProcess compositor;
        if (underPicom) {
            compositor.start(picom, { "--backend", "xrender", "--config", "/dev/null" });
            ASSERT_TRUE(waitFor(compositing)) << compositor.readAllStandardError().toStdString();
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            logged_.clear();
            result_.reset();
            ask();
            auto* panel = control.consentPanel();
            auto* allow = control.consentView()->allow;
            QProcess forger;
            ASSERT_TRUE(run(
                forger, c.arguments(panel, QRect(allow->mapTo(panel, QPoint(0, 0)), allow->size())), c.line))
                << "no frame, or the forger failed: " << forger.readAllStandardError().toStdString();
            // Long enough for the panel to count as in sight again, were the sent reports believed.
            EXPECT_FALSE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); },
                std::chrono::milliseconds(int(ScreenControlPolicy::clearBeforeClick * 1000) + 1500)))
                << "a sent report made the covered panel count as in sight";
            const QPoint at = allowOnScreen();
            ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
            ASSERT_TRUE(waitFor([&] { return answeredOrRefused(); })) << "the click did not reach Allow";
            EXPECT_FALSE(result_.has_value()) << "the person's click on a covered panel granted control";
            EXPECT_TRUE(sawLog(tooSoon_)) << lastLog();

            forger.closeWriteChannel();
            ASSERT_TRUE(ended(forger));
            ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }))
                << "the panel never came back into sight";
            handAllows();
            control.endByAgent(std::nullopt);
            if (HasFailure())
                return;
        }
        if (underPicom) {
            compositor.terminate();
            EXPECT_TRUE(ended(compositor));
            ASSERT_TRUE(waitFor([] { return !compositing(); }));
        }
    }
}

// An InputOnly window over the panel shows nothing and takes the person's click on Not now: it
// is a cover like any other, among the root's windows or inside the panel's frame, and the log
// says so, with its id, and says again that it took the click.
TEST_F(ScreenControlHand, AnInputOnlyWindowOverThePanelIsACoverAndIsLogged)
{
    const std::vector<std::pair<const char*, std::function<QStringList(QWidget*)>>> cases {
        { "above every window",
            [](QWidget* panel) {
                const QRect g = panel->geometry();
                return QStringList { "input-cover", QString::number(g.x()), QString::number(g.y()),
                    QString::number(g.width()), QString::number(g.height()) };
            } },
        { "inside the frame",
            [](QWidget* panel) {
                return QStringList { "frame-input-cover", QString::number(panel->internalWinId()) };
            } },
    };
    auto& control = ScreenControl::shared();
    const auto coverLogged = [&] {
        return std::any_of(logged_.begin(), logged_.end(), [](const std::string& line) {
            return line.starts_with("screen control: another window (0x")
                && line.find("lies over the consent panel") != std::string::npos;
        });
    };
    for (const auto& [where, arguments] : cases) {
        SCOPED_TRACE(where);
        logged_.clear();
        result_.reset();
        ask();
        QProcess forger;
        ASSERT_TRUE(run(forger, arguments(control.consentPanel()), "covering"))
            << forger.readAllStandardError().toStdString();
        EXPECT_TRUE(waitFor(coverLogged)) << "the InputOnly window over the panel was not logged";
        EXPECT_FALSE(seenFor(0)) << "the panel counts as in sight under an InputOnly window";
        auto* deny = control.consentView()->deny;
        const QPoint notNow = deny->mapToGlobal(deny->rect().center());
        ASSERT_TRUE(hand_->clickAt(notNow.x(), notNow.y())); // taken by the InputOnly window
        // The swallowed click is logged, naming the window that took it: the cover.
        std::string cover;
        for (const auto& line : logged_)
            if (line.starts_with("screen control: another window (0x"))
                cover = line.substr(line.find('('), line.find(')') - line.find('(') + 1);
        const std::string taken = "screen control: a click on the consent panel went to another window "
            + cover + " that lies over it";
        EXPECT_TRUE(waitFor([&] {
            return std::any_of(logged_.begin(), logged_.end(),
                [&](const std::string& line) { return line.starts_with(taken); });
        })) << "the click the InputOnly window took was not logged; last: "
            << lastLog();
        EXPECT_FALSE(result_.has_value());

        forger.closeWriteChannel();
        ASSERT_TRUE(ended(forger));
        ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
        handAllows();
        control.endByAgent(std::nullopt);
        if (HasFailure())
            return;
    }
}

// A person's finger on a touchscreen (a device of the server's own, beside the mouse): its tap
// answers where it lands. A tap on Allow grants; once a program has warped the pointer onto Allow
// (the mouse resting on Not now), a tap on Not now declines.
TEST_F(ScreenControlHand, ATouchscreenTapAnswersWhereTheFingerLandsWhereverThePointerWasWarped)
{
    ASSERT_FALSE(test::touchSocket().empty());
    static test::XorgTestHand finger(test::touchSocket(), 640, 480);
    ASSERT_TRUE(finger.ok()) << "the test touchscreen's driver did not answer";
    auto& control = ScreenControl::shared();

    ask();
    std::this_thread::sleep_for(5ms);
    const QPoint allow = allowOnScreen();
    ASSERT_TRUE(finger.tap(allow.x(), allow.y()));
    ASSERT_TRUE(waitFor([&] { return answeredOrRefused(); })) << "the tap on Allow did nothing";
    ASSERT_TRUE(result_.has_value()) << "the person's tap on Allow was refused: " << lastLog();
    const auto* lease = std::get_if<ControlLease>(&*result_);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->personApproved);
    control.endByAgent(std::nullopt);

    result_.reset();
    logged_.clear();
    ask();
    auto* deny = control.consentView()->deny;
    const QPoint notNow = deny->mapToGlobal(deny->rect().center());
    QProcess forger;
    ASSERT_TRUE(run(forger, { "warp", QString::number(allow.x()), QString::number(allow.y()) }, "watching"));
    ASSERT_TRUE(hand_->moveTo(notNow.x(), notNow.y()));
    ASSERT_TRUE(lineFrom(forger, "warped")) << "the forger saw no rest of the pointer";
    // The window manager may have answered the moves in the panel's frame: the panel rests first.
    ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    ASSERT_TRUE(finger.tap(notNow.x(), notNow.y()));
    ASSERT_TRUE(waitFor([&] { return answeredOrRefused(); })) << "the tap on Not now did nothing";
    ended(forger);
    ASSERT_TRUE(result_.has_value()) << "the person's tap on Not now was refused: " << lastLog();
    EXPECT_FALSE(std::holds_alternative<ControlLease>(*result_)) << "a tap on Not now granted control";
    EXPECT_TRUE(sawLog("screen control: the person chose Not now")) << lastLog();
}

// Another program warps the pointer onto Allow (WarpPointer, which any client may call): once it
// rests on Not now, and between the two clicks of a double-click aimed at another window. The
// person's next click, made where the pointer is, was aimed elsewhere: refused, and the panel says
// why. Once the hand itself moves onto Allow, its click grants.
TEST_F(ScreenControlHand, APointerWarpedOntoAllowDoesNotTurnTheNextClickIntoAllow)
{
    ask();
    auto& control = ScreenControl::shared();
    auto* deny = control.consentView()->deny;
    const QPoint notNow = deny->mapToGlobal(deny->rect().center());
    const QPoint allow = allowOnScreen();
    const QPoint elsewhere = other_.mapToGlobal(other_.rect().center());
    const std::string warped = "screen control: refused an Allow clicked where the pointer had been moved by "
                               "a program, not by the hand";
    for (const bool doubleClick : { false, true }) {
        SCOPED_TRACE(doubleClick ? "between the clicks of a double-click" : "resting on Not now");
        logged_.clear();
        control.consentView()->notice->clear();
        QProcess forger;
        ASSERT_TRUE(
            run(forger, { "warp", QString::number(allow.x()), QString::number(allow.y()) }, "watching"));
        ASSERT_TRUE(doubleClick ? hand_->clickAt(elsewhere.x(), elsewhere.y())
                                : hand_->moveTo(notNow.x(), notNow.y()));
        ASSERT_TRUE(lineFrom(forger, "warped")) << "the forger saw no rest of the pointer";
        ASSERT_TRUE(hand_->clickHere());
        ASSERT_TRUE(waitFor([&] {
            return sawLog(warped) || sawLog(tooSoon_) || sawLog(refused_) || result_;
        })) << "the click did not reach Allow";
        EXPECT_FALSE(result_.has_value()) << "a click where a program had warped the pointer granted control";
        EXPECT_TRUE(sawLog(warped)) << lastLog();
        ended(forger);
        if (result_)
            return;
        EXPECT_FALSE(control.consentView()->notice->text().isEmpty()) << "the panel does not say why";
    }
    // The hand moves on and back onto Allow itself (a pointer already there moves nowhere), once
    // the panel has rested in sight after the window manager's answer to the click elsewhere.
    ASSERT_TRUE(hand_->moveTo(allow.x() + 4, allow.y()));
    ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    handAllows();
}

// Another program sets the test pointer's coordinate transformation (an XInput property any
// client may set) so that the hand, aiming at Not now, points at Allow. A click of a device whose
// properties changed during the ask does not answer it; the next ask, with the device as it was,
// is answered by the hand.
TEST_F(ScreenControlHand, APointingDeviceChangedDuringTheAskDoesNotAnswerIt)
{
    ask();
    auto& control = ScreenControl::shared();
    auto* deny = control.consentView()->deny;
    const QPoint notNow = deny->mapToGlobal(deny->rect().center());
    const QPoint shift = allowOnScreen() - notNow;
    QProcess forger;
    ASSERT_TRUE(run(forger, { "matrix", QString::number(shift.x()), QString::number(shift.y()) }, "changed"))
        << forger.readAllStandardError().toStdString();
    const std::string changed = "screen control: refused an Allow clicked with a pointing device whose "
                                "settings changed during the ask";
    ASSERT_TRUE(hand_->clickAt(notNow.x(), notNow.y())); // lands on Allow
    ASSERT_TRUE(waitFor([&] { return answeredOrRefused(); })) << "the click did not reach Allow";
    forger.closeWriteChannel();
    ASSERT_TRUE(ended(forger));
    ASSERT_FALSE(result_.has_value()) << "a click of a device changed during the ask granted control";
    EXPECT_TRUE(sawLog(changed)) << lastLog();
    EXPECT_FALSE(control.consentView()->notice->text().isEmpty()) << "the panel does not say why";

    control.gaveUp(ticket_);
    result_.reset();
    ask();
    handAllows();
}

// Another program hides the pointer (XFixes), as one that draws an arrow of its own elsewhere
// would: while it is hidden the person's click on Allow does not count, and the panel says why;
// once it shows again, the click grants.
TEST_F(ScreenControlHand, AClickWhileAnotherProgramHidesThePointerDoesNotCount)
{
    ask();
    QProcess forger;
    ASSERT_TRUE(run(forger, { "hide-cursor" }, "hidden")) << forger.readAllStandardError().toStdString();
    const QPoint at = allowOnScreen();
    ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
    ASSERT_TRUE(waitFor([&] { return answeredOrRefused(); })) << "the click did not reach Allow";
    forger.closeWriteChannel();
    ASSERT_TRUE(ended(forger));
    ASSERT_FALSE(result_.has_value()) << "a click while another program hid the pointer granted control";
    EXPECT_TRUE(sawLog("screen control: refused an Allow clicked while another program hid the pointer"))
        << lastLog();
    EXPECT_FALSE(ScreenControl::shared().consentView()->notice->text().isEmpty())
        << "the panel does not say why";
    handAllows();
}

// A compositing manager that ran before the ask is the desktop's own: the person's click grants.
// Ones that draw on the overlay (the forger's; picom) and one that draws on the root window and
// never asks for the overlay (xcompmgr).
TEST_F(ScreenControlHand, ACompositorRunningBeforeTheAskLeavesConsentPossible)
{
    const QString xcompmgr = QStandardPaths::findExecutable(QStringLiteral("xcompmgr"));
    const QString picom = QStandardPaths::findExecutable(QStringLiteral("picom"));
    if (xcompmgr.isEmpty() || picom.isEmpty())
        GTEST_SKIP() << "needs xcompmgr and picom";
    const std::vector<std::pair<QString, QStringList>> compositors {
        { QStringLiteral(CONSENT_FORGER), { "compositor" } },
        { xcompmgr, {} },
        { picom, { "--backend", "xrender", "--config", "/dev/null" } },
    };
    for (const auto& [program, arguments] : compositors) {
        SCOPED_TRACE(program.toStdString());
        result_.reset();
        QProcess compositor;
        compositor.start(program, arguments);
        ASSERT_TRUE(waitFor(compositing)) << compositor.readAllStandardError().toStdString();
        ask();
        handAllows();
        ScreenControl::shared().endByAgent(std::nullopt);
        compositor.closeWriteChannel();
        compositor.terminate();
        EXPECT_TRUE(ended(compositor));
        ASSERT_TRUE(waitFor([] { return !compositing(); }));
        if (HasFailure())
            return;
    }
}

} // namespace
} // namespace kovra
