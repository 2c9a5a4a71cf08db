// The wizard's side of the drag helper: which permissions have a list that takes a dragged app,
// showing the helper for one permission (its effective pane, its look, the way back to the
// wizard), hiding or confirming only that permission's helper, and the "+" line's picker path.
#pragma once

#include "app/host/permission_model.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/wizard_brand.h"

#include <set>

namespace kovra {

class VQDragCompanion {
public:
    enum class Mode { manualAdd, notInList };

    static VQDragCompanion& shared();
    /// The four privacy lists that take a dragged app.
    static const std::set<std::string>& dragCapablePanes();
    /// Whether the permission's effective pane (read live) takes a dragged app.
    static bool isDragCapable(const VQPermission& permission);
    /// The pane the person really visits: Input reading for Accessibility once that is on and
    /// input listening is denied.
    static std::string effectivePane(const VQPermission& permission);
    /// The accent the panel shows: the brand's accent text colour for the appearance.
    static std::function<QColor(bool dark)> accent(const VQWizardBrand& brand);

    void show(const VQWizardProduct& product, const VQWizardBrand& brand, const VQPermission& permission,
        Mode mode);
    void hide();
    void hideIfFor(const std::string& id);
    void confirmIfFor(const std::string& id);
    /// True while the drag helper holds a panel.
    bool isShowing() const { return VQPermissionDragHelper::shared().isShowing(); }
    const std::optional<std::string>& permissionID() const { return permissionID_; }

    static bool selftest();

private:
    VQDragCompanion() = default;
    std::optional<std::string> permissionID_;
};

} // namespace kovra
