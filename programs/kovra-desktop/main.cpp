// kovra-desktop: the application (host and viewer roles in one program).
#include "app/shell/app_shell.h"

int main(int argc, char** argv)
{
    kovra::AppShell shell({ .version = QStringLiteral(KOVRA_VERSION), .build = QStringLiteral(KOVRA_BUILD) });
    return shell.run(argc, argv);
}
