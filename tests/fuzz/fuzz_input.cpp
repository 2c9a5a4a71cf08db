#include "fuzz_input.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdlib>
#include <filesystem>

namespace kovra::fuzz {

const std::string& privateHome()
{
    static const std::string home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovra-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        for (const char* name :
            { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME" })
            ::setenv(name, pattern.c_str(), 1);
        return pattern;
    }();
    // Removed as the process ends.
    static const struct Sweep {
        ~Sweep()
        {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        }
    } sweep;
    return home;
}

void ensureCoreApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "kovra-fuzz";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

void drainEvents()
{
    for (int pass = 0; pass < 20; ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace kovra::fuzz
