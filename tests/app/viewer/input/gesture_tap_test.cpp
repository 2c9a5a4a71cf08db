// Trackpad gestures delivered as Qt native gesture events to a watched session window reach the
// key seat as the chord or "swipe3" message the host acts on, and are kept from this computer.
#include "app/shell/shown_texts.h"
#include "app/viewer/input/gesture_tap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWidget>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::viewer {
namespace {

struct RecordingSeat : GestureSeat {
    std::vector<std::string> sent; // what the host would receive, as its JSON text
    void deliverGesture(std::int64_t code, bool down, std::uint64_t flags) override
    {
        sent.push_back(nlohmann::json { { "t", "key" }, { "code", code }, { "down", down },
            { "flags", flags },
            { "gk", 1 } }.dump());
    }
    bool deliverJSON(const std::string& json) override
    {
        sent.push_back(json);
        return true;
    }
};

class GestureTapThroughFilter : public ::testing::Test {
protected:
    GestureTapThroughFilter()
        : tap([this] { return &seat; }, [this](const std::string& line) { lines.push_back(line); }, false)
        , source(tap)
    {
        window.resize(200, 150);
        source.watch(&window);
        tap.setGate(true, true);
    }

    void send(Qt::NativeGestureType type, int fingers, double value = 0, QPointF delta = {})
    {
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), fingers, QPointF(50, 50),
            QPointF(50, 50), QPointF(50, 50), value, delta);
        // Delivered like any event, so the application filter sees it first.
        QApplication::sendEvent(&window, &event);
    }

    void sync(CaptureLevel level, bool supported = true, bool trace = false)
    {
        GestureTapFacts facts;
        facts.trace = trace;
        facts.sessionActive = true;
        facts.supported = supported;
        facts.level = level;
        facts.navFingers = 4;
        tap.sync(facts);
    }

    RecordingSeat seat;
    std::vector<std::string> lines;
    GestureTap tap;
    QtGestureSource source;
    QWidget window;
};

TEST_F(GestureTapThroughFilter, PinchAtImmersiveReachesTheHostAsZoomChord)
{
    sync(CaptureLevel::immersive);
    ASSERT_TRUE(tap.running());
    send(Qt::BeginNativeGesture, 2);
    send(Qt::ZoomNativeGesture, 2, 0.15);
    send(Qt::ZoomNativeGesture, 2, 0.15); // two steps add up past the threshold
    send(Qt::ZoomNativeGesture, 2, 0.3); // fires at most once per gesture
    send(Qt::EndNativeGesture, 2);
    EXPECT_EQ(seat.sent,
        (std::vector<std::string> { R"({"code":24,"down":true,"flags":1048576,"gk":1,"t":"key"})",
            R"({"code":24,"down":false,"flags":1048576,"gk":1,"t":"key"})" }));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gesturetap: Zoom in → remote"), lines.end());
}

// A session page held as a tab of a host window: a pinch on the page (or inside it) is the
// session's; one on another page of the same host is not.
TEST_F(GestureTapThroughFilter, APageInsideAHostWindowIsWatchedItsSiblingIsNot)
{
    sync(CaptureLevel::immersive);
    QWidget host;
    auto* page = new QWidget(&host);
    auto* inside = new QWidget(page);
    auto* sibling = new QWidget(&host);
    source.watch(page);
    const auto pinch = [](QWidget* target) {
        for (const auto& [type, value] :
            std::vector<std::pair<Qt::NativeGestureType, double>> { { Qt::BeginNativeGesture, 0 },
                { Qt::ZoomNativeGesture, 0.5 }, { Qt::EndNativeGesture, 0 } }) {
            QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(5, 5),
                QPointF(5, 5), QPointF(5, 5), value, {});
            QApplication::sendEvent(target, &event);
        }
    };
    pinch(sibling);
    EXPECT_TRUE(seat.sent.empty());
    pinch(inside);
    EXPECT_EQ(seat.sent.size(), 2u); // the zoom chord's down and up
}

