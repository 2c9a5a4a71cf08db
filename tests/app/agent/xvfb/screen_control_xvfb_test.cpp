// Screen control on a private Xvfb: the consent panel shows (on the X display, hidden from every
// capture before it is shown); clicks on Allow from XTest devices (the agent's own "AGNT" input,
// another program's fake input, a viewer's "KOVR" input this app posts) do not grant and are
// logged; Xvfb has no device a person's hand moves, so the physical click comes through the
// device seam (the same XTest click, its source device called physical); the bar shows, the
// agent's own pointer motion leaves the lease alone, anyone else's takes it back.
#include "app/agent/screen_control.h"
#include "engine/agent/screen_control_policy.h"
#include "engine/input/input_clocks.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/hidden_windows.h"
#include "platform/pointer_sources.h"
#include "support/xvfb_test_main.h"

#include <QAccessible>
#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class ScreenControlXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::onXvfbDisplay())
            GTEST_SKIP() << "needs Xvfb";
        HardwareInputClock::start();
        ASSERT_TRUE(waitFor([] { return KeyCounter::keyDowns().has_value(); })) << "the input tap";
        poster_ = platform::EventPoster::openX11();
        ASSERT_TRUE(poster_);
        ScreenControl::Services s;
        s.idleSeconds = [] { return std::optional<double>(3); }; // someone is here: ask
        s.screenLocked = [] { return false; };
        s.leases = &leases_;
        s.log = [this](const std::string& line) { logged_.push_back(line); };
        s.canWatch = [] { return true; };
        s.pointer = [this] { return poster_->pointerLocation(); };
        s.deviceKind = [this](uint16_t device) {
            devices_.push_back(device);
            return physicalSeam_ ? platform::InputSourceKind::physical
                                 : platform::PointerSources::kindOf(device);
        };
        ScreenControl::shared().configure(s);
    }
    void click(QWidget* button, int64_t marker)
    {
        const QPoint at = button->mapToGlobal(button->rect().center());
        platform::InputEvent e;
        e.location = { double(at.x()), double(at.y()) };
        e.type = platform::InputEventType::leftMouseDown;
        poster_->post(e, marker);
        e.type = platform::InputEventType::leftMouseUp;
        poster_->post(e, marker);
    }
    bool sawLog(const std::string& line)
    {
        return std::find(logged_.begin(), logged_.end(), line) != logged_.end();
    }

    std::shared_ptr<platform::EventPoster> poster_;
    bool physicalSeam_ = false;
    std::vector<uint16_t> devices_; // the source devices the panel asked about
    ControlLeaseStore leases_;
    std::vector<std::string> logged_;
};

