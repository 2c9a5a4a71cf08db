#include "app/ui/session/auto_quality_cell.h"

#include <gtest/gtest.h>

using namespace kovra::ui;
using kovra::ViewerDevice;

namespace {

ViewerDevice dev(std::string id, std::string name, std::optional<std::string> label = std::nullopt)
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.label = std::move(label);
    return d;
}

struct CellRun {
    std::vector<std::string> lines;
    int scans = 0;
    int waits = 0;
    std::vector<std::string> connected;
};

// Runs the harness with waits that return at once; the roster gains `late` after `lateAfter` waits.
CellRun run(std::optional<std::string> value, std::vector<ViewerDevice> roster, int lateAfter = -1,
    std::vector<ViewerDevice> late = {})
{
    CellRun out;
    auto ports = std::make_shared<AutoQualityCellPorts>();
    ports->environment = [value](const char* name) {
        EXPECT_STREQ(name, "KOVRA_AUTO_QUALITY_CELL");
        return value;
    };
    ports->devices = [&] {
        ++out.scans;
        auto now = roster;
        if (lateAfter >= 0 && out.waits >= lateAfter)
            now.insert(now.end(), late.begin(), late.end());
        return now;
    };
    ports->connect = [&](const ViewerDevice& d) { out.connected.push_back(d.deviceId); };
    ports->sleep = [&](double seconds) -> QCoro::Task<void> {
        EXPECT_EQ(seconds, 0.5);
        ++out.waits;
        co_return;
    };
    ports->log = [&](const std::string& line) { out.lines.push_back(line); };
    auto cell = runAutoQualityCell(ports);
    (void)cell; // every wait returns at once: the run has ended here
    return out;
}

} // namespace

TEST(AutoQualityCell, WaitsForTheNamedDeviceThenConnectsOrGivesUpAfterFiftyLooks)
{
    EXPECT_TRUE(run(std::nullopt, { dev("a", "A") }).lines.empty());
    EXPECT_TRUE(run(std::string(), { dev("a", "A") }).lines.empty());

    auto found
        = run(std::string("Studio"), { dev("x", "Other"), dev("s1", "  Studio "), dev("s2", "Studio") });
    EXPECT_EQ(found.lines,
        (std::vector<std::string> {
            "autoQuality cell: waiting for device 'Studio'", "autoQuality cell: connecting to 'Studio'" }));
    EXPECT_EQ(found.waits, 0);
    EXPECT_EQ(found.connected, (std::vector<std::string> { "s1" })) << "the first in roster order";

    auto late = run(std::string("Attic"), {}, 6, { dev("t", "", std::string("Attic")) });
    EXPECT_EQ(late.waits, 6) << "3 s in: seen at the next look";
    EXPECT_EQ(late.connected, (std::vector<std::string> { "t" }));

    auto never = run(std::string(" Studio"), { dev("s", "Studio") });
    EXPECT_EQ(never.scans, 50);
    EXPECT_EQ(never.waits, 50);
    EXPECT_TRUE(never.connected.empty()) << "shown names are trimmed: a padded value never matches";
    ASSERT_EQ(never.lines.size(), 2u);
    EXPECT_EQ(never.lines[1], "autoQuality cell: device ' Studio' never appeared in 25 s — cell NOT RUN");
}
