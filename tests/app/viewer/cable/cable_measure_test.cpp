// How the cable picture is measured: the pacing reading and its line, the ten-second reading and
// its give-up rule, and the frame trace's rows, file and row cap.
#include "app/viewer/cable/cable_stats.h"
#include "app/viewer/cable/cable_trace.h"
#include "cable/cable_clock.h"
#include "cable/cable_pacing.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace kovra::viewer {
namespace {

namespace CablePacing = cable::CablePacing;

TEST(CablePacing, GapsAndSlotsCountInRefreshes)
{
    // At 120 Hz: 8.3 ms is one refresh, 4 ms rounds to none, 4.2 ms to one.
    EXPECT_EQ(
        CablePacing::spacing({ 0, 0.0083, 0.0123, 0.0165 }, 120), (CablePacing::Spacing { 1, 2, 0, 0, 0 }));
    EXPECT_EQ(CablePacing::spacing({ 0, 0.1 }, 120), (CablePacing::Spacing { 0, 0, 0, 0, 1 }));
    EXPECT_FALSE(CablePacing::spacing({ 0, 0.1 }, 0));
    EXPECT_FALSE(CablePacing::spacing({ 0 }, 60));
    EXPECT_FALSE(CablePacing::spacing({ 0, NAN }, 60));
    // At 60 Hz: 1.01 refreshes after drawing is the next, 1.03 the second.
    EXPECT_EQ(CablePacing::slot(1, 1 + 1.01 / 60, 60), 1);
    EXPECT_EQ(CablePacing::slot(1, 1 + 1.03 / 60, 60), 2);
    EXPECT_FALSE(CablePacing::slot(2, 1, 60)) << "presented before drawn";
    EXPECT_FALSE(CablePacing::slot(0, 1, 60));
    EXPECT_EQ(CablePacing::slotCounts({ { 1, 1.001 }, { 1, 1 + 2.5 / 60 }, { 1, 1.2 }, { 2, 1 } }, 60),
        (CablePacing::Slots { 1, 0, 1, 1 }));
}

TEST(CablePacing, TheReadingAndItsLine)
{
    CablePacing::Surface surface;
    surface.pictureW = 1920;
    surface.pictureH = 1080;
    const auto empty = CablePacing::reading({}, 60);
    EXPECT_EQ(empty.shown, 0);
    const auto emptyLine = CablePacing::line(empty, {}, surface);
    EXPECT_EQ(emptyLine,
        "gaps between shown frames NOT MEASURED (fewer than two frames reached the screen); drawable wait "
        "NOT "
        "MEASURED (no frame reached the screen); time to the screen NOT MEASURED (no frame reached the "
        "screen); 0 "
        "asks for a drawable, 0 timed out, 0 with nothing new to draw, 0 not drawn, longest wait 0 ms; 2 "
        "drawables "
        "set (none seen), held for the refresh, picture 1920x1080 (its window NOT READ)");

    // Five frames 1/60 s apart; the third was presented before it was drawn, the fourth's
    // hand-over was never stamped (it counts for gaps and waits only).
    std::vector<CablePacing::Shown> shown;
    for (int i = 0; i < 5; ++i) {
        const double p = 10 + i / 60.0;
        shown.push_back({ p - 0.012, p - 0.014, p - 0.010, p - 0.008, p - 0.004, p, i % 2 });
    }
    shown[2].drawn = shown[2].presented + 0.001;
    shown[3].handed = 0;
    shown.push_back({ 1, 1, 1, 1, 1, 0, 0 }); // never presented: not usable
    const auto r = CablePacing::reading(shown, 60);
    EXPECT_EQ(r.shown, 5);
    EXPECT_EQ(r.spacing, (CablePacing::Spacing { 0, 4, 0, 0, 0 }));
    EXPECT_EQ(r.waitTimed, 5);
    EXPECT_EQ(r.arrivedDuringWait, 5);
    EXPECT_EQ(r.handoverTimed, 4);
    EXPECT_EQ(r.drawTimed, 3);
    EXPECT_EQ(r.afterDraw, (CablePacing::Slots { 3, 0, 0, 0 }));
    EXPECT_EQ(r.drawableIDsSeen, 2);
    ASSERT_TRUE(r.drawP50Ms);
    EXPECT_NEAR(*r.drawP50Ms, 4, 1e-6);
    surface.windowRead = true;
    surface.viewW = 2880;
    surface.viewH = 1800;
    surface.scale = 2;
    surface.fastestHz = 60;
    const auto text = CablePacing::line(r, { 7, 1, 2, 0, 16.4 }, surface);
    EXPECT_NE(
        text.find("(in refreshes of this screen's fastest, 60 Hz: 0 same, 4 one, 0 two, 0 three, 0 longer or "
                  "paused)"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "drawing took p50 4.00 p95 4.00 ms, then p50 4.00 p95 4.00 ms to the screen (timed for 3 of "
            "5); after drawing, shown on the next refresh 3, the second 0, the third 0, later 0"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("7 asks for a drawable, 1 timed out, 2 with nothing new to draw, 0 not drawn, "
                        "longest wait 16 ms"),
        std::string::npos);
    EXPECT_NE(
        text.find(
            "2 drawables set (2 ids seen), held for the refresh, picture 1920x1080 scaled to 2880x1620 in "
            "a 2880x1800 view at 2x"),
        std::string::npos)
        << text;
    surface.viewW = 1920;
    surface.viewH = 1200;
    EXPECT_TRUE(surface.oneToOne());
    // Fill and actual size: the presenter's own drawn size is what the line reports.
    surface.viewW = 2880;
    surface.shownW = 1920;
    surface.shownH = 1080;
    EXPECT_TRUE(surface.oneToOne());
    surface.shownW = 2880;
    surface.shownH = 1620;
    EXPECT_EQ(surface.fitted(), std::make_pair(2880, 1620));
}

TEST(CableStats, PercentilesAndTheGiveUpRule)
{
    EXPECT_EQ(cablestats::pct({ 5 }, 0.95), 5);
    EXPECT_EQ(cablestats::pct({ 1, 2, 3, 4 }, 0.95), 4);
    EXPECT_EQ(cable::percentile({ 1, 2, 3, 4 }, 0.95), 3);
    EXPECT_TRUE(std::isnan(cablestats::pct({}, 0.5)));
    struct Case {
        int before;
        bool visible;
        size_t frames, shown;
        int after;
        bool giveUp;
    };
    const Case cases[] = {
        { 0, true, 30, 0, 1, false },
        { 1, true, 30, 0, 2, true },
        { 1, true, 29, 0, 0, false },
        { 1, false, 300, 0, 0, false },
        { 1, true, 300, 1, 0, false },
    };
    for (const auto& c : cases) {
        const auto u = cablestats::undrawn(c.before, c.visible, c.frames, c.shown);
        EXPECT_EQ(u.count, c.after);
        EXPECT_EQ(u.giveUp, c.giveUp);
    }
}

TEST(CableStats, TenSecondsOfFramesReadAsOneLine)
{
    cablestats::Window w;
    w.seconds = 10;
    w.size = { 1920, 1080 };
    for (int i = 0; i < 600; ++i) {
        cable::CableViewer::FrameTiming t;
        t.frameId = uint64_t(i + 1);
        t.captureTime = i / 60.0;
        t.recvDone = t.captureTime + 0.004;
        t.bytes = 1000000;
        w.timings.push_back(t);
        CablePresenter::PresentSample s;
        s.frameId = t.frameId;
        s.captureTime = t.captureTime;
        s.recvDone = t.recvDone;
        s.presented = t.captureTime + 0.010;
        w.samples.push_back(s);
    }
    const auto m = cablestats::measure(w);
    EXPECT_EQ(
        m.line.rfind(
            "10 s: 60.0 frames/s received (60.0 shown), display-to-here p50 4.00 p95 4.00 ms, "
            "display-to-screen p50 10.00 p95 10.00 ms, 60 MB/s, 0 passed over, pixel checks 0 (0 wrong); "
            "gaps between shown frames p50 16.67",
            0),
        0u)
        << m.line;
    EXPECT_EQ(m.reading["frames"], 600);
    EXPECT_EQ(m.reading["window_read"], false);
    EXPECT_FALSE(m.reading.contains("view_width"));
    EXPECT_FALSE(m.reading.contains("spacing_one")) << "the screen's rate was not read";
    w.timings.clear();
    w.samples.clear();
    const auto none = cablestats::measure(w);
    EXPECT_NE(none.line.find(
                  "display-to-here p50 nan p95 nan ms, display-to-screen NOT MEASURED (this window is not "
                  "on screen)"),
        std::string::npos)
        << none.line;
}

TEST(CableTrace, RowsLeaveUnknownTimesEmpty)
{
    CableTrace::Frame f { 1234, 10.0125, 10.0131, 10.014, 10.01402, 0, -1, NAN, INFINITY, 0, 10.0166, 2 };
    EXPECT_EQ(CableTrace::row(f, 10), "1234,12.500,13.100,14.000,14.020,,,,,,16.600,2");
    EXPECT_EQ(CableTrace::mode(2, true, false, false), "loop2");
    EXPECT_EQ(CableTrace::mode(3, true, true, true), "link3-sweep");
    EXPECT_EQ(CableTrace::mode(2, false, false, false), "immediate2");
}

TEST(CableTrace, AFileStartsAtItsFirstFrameAndStopsAtThirtyThousandRows)
{
    QTemporaryDir dir;
    std::vector<std::string> lines;
    CableTraceFile trace;
    trace.folder = dir.path().toStdString();
    trace.log = [&](const std::string& l) { lines.push_back(l); };
    trace.write({}, "# title");
    EXPECT_FALSE(trace.open()) << "no file for an empty batch";
    std::vector<CableTrace::Frame> batch;
    for (int i = 0; i < 20000; ++i)
        batch.push_back({ uint64_t(i + 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 50.0 + (20000 - i) / 1000.0, 0 });
    trace.write(batch, "# title");
    ASSERT_TRUE(trace.open());
    const auto path = *trace.path();
    EXPECT_EQ(trace.rows(), 20000);
    trace.write(batch, "# title");
    EXPECT_FALSE(trace.open());
    EXPECT_TRUE(trace.full);
    EXPECT_EQ(lines.back(), "frame trace: closed (30000 rows, the file is full), 30000 rows");
    std::ifstream in(path);
    std::string first, header, row;
    std::getline(in, first);
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(first, "# title");
    EXPECT_EQ(header, CableTrace::kHeader);
    EXPECT_EQ(row, "20000,,,,,,,,,,0.000,0") << "sorted by presented time, the earliest is the base";
    int count = 2;
    while (std::getline(in, row))
        ++count;
    EXPECT_EQ(count, 30000 + 1);
}

} // namespace
} // namespace kovra::viewer
