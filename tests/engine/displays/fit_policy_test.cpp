// The fit ask policy's decisions as tables on a manual clock, and the fit profiles with their file.
#include "engine/displays/fit_ask_policy.h"
#include "engine/displays/fit_profiles.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace kovra {
namespace {

TEST(FitAskPolicy, BrakeNeedsSixBuildsInsideAMinuteAndRecent)
{
    EXPECT_FALSE(FitAskPolicy::braked({ 0, 10, 20, 30, 40 }, 50));
    EXPECT_TRUE(FitAskPolicy::braked({ 0, 10, 20, 30, 40, 59 }, 60));
    EXPECT_FALSE(FitAskPolicy::braked({ 0, 10, 20, 30, 40, 60 }, 61)) << "spanning exactly 60 s";
    EXPECT_FALSE(FitAskPolicy::braked({ 0, 10, 20, 30, 40, 50 }, 170)) << "last build 120 s old";
    EXPECT_TRUE(FitAskPolicy::braked({ 50, 0, 40, 10, 30, 20 }, 100)) << "unsorted input";
    EXPECT_EQ(FitAskPolicy::prune({ 0, 1, 100 }, 180.5), (std::vector<double> { 1, 100 }));
}

TEST(FitAskPolicy, AnotherMacViewerThatStaysKeepsTheHostsOwnScreen)
{
    const auto key = [](const std::string& id) { return id.substr(0, id.rfind('-')); };
    struct Case {
        const char* what;
        std::vector<std::string> present;
        FitAskPolicy::Departing departing;
        bool other;
    };
    for (const Case& c : std::vector<Case> {
             { "the asker alone", { "mac-viewer-a-1" }, {}, false },
             { "a phone beside it", { "mac-viewer-a-1", "ios-viewer-b-1" }, {}, false },
             { "another Mac", { "mac-viewer-a-1", "lan-viewer-b-1" }, {}, true },
             { "another Mac on its way out", { "mac-viewer-a-1", "lan-viewer-b-1" },
                 { { "lan-viewer-b-1", 95 } }, false },
             { "another Mac whose departure mark is 15 s old", { "mac-viewer-a-1", "lan-viewer-b-1" },
                 { { "lan-viewer-b-1", 85 } }, true },
             { "another seat of the asker's own Mac", { "mac-viewer-a-1", "mac-viewer-a-2" }, {}, false },
         }) {
        EXPECT_EQ(
            FitAskPolicy::otherMacViewerStaying(c.present, "mac-viewer-a-1", c.departing, 100, key), c.other)
            << c.what;
    }
}

TEST(FitAskPolicy, OnlyAnotherSeatOfTheSameMacClaimsAKeptFitScreen)
{
    // Device keys: the identity up to its last dash ("mac-viewer-a-1" → "mac-viewer-a").
    const auto key = [](const std::string& id) { return id.substr(0, id.rfind('-')); };
    struct Case {
        const char* what;
        std::string owner, asker;
        std::vector<std::string> present;
        bool claims;
    };
    for (const Case& c : std::vector<Case> {
             { "both Mac viewers, nobody else", "mac-viewer-a-1", "lan-viewer-a-2", { "lan-viewer-a-2" },
                 true },
             { "the owner still present", "mac-viewer-a-1", "mac-viewer-a-2",
                 { "mac-viewer-a-1", "mac-viewer-a-2" }, true },
             { "another seat of the asker's device", "mac-viewer-a-1", "mac-viewer-a-2",
                 { "mac-viewer-a-2", "mac-viewer-a-3" }, true },
             { "a third device present", "mac-viewer-a-1", "mac-viewer-a-2",
                 { "mac-viewer-a-2", "ios-viewer-b-1" }, false },
             { "a web owner", "web-viewer-a-1", "mac-viewer-a-2", {}, false },
             { "a phone asker", "mac-viewer-a-1", "ios-viewer-a-2", {}, false },
         }) {
        EXPECT_EQ(FitAskPolicy::mayClaimHeldFit(c.owner, c.asker, c.present, key), c.claims) << c.what;
    }
}

TEST(FitAskPolicy, EarlyAsksSeatsDeparturesAndTheQueuedBuild)
{
    const auto key = [](const std::string& id) { return id.substr(0, id.rfind('-')); };
    EXPECT_TRUE(FitAskPolicy::braked({ 0, 10, 20, 30, 40, 59.9 }, 100));
    EXPECT_FALSE(FitAskPolicy::braked({ 0, 10, 20, 30, 40, 59.9 }, 179.9)) << "last build 120 s old";
    EXPECT_EQ(FitAskPolicy::prune({ 0.1, 0 }, 180), (std::vector<double> { 0.1 }));

    struct Early {
        const char* what;
        std::optional<std::string> asker;
        std::optional<double> age;
        bool takes;
    };
    const std::vector<std::string> present { "mac-viewer-a-2" };
    for (const Early& c : std::vector<Early> {
             { "8 s old", "mac-viewer-a-2", 8.0, true },
             { "8.01 s old", "mac-viewer-a-2", 8.01, false },
             { "a negative age", "mac-viewer-a-2", -0.1, false },
             { "no age", "mac-viewer-a-2", std::nullopt, false },
             { "no asker", std::nullopt, 1.0, false },
             { "the owner itself", "mac-viewer-a-1", 1.0, false },
             { "an asker that is gone", "mac-viewer-a-3", 1.0, false },
         })
        EXPECT_EQ(FitAskPolicy::earlyAskTakesOver("mac-viewer-a-1", c.asker, c.age, present, key), c.takes)
            << c.what;

    EXPECT_EQ(FitAskPolicy::sameDeviceSeat(
                  "mac-viewer-a-1", { "mac-viewer-a-9", "ios-viewer-b-1", "mac-viewer-a-3" }, key),
        "mac-viewer-a-3")
        << "the one that sorts first";
    EXPECT_EQ(FitAskPolicy::sameDeviceSeat(std::nullopt, { "mac-viewer-a-3" }, key), std::nullopt);
    EXPECT_EQ(FitAskPolicy::sameDeviceSeat("solo", { "solo" }, key), std::nullopt)
        << "a device that cannot be told";

    const FitAskPolicy::Departing departing { { "mac-viewer-a-1", 90 } };
    EXPECT_TRUE(FitAskPolicy::departuresPending({ "mac-viewer-a-1" }, departing, 104.9));
    EXPECT_FALSE(FitAskPolicy::departuresPending({ "mac-viewer-a-1" }, departing, 105));
    EXPECT_FALSE(FitAskPolicy::departuresPending({}, departing, 100))
        << "nothing pending, nothing to wait for";
    EXPECT_FALSE(FitAskPolicy::macViewerStaying({ "mac-viewer-a-1", "web-viewer-b-1" }, departing, 100));
    EXPECT_TRUE(
        FitAskPolicy::otherMacViewerPresent({ "mac-viewer-a-1", "rail-viewer-b-1" }, "mac-viewer-a-1", key));
    EXPECT_FALSE(
        FitAskPolicy::otherMacViewerPresent({ "mac-viewer-a-1", "mac-viewer-a-2" }, "mac-viewer-a-1", key));

    EXPECT_TRUE(FitAskPolicy::tooSmallToBuild(1023, 700, "ios-viewer-b-1"));
    EXPECT_FALSE(FitAskPolicy::tooSmallToBuild(1024, 700, "ios-viewer-b-1"));
    EXPECT_FALSE(FitAskPolicy::tooSmallToBuild(800, 600, "mac-viewer-a-1"));

    struct Skip {
        int64_t seq, latest;
        bool present;
        int devices;
        bool otherMac;
        std::optional<std::string> reason;
    };
    for (const Skip& c : std::vector<Skip> {
             { 3, 4, false, 1, false, "a newer More Space ask replaced it" },
             { 4, 4, false, 1, false, "the device that asked has left" },
             { 4, 4, true, 1, true, "another computer is viewing this one, which keeps its own screen" },
             { 4, 4, true, 0, false, "nobody is watching" },
             { 4, 4, true, 1, false, std::nullopt },
             { 4, 4, true, 3, false, "3 devices are watching and one display has one size" },
         })
        EXPECT_EQ(FitAskPolicy::skipQueuedBuild(c.seq, c.latest, c.present, c.devices, c.otherMac), c.reason);

    EXPECT_FALSE(FitAskPolicy::releaseForScreenSharing(1000, true, true)) << "a permanent screen stays";
    EXPECT_FALSE(FitAskPolicy::releaseForScreenSharing(29.9, std::nullopt, false));
    EXPECT_TRUE(FitAskPolicy::releaseForScreenSharing(30, std::nullopt, false));
    EXPECT_FALSE(FitAskPolicy::releaseForScreenSharing(300, false, false));

    EarlyAskMemory memory;
    memory.note("mac-viewer-a-2", ViewerDisplay::Plan { 2000, 1200, true, 60, 1.0, {} }, 10);
    memory.forget("mac-viewer-b-1");
    const auto taken = memory.take(13);
    ASSERT_TRUE(taken) << "forgetting another asker leaves it";
    EXPECT_EQ(taken->asker, "mac-viewer-a-2");
    EXPECT_DOUBLE_EQ(taken->secondsAgo, 3);
    EXPECT_FALSE(memory.take(14)) << "taking empties it";
    memory.asker = "mac-viewer-a-2";
    EXPECT_FALSE(memory.take(14)) << "an asker without a plan";
    EXPECT_FALSE(memory.asker);
}

TEST(FitProfiles, KeysSizesAndTheSentence)
{
    EXPECT_EQ(FitProfiles::cleanDisplay("  " + std::string(96, 'a') + "\n"), std::string(96, 'a'));
    for (const std::optional<std::string>& bad : std::vector<std::optional<std::string>> {
             std::string(97, 'a'), "", "   ", "a b", "a/b", "caf\xC3\xA9", std::nullopt })
        EXPECT_EQ(FitProfiles::cleanDisplay(bad), std::nullopt) << bad.value_or("(none)");
    EXPECT_EQ(FitProfiles::cleanDisplay("DELL:U2720.1_a-b"), "DELL:U2720.1_a-b");
    EXPECT_EQ(FitProfiles::deviceKey("mac-viewer-a-1", "ABCD"), "device-abcd");
    for (const char* declared : { "abc", "a.bcd", "0123456789012345678901234567890123456789x" })
        EXPECT_EQ(FitProfiles::deviceKey("mac-viewer-a-1", std::string(declared)),
            FitProfiles::deviceKey("mac-viewer-a-1", std::nullopt))
            << declared;

    struct Ago {
        double seconds;
        const char* text;
    };
    for (const Ago& c : std::vector<Ago> { { 89, "just now" }, { 90, "2 min ago" }, { 150, "3 min ago" },
             { 5400, "2 h ago" }, { 129'600, "2 days ago" } })
        EXPECT_EQ(FitProfiles::ago(c.seconds), c.text) << c.seconds;

    const double now = 1.8e9;
    const double day = 86'400;
    FitProfileMap map;
    map = FitProfiles::record(map, "d", 2000, 1000, 2.0, now - 30 * day + 1, "main", "Main", 60);
    EXPECT_EQ(FitProfiles::saved(map, "d", "main", now)->pxW, 2000) << "30 days less a second is current";
    EXPECT_EQ(FitProfiles::saved(map, "d", "main", now + 1), std::nullopt) << "30 days old retires";
    EXPECT_EQ(FitProfiles::prune(map, now + 1), FitProfileMap {});

    using Kind = FitProfiles::Standing::Kind;
    map = FitProfiles::record({}, "d", 2000, 1000, 2.0, now - 100, "main", std::nullopt, std::nullopt);
    EXPECT_EQ(FitProfiles::standing(map, "d", "main", 2040, 1020, 2.0, now).kind, Kind::matched)
        << "2% each side";
    EXPECT_EQ(FitProfiles::standing(map, "d", "main", 2041, 1000, 2.0, now),
        (FitProfiles::Standing { Kind::reshaped, 0, 2000, 1000 }));
    EXPECT_EQ(FitProfiles::standing(map, "d", "main", 2000, 1000, 1.0, now).kind, Kind::reshaped);
    EXPECT_EQ(FitProfiles::standing(map, "d", "other", 2000, 1000, 2.0, now).kind, Kind::fresh);
    EXPECT_EQ(FitProfiles::standing(map, "d", std::nullopt, 2000, 1000, 2.0, now).kind, Kind::unnamed);
    map = FitProfiles::record(map, "d", 2000, 1000, 2.0, now, "main", std::nullopt, std::nullopt);
    EXPECT_EQ(map["d"][0].uses, 2);
    map = FitProfiles::record(map, "d", 2000, 1000, 1.0, now, "main", std::nullopt, std::nullopt);
    EXPECT_EQ(map["d"][0].uses, 1) << "a new shape starts again";

    // Caps: the 17th named display drops the oldest named one, unnamed entries stay; the 49th
    // device drops the one used longest ago.
    FitProfileMap many
        = FitProfiles::record({}, "d", 1500, 900, 2.0, now - 5000, std::nullopt, std::nullopt, std::nullopt);
    for (int i = 0; i < 17; ++i)
        many = FitProfiles::record(many, "d", 1500, 900, 2.0, now - 1000 + i, "disp" + std::to_string(i),
            std::nullopt, std::nullopt);
    EXPECT_EQ(many["d"].size(), 17u);
    EXPECT_FALSE(FitProfiles::saved(many, "d", "disp0", now));
    EXPECT_TRUE(FitProfiles::saved(many, "d", "disp16", now));
    EXPECT_FALSE(many["d"][0].display) << "the unnamed entry stays";
    FitProfileMap devices;
    for (int i = 0; i < 49; ++i)
        devices = FitProfiles::record(devices, "dev" + std::to_string(i), 1500, 900, 2.0,
            i == 7 ? now - 9000 : now - i, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(devices.size(), 48u);
    EXPECT_FALSE(devices.contains("dev7"));

    FitProfileMap used;
    used["d"]
        = { { 1000, 800, 2.0, 3, now - 7 * day, {}, {}, {} }, { 1200, 800, 2.0, 3, now - day, {}, {}, {} } };
    EXPECT_EQ(FitProfiles::mostUsed(used, "d")->pxW, 1200);
    used["d"][0].uses = 4;
    EXPECT_EQ(FitProfiles::mostUsed(used, "d")->pxW, 1000);
}

TEST(FitProfiles, TheFileRoundTripsAndAnUnreadableOneIsSetAside)
{
    test::TempHome home;
    const auto dir = std::filesystem::path(home.path().toStdString()) / "data" / "KovraDesktop";
    const auto file = dir / "fit-profiles.json";
    const double now = 1'800'000'000; // 2027-01-15T08:00:00Z
    const double day = 86'400;

    // The first build of a named display, then the same ask again, then a matching "seen".
    EXPECT_EQ(FitProfiles::note("device-abcd", 2000, 1000, 2.0, now, file, "main", "Studio", 60),
        "device-abcd has had 2000x1000 1 time(s); Studio is new here or was not seen for 30 days: measured, "
        "and saved for 30 days");
    EXPECT_EQ(FitProfiles::note("device-abcd", 2000, 1000, 2.0, now + 600, file, "main", "Studio", 60),
        "device-abcd has had 2000x1000 2 time(s); Studio is a saved display (last seen 10 min ago): matched "
        "at once");
    EXPECT_TRUE(
        FitProfiles::seen({ "device-abcd", "main", "Studio 2", 2010, 1000, 2.0, 120 }, now + 700, file));
    auto loaded = FitProfiles::load(now + 700, file);
    ASSERT_EQ(loaded["device-abcd"].size(), 1u);
    EXPECT_EQ(
        loaded["device-abcd"][0], (FitProfile { 2010, 1000, 2.0, 2, now + 700, "main", "Studio 2", 120 }))
        << "seen changes the date, size, rate and name, not the uses";
    struct stat st { };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("\"lastUsed\": \"2027-01-15T08:11:40Z\""), std::string::npos) << text;
    }

    // Another size of another display, the usual size and a retirement.
    FitProfiles::note("device-abcd", 1500, 900, 2.0, now + 800, file, "side", std::nullopt, std::nullopt);
    EXPECT_EQ(FitProfiles::note("device-abcd", 1600, 900, 2.0, now + 31 * day, file, std::nullopt,
                  std::nullopt, std::nullopt),
        "device-abcd has had 1600x900 1 time(s); retired 2 size(s) unused for 30 days");
    EXPECT_EQ(FitProfiles::note("device-abcd", 1700, 900, 2.0, now + 31 * day, file, std::nullopt,
                  std::nullopt, std::nullopt),
        "device-abcd has had 1700x900 1 time(s); its usual size is 1600x900 (1 times)");

    // A date with fractional seconds makes the file unreadable: seen and load leave it, the next
    // note sets it aside and starts over.
    const std::string bad
        = R"({"d":[{"pxW":1,"pxH":1,"scale":2,"uses":1,"lastUsed":"2027-01-15T08:00:00.5Z"}]})";
    for (const std::string& text : { bad, std::string(R"({"d":[{"pxW":1,"pxH":1,"scale":2,"uses":1}]})"),
             std::string(R"({"profiles":[{"device":"d","lastUsed":1.8e9}]})"), std::string("not json") }) {
        SCOPED_TRACE(text);
        {
            std::ofstream(file) << text;
        }
        EXPECT_TRUE(FitProfiles::load(now, file).empty());
        EXPECT_FALSE(
            FitProfiles::seen({ "d", "main", std::nullopt, 2000, 1000, 2.0, std::nullopt }, now, file));
        const auto said
            = FitProfiles::note("d", 2000, 1000, 2.0, now, file, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(said,
            "d has had 2000x1000 1 time(s); the saved sizes file was unreadable, set aside as "
            "fit-profiles.unreadable.json, and started over");
        std::ifstream aside(dir / "fit-profiles.unreadable.json");
        const std::string kept((std::istreambuf_iterator<char>(aside)), {});
        EXPECT_EQ(kept, text) << "the unreadable file is kept aside as it was";
        EXPECT_EQ(FitProfiles::load(now, file).size(), 1u);
    }
    EXPECT_EQ(FitProfiles::parseIsoDate("2027-01-15T10:00:00+02:00"), now);
    EXPECT_EQ(FitProfiles::parseIsoDate("2027-02-30T10:00:00Z"), std::nullopt);

    // Several writers at once lose nothing.
    std::filesystem::remove(file);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k)
                FitProfiles::seen({ "dev" + std::to_string(i), "disp" + std::to_string(k), std::nullopt,
                                      1000 + k, 800, 2.0, std::nullopt },
                    now, file);
        });
    for (auto& t : writers)
        t.join();
    size_t total = 0;
    for (const auto& [device, list] : FitProfiles::load(now, file))
        total += list.size();
    EXPECT_EQ(total, 20u);
}

} // namespace
} // namespace kovra
