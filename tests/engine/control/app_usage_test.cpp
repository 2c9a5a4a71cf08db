// Use counts: an application that comes to the front is counted, the count survives in an
// owner-only file, and the catalogue ranks by it at once.
#include "engine/control/app_usage.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kovra {
namespace {

platform::WindowInfo usageWindow(const std::string& app, int64_t layer = 0, bool onScreen = true)
{
    platform::WindowInfo w;
    w.windowLayer = layer;
    w.isOnScreen = onScreen;
    w.owningApplication = platform::RunningApplicationInfo { 100, app, app };
    return w;
}

TEST(AppUsage, ActivationsAreCountedKeptAndRankTheCatalogue)
{
    QTemporaryDir dir;
    const auto file = std::filesystem::path(dir.path().toStdString()) / "app-usage.json";
    AppUsage usage(file);
    auto catalog
        = std::make_shared<InstalledAppCatalog>([](const AppCatalogItem&, double) { return std::nullopt; });
    catalog->replace({ { "Alpha", "alpha.desktop", "/a", "", std::nullopt, 0 },
        { "Zed", "zed.desktop", "/z", "", std::nullopt, 0 } });
    usage.follow(catalog);

    auto desk = std::make_shared<platform::SimWorkspace>();
    AppActivationWatch watch(desk, usage, 60'000);
    const std::vector<std::vector<platform::WindowInfo>> fronts = {
        { usageWindow("zed.desktop") }, // what is in front at the start is not an activation
        { usageWindow("panel", 1), usageWindow("alpha.desktop") }, // a panel above does not count
        { usageWindow("alpha.desktop") }, // still in front: no new activation
        { usageWindow("zed.desktop") },
        { usageWindow("alpha.desktop", 0, false), usageWindow("zed.desktop") },
        { usageWindow("alpha.desktop") },
    };
    for (const auto& windows : fronts) {
        desk->setWindows(windows);
        watch.look();
    }
    EXPECT_EQ(
        usage.counts(), (std::map<std::string, int64_t> { { "alpha.desktop", 2 }, { "zed.desktop", 1 } }));
    EXPECT_EQ(catalog->entries().front().name, "Alpha") << "the most used first";
    EXPECT_EQ(catalog->entries().front().freq, 2);

    struct stat info { };
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AppUsage(file).counts(), usage.counts()) << "kept across restarts";

    std::ofstream(file) << R"({"alpha.desktop":-5,"zed.desktop":"many","ok.desktop":3})";
    EXPECT_EQ(AppUsage(file).counts(), (std::map<std::string, int64_t> { { "ok.desktop", 3 } }))
        << "only whole, non-negative counts are read";
}

} // namespace
} // namespace kovra
