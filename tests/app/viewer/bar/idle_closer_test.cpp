#include "app/viewer/bar/idle_close_policy.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "platform/distributed_notifications.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QVariantMap>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace kovra {
namespace {

TEST(IdleClosePolicyTest, LabelsAndSnapping)
{
    const struct {
        int minutes;
        const char* label;
    } labels[] = { { 0, "Never" }, { 20, "20 minutes" }, { 119, "119 minutes" }, { 120, "2 hours" },
        { 1440, "24 hours" } };
    for (const auto& l : labels)
        EXPECT_EQ(IdleClosePolicy::label(l.minutes), l.label);
    const struct {
        long long stored;
        int snapped;
    } snaps[]
        = { { 25, 20 }, { 90, 60 }, { 0, 0 }, { -5, 0 }, { 5000, 1440 }, { 45, 45 }, { 7, 5 }, { 1, 5 } };
    for (const auto& s : snaps)
        EXPECT_EQ(IdleClosePolicy::normalized(s.stored), s.snapped) << s.stored;
    // 7 lies between 5 and 10: 5 is nearer. 12.5 would tie: the smaller wins.
    EXPECT_EQ(IdleClosePolicy::normalized(150), 120);

    QVariantMap perDevice { { "a", 25 }, { "b", QString("90") }, { "c", QString("soon") }, { "d", 12.9 } };
    const auto overrides = IdleClosePolicy::overrides(QVariant(perDevice));
    EXPECT_EQ(overrides, (std::map<std::string, int> { { "a", 25 }, { "b", 90 }, { "d", 12 } }));
    EXPECT_TRUE(IdleClosePolicy::overrides(std::nullopt).empty());
    EXPECT_EQ(IdleClosePolicy::limit(std::nullopt, overrides, "zzz"), 20);
    EXPECT_EQ(IdleClosePolicy::limit(QVariant(QString("lots")), {}, "zzz"), 20);
    EXPECT_EQ(IdleClosePolicy::limit(QVariant(0), overrides, "zzz"), 0);
    EXPECT_EQ(IdleClosePolicy::limit(QVariant(0), overrides, "a"), 20);
    EXPECT_EQ(sessionDeviceKey("kovra-abc"), "abc");
    EXPECT_EQ(sessionDeviceKey("kovra-kovra-abc"), "kovra-abc");
}

class StubbornWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

struct Closed {
    std::string key;
    std::optional<std::string> reason;
};

class IdleCloserTest : public testing::Test {
protected:
    void SetUp() override
    {
        defaults_
            = std::make_unique<platform::Defaults>(QDir(home_.path()).filePath("idle.ini").toStdString());
        IdleSessionCloser::Dependencies deps;
        deps.defaults = *defaults_;
        deps.now = [this] { return clock_; };
        deps.log = [this](const std::string& line) { lines_.push_back(line); };
        deps.closed = [this](const std::string& key, const std::optional<std::string>& reason) {
            closed_.push_back({ key, reason });
        };
        deps.after = [this](double seconds, std::function<void()> work) {
            later_.push_back({ seconds, work });
        };
        deps.timer = false;
        closer_ = std::make_unique<IdleSessionCloser>(std::move(deps));
    }

    std::unique_ptr<QWidget> window(const char* title)
    {
        auto w = std::make_unique<QWidget>();
        w->setWindowTitle(title);
        w->show();
        return w;
    }

    bool logged(const std::string& text) const
    {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; });
    }

    test::TempHome home_;
    std::unique_ptr<platform::Defaults> defaults_;
    double clock_ = 1000;
    std::vector<std::string> lines_;
    std::vector<Closed> closed_;
    std::vector<std::pair<double, std::function<void()>>> later_;
    std::unique_ptr<IdleSessionCloser> closer_;
};

TEST_F(IdleCloserTest, CountsDownAndClosesAnIdleWindow)
{
    auto w = window("Studio");
    closer_->watch(w.get(), "kovra-studio", "Studio");
    closer_->watch(w.get(), "other", "Other"); // a second watch changes nothing
    EXPECT_TRUE(closer_->armed());
    EXPECT_EQ(lines_, std::vector<std::string> { "idle-close: watching 'Studio' (limit 20 minutes)" });

    clock_ += 19 * 60 + 29;
    closer_->tick();
    EXPECT_EQ(w->windowTitle(), "Studio");
    clock_ += 1; // 19 min 30 s: the notice shows
    closer_->tick();
    EXPECT_EQ(w->windowTitle().toStdString(),
        "Studio — Idle: closing in 30 seconds. Move the pointer over it to keep it open.");
    EXPECT_TRUE(logged("idle-close: 'Studio' idle, closing in 30s unless it is used"));
    clock_ += 5.5;
    closer_->tick();
    EXPECT_TRUE(w->windowTitle().contains("closing in 25 seconds"));

    // Input puts the title back and restarts the count.
    QMouseEvent move(
        QEvent::MouseMove, QPointF(6, 6), QPointF(6, 6), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &move);
    EXPECT_EQ(w->windowTitle(), "Studio");
    clock_ += 19 * 60 + 50;
    closer_->tick();
    EXPECT_TRUE(w->isVisible());
    clock_ += 10;
    closer_->tick();
    EXPECT_FALSE(w->isVisible());
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].key, "studio");
    EXPECT_EQ(closed_[0].reason, "idle 20 minutes");
    EXPECT_TRUE(logged("idle-close: 'Studio' had no input for 20 minutes; closing it"));
    EXPECT_TRUE(
        logged("viewer: closing session → Studio (studio), reason=idle 20 minutes (last input 1200s ago)"));
    EXPECT_FALSE(closer_->armed());
}

