// The admission rulebook: kinds, device keys, evictions here and across legs, fresh manual opens.
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/session_admission.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using Reason = SessionAdmission::EvictionReason;

TEST(SessionAdmission, KindReadsMetadataThenIdentityThenAttribute)
{
    struct Case {
        std::string identity;
        std::optional<std::string> metadata;
        ParticipantAttributes attributes;
        SessionKind expected;
    };
    const std::vector<Case> cases {
        { "mac-viewer-A", R"({"kovra.kind":"qa"})", {}, SessionKind::qa },
        { "qa-lan-viewer-1", R"({"kovra.kind":"primary"})", {}, SessionKind::primary },
        { "qa-lan-viewer-1", R"({"kovra.kind":"other"})", {}, SessionKind::qa },
        { "web-viewer", R"({"kind":"qa"})", {}, SessionKind::qa },
        // A non-string "kovra.kind" falls back to "kind".
        { "web-viewer", R"({"kovra.kind":3,"kind":"qa"})", {}, SessionKind::qa },
        { "web-viewer", "not json", { { "kovra.kind", "primary" } }, SessionKind::primary },
        { "web-viewer", "[1]", { { "kovra.kind", "qa" } }, SessionKind::qa },
        { "web-viewer", std::nullopt, {}, SessionKind::primary },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionAdmission::kind(c.identity, c.metadata, c.attributes), c.expected) << c.identity;
}

TEST(SessionAdmission, DeviceKeyFoldsOnlyTwoNonEmptyPiecesAfterViewer)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "mac-viewer-AB12CD34-1a2b3c4d.auto", "mac-viewer-AB12CD34" },
        { "mac-viewer-AB12CD34-99999999", "mac-viewer-AB12CD34" },
        { "mac-viewer-A-b-c", "mac-viewer-A-b-c" },
        { "mac-viewer-A-", "mac-viewer-A-" },
        { "web-viewer.auto", "web-viewer" },
        { "lan-viewer", "lan-viewer" },
        { "ios-viewer-x-y", "ios-viewer-x" },
    };
    for (const auto& [identity, key] : cases)
        EXPECT_EQ(SessionAdmission::deviceKey(identity), key) << identity;
}

TEST(SessionAdmission, EvictionsAndReasons)
{
    struct Case {
        const char* name;
        std::string joiner;
        SessionKind kind;
        std::map<std::string, SessionKind> present;
        std::optional<bool> automatic;
        bool multi;
        std::vector<std::string> expected;
        std::optional<Reason> reason; // of the first evicted identity
    };
    const std::vector<Case> cases {
        { "multi-viewer", "web-viewer", SessionKind::primary, { { "ios-viewer-a", SessionKind::primary } },
            {}, true, {}, {} },
        { "empty joiner", "", SessionKind::primary, { { "ios-viewer-a", SessionKind::primary } }, {}, false,
            {}, {} },
        { "host joiner", "mac-host-1", SessionKind::primary, { { "web-viewer", SessionKind::primary } }, {},
            false, {}, {} },
        { "qa stands down", "qa-1", SessionKind::qa, { { "web-viewer", SessionKind::primary } }, {}, false,
            { "qa-1" }, Reason::yieldedToPrimary },
        { "qa replaces qa", "qa-2", SessionKind::qa,
            { { "qa-1", SessionKind::qa }, { "qa-0", SessionKind::qa } }, {}, false, { "qa-0", "qa-1" },
            Reason::supersededByQA },
        { "manual takes all", "web-viewer", SessionKind::primary,
            { { "win-host-9", SessionKind::primary }, { "qa-1", SessionKind::qa },
                { "ios-viewer-a", SessionKind::primary } },
            {}, false, { "ios-viewer-a", "qa-1" }, Reason::supersededByPrimary },
        { "auto same device", "mac-viewer-T-2.auto", SessionKind::primary,
            { { "mac-viewer-T-1", SessionKind::primary } }, {}, false, { "mac-viewer-T-1" },
            Reason::supersededByPrimary },
        { "auto yields", "mac-viewer-T-2.auto", SessionKind::primary,
            { { "mac-viewer-T-1", SessionKind::primary }, { "web-viewer", SessionKind::primary } }, {}, false,
            { "mac-viewer-T-2.auto" }, Reason::yieldedToActiveDevice },
        { "auto ignores qa", "mac-viewer-T-2.auto", SessionKind::primary, { { "qa-1", SessionKind::qa } }, {},
            false, { "qa-1" }, Reason::supersededByPrimary },
        { "explicit manual beats suffix", "mac-viewer-T-2.auto", SessionKind::primary,
            { { "web-viewer", SessionKind::primary } }, false, false, { "web-viewer" },
            Reason::supersededByPrimary },
    };
    for (const auto& c : cases) {
        auto present = c.present;
        present[c.joiner] = c.kind;
        const auto got = SessionAdmission::evictions(c.joiner, c.kind, present, c.automatic, c.multi);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.reason && !got.empty()) {
            EXPECT_EQ(SessionAdmission::reason(got.front(), c.joiner, c.kind, c.automatic), *c.reason)
                << c.name;
        }
    }
    // joinerIsAutomatic false also overrides the suffix in the reason of a self-eviction.
    EXPECT_EQ(
        SessionAdmission::reason("mac-viewer-T-2.auto", "mac-viewer-T-2.auto", SessionKind::primary, false),
        Reason::yieldedToPrimary);
    EXPECT_EQ(SessionAdmission::message(Reason::yieldedToPrimary),
        "This computer is in use, so the automated session stood down.");
}

