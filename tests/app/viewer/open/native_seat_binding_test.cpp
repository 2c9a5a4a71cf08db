// A native session bound to its session window (the app's session windows, offscreen, on the
// simulated window manager): the screen's control switch reaches the session, and
// the session stops however the window goes (closed, or deleted as the app quits); control texts
// after that are refused.
#include "app/ui/open/native_seat_binding.h"
#include "app/shell/brand.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/session/device_strip.h"
#include "app/ui/session/session_ribbon.h"
#include "app/ui/session/session_windows.h"
#include "app/viewer/bar/bar_store.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/tarnwell_surface.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/teleport/tarnwell_navigator.h"
#include "support/async_wait.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using namespace kovra;
using namespace std::chrono_literals;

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
        // The window navigator is left open as the window goes.
        auto& navigator = viewer::teleport::TarnwellNavigator::shared();
        navigator.toggle("Studio");
        ASSERT_TRUE(navigator.isOpen("Studio"));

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
        if (byClose) {
            EXPECT_FALSE(navigator.isOpen("Studio")) << "a closed window takes its navigator with it";
        }

        // The next session with the same host starts with its navigator closed.
        navigator.close("Studio");
        navigator.toggle("Studio");
        viewer::NativeSession::Options next;
        next.deviceName = "Studio";
        next.deviceId = "mac-1";
        const auto again = viewer::NativeSession::create(std::move(next));
        auto nextWindows = std::make_unique<ui::SessionWindows>(nullptr);
        ui::SessionWindow* nextWindow = nextWindows->open(request,
            [&](const ui::SessionRequest&) { return viewer::NativeSeatBinding::makePicture(again, true); });
        new viewer::NativeSeatBinding(*nextWindow, again, nullptr, true);
        EXPECT_FALSE(navigator.isOpen("Studio")) << "a new session opens without the window picker";
        nextWindows.reset();
    }
}

