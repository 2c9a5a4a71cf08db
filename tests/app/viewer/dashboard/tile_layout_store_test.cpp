#include "app/viewer/connect/tile_layout_store.h"
#include "support/temp_home.h"

#include <QDir>
#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace kovra {
namespace {

struct SentLayout {
    std::string payload;
    std::int64_t stamp = 0;
};

// One store over a settings file of its own, with a wall clock the test moves, and the sync hooks
// recording what they are handed.
class TileLayoutStoreTest : public ::testing::Test {
protected:
    TileLayoutStoreTest()
        : defaults(std::filesystem::path(QDir(home.path()).filePath("tiles.ini").toStdString()))
    {
        TileLayoutStore::sender = [this](const std::string& p, std::int64_t s) { sent.push_back({ p, s }); };
        TileLayoutStore::note = [this](const std::string& line) { notes.push_back(line); };
    }
    ~TileLayoutStoreTest() override
    {
        TileLayoutStore::sender = nullptr;
        TileLayoutStore::note = nullptr;
    }
    TileLayoutStore fresh() { return TileLayoutStore(defaults, clock); }
    std::int64_t nowMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
            .count();
    }

    test::TempHome home;
    platform::Defaults defaults;
    viewer::ManualClock clock;
    std::vector<SentLayout> sent;
    std::vector<std::string> notes;
};

TEST_F(TileLayoutStoreTest, EffectiveSizes)
{
    struct Case {
        const char* what;
        std::string id;
        int position;
        bool autoSize;
        TileSize fallback;
        std::optional<TileSize> stored;
        TileSize expected;
    };
    const Case cases[] = {
        { "auto, first", "mac", 0, true, TileSize::small, {}, TileSize::large },
        { "auto, second", "mac", 1, true, TileSize::small, {}, TileSize::medium },
        { "auto, sixth", "mac", 5, true, TileSize::small, {}, TileSize::medium },
        { "auto, seventh", "mac", 6, true, TileSize::small, {}, TileSize::small },
        { "auto, negative", "mac", -1, true, TileSize::small, {}, TileSize::medium },
        { "fallback", "mac", 0, false, TileSize::medium, {}, TileSize::medium },
        { "combo unsized", "combo-1234abcd", 0, true, TileSize::small, {}, TileSize::medium },
        { "combo unsized, no auto", "combo-1234abcd", 9, false, TileSize::mini, {}, TileSize::medium },
        { "combo never mini", "combo-1234abcd", 0, true, TileSize::small, TileSize::mini, TileSize::small },
        { "stored wins", "mac", 0, true, TileSize::small, TileSize::mini, TileSize::mini },
    };
    for (const auto& c : cases) {
        auto store = fresh();
        store.autoSize = c.autoSize;
        store.fallback = c.fallback;
        if (c.stored)
            store.sizes[c.id] = *c.stored;
        EXPECT_EQ(store.size(c.id, c.position), c.expected) << c.what;
    }
}

TEST_F(TileLayoutStoreTest, CyclingStoresTheSuccessorOfTheEffectiveSize)
{
    auto store = fresh();
    store.sizes["big"] = TileSize::large;
    store.sizes["combo-00000000"] = TileSize::mini;
    store.cycleSize("big", 3);
    store.cycleSize("combo-00000000", 3);
    store.cycleSize("new", 0); // auto: large at position 0
    EXPECT_EQ(store.sizes["big"], TileSize::mini);
    EXPECT_EQ(store.sizes["combo-00000000"], TileSize::medium);
    EXPECT_EQ(store.sizes["new"], TileSize::mini);
    EXPECT_EQ(fresh().sizes, store.sizes);
}

