// The pure rules of the region lookup, as tables.
#include "parlane/core/region_policy.h"
#include "parlane/support/cancel_token.h"

#include <gtest/gtest.h>

#include <system_error>

using namespace parlane;
using namespace std::chrono_literals;

namespace {

RegionInfo region(const std::string& id, const std::string& url = "wss://r.zadivur.cloud")
{
    return *RegionInfo::make(id, url, 1);
}

std::vector<std::string> ids(const std::vector<RegionInfo>& regions)
{
    std::vector<std::string> out;
    for (const auto& r : regions)
        out.push_back(r.regionId());
    return out;
}

} // namespace

TEST(RegionPolicy, HostedCloudAddresses)
{
    const HostedCloudSuffixes suffixes { ".zadivur.cloud", ".zadivur.run" };
    struct Case {
        const char* url;
        bool hosted;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "wss://project.zadivur.cloud", true },
             { "wss://project.zadivur.run/rtc", true },
             { "https://a.b.zadivur.cloud:443/x?y=1", true },
             { "wss://zadivur.cloud", false }, // the suffix includes the leading dot
             { "wss://project.zadivur.cloud.evil.example", false },
             { "wss://project.ZADIVUR.cloud", true }, // QUrl keeps hosts in lower case
             { "ws://127.0.0.1:7880", false },
             { "ws://relay.example.net", false },
             { "/relative/path", false },
             { "", false },
         }) {
        EXPECT_EQ(isHostedCloud(QUrl(QString::fromLatin1(c.url)), suffixes), c.hosted) << c.url;
    }
    // An empty suffix never matches everything.
    EXPECT_FALSE(isHostedCloud(QUrl("ws://127.0.0.1"), HostedCloudSuffixes { "", "" }));
}

TEST(RegionPolicy, SuffixesInUseCanBeReplaced)
{
    EXPECT_EQ(hostedCloudSuffixes(), defaultHostedCloudSuffixes());
    EXPECT_FALSE(isHostedCloud(QUrl("ws://127.0.0.1:1")));
    setHostedCloudSuffixes({ "127.0.0.1", "" });
    EXPECT_TRUE(isHostedCloud(QUrl("ws://127.0.0.1:1")));
    setHostedCloudSuffixes(defaultHostedCloudSuffixes());
    EXPECT_FALSE(isHostedCloud(QUrl("ws://127.0.0.1:1")));
}

TEST(RegionPolicy, ListIsStaleOnlyAfterMoreThanThirtySeconds)
{
    const RegionClock::time_point t0 {};
    struct Case {
        std::optional<RegionClock::time_point> last;
        RegionClock::duration elapsed;
        bool stale;
    };
    for (const Case& c : std::initializer_list<Case> {
             { std::nullopt, 0s, true },
             { t0, 0s, false },
             { t0, 29s, false },
             { t0, 30s, false },
             { t0, 30001ms, true },
             { t0, 30s + 1ns, true },
             { t0, 1h, true },
         }) {
        EXPECT_EQ(isRegionListStale(c.last, t0 + c.elapsed), c.stale)
            << c.last.has_value() << " " << std::chrono::nanoseconds(c.elapsed).count();
    }
}

TEST(RegionPolicy, SettingsUrl)
{
    struct Case {
        const char* provided;
        const char* expected;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "wss://p.zadivur.cloud", "https://p.zadivur.cloud/settings/regions" },
             { "ws://user:pw@p.zadivur.cloud:7880/project/rtc?x=1#f",
                 "http://p.zadivur.cloud:7880/settings/regions" },
             { "https://p.zadivur.cloud/a/", "https://p.zadivur.cloud/settings/regions" },
             { "http://127.0.0.1:9/", "http://127.0.0.1:9/settings/regions" },
         }) {
        EXPECT_EQ(regionSettingsUrl(QUrl(c.provided)).toString().toStdString(), c.expected) << c.provided;
    }
}