TEST_F(GestureTapThroughFilter, ThreeFingerSwipeBecomesOneSwipe3Message)
{
    sync(CaptureLevel::locked);
    send(Qt::BeginNativeGesture, 3);
    send(Qt::PanNativeGesture, 3, 0, QPointF(-100, 0));
    send(Qt::PanNativeGesture, 3, 0, QPointF(-115, 20)); // y grows downward on screen
    send(Qt::EndNativeGesture, 3);
    ASSERT_EQ(seat.sent.size(), 1u);
    EXPECT_EQ(seat.sent[0],
        R"({"t":"swipe3","g":"three-finger-left","along":0.2150,"across":0.0200,"released":true,"four":false})");
}

TEST_F(GestureTapThroughFilter, FourFingerSwipeAtLockedIsKeptAndForwarded)
{
    sync(CaptureLevel::locked);
    int reachedWidget = 0;
    struct Spy : QObject {
        int* count;
        explicit Spy(int* c)
            : count(c)
        {
        }
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::NativeGesture)
                ++*count;
            return false;
        }
    } spy(&reachedWidget);
    window.installEventFilter(&spy);
    send(Qt::BeginNativeGesture, 4);
    send(Qt::PanNativeGesture, 4, 0, QPointF(0, -150)); // upward: Mission Control
    send(Qt::EndNativeGesture, 4);
    EXPECT_EQ(reachedWidget, 0); // consumed by the application filter
    ASSERT_GE(seat.sent.size(), 2u);
    EXPECT_EQ(seat.sent[0], R"({"code":126,"down":true,"flags":262144,"gk":1,"t":"key"})");
    window.removeEventFilter(&spy);

    // At immersive a four-finger touch is this computer's own Space swipe: it passes.
    seat.sent.clear();
    sync(CaptureLevel::immersive);
    send(Qt::BeginNativeGesture, 4);
    send(Qt::PanNativeGesture, 4, 0, QPointF(0, -150));
    send(Qt::EndNativeGesture, 4);
    EXPECT_TRUE(seat.sent.empty());

    // What the tap logged on both roads names this desktop's workspace swipes.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_TRUE(foreignWords(QString::fromStdString(line)).isEmpty()) << line;
}

TEST_F(GestureTapThroughFilter, ClosedGateUnsupportedPlatformAndQuietEnd)
{
    sync(CaptureLevel::locked);
    tap.setGate(false, true);
    send(Qt::BeginNativeGesture, 2);
    send(Qt::ZoomNativeGesture, 2, 0.5);
    send(Qt::EndNativeGesture, 2);
    EXPECT_TRUE(seat.sent.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "gesturetap: gate CLOSED — gestures act on THIS computer (appActive=false viewerKey=true)"),
        lines.end());

    // Without a platform that delivers touchpad gestures the tap says so and does not run.
    lines.clear();
    sync(CaptureLevel::off);
    sync(CaptureLevel::locked, false);
    EXPECT_FALSE(tap.running());
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "[GestureTap] this display gives no touchpad gestures — they stay on this computer",
            "gesturetap: no touchpad gestures come from this display, so none are sent" }));

    // A swipe whose fingers stay down goes out by the quiet check, not released.
    sync(CaptureLevel::locked);
    tap.setGate(true, true);
    send(Qt::BeginNativeGesture, 3);
    send(Qt::PanNativeGesture, 3, 0, QPointF(0, 80));
    QElapsedTimer waited;
    waited.start();
    while (seat.sent.empty() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(seat.sent.size(), 1u);
    EXPECT_EQ(seat.sent[0],
        R"({"t":"swipe3","g":"three-finger-down","along":0.0800,"across":0.0000,"released":false,"four":false})");
}

TEST_F(GestureTapThroughFilter, TraceLinesAreCappedPerWindow)
{
    sync(CaptureLevel::locked, true, true);
    lines.clear();
    send(Qt::BeginNativeGesture, 3);
    for (int i = 0; i < 450; ++i)
        send(Qt::PanNativeGesture, 3, 0, QPointF(0.01, 0));
    send(Qt::EndNativeGesture, 3);
    const auto traced = std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("gesturetap TRACE "); });
    EXPECT_EQ(traced, 400);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                  [](const std::string& l) {
                      return l.starts_with("gesturetap TRACE ")
                          && l.ends_with(" type=29 all=3 screen=0 touching=3 "
                                         "resting=0 counted=3 lifted=0 phases=p2x3");
                  }),
        lines.end());
}

} // namespace
} // namespace kovra::viewer
