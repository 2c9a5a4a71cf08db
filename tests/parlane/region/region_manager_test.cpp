// The region manager against a region-settings server on loopback, with a hand-driven clock.
#include "parlane/core/region_manager.h"
#include "region_fixture.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

using namespace parlane;
using namespace parlane::test;
using namespace std::chrono_literals;
using Status = QHttpServerResponse::StatusCode;

namespace {

std::vector<std::string> regionIds(const std::vector<RegionInfo>& regions)
{
    std::vector<std::string> out;
    for (const auto& r : regions)
        out.push_back(r.regionId());
    return out;
}

// The error a task fails with, or nothing.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class RegionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.body = RegionSettingsServer::regionsJson({ { "eu", "ws://127.0.0.1:1/eu" },
            { "us", "ws://127.0.0.1:2/us" }, { "ap", "ws://127.0.0.1:3/ap" } });
        manager = RegionManager::create(settings.url("/project/rtc"), clock.function());
    }

    RegionInfo resolve() { return await(manager->resolveBest("tok")); }

    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    HandClock clock;
    std::shared_ptr<RegionManager> manager;
};

} // namespace

TEST_F(RegionManagerTest, FetchesWithTheTokenAndReusesTheListForThirtySeconds)
{
    EXPECT_TRUE(manager->shouldRequestSettings());
    EXPECT_EQ(resolve().regionId(), "eu");
    ASSERT_EQ(settings.requestCount(), 1);
    EXPECT_EQ(settings.authorizations[0], "Bearer tok");
    EXPECT_EQ(regionIds(manager->state().all), (std::vector<std::string> { "eu", "us", "ap" }));
    EXPECT_EQ(manager->state().remaining.size(), 3u);
    EXPECT_FALSE(manager->isFetching());

    // Exactly 30 s later the list is still fresh: no request, and prepare does nothing.
    clock.advance(30s);
    EXPECT_FALSE(manager->shouldRequestSettings());
    manager->prepareSettingsFetch("tok");
    EXPECT_FALSE(manager->isFetching());
    EXPECT_EQ(resolve().regionId(), "eu");
    EXPECT_EQ(settings.requestCount(), 1);

    // One millisecond more and it is fetched again; prepare starts the fetch without waiting.
    clock.advance(1ms);
    EXPECT_TRUE(manager->shouldRequestSettings());
    settings.body = RegionSettingsServer::regionsJson({ { "us", "ws://127.0.0.1:2/us" } });
    manager->prepareSettingsFetch("tok2");
    EXPECT_TRUE(manager->isFetching());
    EXPECT_EQ(resolve().regionId(), "us");
    EXPECT_EQ(settings.requestCount(), 2);
    EXPECT_EQ(settings.authorizations[1], "Bearer tok2");
    EXPECT_FALSE(manager->shouldRequestSettings());
}

TEST_F(RegionManagerTest, ConcurrentResolversShareOneRequest)
{
    auto first = manager->resolveBest("tok");
    auto second = manager->resolveBest("tok");
    EXPECT_EQ(await(std::move(first)).regionId(), "eu");
    EXPECT_EQ(await(std::move(second)).regionId(), "eu");
    EXPECT_EQ(settings.requestCount(), 1);
}

TEST_F(RegionManagerTest, FailedRegionsLeaveTheRemainingListUntilReset)
{
    resolve();
    const auto eu = manager->state().all[0];
    const auto us = manager->state().all[1];
    const auto ap = manager->state().all[2];

    // Not in the list: nothing changes. Resolving never removes what it returns.
    manager->markFailed(*RegionInfo::make("zz", "ws://x", 0));
    EXPECT_EQ(manager->state().remaining.size(), 3u);
    manager->markFailed(eu);
    EXPECT_EQ(resolve().regionId(), "us");
    EXPECT_EQ(resolve().regionId(), "us");
    EXPECT_EQ(regionIds(manager->state().all), (std::vector<std::string> { "eu", "us", "ap" }));

    manager->resetAttempts(true); // not exhausted: unchanged
    EXPECT_EQ(regionIds(manager->state().remaining), (std::vector<std::string> { "us", "ap" }));
    manager->resetAttempts(false);
    EXPECT_EQ(regionIds(manager->state().remaining), (std::vector<std::string> { "eu", "us", "ap" }));

    for (const auto& r : { eu, us, ap })
        manager->markFailed(r);
    try {
        resolve();
        ADD_FAILURE() << "resolved with nothing left";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::regionManager);
        EXPECT_EQ(error.message().value_or(""), "No more remaining regions.");
    }
    manager->resetAttempts(true); // exhausted: refilled
    EXPECT_EQ(manager->state().remaining.size(), 3u);

    // A refresh after the list went stale puts every region back.
    manager->markFailed(eu);
    clock.advance(31s);
    EXPECT_EQ(resolve().regionId(), "eu");
    EXPECT_EQ(settings.requestCount(), 2);
}

