#pragma once
// Test helper: leaves room on an Xvfb to widen its framebuffer. Xvfb's largest screen is the one it
// was started with, so a display started large is set to a smaller mode and framebuffer with
// xrandr; RandR may then grow it back up to the size it started with.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <string>

namespace kovra::test {

inline bool runXrandr(const std::string& display, const QStringList& arguments)
{
    QProcess xrandr;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    xrandr.setProcessEnvironment(env);
    xrandr.start(QStringLiteral("xrandr"), arguments);
    return xrandr.waitForFinished(10000) && xrandr.exitStatus() == QProcess::NormalExit && xrandr.exitCode() == 0;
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
