// A window's client area placed so that its whole frame lies in the work area.
#include "app/viewer/support/window_frame_rules.h"

#include <gtest/gtest.h>

namespace {

using kovra::viewer::clientInWorkArea;

TEST(WindowFrameRules, TheWholeFrameLandsInsideTheWorkAreaByTheLeastMove)
{
    const QMargins openbox(1, 20, 1, 1);
    const QRect area(0, 0, 1280, 800);
    struct Case {
        const char* what;
        QRect client;
        QMargins frame;
        QRect area;
        QRect want;
    };
    const Case cases[] = {
        { "inside already: as it was", QRect(100, 100, 800, 600), openbox, area, QRect(100, 100, 800, 600) },
        { "its bottom off the screen: moved up", QRect(2, 215, 800, 600), openbox, area,
            QRect(2, 199, 800, 600) },
        { "at the origin, title bar off the top: moved down under it", QRect(0, 0, 800, 600), openbox, area,
            QRect(1, 20, 800, 600) },
        { "as big as the screen: shrunk so the frame fits", QRect(0, 0, 1280, 800), openbox, area,
            QRect(1, 20, 1278, 779) },
        { "a panel's strut keeps the top rows", QRect(300, 0, 400, 300), openbox, QRect(0, 32, 1280, 768),
            QRect(300, 52, 400, 300) },
        { "no frame: the client alone", QRect(-10, 700, 200, 200), QMargins(), area,
            QRect(0, 600, 200, 200) },
        { "no work area known: left alone", QRect(-10, 700, 200, 200), openbox, QRect(),
            QRect(-10, 700, 200, 200) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(clientInWorkArea(c.client, c.frame, c.area), c.want) << c.what;
}

} // namespace