TEST(RegionPolicy, ParsesTheProtocolJsonAndDropsUnusableEntries)
{
    const auto regions = parseRegionSettings(R"({"regions":[
        {"region":"eu","url":"wss://eu.zadivur.cloud","distance":"12"},
        {"region":"bad","url":"","distance":3},
        {"region":"us","url":"wss://us.zadivur.cloud","distance":900}]})");
    ASSERT_EQ(ids(regions), (std::vector<std::string> { "eu", "us" }));
    EXPECT_EQ(regions[0].distance(), 12);
    EXPECT_EQ(regions[1].url(), QUrl("wss://us.zadivur.cloud"));
    EXPECT_EQ(regions[0].description(), "RegionInfo(id: eu, url: wss://eu.zadivur.cloud, distance: 12)");

    struct Case {
        const char* name;
        QByteArray body;
        std::string messageStart;
    };
    const std::string prefix = "Failed to parse region settings with error: ";
    for (const Case& c : std::initializer_list<Case> {
             { "not json", "<html>", prefix },
             { "unknown field", R"({"regions":[],"extra":1})", prefix },
             { "unknown entry field", R"({"regions":[{"region":"a","url":"wss://a","zone":1}]})", prefix },
             { "empty list", R"({"regions":[]})",
                 prefix + "Region manager error(Fetched region data is empty.)" },
             { "only unusable urls", R"({"regions":[{"region":"a","url":""}]})",
                 prefix + "Region manager error(Fetched region data is empty.)" },
         }) {
        try {
            parseRegionSettings(c.body);
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), ParlaneErrorType::regionManager) << c.name;
            EXPECT_EQ(error.message().value_or("").rfind(c.messageStart, 0), 0u)
                << c.name << ": " << error.message().value_or("");
        }
    }
}

TEST(RegionPolicy, StatusErrors)
{
    struct Case {
        int status;
        QByteArray body;
        ParlaneErrorType type;
        std::string message;
    };
    const std::string longBody(1100, 'x');
    for (const Case& c :
        std::initializer_list<Case> {
            { 404, "no such project\n", ParlaneErrorType::validation,
                "Region settings error: HTTP 404: no such project" },
            { 401, "", ParlaneErrorType::validation, "Region settings error: HTTP 401: (No server message)" },
            { 429, "slow", ParlaneErrorType::validation, "Region settings error: HTTP 429: slow" },
            { 503, "  down  ", ParlaneErrorType::regionManager,
                "Failed to fetch region settings: HTTP 503: down" },
            { 302, "", ParlaneErrorType::regionManager,
                "Failed to fetch region settings: HTTP 302: (No server message)" },
            { 500, QByteArray::fromStdString(longBody), ParlaneErrorType::regionManager,
                "Failed to fetch region settings: HTTP 500: " + std::string(1024, 'x') + "..." },
        }) {
        const ParlaneError error = regionSettingsStatusError(c.status, c.body);
        EXPECT_EQ(error.type(), c.type) << c.status;
        EXPECT_EQ(error.message().value_or(""), c.message) << c.status;
    }
}

TEST(RegionPolicy, ServerReportKeepsFailedRegionsOut)
{
    const auto a = region("a"), b = region("b"), c = region("c"), d = region("d");
    struct Case {
        const char* name;
        std::vector<RegionInfo> all, remaining, reported;
        std::vector<std::string> expected;
    };
    for (const Case& t : std::vector<Case> {
             { "nothing failed", { a, b }, { a, b }, { b, c }, { "b", "c" } },
             { "failed stays out", { a, b, c }, { c }, { c, a, d }, { "c", "d" } },
             { "first report", {}, {}, { a, b }, { "a", "b" } },
             { "all failed", { a, b }, {}, { a, b }, {} },
         }) {
        EXPECT_EQ(ids(remainingAfterServerReport(t.all, t.remaining, t.reported)), t.expected) << t.name;
    }
}

TEST(RegionPolicy, FailoverDecisions)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        FailoverDecision decision;
    };
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    for (const Case& c : std::initializer_list<Case> {
             { "cancellation", e(CancellationError()), FailoverDecision::fail },
             { "validation", e(ParlaneError(ParlaneErrorType::validation)), FailoverDecision::fail },
             { "join failure", e(ParlaneError(ParlaneErrorType::joinFailure)), FailoverDecision::fail },
             { "cancelled kind", e(ParlaneError(ParlaneErrorType::cancelled)), FailoverDecision::fail },
             { "network", e(ParlaneError(ParlaneErrorType::network)), FailoverDecision::tryNextRegion },
             { "timed out", e(ParlaneError(ParlaneErrorType::timedOut)), FailoverDecision::tryNextRegion },
             { "transport", e(NetworkTransportError(1, "refused")), FailoverDecision::tryNextRegion },
             { "refused errno", e(std::system_error(ECONNREFUSED, std::generic_category())),
                 FailoverDecision::tryNextRegion },
             { "other errno", e(std::system_error(ENOENT, std::generic_category())), FailoverDecision::fail },
             { "plain exception", e(std::runtime_error("x")), FailoverDecision::fail },
         }) {
        EXPECT_EQ(failoverDecision(c.error), c.decision) << c.name;
    }
}

TEST(RegionPolicy, ListDescription)
{
    EXPECT_EQ(regionListDescription({}), "[]");
    EXPECT_EQ(regionListDescription({ region("a", "wss://a"), region("b", "wss://b") }),
        "[RegionInfo(id: a, url: wss://a, distance: 1), RegionInfo(id: b, url: wss://b, distance: 1)]");
}
