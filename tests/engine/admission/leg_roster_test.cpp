// The roster of every leg's viewers: pokes on change, the cross-leg lists, drops, presence file.
#include "engine/admission/leg_roster.h"
#include "platform/paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra {
namespace {

TEST(LegRoster, PokesOtherLegsOnlyWhenAListChanges)
{
    LegRoster roster;
    int a = 0, b = 0, changes = 0;
    int legA = 0, legB = 0;
    roster.setOnChange([&](const std::vector<LegViewer>&) { ++changes; });
    roster.update(&legA, {}, [&] { ++a; }, {});
    roster.update(&legB, {}, [&] { ++b; }, {}); // a first report, even empty, pokes the others
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    const std::vector<LegViewer> two { { "x", "X", "lan" }, { "y", "Y", "lan" } };
    roster.update(&legB, two, [&] { ++b; }, {});
    roster.update(&legB, two, [&] { ++b; }, {});
    EXPECT_EQ(a, 2);
    roster.update(&legB, { two[1], two[0] }, [&] { ++b; }, {}); // another order is a change
    EXPECT_EQ(a, 3);
    EXPECT_EQ(changes, 4);
    roster.remove(&legB);
    EXPECT_EQ(a, 4);
    EXPECT_TRUE(roster.everyone().empty());
}

TEST(LegRoster, CrossLegListsAndFirstSeen)
{
    LegRoster roster;
    int lan = 0, relay = 0;
    roster.update(&lan, { { "x", "X", "lan" }, { "b", "", "lan" } }, {}, {});
    roster.update(&relay, { { "x", "X", "relay" }, { "a", "", "relay" } }, {}, {});
    const auto all = roster.everyone();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "a");
    EXPECT_EQ(all[2].id, "x");
    const auto seen = roster.firstSeen("x");
    ASSERT_TRUE(seen);
    const auto others = roster.elsewhere(&lan, { "x" });
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].id, "a");

    roster.update(&lan, { { "b", "", "lan" } }, {}, {});
    EXPECT_EQ(roster.firstSeen("x"), seen); // still on the relay leg
    roster.update(&relay, { { "a", "", "relay" } }, {}, {});
    EXPECT_FALSE(roster.firstSeen("x"));
}

TEST(LegRoster, DropsGoToTheHoldingLegOnly)
{
    LegRoster roster;
    int lan = 0, relay = 0;
    std::vector<std::pair<std::string, bool>> calls;
    LegRoster::Drop drop = [&](std::string id, bool force) -> QCoro::Task<std::optional<std::string>> {
        calls.emplace_back(id, force);
        co_return std::nullopt;
    };
    roster.update(&lan, { { "x", "", "lan" } }, {}, {}, drop);
    roster.update(&relay, { { "y", "", "relay" } }, {}, {});
    EXPECT_EQ(test::await(roster.drop("nobody")), "notPresent");
    EXPECT_EQ(test::await(roster.drop("y")), "notPresent"); // its leg gave no hook
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(test::await(roster.drop("x")), std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>> { { "x", true } }));
    EXPECT_TRUE(roster.dropper("x", &relay));
    EXPECT_FALSE(roster.dropper("x", &lan));

    std::vector<QByteArray> sent;
    roster.update(&relay, { { "y", "", "relay" } }, {}, [&](const QByteArray& d) { sent.push_back(d); });
    roster.sendToOthers(&lan, "hi");
    roster.sendToOthers(&relay, "no");
    EXPECT_EQ(sent, std::vector<QByteArray> { "hi" });
}

TEST(LegRoster, PresenceFileIsWrittenOwnerOnly)
{
    test::TempHome home;
    LegRoster roster;
    const auto path = LegRoster::presenceFileURL();
    EXPECT_EQ(path, platform::Paths::applicationSupport() / "viewer-presence.json");
    std::filesystem::remove_all(path.parent_path());
    roster.startHeartbeat(std::chrono::milliseconds(20));
    ASSERT_TRUE(test::pumpUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(5)));
    int lan = 0;
    roster.update(&lan, { { "x", "", "lan" } }, {}, {});
    auto read = [&] {
        QFile file(QString::fromStdString(path.string()));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    ASSERT_TRUE(test::pumpUntil(
        [&] { return read().starts_with(R"({"viewers":1,"updated_unix":)"); }, std::chrono::seconds(5)));
    EXPECT_TRUE(read().ends_with("}"));
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(LegRoster::presenceText(0, 17), R"({"viewers":0,"updated_unix":17})");
}

} // namespace
} // namespace kovra
