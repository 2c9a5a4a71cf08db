// Test entry point: a Qt application on the offscreen platform so that timers,
// sockets and QCoro coroutines work inside tests.
#include "platform/application_end.h"
#include "platform/glib_criticals.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include "support/skip_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// Fails the process loudly when shutting down after the tests takes too long: a hang at exit
// would otherwise look like a test that ran into its CTest time-out.
class ExitWatchdog {
public:
    explicit ExitWatchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr,
                    "test main: the process did not shut down within %lld s after its tests\n",
                    static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        })
    {
    }
    ~ExitWatchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    // G_DEBUG=fatal-criticals (the closing cases) lets the media stack's one known upstream
    // critical through; every other one still aborts.
    kovra::platform::tolerateKnownUpstreamCriticals();
    // The programs tests start stay in the tray at a plain launch; a test about the home window
    // starts them without this.
    if (!qEnvironmentVariableIsSet("KOVRA_LAUNCH_QUIET"))
        qputenv("KOVRA_LAUNCH_QUIET", "1");
    // No test reads or writes the real home's settings.
    kovra::test::useTemporaryHomeForTheProcess();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    kovra::test::recordSkippedCases();
    int result = 0;
    std::optional<ExitWatchdog> watchdog;
    {
        QApplication app(argc, argv);
        app.setApplicationName(QStringLiteral("kovra-tests"));
        result = RUN_ALL_TESTS();
        std::fflush(stdout);
        // The media stack (connections still in their close grace, its threads) ends while the
        // application and its GUI parts stand, as the program's own quit does.
        kovra::platform::endBeforeApplication();
        // Destroying the application destroys what the tests left queued (timers, posted
        // callbacks) and with it what those hold on to.
        watchdog.emplace(std::chrono::seconds(30 * kovra::test::waitScale));
    }
    watchdog.reset();
    return result;
}
