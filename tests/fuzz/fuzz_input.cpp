#include "fuzz_input.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdlib>

namespace kovra::fuzz {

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
