#include "app/viewer/bar/bar_placing.h"
#include "app/viewer/bar/bar_store.h"
#include "support/temp_home.h"

#include <QDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

platform::Defaults testDefaults(const test::TempHome& home)
{
    return platform::Defaults(QDir(home.path()).filePath("bar.ini").toStdString());
}

TEST(SessionBarStoreTest, FreshInstallStoresTheMigratedSizeAndRehomes)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    defaults.setString("viewer.bar.placement", R"({"anchor":"bottomCenter"})");
    SessionBarStore store(defaults);
    EXPECT_EQ(store.placement().anchor, BarAnchor::topCenter); // removed before it was read
    EXPECT_EQ(store.size(), SessionBarStore::BarSize::large);
    EXPECT_EQ(defaults.string("viewer.bar.size"), "large");
    EXPECT_FALSE(store.detached());
    EXPECT_TRUE(store.detachedVertical());
    EXPECT_FALSE(store.touchSize());
    EXPECT_FALSE(store.belowMenuBar());
    EXPECT_FALSE(defaults.contains("viewer.bar.placement"));
    EXPECT_TRUE(defaults.boolValue("viewer.bar.rehomed.133"));

    // Once re-homed, a stored placement is read; a write stores it at once.
    defaults.setString("viewer.bar.placement", R"({"anchor":"bottomCenter"})");
    SessionBarStore again(defaults);
    EXPECT_EQ(again.placement().anchor, BarAnchor::bottomCenter);
    again.setPlacement({ BarAnchor::leadingTop });
    EXPECT_EQ(defaults.string("viewer.bar.placement"), R"({"anchor":"leadingTop"})");
    EXPECT_EQ(SessionBarStore(defaults).placement().anchor, BarAnchor::leadingTop);
}

TEST(SessionBarStoreTest, SizeMigrationAndFallbacks)
{
    struct Case {
        const char* what;
        std::optional<std::string> size;
        std::optional<bool> compact;
        std::optional<std::string> style;
        SessionBarStore::BarSize expected;
    };
    using S = SessionBarStore::BarSize;
    const Case cases[] = {
        { "stored size wins", "micro", true, "minimal", S::micro },
        { "compact wins over minimal", std::nullopt, true, "minimal", S::small },
        { "minimal style", std::nullopt, false, "minimal", S::medium },
        { "unknown size text migrates", "huge", std::nullopt, std::nullopt, S::large },
        { "other style", std::nullopt, std::nullopt, "full", S::large },
    };
    for (const auto& c : cases) {
        test::TempHome home;
        auto defaults = testDefaults(home);
        if (c.size)
            defaults.setString("viewer.bar.size", *c.size);
        if (c.compact)
            defaults.setBool("viewer.bar.compact", *c.compact);
        if (c.style)
            defaults.setString("viewer.bar.style", *c.style);
        defaults.setString("viewer.bar.detachedVertical", "sideways"); // not a Bool: counts as true
        SessionBarStore store(defaults);
        EXPECT_EQ(store.size(), c.expected) << c.what;
        EXPECT_EQ(defaults.string("viewer.bar.size"), SessionBarStore::sizeRaw(c.expected)) << c.what;
        EXPECT_TRUE(store.detachedVertical()) << c.what;
    }
}

TEST(SessionBarStoreTest, CompactAndStyle)
{
    test::TempHome home;
    SessionBarStore store(testDefaults(home));
    using S = SessionBarStore::BarSize;
    const struct {
        S from;
        bool compact;
        S to;
    } cases[] = { { S::micro, false, S::large }, { S::medium, false, S::medium },
        { S::large, true, S::small }, { S::small, false, S::large } };
    for (const auto& c : cases) {
        store.setSize(c.from);
        store.setCompact(c.compact);
        EXPECT_EQ(store.size(), c.to);
        EXPECT_EQ(store.compact(), c.to == S::micro || c.to == S::small);
    }
    store.setSize(S::medium);
    EXPECT_EQ(store.style(), SessionBarStore::BarStyle::minimal);
    store.setSize(S::micro);
    EXPECT_EQ(store.style(), SessionBarStore::BarStyle::full);
}

