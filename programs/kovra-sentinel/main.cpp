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

namespace {

constexpr const char* kUsage
    = "usage: kovra-sentinel [--data-dir <folder>] [--log-file <file>] [--display <name>]\n"
      "       kovra-sentinel --selftest | --help\n"
      "\n"
      "Kovra Lock's watchdog. While the host lock is on it watches the lock flag that kovra-desktop\n"
      "keeps fresh; when the app ends or stops answering, it gives the keyboard and mouse back and\n"
      "locks the session with the desktop's own lock screen (logind). It runs as the systemd user\n"
      "unit kovra-sentinel.service; starting it by hand is for testing.\n"
      "\n"
      "  --data-dir <folder>   where the lock flag lives (default: KOVRA_DATA_DIR, else the app's data "
      "folder)\n"
      "  --log-file <file>     its log (default: kovra-lock-watchdog.log in the app's Logs folder)\n"
      "  --display <name>      the X display whose input it gives back (default: DISPLAY)\n"
      "  --selftest            run the watchdog's rules as named cases and exit (0 when all pass)\n"
      "  --help, -h            print this help and exit\n";

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kovra::sentinel::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--selftest") == 0)
            return kovra::sentinel::selfTest();
    }
    if (const char* env = std::getenv("KOVRA_DATA_DIR"); env && *env)
        options.dataFolder = env;
    if (const char* env = std::getenv("DISPLAY"))
        options.display = env;
    for (int i = 1; i < argc; ++i) {
        const bool takesValue = std::strcmp(argv[i], "--data-dir") == 0
            || std::strcmp(argv[i], "--log-file") == 0 || std::strcmp(argv[i], "--display") == 0;
        if (!takesValue) {
            std::fprintf(stderr, "kovra-sentinel: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "kovra-sentinel: %s needs a value (see --help)\n", argv[i]);
            return 2;
        }
        if (std::strcmp(argv[i], "--data-dir") == 0)
            options.dataFolder = argv[++i];
        else if (std::strcmp(argv[i], "--log-file") == 0)
            options.logFile = argv[++i];
        else
            options.display = argv[++i];
    }
    if (options.logFile.empty())
        options.logFile = kovra::platform::Paths::logs() / "kovra-lock-watchdog.log";
    // The D-Bus calls to logind need an application object; its event loop never runs.
    QCoreApplication app(argc, argv);
    return kovra::sentinel::runAgent(options);
}
