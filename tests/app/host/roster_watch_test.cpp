// The roster line against the cloud stand-in: pushes become one notification each, a refused
// account is not retried, sign-out closes the line for good.
#include "app/account/roster_watch.h"
#include "cloud_fixture.h"
#include "support/async_wait.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(RosterWatch, PushesRefusalAndSignOut)
{
    test::CloudFixture cloud;
    cloud.server->state().addAccountToken("account-token");
    std::mutex lock;
    std::optional<std::string> token = "account-token";
    RosterWatch::Timings timings;
    timings.firstBackoff = 100ms;
    RosterWatch watch(
        [&]() -> std::optional<std::string> {
            std::lock_guard guard(lock);
            return token;
        },
        timings);
    std::vector<std::string> reasons;
    QObject::connect(
        &watch, &RosterWatch::rosterChanged, [&](const QString& r) { reasons.push_back(r.toStdString()); });
    watch.start();
    watch.start();
    ASSERT_TRUE(test::pumpUntil([&] { return reasons.size() == 1; }, 5s));
    EXPECT_EQ(reasons[0], "roster line (re)opened");
    cloud.server->pushRoster("d2", "label");
    cloud.server->pushRoster("d3", "paired");
    ASSERT_TRUE(test::pumpUntil([&] { return reasons.size() == 3; }, 5s));
    EXPECT_EQ(reasons[1], "push: label d2");
    EXPECT_EQ(reasons[2], "push: paired d3");
    watch.appBecameActive(); // within 20 s of the last notification: dropped
    EXPECT_EQ(reasons.size(), 3u);

    // A token the service refuses: no retries, and the same token is not tried again.
    {
        std::lock_guard guard(lock);
        token = "stale-token";
    }
    watch.reconcileAccount();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return watch.refusedToken() == std::optional<std::string>("stale-token"); }, 5s));
    EXPECT_FALSE(watch.lineOpen());
    EXPECT_FALSE(watch.retryPending());
    watch.reconcileAccount();
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(watch.lineOpen());

    // A new sign-in opens the line again; sign-out closes it with no reconnect.
    {
        std::lock_guard guard(lock);
        token = "account-token";
    }
    watch.reconcileAccount();
    ASSERT_TRUE(test::pumpUntil([&] { return cloud.server->rosterLines() == 1; }, 5s));
    {
        std::lock_guard guard(lock);
        token.reset();
    }
    watch.reconcileAccount();
    ASSERT_TRUE(test::pumpUntil([&] { return !watch.lineOpen() && cloud.server->rosterLines() == 0; }, 5s));
    EXPECT_FALSE(watch.retryPending());
}

} // namespace
} // namespace kovra
