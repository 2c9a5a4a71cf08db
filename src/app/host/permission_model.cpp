#include "app/host/permission_model.h"

#include "app/host/plug_in/plug_in_screen.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace kovra {

namespace {

std::vector<std::filesystem::path> imageFolders()
{
    std::vector<std::filesystem::path> folders;
    if (QCoreApplication::instance())
        folders.push_back(std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
            / "../share/kovra-desktop/permissions");
    folders.push_back(std::filesystem::path(KOVRA_SOURCE_SHARE_DIR) / "permissions");
    return folders;
}

std::optional<QImage> namedImage(const std::string& name)
{
    for (const auto& folder : imageFolders()) {
        const QString file = QString::fromStdString((folder / (name + ".png")).string());
        if (!QFile::exists(file))
            continue;
        QImage image(file);
        if (!image.isNull())
            return image;
    }
    return std::nullopt;
}

std::mutex identityLock;
std::optional<AppIdentity>& identitySlot()
{
    static std::optional<AppIdentity> slot;
    return slot;
}

AppIdentity ownIdentity()
{
    AppIdentity identity;
    identity.bundleID = PlugInAndGo::kovraBundleIDs[0];
    std::error_code error;
    identity.bundlePath = std::filesystem::read_symlink("/proc/self/exe", error);
    identity.executable = identity.bundlePath;
    identity.parentPID = static_cast<int>(::getppid());
    for (const auto& entry : platform::scanDesktopEntries(platform::applicationDirectories()))
        if (entry.desktopId == "kovra-desktop" || entry.desktopId == PlugInAndGo::kovraBundleIDs[0]) {
            identity.displayName = entry.name;
            break;
        }
    return identity;
}

} // namespace

std::optional<QImage> VQPermission::resolveDialogImage(const std::string& name, bool dark)
{
    if (auto variant = namedImage(name + (dark ? "-dark" : "-light")))
        return variant;
    return namedImage(name);
}

VQPermissionSpec VQPermissionSpec::from(const VQPermission& p)
{
    return { p.id, p.title, p.benefit, p.bullets, p.boundary, p.settingsURL, p.isOptional, p.costOfSkipping,
        p.rowsToTick, p.requiresManualDrag, p.dialogImageName, {} };
}

const char* VQOwnedBundleFolder::rawValue(Disposition disposition)
{
    return disposition == Disposition::remove ? "remove" : "rename";
}

std::string VQOwnedBundleFolder::resolvedPath() const
{
    std::string expanded = path;
    if (!expanded.empty() && expanded[0] == '~')
        expanded = platform::Paths::home().string() + expanded.substr(1);
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(expanded, error);
    if (error)
        resolved = std::filesystem::path(expanded).lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string VQWizardProduct::bundleDisplayName() const
{
    const auto& shown = AppIdentity::current().displayName;
    return shown ? *shown : name;
}

const platform::Defaults& vqStore()
{
    static const platform::Defaults store = [] {
        const char* suite = std::getenv("KOVRA_DEFAULTS_SUITE");
        if (suite && *suite) {
            try {
                return platform::Defaults::suite(suite);
            } catch (const std::invalid_argument&) {
            }
        }
        return platform::Defaults::standard();
    }();
    return store;
}

const AppIdentity& AppIdentity::current()
{
    std::lock_guard lock(identityLock);
    auto& slot = identitySlot();
    if (!slot)
        slot = ownIdentity();
    return *slot;
}

void AppIdentity::set(AppIdentity identity)
{
    std::lock_guard lock(identityLock);
    identitySlot() = std::move(identity);
}

void AppIdentity::reset()
{
    std::lock_guard lock(identityLock);
    identitySlot().reset();
}

} // namespace kovra
