#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QDir>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kovra {
namespace {

platform::Defaults defaultsIn(const test::TempHome& home)
{
    return platform::Defaults(std::filesystem::path(QDir(home.path()).filePath("theme.ini").toStdString()));
}

TEST(ThemeCatalog, SixSchemesAndTheFirstForAnUnknownId)
{
    QStringList ids;
    for (const auto& s : ThemeCatalog::schemes())
        ids << s.id;
    EXPECT_EQ(ids, (QStringList { "kovra", "ocean", "ember", "forest", "gold", "graphite" }));
    EXPECT_EQ(ThemeCatalog::scheme("ember").id, QStringLiteral("ember"));
    EXPECT_EQ(ThemeCatalog::scheme("no-such-scheme").id, QStringLiteral("kovra"));
    EXPECT_EQ(ThemeCatalog::scheme("").id, QStringLiteral("kovra"));
}

TEST(ThemeStore, SelectionPersistsUnderProTheme)
{
    test::TempHome home;
    {
        ThemeStore store(defaultsIn(home));
        EXPECT_EQ(store.schemeID(), QStringLiteral("kovra"));
        QSignalSpy changed(&store, &ThemeStore::schemeIDChanged);
        store.select("forest");
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(defaultsIn(home).string("pro_theme"), "forest");
    }
    ThemeStore reopened(defaultsIn(home));
    EXPECT_EQ(reopened.schemeID(), QStringLiteral("forest"));
    EXPECT_EQ(reopened.scheme().name, QStringLiteral("Forest"));
}

TEST(ThemeStore, AnUnknownStoredIdFallsBackToTheFirstScheme)
{
    test::TempHome home;
    defaultsIn(home).setString("pro_theme", "teal-from-a-newer-version");
    ThemeStore store(defaultsIn(home));
    EXPECT_EQ(store.scheme().id, QStringLiteral("kovra"));
}

TEST(ThemeStore, ApplyFromSyncWritesOnlyAChange)
{
    test::TempHome home;
    ThemeStore store(defaultsIn(home));
    QSignalSpy changed(&store, &ThemeStore::schemeIDChanged);

    store.applyFromSync("kovra"); // the current one: nothing stored, nothing signalled
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(defaultsIn(home).contains("pro_theme"));

    store.applyFromSync("unknown"); // resolves to the first scheme, which is current
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(defaultsIn(home).contains("pro_theme"));

    store.applyFromSync("gold");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(store.schemeID(), QStringLiteral("gold"));
    EXPECT_EQ(defaultsIn(home).string("pro_theme"), "gold");
}

TEST(Brand, PcColourFollowsOnlyTheOceanScheme)
{
    EXPECT_EQ(Brand::platformPC("kovra"), QColor::fromRgbF(0.18f, 0.608f, 1.0f));
    EXPECT_EQ(Brand::platformPC("ocean"), QColor::fromRgbF(0.839f, 0.788f, 0.702f));
    EXPECT_EQ(Brand::platformPC("graphite"), Brand::platformPC("kovra"));
    EXPECT_NEAR(Brand::line().alphaF(), 0.08, 0.001);
    EXPECT_EQ(Brand::ink().alpha(), 255);
}

} // namespace
} // namespace kovra
