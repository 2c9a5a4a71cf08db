#include "app/permissions/drag/drag_helper_types.h"

#include "app/host/permission_probes.h"

namespace kovra {

namespace {

constexpr const char* kPanePrefix = "x-apple.systempreferences:com.apple.preference.security?";

const char* anchor(VQDragPane pane)
{
    switch (pane) {
    case VQDragPane::accessibility:
        return "Privacy_Accessibility";
    case VQDragPane::screenRecording:
        return "Privacy_ScreenCapture";
    case VQDragPane::inputMonitoring:
        return "Privacy_ListenEvent";
    case VQDragPane::fullDiskAccess:
        return "Privacy_AllFiles";
    }
    return "";
}

} // namespace

const std::vector<VQDragPane>& VQDragPanes::all()
{
    static const std::vector<VQDragPane> panes { VQDragPane::accessibility, VQDragPane::screenRecording,
        VQDragPane::inputMonitoring, VQDragPane::fullDiskAccess };
    return panes;
}

std::string VQDragPanes::rawValue(VQDragPane pane)
{
    switch (pane) {
    case VQDragPane::accessibility:
        return "accessibility";
    case VQDragPane::screenRecording:
        return "screenRecording";
    case VQDragPane::inputMonitoring:
        return "inputMonitoring";
    case VQDragPane::fullDiskAccess:
        return "fullDiskAccess";
    }
    return {};
}

std::optional<VQDragPane> VQDragPanes::fromRawValue(const std::string& raw)
{
    for (const VQDragPane pane : all())
        if (rawValue(pane) == raw)
            return pane;
    return std::nullopt;
}

std::string VQDragPanes::settingsURL(VQDragPane pane)
{
    return std::string(kPanePrefix) + anchor(pane);
}

std::optional<VQDragPane> VQDragPanes::fromSettingsURL(const std::string& url)
{
    for (const VQDragPane pane : all())
        if (settingsURL(pane) == url)
            return pane;
    return std::nullopt;
}

std::string VQDragPanes::title(VQDragPane pane)
{
    switch (pane) {
    case VQDragPane::accessibility:
        return VQPermissionProbes::accessibilityPaneName();
    case VQDragPane::screenRecording:
        return "Screen Recording";
    case VQDragPane::inputMonitoring:
        return VQPermissionProbes::inputReadingPaneName();
    case VQDragPane::fullDiskAccess:
        return "Full Disk Access";
    }
    return {};
}

const char* rawValue(VQDragMode mode)
{
    return mode == VQDragMode::add ? "add" : "notInList";
}

VQDragSkin VQDragSkin::forBundle(const std::optional<std::string>& bundleID)
{
    if (bundleID && (*bundleID == "com.ostrel.kovradesktop" || *bundleID == "com.morvith.kovraassist"))
        return kovra();
    return standard();
}

VQDragHelperModel::VQDragHelperModel(std::string appName_, std::string paneTitle_, VQDragMode mode_,
    std::string itemURL_, QPixmap icon_, std::function<QColor(bool)> accent_, VQDragSkin skin_,
    QObject* parent)
    : QObject(parent)
    , appName(std::move(appName_))
    , paneTitle(std::move(paneTitle_))
    , mode(mode_)
    , itemURL(std::move(itemURL_))
    , icon(std::move(icon_))
    , accent(std::move(accent_))
    , skin(skin_)
{
}

void VQDragHelperModel::setGranted(bool granted)
{
    if (granted == granted_)
        return;
    granted_ = granted;
    emit grantedChanged();
}

std::string VQDragHelperModel::headline() const
{
    if (granted_)
        return appName + " can now use " + paneTitle;
    if (mode == VQDragMode::add)
        return "Drag " + appName + " to the list above to allow " + paneTitle;
    return "Not listed? Drag " + appName + " up to allow " + paneTitle;
}

std::string VQDragHelperModel::glassLine() const
{
    if (granted_)
        return "Can now use " + paneTitle;
    if (mode == VQDragMode::add)
        return "Drag up to allow " + paneTitle;
    return "Not listed? Drag up to allow " + paneTitle;
}

std::string VQDragHelperModel::accessibilityHeadline() const
{
    if (granted_)
        return headline();
    return "Allow " + paneTitle + " for " + appName + ". Drag the " + appName
        + " tile up into the list, or press the plus button under the list and select " + appName + ".";
}

} // namespace kovra
