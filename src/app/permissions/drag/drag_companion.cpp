#include "app/permissions/drag/drag_companion.h"

#include "app/host/permission_probes.h"
#include "app/permissions/permission_wizard.h"

#include <QApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace kovra {

VQDragCompanion& VQDragCompanion::shared()
{
    static VQDragCompanion companion;
    return companion;
}

const std::set<std::string>& VQDragCompanion::dragCapablePanes()
{
    static const std::set<std::string> panes = [] {
        std::set<std::string> out;
        for (const VQDragPane pane : VQDragPanes::all())
            out.insert(VQDragPanes::settingsURL(pane));
        return out;
    }();
    return panes;
}

std::string VQDragCompanion::effectivePane(const VQPermission& permission)
{
    return VQPermissionProbes::paneFor(
        permission.settingsURL, VQPermissionProbes::listenEventDenied(), VQPermissionProbes::accessibility());
}

bool VQDragCompanion::isDragCapable(const VQPermission& permission)
{
    return dragCapablePanes().count(effectivePane(permission)) > 0;
}

std::function<QColor(bool)> VQDragCompanion::accent(const VQWizardBrand& brand)
{
    return [brand](bool dark) { return VQResolvedBrand(brand, dark).accentText; };
}

void VQDragCompanion::show(
    const VQWizardProduct& product, const VQWizardBrand& brand, const VQPermission& permission, Mode mode)
{
    const auto pane = VQDragPanes::fromSettingsURL(effectivePane(permission));
    if (!pane)
        return;
    permissionID_ = permission.id;
    VQPermissionDragHelper::Request request;
    request.appName = product.name;
    request.pane = *pane;
    request.mode = mode == Mode::manualAdd ? VQDragMode::add : VQDragMode::notInList;
    request.accent = accent(brand);
    request.openSettings = false;
    request.onBack = [] {
        // Back to the wizard: its window in front with the focus, when it exists.
        auto& world = VQPermissionWizard::world();
        if (world.windowOpen && world.windowOpen() && world.showWindow)
            world.showWindow(true);
        else
            VQPermissionDragHelper::returnToApp();
    };
    VQPermissionDragHelper::shared().present(std::move(request));
}

void VQDragCompanion::hide()
{
    permissionID_.reset();
    VQPermissionDragHelper::shared().hide();
}

void VQDragCompanion::hideIfFor(const std::string& id)
{
    if (permissionID_ && *permissionID_ == id)
        hide();
}

void VQDragCompanion::confirmIfFor(const std::string& id)
{
    if (!(permissionID_ && *permissionID_ == id))
        return;
    permissionID_.reset();
    VQPermissionDragHelper::shared().confirmGranted(std::nullopt);
}

bool VQDragCompanion::selftest()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
    const bool helper = VQPermissionDragHelper::selftest();
    std::vector<std::string> failed;
    struct Case {
        const std::string* url;
        bool capable;
        const char* failure;
    };
    for (const Case& c :
        { Case { &VQPermissionProbes::Pane::accessibility, true, "Accessibility drag-capable" },
            Case { &VQPermissionProbes::Pane::fullDisk, true, "Full Disk Access drag-capable" },
            Case { &VQPermissionProbes::Pane::microphone, false, "Microphone decoy" },
            Case { &VQPermissionProbes::Pane::loginItems, false, "Login Items decoy" } }) {
        VQPermission p;
        p.id = "x";
        p.title = "X";
        p.benefit = "b";
        p.bullets = { "a", "b", "c" };
        p.boundary = "boundary";
        p.settingsURL = *c.url;
        if (isDragCapable(p) != c.capable)
            failed.push_back(c.failure);
    }
    if (failed.empty()) {
        std::fputs("drag-companion adapter selftest OK (2 capable, 2 decoys)\n", stdout);
    } else {
        std::string line = "drag-companion adapter selftest FAILED: ";
        for (std::size_t i = 0; i < failed.size(); ++i)
            line += (i ? "; " : "") + failed[i];
        std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
    return helper && failed.empty();
}

// ---- the wizard's entries

void VQPermissionWizard::showDragCompanion(const VQPermission& permission, VQDragCompanion::Mode mode)
{
    if (!brand)
        return;
    VQDragCompanion::shared().show(product, *brand, permission, mode);
}

std::string VQPermissionWizard::pickerPath(const std::string& bundle, const std::string& home)
{
    const std::filesystem::path path(bundle);
    const std::string name = path.stem().string();
    const std::string folder = path.parent_path().lexically_normal().string();
    std::string trimmedHome = std::filesystem::path(home).lexically_normal().string();
    while (trimmedHome.size() > 1 && trimmedHome.back() == '/')
        trimmedHome.pop_back();
    if (folder == "/Applications")
        return "Applications > " + name;
    if (folder == trimmedHome + "/Applications")
        return "Applications in your home folder > " + name;
    return std::filesystem::path(folder).filename().string() + " > " + name;
}

std::optional<std::string> VQPermissionWizard::plusLine(
    const VQPermission& permission, const std::string& bundlePath)
{
    if (!VQDragCompanion::isDragCapable(permission))
        return std::nullopt;
    const char* home = std::getenv("HOME");
    return "Not in the list? Click + under it and choose " + pickerPath(bundlePath, home ? home : "") + ".";
}

} // namespace kovra
