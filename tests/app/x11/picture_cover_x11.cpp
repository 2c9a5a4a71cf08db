// The session's picture on a real display with no compositing manager: a window that others
// cover wholly is off screen for the session, one only partly covered is not, and taking the cover
// away puts it back on screen.
#include "app/viewer/picture/tarnwell_screen.h"
#include "support/async_wait.h"
#include "support/xvfb_test_main.h"

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

class VisibilityPort : public viewer::PictureSessionPort {
public:
    void setViewMetrics(const ViewMetrics&) override { }
    void viewScreenEvent(ScreenEvent) override { }
    void windowVisibilityChanged(bool visible) override { visibility.push_back(visible); }
    void stop(const std::string&) override { }
    std::shared_ptr<parlane::Track> videoTrack() const override { return nullptr; }
    std::optional<QSizeF> livePictureSize() const override { return std::nullopt; }
    std::weak_ptr<viewer::InputSeatController> inputSeat() override { return {}; }
    std::vector<bool> visibility;
};

TEST(SessionPictureOnX, AWindowWhollyCoveredByOthersIsOffScreenUntilUncovered)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "needs Xvfb";
    auto port = std::make_shared<VisibilityPort>();
    QWidget window;
    window.setGeometry(100, 100, 400, 300);
    auto* picture = new viewer::TarnwellScreenContainer(
        port, [](const QScreen*) { return 1u; }, &window);
    picture->setGeometry(0, 0, 400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(test::pumpUntil([&] { return port->visibility == std::vector<bool> { true }; }, 5s));

    struct Step {
        const char* what;
        QRect cover; // empty: the cover is hidden
        bool visible;
    };
    const Step steps[] = {
        { "a window over half of it", QRect(50, 50, 250, 400), true },
        { "a window over all of it", QRect(50, 50, 600, 500), false },
        { "the cover gone", QRect(), true },
        { "covered again", QRect(0, 0, 700, 600), false },
    };
    QWidget cover;
    for (const Step& step : steps) {
        if (step.cover.isEmpty()) {
            cover.hide();
        } else {
            cover.setGeometry(step.cover);
            cover.show();
            cover.raise();
        }
        EXPECT_TRUE(test::pumpUntil([&] { return port->visibility.back() == step.visible; }, 5s))
            << step.what;
        // Nothing else follows once it settled.
        QTest::qWait(200);
        EXPECT_EQ(port->visibility.back(), step.visible) << step.what;
    }
    // Alternating reports only: each step that changed the answer said so once.
    EXPECT_EQ(port->visibility, (std::vector<bool> { true, false, true, false }));
}

} // namespace
} // namespace kovra
