// The lint over the permissions an app hands the wizard: every place where the copy or the wiring
// falls short (ids, bullets, the privacy boundary, what skipping costs, pane links, rows, pictures).
#pragma once

#include "app/host/permission_model.h"

namespace kovra {

struct VQPermissionLintFinding {
    std::string permissionID;
    std::string rule;
    std::string detail;
    std::string description() const { return "[" + permissionID + "] " + rule + ": " + detail; }
    bool operator==(const VQPermissionLintFinding&) const = default;
};

struct VQPermissionSpecLint {
    using ImageResolver = std::function<bool(const std::string& name, bool dark)>;
    static std::vector<VQPermissionLintFinding> check(
        const std::vector<VQPermissionSpec>& specs, const ImageResolver& resolveImage);
    /// With the app's own pictures.
    static std::vector<VQPermissionLintFinding> check(const std::vector<VQPermission>& permissions);
    /// A clean control passes and a bad decoy is caught; prints its one line.
    static bool selftest();
};

} // namespace kovra