TEST_F(ScreenControlXvfb, OnlyAPersonsClickGrantsAndThePersonTakesControlBack)
{
    auto& control = ScreenControl::shared();
    std::optional<ScreenControl::Result> result;
    control.request(
        "A Claude session on kovra", "needs to click Save", 5, [&](ScreenControl::Result r) { result = r; });
    ASSERT_TRUE(control.consentPanel());
    ASSERT_TRUE(waitFor([&] { return control.consentPanel()->isVisible(); }));
    EXPECT_TRUE(leases_.guarded());
    EXPECT_EQ(CaptureExclusions::windowIDs().count(uint32_t(control.consentPanel()->winId())), 1u);
    // The panel is on the X display where the person sees it, once the X server has drawn it.
    const QRect g = control.consentPanel()->geometry();
    EXPECT_EQ(g.width(), 440);
    EXPECT_TRUE(waitFor([&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return shot.pixelColor(g.center()) != shot.pixelColor(5, 470);
    })) << "the panel's pixels differ from the screen's beside it";

    const auto hidden = platform::HiddenWindows::ids();
    EXPECT_EQ(std::count(hidden.begin(), hidden.end(), uint32_t(control.consentPanel()->winId())), 1);

    // XTest clicks: the agent's, another program's, a viewer's (this app posts a viewer's input
    // with its "KOVR" marker). None answers; each is logged; the panel keeps waiting.
    const std::string refused = "screen control: refused an Allow that was not a person's click";
    click(control.consentView()->allow, ScreenControlPolicy::agentMarker);
    EXPECT_TRUE(waitFor([&] { return sawLog(refused); }));
    if (!QStandardPaths::findExecutable("xdotool").isEmpty()) {
        const QPoint at
            = control.consentView()->allow->mapToGlobal(control.consentView()->allow->rect().center());
        logged_.clear();
        QProcess::execute(
            "xdotool", { "mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1" });
        EXPECT_TRUE(waitFor([&] { return sawLog(refused); }));
    }
    logged_.clear();
    click(control.consentView()->allow, 0x4B4F5652); // "KOVR": a viewer's click
    EXPECT_TRUE(waitFor([&] { return sawLog(refused); })) << "a viewer's click on Allow";
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(control.consentPanel() && control.consentPanel()->isVisible());
    ASSERT_FALSE(devices_.empty()) << "the clicks reached the panel without their device";
    EXPECT_EQ(platform::PointerSources::kindOf(devices_.back()), platform::InputSourceKind::synthetic);

    // Not now, from XTest, is refused and logged too; the panel keeps waiting.
    logged_.clear();
    click(control.consentView()->deny, ScreenControlPolicy::agentMarker);
    EXPECT_TRUE(waitFor([&] { return sawLog("screen control: refused a Not now that was not a person's click"); }));
    EXPECT_FALSE(result.has_value());

    // The person's own click: the same click, its device called physical, once the panel has been
    // in sight whole for a moment.
    const uint32_t panelWindow = uint32_t(control.consentPanel()->internalWinId());
    ASSERT_TRUE(waitFor([&] {
        const auto since = platform::PointerSources::clearSince(panelWindow);
        return since && uptimeSeconds() - *since >= ScreenControlPolicy::clearBeforeClick + 0.2;
    })) << "the panel never came wholly into sight";
    physicalSeam_ = true;
    click(control.consentView()->allow, 0);
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    const auto* lease = std::get_if<ControlLease>(&*result);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->personApproved);
    EXPECT_TRUE(sawLog("screen control: the person allowed it"));
    ASSERT_TRUE(control.barPanel());
    EXPECT_TRUE(ScreenControl::barFrameCG().has_value());
    EXPECT_EQ(CaptureExclusions::windowIDs().count(uint32_t(control.barPanel()->winId())), 1u);

    // Stop from the agent's XTest click is refused and logged; the lease stays.
    physicalSeam_ = false;
    click(control.barView()->stop, ScreenControlPolicy::agentMarker);
    EXPECT_TRUE(waitFor([&] { return sawLog("screen control: refused a Stop that was not a person's click"); }));
    EXPECT_TRUE(leases_.active(ControlLease::Clock::now()).has_value());

    // The agent's own motion is not the person's.
    platform::InputEvent move;
    move.type = platform::InputEventType::mouseMoved;
    move.location = { 300, 300 };
    poster_->post(move, ScreenControlPolicy::agentMarker);
    waitFor([] { return false; }, 300ms);
    EXPECT_TRUE(leases_.active(ControlLease::Clock::now()).has_value());

    move.location = { 320, 330 };
    poster_->post(move, 0x4B4F5652);
    ASSERT_TRUE(waitFor([&] { return !leases_.active(ControlLease::Clock::now()); }));
    EXPECT_EQ(leases_.lastEnd(), "the person took over (the mouse)");
    EXPECT_TRUE(leases_.quietPeriod().has_value());
    EXPECT_FALSE(ScreenControl::barFrameCG().has_value());

    // Asking again inside the quiet period is refused with the time to wait.
    std::optional<ScreenControl::Result> again;
    control.request("A Claude session on kovra", "again", 5, [&](ScreenControl::Result r) { again = r; });
    ASSERT_TRUE(again.has_value());
    const auto* refusal = std::get_if<ScreenControl::ControlRefusal>(&*again);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 423);
    EXPECT_EQ(refusal->reason.rfind("the person took over (the mouse); asking again in 1", 0), 0u)
        << refusal->reason;
}

