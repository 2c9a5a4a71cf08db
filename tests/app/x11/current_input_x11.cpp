// A native session reads where the input event it handles came from, on the test's Xvfb: a click
// by a person (xdotool's, which this app counts as a person's) is the hands here; one this app
// posts for a remote seat (its injector's marker) is remote; both as a window's press handler
// sees them.
#include "app/viewer/open/native_session.h"
#include "platform/event_poster.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_test_main.h"

#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// What the session says of each press, asked in the press handler as the input view asks it.
class PressPad final : public QWidget {
public:
    explicit PressPad(viewer::NativeSession& session)
        : session_(session)
    {
    }
    std::vector<std::optional<viewer::control::InputOrigin>> origins;

protected:
    void mousePressEvent(QMouseEvent*) override { origins.push_back(session_.currentInput()); }

private:
    viewer::NativeSession& session_;
};

TEST(CurrentInputOnX, APersonsClickIsTheHandsAndOneThisAppPostsForASeatIsRemote)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (!test::onXvfbDisplay() || xdotool.isEmpty())
        GTEST_SKIP() << "needs the test's Xvfb and xdotool";
    test::TempHome home;
    viewer::NativeSession::Options options;
    options.creds = NativeSeatCreds { "ws://127.0.0.1:1", "token", "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "abc123";
    const auto session = viewer::NativeSession::create(std::move(options));
    PressPad pad(*session);
    pad.setGeometry(40, 40, 200, 160);
    pad.show();
    ASSERT_TRUE(test::pumpUntil([&] { return pad.isVisible() && pad.windowHandle()->isExposed(); }, 10s));
    test::pumpUntil([] { return false; }, 300ms); // mapped where it was asked to be

    QProcess click;
    click.start(xdotool, { "mousemove", "120", "120", "click", "1" });
    ASSERT_TRUE(click.waitForFinished(10000));
    ASSERT_TRUE(test::pumpUntil([&] { return pad.origins.size() == 1; }, 10s)) << "the click never came";
    ASSERT_TRUE(pad.origins[0]) << "the session did not know where the click came from";
    EXPECT_FALSE(pad.origins[0]->remote);
    EXPECT_TRUE(pad.origins[0]->hands);

    const auto poster = platform::EventPoster::openX11();
    ASSERT_TRUE(poster);
    constexpr std::int64_t kovraMark = 0x4B4F5652; // the viewer's input, as the injector marks it
    for (const auto type :
        { platform::InputEventType::leftMouseDown, platform::InputEventType::leftMouseUp }) {
        platform::InputEvent event;
        event.type = type;
        event.location = { 140, 130 };
        event.clickState = 1;
        ASSERT_TRUE(poster->post(event, kovraMark));
    }
    ASSERT_TRUE(test::pumpUntil([&] { return pad.origins.size() == 2; }, 10s))
        << "the posted click never came";
    ASSERT_TRUE(pad.origins[1]);
    EXPECT_TRUE(pad.origins[1]->remote);
    EXPECT_FALSE(pad.origins[1]->hands);
}

} // namespace
} // namespace kovra