TEST(SessionAdmission, CrossLegEvictionsOnlyForAFreshManualPrimary)
{
    const std::vector<std::string> elsewhere { "web-viewer", "mac-host-x", "kovraprobe-1", "ios-viewer-a-b",
        "web-viewer", "me" };
    EXPECT_EQ(SessionAdmission::crossLegEvictions("me", SessionKind::primary, true, elsewhere, false),
        (std::vector<std::string> { "ios-viewer-a-b", "web-viewer" }));
    EXPECT_TRUE(
        SessionAdmission::crossLegEvictions("me", SessionKind::primary, false, elsewhere, false).empty());
    EXPECT_TRUE(SessionAdmission::crossLegEvictions("me", SessionKind::qa, true, elsewhere, false).empty());
    EXPECT_TRUE(
        SessionAdmission::crossLegEvictions("me", SessionKind::primary, true, elsewhere, true).empty());
    EXPECT_TRUE(
        SessionAdmission::crossLegEvictions("kovraprobe-2", SessionKind::primary, true, elsewhere, false)
            .empty());
    EXPECT_TRUE(
        SessionAdmission::crossLegEvictions("mac-host-y", SessionKind::primary, true, elsewhere, false)
            .empty());
}

TEST(SessionAdmission, FreshManualJoinWindowAndIdentityRule)
{
    const double now = 1'800'000'000;
    auto minted = [](double at) {
        return std::optional<std::string>("{\"kovra.join\":\"manual\",\"kovra.mintedAt\":"
            + std::to_string(static_cast<long long>(at)) + "}");
    };
    struct Case {
        std::string identity;
        std::optional<std::string> metadata;
        bool fresh;
    };
    const std::vector<Case> cases {
        { "web-viewer", minted(now - 91), false },
        { "web-viewer", minted(now + 31), false },
        { "web-viewer", minted(now - 90), true },
        { "web-viewer", minted(now + 30), true },
        { "mac-viewer-T-1", R"({"kovra.join":"manual"})", false },
        { "mac-viewer-T-1", R"({"kovra.join":"auto","kovra.mintedAt":1})", false },
        { "mac-viewer-T-1", std::nullopt, true },
        { "ios-viewer-T-1", "garbage", true },
        { "mac-viewer-T-1.auto", std::nullopt, false },
        { "mac-viewer-T", std::nullopt, false },
        { "lan-viewer", std::nullopt, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionAdmission::isFreshManualJoin(c.identity, c.metadata, now), c.fresh)
            << c.identity << " " << c.metadata.value_or("-");
}

TEST(SessionAdmission, ManualOpenKeyMetadataAndLedger)
{
    EXPECT_EQ(SessionAdmission::manualOpenKey("web-viewer", R"({"kovra.mintedAt":1700000000.75})"),
        "web-viewer@1700000000");
    EXPECT_EQ(SessionAdmission::manualOpenKey("web-viewer", R"({"kovra.join":"manual"})"), "web-viewer");
    EXPECT_EQ(SessionAdmission::manualJoinMetadata(1700000000.9),
        R"({"kovra.join":"manual","kovra.mintedAt":1700000000})");

    SessionAdmission::ManualOpenLedger ledger;
    EXPECT_TRUE(ledger.consume("k", 1000));
    EXPECT_FALSE(ledger.consume("k", 1000 + 86'399));
    EXPECT_TRUE(ledger.consume("k", 1000 + 86'400));
}

TEST(SessionAdmission, MultiViewerEnvironmentWinsOverTheSetting)
{
    test::TempHome home;
    platform::Defaults::standard().setBool("kovra.multiViewer.enabled", true);
    ::setenv("KOVRA_MULTI_VIEWER", "TRUE", 1);
    EXPECT_TRUE(SessionAdmission::MultiViewerPolicy::isEnabled());
    ::setenv("KOVRA_MULTI_VIEWER", "0", 1);
    EXPECT_FALSE(SessionAdmission::MultiViewerPolicy::isEnabled());
    ::unsetenv("KOVRA_MULTI_VIEWER");
    EXPECT_TRUE(SessionAdmission::MultiViewerPolicy::isEnabled());
}

TEST(SessionAdmission, ViewingDeviceKeyResolvesSharedSeats)
{
    MacSeatRegistry seats;
    const auto tag = seats.noteMint("lan-viewer", "10.0.0.7", 1000);
    ASSERT_TRUE(tag);
    EXPECT_EQ(SessionAdmission::viewingDeviceKey("lan-viewer.auto", seats, 1010), "mac-seat@" + *tag);
    EXPECT_EQ(SessionAdmission::viewingDeviceKey("lan-viewer", seats, 1091), "lan-viewer");
    EXPECT_EQ(SessionAdmission::viewingDeviceKey("mac-viewer-T-1", seats, 1010), "mac-viewer-T");
}

} // namespace
} // namespace kovra
