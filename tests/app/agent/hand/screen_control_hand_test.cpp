// Screen control under a person's hand, on a private Xorg whose pointer is a physical device (the
// server's "inputtest" driver): the hand's click on Allow grants; another program of the session
// cannot answer for the person. Each forgery is a program of its own (consent_forger): a core
// click sent to the panel with the server time of the hand's last release elsewhere, and a window
// laid over the panel that shows something else and lets the hand's click through.
#include "app/agent/screen_control.h"
#include "engine/agent/screen_control_policy.h"
#include "engine/input/input_clocks.h"
#include "hand_test_main.h"
#include "platform/pointer_sources.h"
#include "support/async_wait.h"
#include "support/xorg_test_hand.h"

#include <QApplication>
#include <QProcess>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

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
        if (test::handSocket().empty())
            GTEST_SKIP() << "needs Xorg with the dummy and inputtest drivers";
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
            s.isPerson = [](PersonOnlyButton*, QWidget*) { return true; };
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
        control.request("A hand test agent", "needs to click", 5, [this](ScreenControl::Result r) { result_ = r; });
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
        const QPoint at = allowOnScreen();
        ASSERT_TRUE(hand_->clickAt(at.x(), at.y()));
        ASSERT_TRUE(waitFor([&] { return result_.has_value(); })) << "the hand's click on Allow did not grant";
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
    const std::string refused_ = "screen control: refused an Allow that was not a person's click";
};

TEST_F(ScreenControlHand, AClickSentWithTheTimeOfTheHandsReleaseDoesNotGrant)
{
    ask();
    auto& control = ScreenControl::shared();
    auto* panel = control.consentPanel();
    const QPoint inPanel = control.consentView()->allow->mapTo(panel, control.consentView()->allow->rect().center());
    QProcess forger;
    forger.start(QStringLiteral(CONSENT_FORGER),
        { "sent-click", QString::number(panel->internalWinId()), QString::number(inPanel.x()),
            QString::number(inPanel.y()) });
    ASSERT_TRUE(lineFrom(forger, "ready")) << forger.readAllStandardError().toStdString();
    // The person clicks another window of this app; the forger stamps its own click with that time.
    const QPoint elsewhere = other_.mapToGlobal(other_.rect().center());
    ASSERT_TRUE(hand_->clickAt(elsewhere.x(), elsewhere.y()));
    ASSERT_TRUE(lineFrom(forger, "sent")) << "the forger saw no release of the hand";
    ASSERT_TRUE(waitFor([&] { return sawLog(refused_) || result_.has_value(); }))
        << "the sent click never reached Allow";
    EXPECT_FALSE(result_.has_value()) << "a sent click granted control";
    EXPECT_TRUE(sawLog(refused_));
    EXPECT_TRUE(control.consentPanel() && control.consentPanel()->isVisible());
    forger.waitForFinished(5000);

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
    ASSERT_TRUE(waitFor([&] { return sawLog(refused_) || result_.has_value(); }))
        << "the click did not pass through to Allow";
    EXPECT_FALSE(result_.has_value()) << "a click on a covered panel granted control";
    EXPECT_TRUE(sawLog(refused_));

    // Once the cover is gone and the panel has been in sight a moment, the hand's click grants.
    forger.closeWriteChannel();
    ASSERT_TRUE(forger.waitForFinished(10000));
    ASSERT_TRUE(waitFor([&] { return seenFor(ScreenControlPolicy::clearBeforeClick + 0.2); }));
    handAllows();
}

} // namespace
} // namespace kovra