TEST(ScreenControlViews, TextsOfThePanelAndBar)
{
    EXPECT_EQ(ScreenControlStyle::minutes(89), "89 s left");
    EXPECT_EQ(ScreenControlStyle::minutes(90), "2 min left");
    EXPECT_EQ(ScreenControlStyle::minutes(149), "2 min left");
    EXPECT_EQ(ScreenControlStyle::minutes(150), "3 min left");
    EXPECT_EQ(ScreenControlStyle::minutes(-4), "0 s left");
    // The bar names the requester as it named itself, whatever that name is.
    EXPECT_EQ(controlBarStatus("A Claude session on kovra", 600),
        QStringLiteral("A Claude session on kovra is in control \u00b7 10 min left"));
    EXPECT_EQ(controlBarStatus("Copilot  agent", 30), QStringLiteral("Copilot agent is in control \u00b7 30 s left"));
    EXPECT_EQ(controlBarStatus("", 30), QStringLiteral("An agent is in control \u00b7 30 s left"));
    ConsentView view("A Claude session", "needs to click", 10);
    view.setCountdown(-1);
    EXPECT_EQ(view.countdown->text(), "Declines by itself in 0 s");
    EXPECT_EQ(view.allow->text(), "Allow for 10 min");
    EXPECT_EQ(floatingFrame(QRect(0, 0, 1440, 900), QSize(720, 40), 8, true), QRect(360, 852, 720, 40));
    // On a screen narrower than the bar it keeps the insets, and Stop stays inside it.
    EXPECT_EQ(floatingFrame(QRect(0, 0, 640, 480), QSize(720, 40), 8, false), QRect(8, 8, 624, 40));
    EXPECT_EQ(floatingFrame(QRect(1920, 0, 640, 480), QSize(440, 206), 8, false), QRect(2020, 8, 440, 206));
    // The panel names who asks, as it named itself, and a neutral word for nobody named.
    EXPECT_EQ(consentTitle("A deep access test agent"),
        "A deep access test agent would like to use your mouse and keyboard");
    EXPECT_EQ(consentTitle("  "), "An agent would like to use your mouse and keyboard");
    ConsentView named(QString(60, QLatin1Char('W')), "needs to click", 10);
    int withTheName = 0;
    for (auto* label : named.findChildren<QLabel*>()) {
        if (!label->text().contains(QStringLiteral("WWW")))
            continue;
        ++withTheName;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << "the agent's words are never markup";
        EXPECT_LE(label->height(), 2 * label->fontMetrics().lineSpacing()) << "a long name gives way";
    }
    EXPECT_EQ(withTheName, 2); // the title and the detail
    ControlBarView bar("A Claude session on kovra");
    bar.show(); // laid out on each resize once shown
    EXPECT_EQ(bar.width(), 720);
    EXPECT_FALSE(bar.hint->isHidden());
    bar.resize(624, 40);
    EXPECT_EQ(bar.width(), 624);
    EXPECT_LE(bar.stop->geometry().right(), 624 - 10);
    EXPECT_LE(bar.status->geometry().right(), bar.stop->x());
    EXPECT_LE(bar.status->fontMetrics().horizontalAdvance(bar.status->text()), bar.status->width());
    bar.resize(300, 40);
    EXPECT_TRUE(bar.hint->isHidden()) << "the hint stays where the status has no room";
    EXPECT_LE(bar.stop->geometry().right(), 300 - 10);
    EXPECT_GE(bar.status->width(), 10);
    // A requester's longer name shows whole: the hint gives way first, and the bar takes the width
    // its texts need.
    ControlBarView agent("A deep access test agent on the build machine");
    agent.update("A deep access test agent on the build machine", 600);
    agent.show();
    EXPECT_FALSE(agent.status->text().contains(QChar(0x2026))) << agent.status->text().toStdString();
    EXPECT_TRUE(agent.hint->isHidden());
    agent.resize(agent.wholeWidth(), 40);
    EXPECT_FALSE(agent.hint->isHidden());
    EXPECT_EQ(agent.status->text(),
        QStringLiteral("A deep access test agent on the build machine is in control \u00b7 10 min left"));
    // Pressing through the accessibility interface does nothing.
    bool pressed = false;
    QObject::connect(view.allow, &QPushButton::clicked, [&] { pressed = true; });
    if (auto* a = QAccessible::queryAccessibleInterface(view.allow); a && a->actionInterface()) {
        EXPECT_TRUE(a->actionInterface()->actionNames().isEmpty());
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    EXPECT_FALSE(pressed);
}

} // namespace
} // namespace kovra