TEST_F(RegionManagerTest, FailedFetchesKeepTheListsAndAskAgainNextTime)
{
    resolve();
    clock.advance(31s);
    const auto before = manager->state();

    struct Case {
        const char* name;
        Status status;
        QByteArray body;
        ParlaneErrorType type;
        std::string messageStart;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "not found", Status::NotFound, "unknown project", ParlaneErrorType::validation,
                 "Region settings error: HTTP 404: unknown project" },
             { "unavailable", Status::ServiceUnavailable, "", ParlaneErrorType::regionManager,
                 "Failed to fetch region settings: HTTP 503: (No server message)" },
             { "bad body", Status::Ok, R"({"regions":[],"x":1})", ParlaneErrorType::regionManager,
                 "Failed to parse region settings with error: " },
             { "empty list", Status::Ok, R"({"regions":[]})", ParlaneErrorType::regionManager,
                 "Failed to parse region settings with error: " },
         }) {
        settings.status = c.status;
        settings.body = c.body;
        const int requestsBefore = settings.requestCount();
        const auto error = failureOf(manager->resolveBest("tok"));
        ASSERT_TRUE(error) << c.name;
        try {
            std::rethrow_exception(error);
        } catch (const ParlaneError& e) {
            EXPECT_EQ(e.type(), c.type) << c.name;
            EXPECT_EQ(e.message().value_or("").rfind(c.messageStart, 0), 0u) << c.name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        EXPECT_EQ(settings.requestCount(), requestsBefore + 1) << c.name;
        EXPECT_FALSE(manager->isFetching()) << c.name;
        EXPECT_EQ(manager->state().lastRequested, before.lastRequested) << c.name;
        EXPECT_EQ(regionIds(manager->state().all), regionIds(before.all)) << c.name;
        EXPECT_TRUE(manager->shouldRequestSettings()) << c.name;
    }
}

TEST_F(RegionManagerTest, UnreachableSettingsServerFailsWithTheTransportError)
{
    // Nothing listens on a free port: the connection is refused.
    auto unreachable = RegionManager::create(
        QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(kovra::test::freeLoopbackPort())));
    const auto error = failureOf(unreachable->resolveBest("tok"));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), NetworkTransportError);
    EXPECT_EQ(failoverDecision(error), FailoverDecision::tryNextRegion);
}

TEST_F(RegionManagerTest, ACancelledFetchNeverClearsItsSuccessor)
{
    SilentServer silent;
    auto hanging = RegionManager::create(silent.url(), clock.function());
    auto old = hanging->startSettingsFetchIfNeeded("tok");
    hanging->cancel();
    EXPECT_FALSE(hanging->isFetching());
    auto successor = hanging->startSettingsFetchIfNeeded("tok");
    EXPECT_FALSE(successor == old);

    auto oldEnd = old.join();
    await(std::move(oldEnd));
    EXPECT_TRUE(hanging->isFetching()) << "the old fetch cleared its successor";
    // A second start shares the fetch in flight.
    EXPECT_TRUE(hanging->startSettingsFetchIfNeeded("tok") == successor);

    hanging->cancel();
    auto value = successor.value();
    EXPECT_THROW(await(std::move(value)), CancellationError);
    EXPECT_TRUE(hanging->state().all.empty());
}

