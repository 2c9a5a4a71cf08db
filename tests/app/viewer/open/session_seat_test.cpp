// The opener picks the seat: a web seat for a page without native credentials, nothing without the
// web view; and the native seat's switch.
#include "app/ui/open/session_opener.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/model/viewer_model.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace kovra;
using namespace kovra::viewer;

} // namespace

// With the native seat switched on, a page without native credentials still opens a web seat;
// a program without the web view opens nothing; a web seat closing forgets its room's leg samples.
TEST(SessionOpenerSeat, APageWithoutNativeCredentialsOpensAWebSeat)
{
    kovra::test::TempHome home;
    NativeSeat::clear();
    kovra::platform::Defaults::standard().setBool("viewer_native_seat", true);
    SessionRequest request;
    request.deviceId = "desk-2";
    request.name = "Desk 2";
    request.url = "http://127.0.0.1:7883/viewer.html?lan=kovra-desk-2";

    int made = 0;
    ViewerSessionOpener opener({ nullptr, nullptr, true, [&](const SessionRequest&) -> QWidget* {
                                    ++made;
                                    return new QWidget;
                                }, {} });
    opener.openRequest(request, ViewerDevice {});
    EXPECT_EQ(made, 1);
    EXPECT_EQ(opener.webSeats().size(), 1u);

    std::vector<std::string> failures;
    ViewerSessionOpener without({ nullptr, nullptr, true, nullptr, {} });
    without.onFailed = [&](const std::string& why) { failures.push_back(why); };
    without.openRequest(request, ViewerDevice {});
    EXPECT_TRUE(without.webSeats().empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures.front().find("no web seat"), std::string::npos);

    // The page's leg samples of its room go when its window closes.
    const LegScore::Key key { "kovra-desk-2", "Wi-Fi" };
    LegScore::record("kovradiag rendered_fps=30 kbps=900", key.leg, key.room);
    ASSERT_EQ(LegScore::observed(key), 1);
    opener.closeAll("the test ends");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return opener.webSeats().empty(); }));
    EXPECT_EQ(LegScore::observed(key), 0);
}

// The switch: either variable exactly "1", else the setting (off when unset).
TEST(NativeSeatSwitch, VariablesThenTheSetting)
{
    struct Case {
        std::optional<std::string> tarnwell, nativeViewer;
        std::optional<bool> setting;
        bool on;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, std::nullopt, false },
        { "1", std::nullopt, std::nullopt, true },
        { std::nullopt, "1", false, true },
        { "true", std::nullopt, std::nullopt, false }, // only "1" counts
        { "0", std::nullopt, true, true }, // another value falls through to the setting
        { "yes", "0", false, false },
        { std::nullopt, std::nullopt, true, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSeat::enabledBy(c.tarnwell, c.nativeViewer, c.setting), c.on)
            << c.tarnwell.value_or("-") << " " << c.nativeViewer.value_or("-") << " "
            << (c.setting ? (*c.setting ? "true" : "false") : "-");
}
