// kovra-desktop: the application (host and viewer roles in one program).
#include "app/host/host_controller.h"
#include "app/shell/app_shell.h"

int main(int argc, char** argv)
{
    kovra::AppShell shell({ .version = QStringLiteral(KOVRA_VERSION), .build = QStringLiteral(KOVRA_BUILD) });
    shell.onApplicationReady = [](kovra::AppShell& app) {
        // At quit the host leaves its rooms and stops its local servers, whatever ended the app.
        kovra::HostController::shared().installQuitSteps(*app.quit());
    };
    return shell.run(argc, argv);
}
