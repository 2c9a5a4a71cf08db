#pragma once
// Test helper: leaves room on an Xvfb to widen its framebuffer. Xvfb's largest screen is the one it
// was started with, so a display started large is set to a smaller mode and framebuffer with
// xrandr; RandR may then grow it back up to the size it started with.

#include "platform/process_runner.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <string>
#include <vector>

namespace kovra::test {

// Started by fork and exec (platform::runProcess): QProcess's vfork-style start hides the test
// process's locks from ThreadSanitizer.
inline bool runXrandr(const std::string& display, const QStringList& arguments)
{
    platform::ProcessSpec job { "xrandr" };
    for (const QString& a : arguments)
        job.arguments.push_back(a.toStdString());
    auto env = platform::currentEnvironment();
    env["DISPLAY"] = display;
    job.environment = std::move(env);
    try {
        return platform::runProcess(job, std::chrono::seconds(10)).status.succeeded();
    } catch (const platform::ProcessError&) {
        return false;
    }
}

/// Puts Xvfb's one output on a `width` × `height` mode over a framebuffer of that size.
inline bool shrinkXvfb(const std::string& display, int width, int height)
{
    const QString name = QStringLiteral("kovra%1x%2").arg(width).arg(height);
    // A mode line only needs to be valid; Xvfb does not time anything by it.
    const QStringList mode { QStringLiteral("--newmode"), name, QStringLiteral("60"), QString::number(width),
        QString::number(width + 8), QString::number(width + 16), QString::number(width + 24),
        QString::number(height), QString::number(height + 2), QString::number(height + 4),
        QString::number(height + 6) };
    const QString size = QStringLiteral("%1x%2").arg(width).arg(height);
    return runXrandr(display, mode) && runXrandr(display, { "--addmode", "screen", name })
        && runXrandr(display, { "--output", "screen", "--mode", name, "--fb", size });
}

} // namespace kovra::test
