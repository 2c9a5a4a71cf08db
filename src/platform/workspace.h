// The desktop's applications: those running now (processes owning a top-level window), those
// installed (XDG desktop entries, the desktop id standing for a bundle identifier), their icons
// from the icon theme, the on-screen windows, and starting an application from its parsed Exec
// line (never through a shell). Backends: X11 with the XDG folders, and the sim.
#pragma once

#include "platform/screen_capture.h"

#include <QImage>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::platform {

/// One installed application: an XDG desktop entry of type Application that is shown in menus.
struct DesktopEntry {
    std::string desktopId; // the file's id ("org.example.Editor"), our bundle identifier
    std::string name; // Name
    std::filesystem::path file; // the .desktop file
    std::string exec; // Exec, as written (after the string escapes)
    std::string icon; // Icon: a theme name or an absolute path
    std::string startupWMClass; // StartupWMClass
    bool operator==(const DesktopEntry&) const = default;
};

/// One running application.
struct WorkspaceApp {
    int32_t processId = 0;
    std::optional<std::string> name; // its desktop entry's name, else its window class, else comm
    std::optional<std::string> bundleId; // its desktop id, else its executable's file name
    std::optional<std::filesystem::path> bundlePath; // its .desktop file, else its executable
    std::string icon; // icon name of its desktop entry; empty when unknown
    bool regular = false; // owns an ordinary (layer 0) top-level window
    bool operator==(const WorkspaceApp&) const = default;
};

/// Parses one desktop entry file's text. nullopt unless its [Desktop Entry] group has Type
/// Application, a Name and an Exec, and neither NoDisplay nor Hidden is true.
std::optional<DesktopEntry> parseDesktopEntry(
    const std::string& text, const std::string& desktopId, const std::filesystem::path& file);

/// The argument vector of an Exec value: words split as the desktop entry format quotes them,
/// field codes expanded. %f %F %u %U become "--" and `paths` (nothing without paths), so a path
/// never reads as an option; %c is the name, %k the entry's file, %i "--icon" and the icon;
/// %% is "%". nullopt for an unterminated quote or an empty result.
std::optional<std::vector<std::string>> execArgv(
    const std::string& exec, const DesktopEntry& entry, const std::vector<std::string>& paths = {});

/// The applications folders, most important first: $XDG_DATA_HOME (or ~/.local/share) then each
/// of $XDG_DATA_DIRS (or /usr/local/share:/usr/share), each with "applications" appended.
std::vector<std::filesystem::path> applicationDirectories();
/// The entries of those folders (subfolders give ids joined with "-"); an id found in an earlier
/// folder hides the same id in later ones. Sorted by id.
std::vector<DesktopEntry> scanDesktopEntries(const std::vector<std::filesystem::path>& directories);

/// The picture of an icon property in the EWMH form (width, height, then width × height ARGB
/// pixels, again for each size): the smallest at least `pixels` wide, else the largest; nullopt
/// when the data holds none whole.
std::optional<QImage> iconFromCardinals(const std::vector<uint32_t>& data, int pixels);