TEST_F(TileLayoutStoreTest, LoadingReadsStoredFormsAndFallsBackOnWrongKinds)
{
    QVariantMap sizes { { "a", "large" }, { "b", "huge" } };
    defaults.setValue(TileLayoutStore::kSizes, sizes);
    defaults.setValue(TileLayoutStore::kOrder, QStringList { "x", "y" });
    defaults.setString(TileLayoutStore::kFormat, "columns");
    defaults.setString(TileLayoutStore::kFallback, "tiny");
    defaults.setValue(TileLayoutStore::kUsed, QVariantMap { { "a", 5.0 }, { "b", "soon" } });
    auto store = fresh();
    EXPECT_EQ(store.sizes, (std::map<std::string, TileSize> { { "a", TileSize::large } }));
    // Nothing under the slots key: the older order becomes the slots, once.
    EXPECT_EQ(store.slotList, (SlotList { "x", "y" }));
    EXPECT_EQ(store.format, TileFormat::grid);
    EXPECT_EQ(store.fallback, TileSize::small);
    EXPECT_TRUE(store.lastUsed.empty());
    EXPECT_TRUE(store.autoSize);

    // A number among the sizes spoils the whole map; a stored hole stays a hole.
    defaults.setValue(TileLayoutStore::kSizes, QVariantMap { { "a", "large" }, { "b", 3 } });
    defaults.setValue(TileLayoutStore::kSlots, QStringList { "a", "", "b" });
    defaults.setString(TileLayoutStore::kFormat, "lanes");
    defaults.setBool(TileLayoutStore::kAuto, false);
    auto reloaded = fresh();
    EXPECT_TRUE(reloaded.sizes.empty());
    EXPECT_EQ(reloaded.slotList, (SlotList { "a", std::nullopt, "b" }));
    EXPECT_EQ(reloaded.format, TileFormat::lanes);
    EXPECT_FALSE(reloaded.autoSize);
}

TEST_F(TileLayoutStoreTest, PersistRoundTripsEveryField)
{
    auto store = fresh();
    store.sizes = { { "a", TileSize::large }, { "combo-0a0b0c0d", TileSize::small } };
    store.pinned = { "b", "a" };
    store.order = { "c", "a" };
    store.slotList = { "a", std::nullopt, "b" };
    store.lastUsed = { { "a", 100.5 } };
    store.pendingUsed = { { "b", 7.25 } };
    store.format = TileFormat::list;
    store.autoSize = false;
    store.fallback = TileSize::medium;
    store.persist();
    auto back = fresh();
    EXPECT_EQ(back.sizes, store.sizes);
    EXPECT_EQ(back.pinned, store.pinned);
    EXPECT_EQ(back.order, store.order);
    EXPECT_EQ(back.slotList, store.slotList);
    EXPECT_EQ(back.lastUsed, store.lastUsed);
    EXPECT_EQ(back.pendingUsed, store.pendingUsed);
    EXPECT_EQ(back.format, TileFormat::list);
    EXPECT_FALSE(back.autoSize);
    EXPECT_EQ(back.fallback, TileSize::medium);
}

TEST_F(TileLayoutStoreTest, ArrangeOrdersPinnedThenListedThenRecent)
{
    struct Item {
        std::string id;
        double seen;
    };
    auto store = fresh();
    store.pinned = { "p" };
    store.order = { "o2", "o1" };
    store.lastUsed = { { "used", 50 } };
    const std::vector<Item> items { { "seen-old", 1 }, { "o1", 0 }, { "seen-new", 9 }, { "used", 0 },
        { "p", 0 }, { "o2", 0 }, { "tie-a", 3 }, { "tie-b", 3 } };
    std::vector<std::string> ids;
    for (const auto& i : store.arrange(
             items, [](const Item& i) { return i.id; }, [](const Item& i) { return i.seen; }))
        ids.push_back(i.id);
    EXPECT_EQ(ids,
        (std::vector<std::string> { "p", "o2", "o1", "used", "seen-new", "tie-a", "tie-b", "seen-old" }));
}

