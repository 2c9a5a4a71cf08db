#include "pattern_display.h"

#include "kovra_build_paths.h"

#include <QProcessEnvironment>

#include <csignal>
#include <sys/prctl.h>

namespace kovra::test {

PatternDisplay::PatternDisplay(int width, int height, int fps)
    : xvfb_(width, height)
{
    if (!xvfb_.ok())
        return;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb_.display()));
    pattern_.setProcessEnvironment(env);
    pattern_.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child dies with the test process, even when the test crashes.
    pattern_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    pattern_.start(KOVRA_TEST_PATTERN_PATH, { "--fps", QString::number(fps) });
    pattern_.waitForStarted(3000);
}

PatternDisplay::~PatternDisplay()
{
    if (pattern_.state() == QProcess::NotRunning)
        return;
    pattern_.terminate();
    if (!pattern_.waitForFinished(3000)) {
        pattern_.kill();
        pattern_.waitForFinished(3000);
    }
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
