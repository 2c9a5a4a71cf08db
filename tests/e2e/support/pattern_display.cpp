#include "pattern_display.h"

#include "kovra_build_paths.h"
#include "support/xvfb_room.h"

namespace kovra::test {

PatternDisplay::PatternDisplay(int width, int height, int fps, bool shade, bool roomToGrow, bool belowWindows)
    : xvfb_(roomToGrow ? width * 3 : width, roomToGrow ? height * 3 : height)
{
    if (!xvfb_.ok())
        return;
    if (roomToGrow)
        shaped_ = shrinkXvfb(xvfb_.display(), width, height);
    // Fork and exec, as for every test child: see ZadivurServerChild.
    platform::ProcessSpec job;
    job.program = KOVRA_TEST_PATTERN_PATH;
    job.arguments = { "--fps", std::to_string(fps) };
    if (shade)
        job.arguments.insert(job.arguments.end(), { "--shade", "1" });
    if (belowWindows)
        job.arguments.insert(job.arguments.end(), { "--below", "1" });
    job.environment = platform::currentEnvironment();
    (*job.environment)["DISPLAY"] = xvfb_.display();
    job.standardOutput = platform::ChildOutput::inherit;
    job.dieWithParent = true; // even when the test crashes
    try {
        pattern_ = platform::ChildProcess::start(job);
    } catch (const platform::ProcessError&) {
        pattern_.reset(); // ok() says so
    }
}

PatternDisplay::~PatternDisplay()
{
    if (pattern_)
        pattern_->stop(std::chrono::seconds(3));
}

std::optional<uint16_t> readPatternCounter(const uint8_t* bgra, int stride, int width, int height)
{
    if (!bgra || width < 256 || height < 16)
        return std::nullopt;
    uint16_t value = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t* p = bgra + 8 * stride + (bit * 16 + 8) * 4;
        const int luma = (p[0] + 2 * p[1] + p[2]) / 4;
        if (luma > 170)
            value |= uint16_t(1u << bit);
        else if (luma > 85)
            return std::nullopt;
    }
    return value;
}

} // namespace kovra::test