TEST_F(RegionManagerTest, AWaiterThatGivesUpLeavesTheSharedFetchRunning)
{
    SilentServer silent;
    auto hanging = RegionManager::create(silent.url(), clock.function());
    const auto waiter = CancelToken::create();
    auto wait = hanging->resolveBest("tok", waiter);
    // Let the fetch start, then give up waiting.
    pumpUntil([&] { return hanging->isFetching(); });
    waiter.cancel();
    EXPECT_THROW(await(std::move(wait)), CancellationError);
    EXPECT_TRUE(hanging->isFetching());
    hanging->cancel();
}

TEST_F(RegionManagerTest, ServerReportsReplaceTheListButKeepFailedRegionsOut)
{
    resolve();
    manager->markFailed(manager->state().all[0]); // eu failed
    const auto lastFetch = manager->state().lastRequested;
    clock.advance(5s);

    zadivur::RegionSettings unusable;
    auto* bad = unusable.add_regions();
    bad->set_region("x");
    bad->set_url("");
    manager->updateFromServerReportedRegions(unusable);
    EXPECT_EQ(manager->state().lastRequested, lastFetch);
    EXPECT_EQ(manager->state().all.size(), 3u);

    zadivur::RegionSettings report;
    for (const auto& [id, url] :
        std::vector<std::pair<std::string, std::string>> { { "eu", "ws://127.0.0.1:1/eu" },
            { "sa", "ws://127.0.0.1:4/sa" }, { "us", "ws://127.0.0.1:2/us" } }) {
        auto* entry = report.add_regions();
        entry->set_region(id);
        entry->set_url(url);
    }
    manager->updateFromServerReportedRegions(report);
    EXPECT_EQ(regionIds(manager->state().all), (std::vector<std::string> { "eu", "sa", "us" }));
    EXPECT_EQ(regionIds(manager->state().remaining), (std::vector<std::string> { "sa", "us" }));
    EXPECT_EQ(manager->state().lastRequested, *clock.now);

    // A fetched list puts every region back.
    clock.advance(31s);
    resolve();
    EXPECT_EQ(regionIds(manager->state().remaining), (std::vector<std::string> { "eu", "us", "ap" }));
}

TEST_F(RegionManagerTest, AddressesOutsideTheHostedCloudGetNoRegions)
{
    auto local = RegionManager::create(QUrl("ws://localhost:7880"), clock.function());
    EXPECT_FALSE(local->shouldRequestSettings());
    local->prepareSettingsFetch("tok");
    EXPECT_FALSE(local->isFetching());
    const auto error = failureOf(local->resolveBest("tok"));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const ParlaneError& e) {
        EXPECT_EQ(e.type(), ParlaneErrorType::onlyForCloud);
        EXPECT_FALSE(e.message());
    }
    zadivur::RegionSettings report;
    report.add_regions()->set_url("ws://127.0.0.1:1");
    report.mutable_regions(0)->set_region("a");
    local->updateFromServerReportedRegions(report);
    EXPECT_TRUE(local->state().all.empty());
    EXPECT_EQ(settings.requestCount(), 0);
}

TEST_F(RegionManagerTest, ARoomKeepsOneManagerPerDeployment)
{
    RegionManagerSlot slot(nullptr);
    SilentServer silent;
    const QUrl hostedA = silent.url().resolved(QUrl("/project/rtc"));
    const QUrl hostedB = settings.url("/other");

    auto first = regionManagerFor(slot, hostedA);
    ASSERT_TRUE(first);
    // Same key (the "rtc" piece, query and user do not count): reused.
    QUrl sameKey = hostedA;
    sameKey.setPath("/project/");
    sameKey.setQuery("x=1");
    EXPECT_EQ(regionManagerFor(slot, sameKey), first);

    first->startSettingsFetchIfNeeded("tok");
    EXPECT_TRUE(first->isFetching());
    // Another deployment: replaced, and the old one's fetch is cancelled.
    auto second = regionManagerFor(slot, hostedB);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->isFetching());
    EXPECT_EQ(slot.copy(), second);

    // A local server or relay address: none, and the stored one is dropped.
    EXPECT_FALSE(regionManagerFor(slot, QUrl("ws://relay.example.net/rtc")));
    EXPECT_FALSE(slot.copy());
}
