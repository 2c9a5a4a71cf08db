// The host's audit over loopback: a capture whose change report misses the change (it names rows
// 0-10 while rows 70-80 changed). Trusting the reports alone, the viewer keeps the old rows; with
// the audit the missed strips go out too, are counted and described once.
#include "cable/cable_sealing.h"
#include "cable_test_support.h"

#include <gtest/gtest.h>

using namespace kovra::cable;
using namespace kovra::cable::test;
namespace platform = kovra::platform;

namespace {

uint32_t auditPattern(int x, int y)
{
    return 0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8
        | uint32_t((x ^ y) & 0xFF);
}

} // namespace

TEST(CableAudit, CatchesStripsTheChangeReportMissed)
{
    const int fd = CableSocket::listen("127.0.0.1", 0, "lo");
    if (fd < 0)
        GTEST_SKIP() << "cannot pin a socket to lo here";
    ::close(fd);
    for (const bool audited : { false, true }) {
        const std::string secret = CableKeys::freshSecret();
        Lines hostLines, viewerLines;
        CableHost::Options o("127.0.0.1", 0, secret);
        o.stripRows = 16;
        o.trustReports = true;
        o.auditDirty = audited;
        o.log = hostLines.sink();
        HostRun run(o);
        ASSERT_TRUE(run.start()) << hostLines.all();
        auto first = picture(kTestW, kTestH, auditPattern);
        feed(run.host, first);
        CableViewer::Options vo("127.0.0.1", run.port, secret);
        vo.log = viewerLines.sink();
        ViewerRun v(vo);
        ASSERT_TRUE(v.start()) << viewerLines.all() << hostLines.all();
        ASSERT_TRUE(waitUntil([&] { return v.viewer.frameCount() == 1; })) << hostLines.all();
        // Samples without a complete picture in between: an idle one, a blank one, an idle one.
        for (const auto status :
            { platform::FrameStatus::idle, platform::FrameStatus::blank, platform::FrameStatus::idle }) {
            platform::CaptureSample incomplete;
            incomplete.info = platform::FrameInfo {};
            incomplete.info->status = status;
            run.host.deliver(incomplete);
        }
        auto second = picture(
            kTestW, kTestH, [](int x, int y) { return y >= 70 && y <= 80 ? 0xFF123456u : auditPattern(x, y); });
        for (int y = 0; y <= 10; ++y) // the reported rows change too, so the report is not empty
            std::memset(second->planeData(0) + size_t(y) * second->planeStride(0), 0x40, size_t(kTestW) * 4);
        feed(run.host, second, { { 0, 0, double(kTestW), 11 } });
        ASSERT_TRUE(waitUntil([&] { return v.viewer.frameCount() == 2; })) << hostLines.all();
        EXPECT_EQ(frontMatches(v.viewer, *second), audited) << (audited ? "audited" : "reports trusted");
        const auto counts = run.host.auditCounts();
        EXPECT_EQ(counts.missStrips, audited ? 2u : 0u); // rows 70-80: strips 4 and 5
        EXPECT_EQ(counts.missFrames, audited ? 1u : 0u);
        EXPECT_EQ(
            hostLines.count("host: audit: frame 2: 2 strip(s) changed that this frame was not going to carry "
                            "(strips 4,5): 3520 pixel(s) in x 0...319, y 70...80; first was "),
            audited ? 1 : 0)
            << hostLines.all();
        // The line names the change report the frame was built from and the incomplete samples.
        EXPECT_EQ(hostLines.count("(points); reports since the last frame: 0,0 320x11; frames not marked "
                                  "complete since the last check, by status: [1: 2, 2: 1]"),
            audited ? 1 : 0)
            << hostLines.all();
    }
}

// A change report on the miss line: at most four rectangles, the rest counted, whole points.
TEST(CableAudit, DescribesAChangeReport)
{
    using R = platform::CaptureRect;
    const struct {
        std::vector<R> rects;
        std::string text;
    } cases[] = {
        { {}, "none" },
        { { { 0.5, 10.9, 100.2, 20 } }, "0,10 100x20" },
        { { { 0, 0, 1, 1 }, { 1, 1, 2, 2 }, { 2, 2, 3, 3 }, { 3, 3, 4, 4 } },
            "0,0 1x1 | 1,1 2x2 | 2,2 3x3 | 3,3 4x4" },
        { { { 0, 0, 1, 1 }, { 1, 1, 2, 2 }, { 2, 2, 3, 3 }, { 3, 3, 4, 4 }, { 4, 4, 5, 5 }, { 5, 5, 6, 6 } },
            "0,0 1x1 | 1,1 2x2 | 2,2 3x3 | 3,3 4x4 (+2 more)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CableAudit::describeReport(c.rects), c.text);
}