TEST_F(IdleCloserTest, NeverLimitRestoresTheTitleAndHandClosesCarryNoReason)
{
    auto w = window("Den");
    closer_->watch(w.get(), "den", "Den");
    clock_ += 19 * 60 + 40;
    closer_->tick();
    ASSERT_TRUE(w->windowTitle().contains("Idle"));
    defaults_->setValue("viewer.idleClose.perDevice", QVariantMap { { "den", 0 } });
    closer_->tick();
    EXPECT_EQ(w->windowTitle(), "Den");
    clock_ += 10 * 3600;
    closer_->tick();
    EXPECT_TRUE(w->isVisible());

    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closed_.empty(); }, 5000));
    EXPECT_EQ(closed_[0].key, "den");
    EXPECT_EQ(closed_[0].reason, std::nullopt);
    EXPECT_TRUE(logged("viewer: closing session → Den (den), reason=window closed (last input 37180s ago)"));
}

TEST_F(IdleCloserTest, CloseRequests)
{
    auto a = window("A");
    auto b = window("B");
    closer_->watch(a.get(), "kovra-mac1", "A");
    closer_->watch(b.get(), "mac2", "B");
    const struct {
        std::optional<std::string> object;
        const char* line;
    } refused[] = {
        { "MAC1", "idle-close: refused a close request (object MAC1); it takes a device room or id" },
        { std::nullopt, "idle-close: refused a close request (object none); it takes a device room or id" },
        { "", "idle-close: refused a close request (object ); it takes a device room or id" },
        { "mac1;rm", "idle-close: refused a close request (object mac1;rm); it takes a device room or id" },
        { std::string(65, 'a'), nullptr },
    };
    for (const auto& r : refused) {
        lines_.clear();
        closer_->handleCloseRequest(r.object);
        ASSERT_EQ(lines_.size(), 1u);
        if (r.line)
            EXPECT_EQ(lines_[0], r.line);
        else
            EXPECT_NE(lines_[0].find("refused"), std::string::npos);
    }
    EXPECT_TRUE(a->isVisible());
    closer_->handleCloseRequest("nomatch");
    EXPECT_TRUE(logged("idle-close: close request for nomatch closed 0 session window(s)"));
    closer_->handleCloseRequest("mac1"); // the bare id reaches the window opened on the room name
    EXPECT_FALSE(a->isVisible());
    EXPECT_TRUE(b->isVisible());
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].reason, "asked by a tool on this computer");
    EXPECT_EQ(later_.size(), 2u);
    EXPECT_EQ(closer_->closeSessions("kovra-mac2", "test"), 1);
    EXPECT_FALSE(b->isVisible());
}

TEST_F(IdleCloserTest, AWindowThatRefusesTheCloseIsClosedOutright)
{
    StubbornWindow w;
    w.show();
    closer_->watch(&w, "mule", "Mule");
    EXPECT_EQ(closer_->closeSessions("mule", "asked by a tool on this computer"), 1);
    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].reason, "asked by a tool on this computer");
    // The later checks find the window gone and do nothing.
    for (auto& [delay, work] : later_)
        work();
    EXPECT_EQ(closed_.size(), 1u);
}

TEST_F(IdleCloserTest, MirrorRelease)
{
    struct Case {
        std::optional<double> macIdle;
        double windowIdle;
        int closed;
        const char* line;
    };
    const Case cases[] = {
        { std::nullopt, 400, 0,
            "mirror-release: kept the window onto M: input 400s ago, this computer unreadable idle" },
        { 299.9, 400, 0, "mirror-release: kept the window onto M: input 400s ago, this computer 299s idle" },
        { 300, 299, 0, "mirror-release: kept the window onto M: input 299s ago, this computer 300s idle" },
        { 300, 300, 1,
            "mirror-release: closing the window onto M (no input 300s, this computer idle 300s) so Ann can open "
            "this computer" },
    };
    for (const auto& c : cases) {
        auto w = window("M");
        closer_->watch(w.get(), "kovra-m", "M");
        clock_ += c.windowIdle;
        lines_.clear();
        EXPECT_EQ(closer_->releaseAbandoned("m", c.macIdle, "Ann"), c.closed);
        ASSERT_FALSE(lines_.empty());
        EXPECT_EQ(lines_[0], c.line);
        if (c.closed) {
            EXPECT_EQ(closed_.back().reason,
                "released: M asked to open this computer and this window had no input for 300s");
        }
        w.reset();
        QCoreApplication::processEvents();
    }
}

TEST_F(IdleCloserTest, CloseRequestOverTheSessionBus)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon.canReadLine(); }, 5000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", daemon.readLine().trimmed());

    auto w = window("Far");
    closer_->watch(w.get(), "kovra-far1", "Far");
    closer_->startListening();
    ASSERT_TRUE(platform::postDistributedNotification(IdleSessionCloser::closeRequestName, "kovra-far1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 10000));
    EXPECT_TRUE(logged("idle-close: close request for kovra-far1 closed 1 session window(s)"));
    daemon.kill();
    daemon.waitForFinished(5000);
}

} // namespace
} // namespace kovra
