// Test entry point for programs that need Qt on a real X display: a private Xvfb is started
// first and the Qt application opens it through the xcb platform (the clipboard, for one, is
// only real there). Listing the tests starts no server. Tests check
// kovra::test::onXvfbDisplay() and skip when the server could not start.
#include "xvfb_test_main.h"

#include "platform/application_end.h"
#include "platform/glib_criticals.h"
#include "temp_home.h"
#include "xvfb_server.h"

#include "skip_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <unistd.h>

namespace kovra::test {
namespace {
bool g_onXvfb = false;

// Mesa's software GL under AddressSanitizer. llvmpipe's compiler registers unwind tables for its
// generated code, and the sanitizer's full unwinding at every allocation (scripts/test's
// fast_unwind_on_malloc=0) then locks up in libgcc's unwinder lock: softpipe draws the same
// without it. And Mesa unloads its driver once the last context goes, after which LeakSanitizer
// no longer sees what the driver's own globals still hold: the driver is kept loaded.
void softwareGLForAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    if (!qEnvironmentVariableIsSet("GALLIUM_DRIVER"))
        qputenv("GALLIUM_DRIVER", "softpipe");
    for (const char* driver : { "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so" })
        if (::access(driver, R_OK) == 0 && dlopen(driver, RTLD_NOW | RTLD_NODELETE))
            break;
#endif
}
} // namespace
bool onXvfbDisplay()
{
    return g_onXvfb;
}
} // namespace kovra::test

int main(int argc, char** argv)
{
    // G_DEBUG=fatal-criticals (the closing cases) lets the media stack's one known upstream
    // critical through; every other one still aborts.
    kovra::platform::tolerateKnownUpstreamCriticals();
    // The programs tests start stay in the tray at a plain launch; a test about the home window
    // starts them without this.
    if (!qEnvironmentVariableIsSet("KOVRA_LAUNCH_QUIET"))
        qputenv("KOVRA_LAUNCH_QUIET", "1");
    // No test reads or writes the real home's settings.
    kovra::test::useTemporaryHomeForTheProcess();
    bool listing = false;
    for (int k = 1; k < argc; ++k) {
        listing = listing || std::strncmp(argv[k], "--gtest_list_tests", 18) == 0;
    }
    std::optional<kovra::test::XvfbServer> xvfb;
    if (!listing) {
        // 640x480 unless the program's tests ask for more (KOVRA_TEST_XVFB_SIZE=<w>x<h>).
        int width = 640, height = 480;
        const QList<QByteArray> size = qgetenv("KOVRA_TEST_XVFB_SIZE").split('x');
        if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0) {
            width = size[0].toInt();
            height = size[1].toInt();
        }
        xvfb.emplace(width, height);
    }
    if (xvfb && xvfb->ok()) {
        qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        kovra::test::g_onXvfb = true;
        kovra::test::softwareGLForAddressSanitizer();
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    kovra::test::recordSkippedCases();
    int result = 0;
    {
        // Closed before the display goes away.
        QApplication app(argc, argv);
        app.setApplicationName(QStringLiteral("kovra-xvfb-tests"));
        result = RUN_ALL_TESTS();
        kovra::platform::endBeforeApplication(); // the media stack, while the application stands
    }
    return result;
}
