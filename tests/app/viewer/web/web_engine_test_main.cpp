// The main of the programs that test Chromium's web view: it wants a runtime folder, shared GL
// contexts and its switches before the application exists.
#include "app/ui/web/key_forwarding_web_view.h"
#include "platform/application_end.h"
#include "platform/glib_criticals.h"
#include "support/temp_home.h"

#include "support/skip_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <unistd.h>

int main(int argc, char** argv)
{
    // G_DEBUG=fatal-criticals (the closing cases) lets the media stack's one known upstream
    // critical through; every other one still aborts.
    kovra::platform::tolerateKnownUpstreamCriticals();
    // The programs tests start stay in the tray at a plain launch (the home window would cover a
    // host's shared screen).
    if (!qEnvironmentVariableIsSet("KOVRA_LAUNCH_QUIET"))
        qputenv("KOVRA_LAUNCH_QUIET", "1");
    // No test reads or writes the real home's settings.
    kovra::test::useTemporaryHomeForTheProcess();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kovra::ui::web::prepareWebEngine();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu");
    testing::InitGoogleTest(&argc, argv);
    kovra::test::recordSkippedCases();
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
        kovra::platform::endBeforeApplication(); // the media stack, while the application stands
    }
    return result;
}