TEST_F(TileLayoutStoreTest, OpensReorderOnlyFromTheNextDashboardSession)
{
    auto store = fresh();
    store.lastUsed = { { "a", 500 }, { "b", 10 } };
    store.noteOpened("b");
    store.pendingUsed["a"] = 100; // older than what is known: the larger value stays
    EXPECT_EQ(store.lastUsed["b"], 10);
    store.beginSession();
    EXPECT_TRUE(store.pendingUsed.empty());
    EXPECT_EQ(store.lastUsed["a"], 500);
    EXPECT_EQ(store.lastUsed["b"], 1'800'000'000);
    EXPECT_EQ(fresh().lastUsed, store.lastUsed);
}

TEST_F(TileLayoutStoreTest, TravellingIds)
{
    const std::pair<std::string, bool> cases[] = {
        { "studio-mac2", true },
        { "a_b", true },
        { "", false },
        { "combo-1a2b3c4d", false },
        { "123e4567-e89b-12d3-a456-426614174000", false },
        { std::string(41, 'a'), false },
        { std::string(40, 'a'), true },
        { "Studio", false },
        { "mac.local", false },
    };
    for (const auto& [id, travels] : cases)
        EXPECT_EQ(TileLayoutStore::travels(id), travels) << id;
}

TEST_F(TileLayoutStoreTest, PayloadKeepsOnlyTravellingSizesInSortedCompactForm)
{
    const std::map<std::string, TileSize> sizes { { "zeta", TileSize::large }, { "alpha", TileSize::mini },
        { "combo-00000000", TileSize::large }, { "Upper", TileSize::small } };
    EXPECT_EQ(TileLayoutStore::syncPayload(sizes, TileSize::medium, false),
        R"({"autoSize":false,"fallback":"medium","sizes":{"alpha":"mini","zeta":"large"}})");
}

TEST_F(TileLayoutStoreTest, MergeTakesTravellingSizesFromTheAccount)
{
    const std::map<std::string, TileSize> local { { "here", TileSize::small },
        { "only-local", TileSize::large }, { "combo-00000000", TileSize::large } };
    const std::map<std::string, std::string> remote { { "here", "large" }, { "there", "mini" },
        { "bad", "enormous" }, { "combo-11111111", "small" } };
    EXPECT_EQ(TileLayoutStore::merged(local, remote),
        (std::map<std::string, TileSize> { { "combo-00000000", TileSize::large }, { "here", TileSize::large },
            { "there", TileSize::mini } }));
}

TEST_F(TileLayoutStoreTest, StampsAlwaysMoveForwardAndSaturate)
{
    auto store = fresh();
    store.sizesChanged();
    store.sizesChanged(); // same millisecond
    EXPECT_EQ(store.stamp(), nowMs() + 1);

    defaults.setInteger(TileLayoutStore::kStamp, std::numeric_limits<std::int64_t>::max());
    store.sizesChanged();
    EXPECT_EQ(store.stamp(), std::numeric_limits<std::int64_t>::max());

    const std::pair<double, std::optional<std::int64_t>> numbers[] = {
        { 1.5e12, 1'500'000'000'000 },
        { 1e30, std::numeric_limits<std::int64_t>::max() },
        { -1e30, std::numeric_limits<std::int64_t>::min() },
        { std::numeric_limits<double>::infinity(), std::nullopt },
        { std::numeric_limits<double>::quiet_NaN(), std::nullopt },
    };
    for (const auto& [number, stamp] : numbers)
        EXPECT_EQ(TileStamp::fromNumber(number), stamp) << number;
}

TEST_F(TileLayoutStoreTest, AccountStampAtTheLargestValueDoesNotWrap)
{
    auto store = fresh();
    store.sizes["mine"] = TileSize::large;
    store.applyFromSync(R"({"sizes":{}})", std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].stamp, std::numeric_limits<std::int64_t>::max());
}

TEST_F(TileLayoutStoreTest, DocumentStampsAreClampedAndNonFiniteOnesIgnored)
{
    const std::pair<const char*, std::int64_t> documents[] = {
        { R"({"tileLayoutUpdatedAt": 1765000000000})", 1'765'000'000'000 },
        { R"({"tileLayoutUpdatedAt": 1765000000000.9})", 1'765'000'000'000 },
        { R"({"tileLayoutUpdatedAt": 9223372036854775807})", std::numeric_limits<std::int64_t>::max() },
        { R"({"tileLayoutUpdatedAt": 18446744073709551615})", std::numeric_limits<std::int64_t>::max() },
        { R"({"tileLayoutUpdatedAt": 1e300})", std::numeric_limits<std::int64_t>::max() },
        { R"({"tileLayoutUpdatedAt": -1e300})", std::numeric_limits<std::int64_t>::min() },
        { R"({"tileLayoutUpdatedAt": "12"})", 0 },
        { R"({})", 0 },
        { R"([1])", 0 },
    };
    for (const auto& [text, stamp] : documents)
        EXPECT_EQ(TileLayoutStore::documentStamp(nlohmann::json::parse(text), "tileLayoutUpdatedAt"), stamp)
            << text;

    // A whole document: the account's layout at the largest stamp is adopted without wrapping.
    defaults.setBool(TileLayoutStore::kBaseline, true);
    auto store = fresh();
    store.applyFromSyncDocument(
        nlohmann::json { { "tileLayout", R"({"sizes":{"a":"large"}})" }, { "tileLayoutUpdatedAt", 1e300 } });
    EXPECT_EQ(store.sizes.at("a"), TileSize::large);
    EXPECT_EQ(store.stamp(), std::numeric_limits<std::int64_t>::max());
    store.sizesChanged(); // the next local change cannot go past the largest stamp
    EXPECT_EQ(store.stamp(), std::numeric_limits<std::int64_t>::max());
}

