// What the deep-access cases share: the figures they print (the form scripts/demo --deep-access
// reads) and the PNGs of the road grabbed from the host's X display when KOVRA_DEEP_ACCESS_SHOTS
// names a folder.
#pragma once

#include "x_client.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace host_role::deep {

using DeepClock = std::chrono::steady_clock;

inline double deepMs(DeepClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

/// One figure of the road: "[ measure  ] <name>: <ms> ms".
inline void deepFigure(const std::string& name, double ms)
{
    std::printf("[ measure  ] %s: %.0f ms\n", name.c_str(), ms);
    std::fflush(stdout);
}

/// The shots folder KOVRA_DEEP_ACCESS_SHOTS names (made when missing); none without one.
inline std::optional<QString> deepShotFolder()
{
    const QString folder = qEnvironmentVariable("KOVRA_DEEP_ACCESS_SHOTS");
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt;
    return folder;
}

inline QImage deepImage(int width, int height, const std::vector<uint8_t>& bgra)
{
    return QImage(bgra.data(), width, height, width * 4, QImage::Format_RGB32).copy();
}

/// The host's screen (or one window of it) now, as `name`.png in the shots folder.
inline void deepShot(const std::string& display, const QString& name, uint32_t window = 0)
{
    const auto folder = deepShotFolder();
    if (!folder)
        return;
    const auto grab = kovra::glass::grabWindow(display, window);
    if (grab)
        deepImage(grab->width, grab->height, grab->bgra).save(*folder + "/" + name + ".png");
}

} // namespace host_role::deep