/// The file of a theme icon: an absolute path as it is, else the hicolor theme and pixmaps of the
/// data folders, the size nearest `pixels` preferred, PNG and XPM only. nullopt when none.
std::optional<std::filesystem::path> findIconFile(const std::string& icon, int pixels);

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::string backendName() const = 0;
    /// Running applications in the order the system lists them (by process id here).
    virtual std::vector<WorkspaceApp> runningApplications() = 0;
    /// Installed applications (the catalogue's source).
    virtual std::vector<DesktopEntry> installedApplications() = 0;
    /// On-screen windows, front-most first, desktop windows left out.
    virtual std::vector<WindowInfo> onScreenWindows() = 0;
    /// Active displays in the platform's order.
    virtual std::vector<DisplayInfo> activeDisplays() = 0;
    /// The icon of a theme name or path, as an image; nullopt when none can be read.
    virtual std::optional<QImage> iconImage(const std::string& icon, int pixels) = 0;
    /// A running application's own icon: its desktop entry's, else the one its windows carry
    /// (_NET_WM_ICON on X11), else the icon theme's by its name in lower case.
    virtual std::optional<QImage> applicationIcon(const WorkspaceApp& app, int pixels);
    /// Starts the application of a .desktop file (its Exec vector) or an executable, without
    /// waiting for it. An error text, or nullopt once started.
    virtual std::optional<std::string> open(const std::filesystem::path& target) = 0;

    // Arranging other programs' windows (ids of onScreenWindows(); frames in desktop coordinates
    // of the window itself, without decorations). Each is false when the window is gone.
    /// Moves and resizes the window: asked of the window manager, set directly when none runs.
    virtual bool moveResizeWindow(uint32_t windowId, const CaptureRect& frame) = 0;
    /// Whether the window is in full screen.
    virtual bool windowFullScreen(uint32_t windowId) = 0;
    /// Minimises the window (unmaps it when no window manager runs).
    virtual bool hideWindow(uint32_t windowId) = 0;
    /// Shows a hidden window again.
    virtual bool showWindow(uint32_t windowId) = 0;
    /// Brings the window to the front and gives it the keyboard: asked of the window manager as a
    /// pager asks (a manager may still refuse to steal the focus), raised directly when none runs.
    virtual bool activateWindow(uint32_t windowId) = 0;
    /// The desktop's visible area without panels and docks (the window manager's work area);
    /// nullopt when none says.
    virtual std::optional<CaptureRect> workArea() { return std::nullopt; }
    /// Whether a window manager runs (without one, hiding a window unmaps it for good).
    virtual bool windowManaged() { return true; }
};

enum class WorkspaceBackend { x11, sim };

/// X11: the display `displayName` ($DISPLAY when empty), nullptr when it does not open.
std::shared_ptr<Workspace> makeWorkspace(WorkspaceBackend backend, const std::string& displayName = {});

/// Sim: answers what a test sets and records what it is asked to open.
class SimWorkspace final : public Workspace {
public:
    std::string backendName() const override { return "sim"; }
    std::vector<WorkspaceApp> runningApplications() override;
    std::vector<DesktopEntry> installedApplications() override;
    std::vector<WindowInfo> onScreenWindows() override;
    std::vector<DisplayInfo> activeDisplays() override;
    std::optional<QImage> iconImage(const std::string& icon, int pixels) override;
    std::optional<std::string> open(const std::filesystem::path& target) override;
    bool moveResizeWindow(uint32_t windowId, const CaptureRect& frame) override;
    bool windowFullScreen(uint32_t windowId) override;
    bool hideWindow(uint32_t windowId) override;
    bool showWindow(uint32_t windowId) override;
    /// Moves the window to the front of onScreenWindows().
    bool activateWindow(uint32_t windowId) override;
    bool windowManaged() override { return managed; }
    /// What windowManaged() answers.
    bool managed = true;

    void setRunning(std::vector<WorkspaceApp> apps);
    void setInstalled(std::vector<DesktopEntry> entries);
    void setWindows(std::vector<WindowInfo> windows);
    void setDisplays(std::vector<DisplayInfo> displays);
    /// Icons by name; a name without one has no icon.
    void setIcon(const std::string& icon, QImage image);
    /// The answer of open(); nullopt: success.
    void setOpenFailure(std::optional<std::string> failure);
    std::vector<std::filesystem::path> opened() const;
    /// Windows set full screen (the rest are windowed).
    void setFullScreen(std::set<uint32_t> windows);
    std::optional<CaptureRect> workArea() override;
    void setWorkArea(std::optional<CaptureRect> area);

private:
    mutable std::mutex lock_;
    std::vector<WorkspaceApp> running_;
    std::vector<DesktopEntry> installed_;
    std::vector<WindowInfo> windows_;
    std::vector<DisplayInfo> displays_;
    std::map<std::string, QImage> icons_;
    std::optional<std::string> openFailure_;
    std::vector<std::filesystem::path> opened_;
    std::set<uint32_t> fullScreen_;
    std::vector<WindowInfo> hidden_;
    std::optional<CaptureRect> workArea_;
};

} // namespace kovra::platform
