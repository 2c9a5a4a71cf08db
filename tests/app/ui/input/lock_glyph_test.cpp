// The "Locked" level's padlock as the capture chip paints it: no text font carries a padlock, so
// a glyph from one drew a missing-glyph box. The shape is read from an offscreen grab.
#include "app/shell/theme_store.h"
#include "app/ui/input/immersion_chip.h"
#include "app/ui/input/immersion_hud.h"
#include "support/temp_home.h"

#include <QImage>
#include <gtest/gtest.h>

#include <cmath>

namespace kovra::ui {
namespace {

TEST(LockGlyph, TheLockedChipDrawsAPadlockNotABox)
{
    test::TempHome home;
    platform::Defaults defaults { std::filesystem::path(home.path().toStdString()) / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    ImmersionChip chip(theme);
    chip.setState(viewer::CaptureLevel::locked, true, std::nullopt);
    chip.resize(chip.sizeHint());
    const QImage image = chip.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QColor ink = ImmersionInk::label();
    const auto inked = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green())
            + std::abs(c.blue() - ink.blue())
            < 90;
    };
    // The glyph's columns: from the chip's padding to the first gap of a few ink-free columns.
    const int dpr = int(std::round(image.devicePixelRatio()));
    const int left = 6 * dpr;
    int first = -1, right = left;
    for (int x = left, blank = 0, seen = 0; x < image.width() && blank < 2 * dpr; ++x) {
        bool any = false;
        for (int y = 2 * dpr; y < image.height() - 2 * dpr; ++y)
            any = any || inked(x, y);
        seen += any ? 1 : 0;
        blank = any ? 0 : blank + (seen > 0);
        if (any)
            right = x;
        if (any && first < 0)
            first = x;
    }
    // Per row: how wide the ink spans, and whether the row is filled across.
    int widest = 0, firstRowWidth = -1, filledRows = 0;
    for (int y = 2 * dpr; y < image.height() - 2 * dpr; ++y) {
        int from = -1, to = -1, count = 0;
        for (int x = first; x <= right; ++x)
            if (inked(x, y)) {
                from = from < 0 ? x : from;
                to = x;
                ++count;
            }
        if (from < 0)
            continue;
        const int width = to - from + 1;
        if (firstRowWidth < 0)
            firstRowWidth = width;
        widest = std::max(widest, width);
        if (count >= 0.8 * (right - first + 1))
            ++filledRows;
    }
    ASSERT_GE(first, 0) << "no glyph drawn";
    ASSERT_GT(widest, 3) << "no glyph drawn";
    // A padlock: the shackle's top narrower than the body, and a solid body. A missing-glyph box
    // is as wide at its top as anywhere, and hollow.
    EXPECT_LT(firstRowWidth, 0.8 * widest);
    EXPECT_GE(filledRows, 3 * dpr);
}

} // namespace
} // namespace kovra::ui
