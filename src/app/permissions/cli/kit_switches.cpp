#include "app/permissions/cli/kit_switches.h"

#include "app/permissions/drag/drag_companion.h"
#include "app/permissions/drag/drag_guide.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/wizard/permission_screen.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_switches.h"

#include <QCoreApplication>

namespace kovra {

namespace {

// The whole argument vector as the kit reads it: the program first.
std::vector<std::string> wholeVector(const QStringList& arguments)
{
    std::vector<std::string> out { "kovra-desktop" };
    for (const QString& a : arguments)
        out.push_back(a.toStdString());
    return out;
}

} // namespace

void installPermissionKitSwitches(AppShell& shell)
{
    auto& switches = shell.switches();
    switches.attach(
        QStringLiteral("--permission-windowshot"),
        [](const QStringList& arguments) {
            const auto folder
                = LaunchSwitches::valueAfter(arguments, QStringLiteral("--permission-windowshot"));
            if (!folder)
                return LaunchSwitches::usageError(
                    QStringLiteral("--permission-windowshot"), QStringLiteral("<dir>"));
            KovraPermissionWizard::configure(false, true);
            return VQPermissionWizard::runWindowshotCLI(folder->toStdString());
        },
        QStringLiteral("<dir>: renders every wizard page (dark and light) and the drag card as PNG, "
                       "with a fit report (0 all written and fitting, 1 not)"));
    switches.attach(
        QString::fromLatin1(VQLegacyIdentityRepair::cliFlag),
        [](const QStringList& arguments) {
            const auto all = wholeVector(arguments);
            KovraPermissionWizard::configure(false, true);
            return VQLegacyIdentityRepair::runCLI(all);
        },
        QStringLiteral("print the plan for grants and copies of older identities of the app: --dry-run, "
                       "--apply to carry it out, or --selftest"),
        false);
    switches.attach(
        QStringLiteral("--permission-lint"),
        [](const QStringList& arguments) {
            KovraPermissionWizard::configure(false, false);
            return VQPermissionWizard::runLintCLI(wholeVector(arguments));
        },
        QStringLiteral("check the permissions the app hands the wizard (1 a finding); --selftest runs the "
                       "kit's self-tests (--force-fail: its stale-grant decoy must fail); --drag-demo [pane] [--seconds N] [--out dir] runs the drag helper "
                       "live (needs VQ_DRAG_DEMO=1 and 120 s idle)"));
    // The wizard window's close hides the drag helper; its permission pages show, confirm and hide
    // the drag companion for their own permission and place the inline drag guide.
    VQPermissionWizard::world().hideDragHelper = [] { VQDragCompanion::shared().hide(); };
    VQPermissionPageCompanion::confirm
        = [](const std::string& id) { VQDragCompanion::shared().confirmIfFor(id); };
    VQPermissionPageCompanion::hide = [](const std::string& id) { VQDragCompanion::shared().hideIfFor(id); };
    VQPermissionPageCompanion::isDragCapable
        = [](const VQPermission& p) { return VQDragCompanion::isDragCapable(p); };
    VQPermissionPageCompanion::showManualAdd = [](const VQPermission& p) {
        VQPermissionWizard::showDragCompanion(p, VQDragCompanion::Mode::manualAdd);
    };
    VQPermissionPageCompanion::plusLine = &VQPermissionWizard::plusLine;
    VQPermissionPageCompanion::dragGuide
        = [](const VQResolvedBrand& brand, const std::string& appName) -> QWidget* {
        return new DragGuide(brand, appName);
    };
}

} // namespace kovra