// The account sync, from the first merge on.
TEST_F(TileLayoutStoreTest, AccountSync)
{
    const std::string account = R"({"autoSize":false,"fallback":"large","sizes":{"a":"large","b":"mini"}})";
    {
        SCOPED_TRACE("first merge, untouched: adopt, send nothing");
        auto store = fresh();
        store.sizesChanged(); // before the baseline: stamped, not sent
        EXPECT_TRUE(sent.empty());
        defaults.setInteger(TileLayoutStore::kStamp, 0);
        store.applyFromSync(account, 1000);
        EXPECT_EQ(store.sizes,
            (std::map<std::string, TileSize> { { "a", TileSize::large }, { "b", TileSize::mini } }));
        EXPECT_EQ(store.fallback, TileSize::large);
        EXPECT_FALSE(store.autoSize);
        EXPECT_EQ(store.stamp(), 1000);
        EXPECT_TRUE(store.baseline());
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "tiles: first account merge, 2 from the account, own choices none");
        // What was adopted is not sent back on the next unrelated sync either.
        store.send(store.stamp());
        EXPECT_TRUE(sent.empty());
    }
    defaults.remove(TileLayoutStore::kBaseline);
    defaults.setInteger(TileLayoutStore::kStamp, 0);
    notes.clear();
    {
        SCOPED_TRACE("first merge with own choices: local wins, merged layout goes up");
        auto store = fresh();
        store.sizes = { { "a", TileSize::small } };
        store.autoSize = true;
        store.fallback = TileSize::small;
        store.applyFromSync(account, 5'000'000'000'000);
        EXPECT_EQ(store.sizes,
            (std::map<std::string, TileSize> { { "a", TileSize::small }, { "b", TileSize::mini } }));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].stamp, 5'000'000'000'001);
        EXPECT_EQ(sent[0].payload, store.payload());
        EXPECT_EQ(notes.back(), "tiles: first account merge, 2 from the account, own choices sent");
    }
    sent.clear();
    {
        SCOPED_TRACE("after the baseline");
        struct Case {
            const char* what;
            std::int64_t local;
            std::int64_t remote;
            std::string text;
            bool adopted;
            std::optional<std::int64_t> sentStamp;
        };
        const Case cases[] = {
            { "account newer", 1000, 2000, R"({"sizes":{"c":"large"}})", true, std::nullopt },
            { "local newer", 3000, 2000, R"({"sizes":{"c":"large"}})", false, 3000 },
            { "equal", 2000, 2000, R"({"sizes":{"c":"large"}})", false, std::nullopt },
            { "nothing in the account", 1000, 0, "", false, 1000 },
            { "unreadable but newer", 1000, 2000, "[1,2]", false, std::nullopt },
        };
        for (const auto& c : cases) {
            sent.clear();
            auto store = fresh();
            store.lastSent.clear();
            store.sizes = { { "mine", TileSize::large } };
            store.persist();
            defaults.setInteger(TileLayoutStore::kStamp, c.local);
            store.applyFromSync(c.text, c.remote);
            EXPECT_EQ(store.sizes.contains("c"), c.adopted) << c.what;
            EXPECT_EQ(store.sizes.contains("mine"), !c.adopted) << c.what;
            EXPECT_EQ(store.stamp(), c.adopted ? c.remote : c.local) << c.what;
            ASSERT_EQ(sent.size(), c.sentStamp ? 1u : 0u) << c.what;
            if (c.sentStamp) {
                EXPECT_EQ(sent[0].stamp, *c.sentStamp) << c.what;
            }
        }
    }
}

TEST_F(TileLayoutStoreTest, ResetSendsTheDefaultsOnceAfterTheBaseline)
{
    defaults.setBool(TileLayoutStore::kBaseline, true);
    auto store = fresh();
    store.sizes = { { "a", TileSize::large } };
    store.pinned = { "a" };
    store.slotList = { "a" };
    store.format = TileFormat::lanes;
    store.lastUsed = { { "a", 9 } };
    store.resetArrangement();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, R"({"autoSize":true,"fallback":"small","sizes":{}})");
    EXPECT_TRUE(store.pinned.empty());
    EXPECT_TRUE(store.slotList.empty());
    EXPECT_EQ(store.format, TileFormat::grid);
    EXPECT_EQ(store.lastUsed.size(), 1u);
    store.resetArrangement(); // same payload as the one last sent
    EXPECT_EQ(sent.size(), 1u);
}

} // namespace
} // namespace kovra
