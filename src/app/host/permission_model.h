// The permission wizard kit's records: one privacy permission as the app configures it, the
// plain copy the lint reads, the product the wizard serves and the folders it owns, plus the
// kit's settings store and this app copy's identity on Linux.
#pragma once

#include "platform/defaults.h"

#include <QImage>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kovra {

/// A builder of a view for the dark (true) or light appearance.
using VQViewBuilder = std::function<QWidget*(bool dark)>;

/// One privacy permission. Copying shares the closures.
struct VQPermission {
    std::string id;
    std::string title;
    std::string benefit;
    std::vector<std::string> bullets;
    std::string boundary;
    std::string settingsURL;
    std::function<bool()> probe;
    /// The system's switch for it is on though it is not granted; empty on X (no such switch).
    std::function<bool()> checkboxProbe;
    std::function<void()> request; ///< empty when absent
    bool isOptional = false;
    std::optional<std::string> costOfSkipping;
    std::vector<std::string> rowsToTick;
    std::optional<std::string> dialogImageName;
    VQViewBuilder hero; ///< empty when absent
    bool requiresManualDrag = false;
    bool rowsAreAllRequired = true;
    std::optional<std::string> rowNote;
    bool restartsOnStaleGrant = false;

    /// The picture `name`-dark or -light, else `name` itself, from the app's resources.
    static std::optional<QImage> resolveDialogImage(const std::string& name, bool dark);
    /// The System Settings pane the permission is granted in now (reads the live grants).
    std::string paneTitle() const;
};

/// The plain copy the lint inspects. One made from a permission carries no probe.
struct VQPermissionSpec {
    std::string id;
    std::string title;
    std::string benefit;
    std::vector<std::string> bullets;
    std::string boundary;
    std::string settingsURL;
    bool isOptional = false;
    std::optional<std::string> costOfSkipping;
    std::vector<std::string> rowsToTick;
    bool requiresManualDrag = false;
    std::optional<std::string> dialogImageName;
    std::function<bool()> probe;

    static VQPermissionSpec from(const VQPermission& permission);
};

/// A folder that belongs to the product, where older copies are removed or moved aside.
struct VQOwnedBundleFolder {
    enum class Disposition { remove, rename };
    static const char* rawValue(Disposition disposition);

    std::string path; ///< may begin with "~"
    Disposition disposition = Disposition::remove;
    /// "~" expanded, links resolved, standardized.
    std::string resolvedPath() const;
    bool operator==(const VQOwnedBundleFolder&) const = default;
};

/// The product the wizard serves.
struct VQWizardProduct {
    std::string name = "App";
    std::string slug = "app";
    std::optional<std::string> reopenHint;
    std::optional<std::string> summaryLead;
    std::vector<std::string> legacyBundleIdentifiers;
    std::vector<VQOwnedBundleFolder> ownedBundleFolders;
    /// This app copy's listed name (its desktop entry's Name), else `name`.
    std::string bundleDisplayName() const;
};

/// The kit's settings store: the suite named by KOVRA_DEFAULTS_SUITE when set and not empty (and
/// openable), else the app's standard settings. Chosen once per process.
const platform::Defaults& vqStore();

/// This app copy on Linux: its bundle identifier, its location and executable, its desktop entry.
/// Tests replace it with `setAppIdentity`.
struct AppIdentity {
    std::optional<std::string> bundleID;
    std::filesystem::path bundlePath; ///< the running executable
    std::filesystem::path executable; ///< the installed executable fresh copies are started from
    std::optional<std::string> displayName; ///< the desktop entry's Name
    int parentPID = 0;

    static const AppIdentity& current();
    static void set(AppIdentity identity);
    /// Back to the process's own identity.
    static void reset();
};

} // namespace kovra
