// The Done label's contrast rule: the boundary values of the rule and every scheme of the app's
// catalogue, light (accentFill) and dark (accent2), each reaching 4.5:1.
#include "app/reconnect/reconnect_contrast.h"
#include "app/shell/theme_store.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace C = VQReconnectContrast;

QColor gray(double level)
{
    const auto c = static_cast<float>(level);
    return QColor::fromRgbF(c, c, c);
}

TEST(ReconnectContrast, PrefersWhiteThenInkThenBlack)
{
    struct Case {
        const char* name;
        QColor fill;
        QColor label;
        double ratio;
    };
    const Case cases[] = {
        { "black", Qt::black, Qt::white, 21.0 },
        { "white", Qt::white, C::ink(), 17.4 },
        { "gray 0.48", gray(0.48), Qt::black, 4.92 },
        { "gray 0.55", gray(0.55), C::ink(), 5.2 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C::label(c.fill, false), c.label) << c.name;
        EXPECT_NEAR(C::achieved(c.fill, false), c.ratio, 0.06) << c.name;
    }
    // The weakest gray still clears the bar.
    double lowest = 100;
    for (int i = 0; i <= 1000; ++i)
        lowest = std::min(lowest, C::achieved(gray(i / 1000.0), std::nullopt));
    EXPECT_GE(lowest, 4.5);
    EXPECT_LT(lowest, 4.55);
    // A colour without an sRGB form gets white, and no ratio.
    EXPECT_EQ(C::label(QColor(), false), QColor(Qt::white));
    EXPECT_EQ(C::achieved(QColor(), false), 0);
}

TEST(ReconnectContrast, EverySchemeOfTheAppGetsAReadableDoneLabel)
{
    ASSERT_FALSE(ThemeCatalog::schemes().empty());
    for (const ThemeScheme& scheme : ThemeCatalog::schemes()) {
        const VQAppearanceColor accent(scheme.accentFill, scheme.accent2);
        for (const bool dark : { false, true }) {
            const double ratio = C::achieved(accent, dark);
            const QColor label = C::label(accent, dark);
            EXPECT_GE(ratio, 4.5) << scheme.id.toStdString() << (dark ? " dark" : " light");
            EXPECT_TRUE(label == QColor(Qt::white) || label == C::ink() || label == QColor(Qt::black));
            EXPECT_EQ(C::resolved(accent, dark), (dark ? scheme.accent2 : scheme.accentFill).toRgb());
        }
    }
}

} // namespace
} // namespace kovra
