// This app's configuration of the permission wizard kit: the product, its brand, the two grants
// the host needs (screen capture and input posting), and the kit's place in the launch: the
// "--permission-check" answer, the configuration at launch, the fresh-process check, the stale
// recheck, and the tray's and home window's calls (present, prompts).
#pragma once

#include "app/permissions/permission_wizard.h"

namespace kovra {

class AppShell;

struct KovraPermissionWizard {
    static const VQWizardProduct& product();
    static const VQWizardBrand& brand();
    /// Probes read the host controller's screenOK and axOK (main thread).
    static const std::vector<VQPermission>& permissions();
    /// The same list probing the Permissions facility directly (runs without a host controller).
    static std::vector<VQPermission> hostFreePermissions();
    static std::function<bool()> hostFreeProbe(const std::string& id);
    static void configure(bool writeState, bool hostFree);

    static constexpr const char* captureFlag = "--permission-shot";
    /// The page a "--permission-shot" run shows: the word after the flag ("summary" without one).
    struct CaptureRequest {
        std::string page = "summary";
        int initialStep = -1;
        bool light = false;
        bool waiting = false;
    };
    static CaptureRequest captureRequest(const std::vector<std::string>& arguments, int permissionCount);
    /// Opens one page (every permission off) for a screenshot; `arguments` without the program.
    static void presentForCapture(const std::vector<std::string>& arguments);
};

/// Attaches "--permission-check" and fills the launch's permission-kit step.
void installPermissionKit(AppShell& shell);

} // namespace kovra