TEST(BarPlacementTest, DecodesBothForms)
{
    const struct {
        const char* text;
        std::optional<BarAnchor> expected;
    } cases[] = {
        { R"({"anchor":"trailingBottom"})", BarAnchor::trailingBottom },
        { R"({"dock":"bottom","unit":[0.8,0.5]})", BarAnchor::bottomTrailing },
        { R"({"dock":"bottom","unit":[0.1,0.5]})", BarAnchor::bottomLeading },
        { R"({"dock":"bottom"})", BarAnchor::bottomCenter },
        { R"({"dock":"bottom","unit":"x"})", BarAnchor::bottomCenter },
        { R"({"dock":"leading","unit":[0.9,0]})", BarAnchor::leadingCenter },
        { R"({"dock":"trailing"})", BarAnchor::trailingCenter },
        { R"({"dock":"top"})", BarAnchor::topCenter },
        { R"({"dock":7,"unit":[0.9,0]})", BarAnchor::topTrailing },
        { R"({"anchor":"nowhere","dock":"leading"})", BarAnchor::leadingCenter },
        { "not json", std::nullopt },
        { "[1,2]", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto placement = BarPlacement::fromJson(c.text);
        EXPECT_EQ(placement ? std::optional<BarAnchor>(placement->anchor) : std::nullopt, c.expected)
            << c.text;
    }
    for (const BarAnchor a : BarAnchors::all)
        EXPECT_EQ(BarPlacement::fromJson(BarPlacement { a }.toJson())->anchor, a);
}

TEST(BarAnchorTest, ZoneRects)
{
    const auto zone = [](BarAnchor a, double w, double h, double inset = 0) {
        return BarAnchors::zoneRect(a, QSizeF(w, h), inset);
    };
    EXPECT_EQ(zone(BarAnchor::topCenter, 500, 400), QRectF(184, 10, 132, 34));
    const QRectF side = zone(BarAnchor::leadingTop, 500, 400);
    EXPECT_EQ(side.topLeft(), QPointF(10, 52));
    EXPECT_DOUBLE_EQ(side.width(), 34);
    EXPECT_NEAR(side.height(), 98.67, 0.01);
    EXPECT_EQ(zone(BarAnchor::bottomTrailing, 500, 400), QRectF(500 - 52 - 132, 356, 132, 34));
    EXPECT_EQ(zone(BarAnchor::trailingBottom, 500, 400).x(), 456);
    EXPECT_EQ(zone(BarAnchor::topLeading, 2000, 400).width(), 158); // upper clamp
    for (const BarAnchor a : BarAnchors::all) {
        const QRectF r = zone(a, 200, 150);
        EXPECT_DOUBLE_EQ(BarAnchors::isSide(a) ? r.height() : r.width(), 44) << BarAnchors::rawValue(a);
    }
    // The top row follows the inset; the columns do not.
    EXPECT_EQ(zone(BarAnchor::topLeading, 500, 400, 32).y(), 42);
    EXPECT_EQ(zone(BarAnchor::leadingTop, 500, 400, 32).y(), 52);
}

TEST(BarAnchorTest, NamesRoundTrip)
{
    for (const BarAnchor a : BarAnchors::all)
        EXPECT_EQ(BarAnchors::fromRaw(BarAnchors::rawValue(a)), a);
    EXPECT_EQ(BarAnchors::fromRaw("TopCenter"), std::nullopt);
    EXPECT_EQ(BarAnchors::label(BarAnchor::trailingTop), "Right top");
    EXPECT_EQ(BarAnchors::menuTitle(BarAnchor::leadingBottom), "Left edge, lower");
    EXPECT_EQ(BarAnchors::menuGlyph(BarAnchor::bottomCenter), "arrow.down.to.line.compact");
}

TEST(FloatingSurfacesTest, Available)
{
    FloatingSurfaces surfaces;
    surfaces.claim(FloatingSurfaces::sessionBarId, BarAnchor::topCenter);
    EXPECT_EQ(surfaces.available(FloatingSurfaces::sessionBarId).size(), 12u);
    surfaces.claim("other", BarAnchor::topCenter);
    const auto eleven = surfaces.available(FloatingSurfaces::sessionBarId);
    ASSERT_EQ(eleven.size(), 11u);
    EXPECT_EQ(std::count(eleven.begin(), eleven.end(), BarAnchor::topCenter), 0);
    EXPECT_EQ(eleven.front(), BarAnchor::topLeading);
    int i = 0;
    for (const BarAnchor a : BarAnchors::all)
        surfaces.claim("s" + std::to_string(i++), a);
    EXPECT_EQ(surfaces.available(FloatingSurfaces::sessionBarId).size(), 12u);
    surfaces.unclaim("other");
    EXPECT_EQ(surfaces.claims().count("other"), 0u);
}

TEST(BarPlacingTest, InsetsAndShifts)
{
    EXPECT_EQ(BarPlacing::topInset(false, 37), 0);
    EXPECT_EQ(BarPlacing::topInset(true, 24), 32);
    EXPECT_EQ(BarPlacing::topInset(true, 37), 45);
    EXPECT_EQ(BarPlacing::topInset(true, 60), 48);
    const struct {
        std::optional<std::string> orientation;
        std::optional<double> tile;
        double expected;
    } docks[] = { { std::nullopt, 64, 16 }, { "bottom", 32, 12 }, { "left", 64, 0 }, { "", std::nullopt, 12 },
        { "bottom", 1000, 152 } };
    for (const auto& d : docks)
        EXPECT_EQ(BarPlacing::dockInset(d.orientation, d.tile), d.expected);
    EXPECT_EQ(BarPlacing::verticalShift(BarAnchor::bottomCenter, 32, 16), -16);
    EXPECT_EQ(BarPlacing::verticalShift(BarAnchor::trailingBottom, 32, 16), -68);
    EXPECT_EQ(BarPlacing::verticalShift(BarAnchor::topLeading, 32, 16), 32);
    EXPECT_EQ(BarPlacing::verticalShift(BarAnchor::leadingTop, 32, 16), 52);
    EXPECT_EQ(BarPlacing::verticalShift(BarAnchor::leadingCenter, 32, 16), 0);
    EXPECT_TRUE(BarPlacing::effectiveCompact(false, BarAnchor::trailingCenter));
    EXPECT_FALSE(BarPlacing::effectiveCompact(false, BarAnchor::bottomCenter));
}

TEST(BarPlacingTest, RestingCentreAndTarget)
{
    const QSizeF window(800, 600);
    const std::vector<BarAnchor> all(BarAnchors::all.begin(), BarAnchors::all.end());
    // Unmeasured bars count as 260 × 34.
    EXPECT_EQ(BarPlacing::restingCenter(BarAnchor::topLeading, window, QSizeF(), 0), QPointF(138, 25));
    EXPECT_EQ(BarPlacing::restingCenter(BarAnchor::trailingBottom, window, QSizeF(40, 200), 32),
        QPointF(772, 600 - 8 - 100 - 52));
    EXPECT_EQ(BarPlacing::restingCenter(BarAnchor::topCenter, window, QSizeF(300, 40), 32), QPointF(400, 60));

    const QPointF rest = BarPlacing::restingCenter(BarAnchor::bottomCenter, window, QSizeF(300, 40), 0);
    EXPECT_EQ(
        BarPlacing::target(BarAnchor::bottomCenter, rest + QPointF(6, -5), window, QSizeF(300, 40), 0, all),
        BarAnchor::bottomCenter); // a wiggle keeps the anchor
    EXPECT_EQ(BarPlacing::target(BarAnchor::bottomCenter, QPointF(30, 300), window, QSizeF(300, 40), 0, all),
        BarAnchor::leadingCenter);
    EXPECT_EQ(BarPlacing::target(BarAnchor::bottomCenter, QPointF(700, 10), window, QSizeF(300, 40), 0, all),
        BarAnchor::topTrailing);
    // Equal distances: the earlier available anchor.
    const QPointF between = (BarAnchors::zoneRect(BarAnchor::topLeading, window, 0).center()
                                + BarAnchors::zoneRect(BarAnchor::topCenter, window, 0).center())
        / 2;
    EXPECT_EQ(BarPlacing::target(BarAnchor::bottomCenter, between, window, QSizeF(300, 40), 0, all),
        BarAnchor::topLeading);
    // A taken stored anchor is left even for a wiggle.
    std::vector<BarAnchor> withoutBottom = all;
    std::erase(withoutBottom, BarAnchor::bottomCenter);
    EXPECT_NE(BarPlacing::target(BarAnchor::bottomCenter, rest, window, QSizeF(300, 40), 0, withoutBottom),
        BarAnchor::bottomCenter);
    EXPECT_EQ(BarPlacing::target(BarAnchor::bottomCenter, rest, QSizeF(0, 600), QSizeF(), 0, all),
        BarAnchor::topCenter);
}

} // namespace
} // namespace kovra
