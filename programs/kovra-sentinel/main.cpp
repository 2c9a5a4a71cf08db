// kovra-sentinel: Kovra Lock's watchdog. While the host lock is on it watches the lock flag the
// app keeps fresh; when the app that locked ends or stops answering, it gives the keyboard and
// mouse back and locks the desktop session with the system's own lock screen.
//   kovra-sentinel [--data-dir <folder>] [--log-file <file>] [--display <name>]
//   kovra-sentinel --selftest
// The folder may also come as KOVRA_DATA_DIR (a user unit does not see the app's environment).
#include "platform/paths.h"
#include "sentinel.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kovra::sentinel::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--selftest") == 0)
            return kovra::sentinel::selfTest();
    }
    if (const char* env = std::getenv("KOVRA_DATA_DIR"); env && *env)
        options.dataFolder = env;
    if (const char* env = std::getenv("DISPLAY"))
        options.display = env;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0)
            options.dataFolder = argv[++i];
        else if (std::strcmp(argv[i], "--log-file") == 0)
            options.logFile = argv[++i];
        else if (std::strcmp(argv[i], "--display") == 0)
            options.display = argv[++i];
    }
    if (options.logFile.empty())
        options.logFile = kovra::platform::Paths::logs() / "kovra-lock-watchdog.log";
    // The D-Bus calls to logind need an application object; its event loop never runs.
    QCoreApplication app(argc, argv);
    return kovra::sentinel::runAgent(options);
}
