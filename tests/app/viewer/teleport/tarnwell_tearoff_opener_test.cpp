// The tear-off opener's refusals and its wait for a session, as a launched link meets them: with
// the native seat off it refuses before it looks for the device or connects; with no such device
// it refuses at once; a device whose session never comes is asked for once and refused after the
// 20 s wait, with the log lines a person reads.
#include "app/shell/diag_log.h"
#include "app/viewer/open/tarnwell_tearoff_opener.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>

using namespace kovra;
using namespace kovra::viewer;
using namespace std::chrono_literals;

namespace {

// The ring holds "HH:mm:ss  " + the line.
bool logged(const std::string& line)
{
    const auto lines = DiagLog::shared().lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& held) {
        return held.size() >= line.size() && held.compare(held.size() - line.size(), line.size(), line) == 0;
    });
}

} // namespace

TEST(TarnwellOpener, RefusesWithTheSeatOffOrNoDeviceAndWaitsTwentySecondsForASession)
{
    kovra::test::TempHome home;
    ViewerDevice studio;
    studio.deviceId = studio.name = "studio-opener";
    studio.platform = "mac";
    struct Case {
        const char* what;
        bool seatOn;
        std::string host;
        teleport::TarnwellTearoffFailure expected;
        bool connects;
        std::string line;
    };
    using Kind = teleport::TarnwellTearoffFailure::Kind;
    const Case cases[] = {
        { "seat off", false, "studio-opener", { Kind::seatOff, {} }, false,
            "tearoff: REFUSED — native seat is off on this computer" },
        { "no such device", true, "gamer-opener", { Kind::noSession, "gamer-opener" }, false,
            "tearoff: REFUSED — no device in the account for gamer-opener" },
        { "no session comes", true, "studio-opener", { Kind::noSession, "studio-opener" }, true,
            "tearoff: REFUSED — no live session for studio-opener after 2.0 seconds" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connected = std::make_shared<int>(0);
        auto failure = std::make_shared<std::optional<teleport::TarnwellTearoffFailure>>();
        auto finished = std::make_shared<bool>(false);
        teleport::OpenerParts parts;
        parts.devices = { studio };
        parts.nativeSeatOn = [on = c.seatOn] { return on; };
        parts.sessionWaitSeconds = 2.0; // the app waits 20 s (the default, below)
        parts.connect = [connected](const ViewerDevice&) { ++*connected; };
        parts.done = [failure, finished](std::optional<teleport::TarnwellTearoffFailure> f) {
            *failure = std::move(f);
            *finished = true;
        };
        QElapsedTimer took;
        took.start();
        teleport::TarnwellTearoffOpener::open({ c.host, "com.example.notes", std::nullopt }, parts);
        EXPECT_EQ(*finished, !c.connects) << "a refusal comes at once, a session is waited for";
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return *finished; }, 30s));
        EXPECT_EQ(*failure, std::optional(c.expected));
        EXPECT_EQ(*connected, c.connects ? 1 : 0);
        EXPECT_TRUE(logged(c.line)) << c.line;
        if (c.connects) {
            EXPECT_TRUE(logged("tearoff: reconnecting studio-opener"));
            EXPECT_GE(took.elapsed(), 2000) << "the session is waited for as long as set";
        }
    }
    EXPECT_EQ(teleport::OpenerParts {}.sessionWaitSeconds, 20.0);
}