// A bar anchored at the top floats over the picture's top rows: the trouble pill and card the
// session's link trouble raises stay clear of it, whatever the bar's place.
TEST(NativeSeatBinding, TheTroublePillAndCardStayClearOfTheSessionBar)
{
    for (const auto anchor : { BarAnchor::topCenter, BarAnchor::bottomCenter }) {
        SCOPED_TRACE(BarAnchors::rawValue(anchor));
        test::TempHome home;
        SessionBarStore::shared().setPlacement({ anchor });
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
        new viewer::NativeSeatBinding(*window, session, nullptr, false);
        window->resize(900, 640);
        QCoreApplication::processEvents();
        auto* surface = qobject_cast<viewer::TarnwellSurface*>(window->screen().picture());
        ASSERT_TRUE(surface);
        QWidget* bar = window->screen().barContent();
        ASSERT_TRUE(bar && bar->isVisible());

        auto& c = session->controller();
        c.revealed.set(true);
        c.linkTroubleAttempt.set(1);
        for (const int seconds : { 6, 20 }) {
            SCOPED_TRACE(seconds);
            c.linkTroubleSeconds.set(seconds);
            surface->refresh();
            QCoreApplication::processEvents();
            ui::LinkTroubleView* trouble = surface->troubleView();
            ASSERT_TRUE(trouble && trouble->isVisible());
            const QRect shown = seconds < 15 ? trouble->pillRect() : trouble->cardRect();
            ASSERT_FALSE(shown.isEmpty());
            const QRect barThere(
                trouble->mapFrom(bar->parentWidget(), bar->geometry().topLeft()), bar->size());
            EXPECT_FALSE(shown.intersects(barThere))
                << "the trouble layer at y=" << shown.top()
                << " lies under the bar ending at y=" << barThere.bottom();
        }
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The dots before the host's name wear its colour, and lit they read as "it answers": while the
// seat's link trouble holds (no picture arriving, the pill up) they take the grey of a device out of
// reach, and the host's colour again when the picture is back.
TEST(NativeSeatBinding, TheHostsDotsAreGreyWhileNoPictureArrives)
{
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
    new viewer::NativeSeatBinding(*window, session, nullptr, false);
    window->resize(900, 640);
    QCoreApplication::processEvents();
    const auto host = ui::hostSwatchColour(std::string("mac-1"), platform::Defaults::standard());
    ASSERT_TRUE(host);
    // The pixels of the strips on screen painted in `colour`.
    const auto painted = [&](const QColor& colour) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int count = 0;
        for (ui::DeviceStrip* strip : window->findChildren<ui::DeviceStrip*>()) {
            if (!strip->isVisible())
                continue;
            // Read as the window paints it: the strip's place in a grab of its whole window.
            QWidget* top = strip->window();
            const QRect place(strip->mapTo(top, QPoint(0, 0)), strip->size());
            (void)top->grab(); // the first paint lays the bar out
            QCoreApplication::processEvents();
            const QImage image = top->grab(place).toImage().convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                            + std::abs(c.blue() - colour.blue())
                        <= 12)
                        ++count;
                }
        }
        return count;
    };
    // Each state is waited for as painted: the bar comes in with a fade.
    ASSERT_TRUE(test::pumpUntil([&] { return painted(*host) > 0; }, 5s))
        << "the bar shows no dot in the host's colour";
    const int greyBefore = painted(Brand::ink3());

    auto& c = session->controller();
    c.revealed.set(true);
    c.linkTroubleAttempt.set(1);
    EXPECT_TRUE(test::pumpUntil(
        [&] { return painted(*host) == 0 && painted(Brand::ink3()) > greyBefore; }, 5s))
        << "the host's dots stay lit while no picture arrives";
    c.linkTroubleAttempt.set(std::nullopt);
    EXPECT_TRUE(test::pumpUntil([&] { return painted(*host) > 0; }, 5s))
        << "the dots did not light again with the picture back";
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Reconnect pressed on the session's card is the person's press: the session record logs the
// picture's return as after it, never as healed by itself.
TEST(NativeSeatBinding, ReconnectOnTheCardIsToldToTheSessionRecord)
{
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
    new viewer::NativeSeatBinding(*window, session, nullptr, false);
    window->resize(900, 640);
    QCoreApplication::processEvents();
    auto* surface = qobject_cast<viewer::TarnwellSurface*>(window->screen().picture());
    ASSERT_TRUE(surface);
    auto& c = session->controller();
    c.revealed.set(true);
    c.linkTroubleAttempt.set(1);
    c.linkTroubleSeconds.set(20);
    surface->refresh();
    QCoreApplication::processEvents();
    ui::LinkTroubleView* trouble = surface->troubleView();
    ASSERT_TRUE(trouble && !trouble->cardRect().isEmpty());
    auto* button = trouble->findChild<QPushButton*>();
    ASSERT_TRUE(button && button->isVisible());
    auto& record = SessionTelemetry::shared();
    record.reconnectRequestedAt.reset();
    button->click();
    EXPECT_TRUE(record.reconnectRequestedAt) << "the press was not told to the session record";
    record.reconnectRequestedAt.reset();
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// A clipboard push's outcome shows on the session bar as its notice item, and goes with the text.
TEST(NativeSeatBinding, AClipboardPushSaysHowItWentOnTheSessionBar)
{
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
    new viewer::NativeSeatBinding(*window, session, nullptr, false);
    QGuiApplication::clipboard()->setText(QStringLiteral("a line to share"));

    // No session is up: the push is held, and the bar says so.
    window->screen().bridge()->sendClipboard(false, false);
    const std::string queued = "Clipboard queued · sending when the session connects";
    EXPECT_EQ(window->screen().notice(), std::optional<std::string>(queued));
    auto* ribbon = qobject_cast<ui::RibbonBar*>(window->screen().barContent());
    ASSERT_TRUE(ribbon);
    EXPECT_EQ(ribbon->inputs().notice, std::optional<std::string>(queued));
    const auto entries = ribbon->entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), viewer::StripEntry::notice), entries.end());

    // The notice clears itself after a moment: the item goes with it.
    ASSERT_TRUE(test::pumpUntil([&] { return !window->screen().notice(); }, std::chrono::seconds(10)));
    const auto after = qobject_cast<ui::RibbonBar*>(window->screen().barContent())->entries();
    EXPECT_EQ(std::find(after.begin(), after.end(), viewer::StripEntry::notice), after.end());
    windows.reset();
}
