// A native session bound to its session window (the app's session windows, offscreen, on the
// simulated window manager): the screen's control switch reaches the session, and
// the session stops however the window goes (closed, or deleted as the app quits); control texts
// after that are refused.
#include "app/ui/session/session_windows.h"
#include "app/viewer/open/native_seat_binding.h"
#include "app/viewer/open/native_session.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

using namespace kovra;

TEST(NativeSeatBinding, TheScreenDrivesTheSessionAndTheSessionStopsWithItsWindow)
{
    for (const bool byClose : { true, false }) {
        SCOPED_TRACE(byClose ? "closed" : "deleted");
        test::TempHome home;
        viewer::NativeSession::Options options;
        options.deviceName = "Studio";
        options.deviceId = "mac-1";
        const auto session = viewer::NativeSession::create(std::move(options));
        auto windows = std::make_unique<ui::SessionWindows>(nullptr);
        ui::SessionRequest request;
        request.deviceId = "mac-1";
        request.name = "Studio";
        ui::SessionWindow* window = windows->open(request,
            [&](const ui::SessionRequest&) { return viewer::NativeSeatBinding::makePicture(session, true); });
        auto* seat = new viewer::NativeSeatBinding(*window, session, nullptr, true);
        int closed = 0;
        QObject::connect(seat, &viewer::NativeSeatBinding::closed, [&] { ++closed; });

        const auto bridge = window->screen().bridge();
        // Before the first join nothing can leave (what a live seat sends: native_session_room_test).
        EXPECT_FALSE(bridge->nativeSend(R"({"t":"fps","target":30})"));
        EXPECT_FALSE(bridge->nativeSend("not a control text"));
        EXPECT_FALSE(bridge->lastFrameAt()) << "no picture yet";
        bridge->controlChanged(false);
        EXPECT_FALSE(session->controlOn());
        bridge->controlChanged(true);
        EXPECT_TRUE(session->controlOn());

        if (byClose) {
            window->close();
            EXPECT_EQ(closed, 1);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(windows->windows().empty()) << "the closed window is gone";
        } else {
            windows.reset();
            EXPECT_EQ(closed, 0);
        }
        EXPECT_TRUE(session->stopped());
        EXPECT_FALSE(bridge->nativeSend(R"({"t":"fps","target":30})")) << "a stopped session takes nothing";
    }
}

} // namespace
