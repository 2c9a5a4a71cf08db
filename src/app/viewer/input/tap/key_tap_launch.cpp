#include "app/viewer/input/tap/key_tap_launch.h"

#include "app/shell/launch_switches.h"
#include "app/shell/quit_sequence.h"
#include "app/viewer/input/tap/system_key_tap.h"

namespace kovra::viewer {

void attachKeyTapSwitches(LaunchSwitches& switches)
{
    switches.attach(
        QStringLiteral("--keyhook-selftest"), [](const QStringList&) { return SystemKeyTap::selftestCLI(); },
        QStringLiteral(
            "check the keyboard grab's health reading on this display (0 pass, 1 fail, 2 not measured)"),
        false);
    switches.attach(
        QStringLiteral("--remote-input-selftest"),
        [](const QStringList&) { return RemoteInputFile::selftestCLI(); },
        QStringLiteral("check the remote-input file writer (0 pass, 1 fail)"), false);
}

void installKeyTapQuitStep(QuitSequence& quit)
{
    quit.fill(QString::fromLatin1(QuitAnchor::keyTap), QStringLiteral("release"),
        std::chrono::milliseconds(1500), [](QuitDone done) {
            SystemKeyTap::shared().quitNow();
            done();
        });
}

} // namespace kovra::viewer
