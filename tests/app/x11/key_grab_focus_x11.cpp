// The key grab beside another client's grab, with Qt on the test's Xvfb: a screen locker takes the
// keyboard from the focused window and gives it back, the session's own grab is taken again before
// Qt has read the locker's end, and the app is active again all the same (its window never lost
// the focus).
#include "platform/event_tap.h"
#include "support/async_wait.h"
#include "support/xvfb_test_main.h"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Another client of the display (a screen locker) that takes the whole keyboard and lets it go.
class OtherClient {
public:
    OtherClient()
        : c_(xcb_connect(nullptr, nullptr))
    {
    }
    ~OtherClient() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    void focus(xcb_window_t window)
    {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    bool grabKeyboard()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* reply = xcb_grab_keyboard_reply(c_,
            xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        free(reply);
        return held;
    }

    // Returns once the server has let it go (and sent the focused window its FocusIn).
    void ungrabKeyboard()
    {
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_;
};

TEST(KeyGrabFocusOnX, TheAppIsActiveAgainWhenALockersGrabEndsAfterOursIsBack)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    OtherClient locker;
    ASSERT_TRUE(locker.ok());
    QWidget window;
    window.setWindowTitle("session");
    window.resize(200, 150);
    window.show();
    ASSERT_TRUE(test::pumpUntil([&] { return window.windowHandle()->isExposed(); }));
    // The focus on the window itself (an earlier case may leave it following the pointer).
    locker.focus(xcb_window_t(window.winId()));
    ASSERT_TRUE(test::pumpUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }))
        << "the window never became active";

    // The locker's grab: Qt reads the FocusOut and makes the app inactive.
    ASSERT_TRUE(locker.grabKeyboard());
    ASSERT_TRUE(test::pumpUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }))
        << "the locker's grab never made the app inactive";

    // The locker lets go, and our grab starts before the Qt loop runs again: Qt reads the
    // locker's FocusIn with our grab alive (as on a busy machine, where the session takes the
    // keyboard back on the unlock signal before the display's events are read).
    locker.ungrabKeyboard();
    std::atomic<bool> held { false };
    const auto grab = platform::KeyGrab::startX11(
        {}, [](const platform::GrabbedKey&) { return platform::GrabVerdict::swallow; },
        [&](const platform::KeyGrabNotice& notice) {
            if (notice.kind == platform::KeyGrabNotice::Kind::held)
                held = true;
        },
        { .stallLimit = 60s });
    ASSERT_TRUE(grab);
    grab->request(platform::KeyGrabMode::keyboard, {});
    ASSERT_TRUE(test::pumpUntil([&] { return held.load(); })) << "our grab was never held";
    EXPECT_TRUE(test::pumpUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }))
        << "the app stayed inactive though its window has the focus again";
    EXPECT_EQ(QApplication::activeWindow(), &window);
}

} // namespace
} // namespace kovra
