// The X11 workspace: running applications from the window manager's client list and /proc,
// installed ones from the XDG desktop entries, icons from the icon theme or the windows' own.
#include "platform/process_runner.h"
#include "platform/workspace.h"
#include "platform/x11/x11_desktop.h"

#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

namespace kovra::platform {
namespace {

std::string lowerWorkspaceText(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string executableName(int32_t pid)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.filename().string();
}

// The desktop entry a running process belongs to: by StartupWMClass, by desktop id (or its last
// dotted part) against the window class, then by the Exec program against the executable.
const DesktopEntry* entryForProcess(
    const std::vector<DesktopEntry>& entries, const std::string& className, const std::string& exe)
{
    const std::string cls = lowerWorkspaceText(className);
    for (const auto& e : entries) {
        if (!e.startupWMClass.empty() && lowerWorkspaceText(e.startupWMClass) == cls)
            return &e;
    }
    for (const auto& e : entries) {
        const std::string id = lowerWorkspaceText(e.desktopId);
        const auto dot = id.rfind('.');
        if (!cls.empty() && (id == cls || (dot != std::string::npos && id.substr(dot + 1) == cls)))
            return &e;
    }
    if (!exe.empty()) {
        for (const auto& e : entries) {
            auto argv = execArgv(e.exec, e);
            if (argv && std::filesystem::path(argv->front()).filename() == exe)
                return &e;
        }
    }
    return nullptr;
}

// Top-level windows with their owner's process filled in where the window does not name it.
std::vector<x11::TopLevelWindow> windowsWithOwners(x11::XcbConnection& conn)
{
    auto windows = x11::listTopLevelWindows(conn, false);
    for (auto& w : windows) {
        if (w.processId > 0)
            continue;
        w.processId = x11::processOwningWindow(conn, w.info.windowId);
        if (w.processId > 0) {
            const std::string className
                = w.info.owningApplication ? w.info.owningApplication->applicationName : std::string();
            w.info.owningApplication = x11::applicationForProcess(w.processId, className);
        }
    }
    return windows;
}

class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(std::unique_ptr<x11::XcbConnection> conn)
        : conn_(std::move(conn))
    {
    }
    std::string backendName() const override { return "x11"; }

    std::vector<WorkspaceApp> runningApplications() override
    {
        std::vector<x11::TopLevelWindow> windows;
        {
            std::lock_guard guard(lock_);
            windows = windowsWithOwners(*conn_);
        }
        const auto entries = installedApplications();
        std::map<int32_t, WorkspaceApp> byPid;
        for (const auto& w : windows) {
            if (w.processId <= 0)
                continue;
            auto& app = byPid[w.processId];
            app.processId = w.processId;
            if (w.info.windowLayer == 0 && !w.isDesktop)
                app.regular = true;
            if (app.name)
                continue;
            const std::string className
                = w.info.owningApplication ? w.info.owningApplication->applicationName : std::string();
            const std::string exe = executableName(w.processId);
            if (const auto* entry = entryForProcess(entries, className, exe)) {
                app.name = entry->name;
                app.bundleId = entry->desktopId;
                app.bundlePath = entry->file;
                app.icon = entry->icon;
            } else {
                if (!className.empty())
                    app.name = className;
                if (!exe.empty()) {
                    app.bundleId = exe;
                    std::error_code ec;
                    app.bundlePath
                        = std::filesystem::read_symlink("/proc/" + std::to_string(w.processId) + "/exe", ec);
                    if (ec)
                        app.bundlePath.reset();
                }
            }
        }
        std::vector<WorkspaceApp> apps;
        for (auto& [pid, app] : byPid)
            apps.push_back(std::move(app));
        return apps;
    }

    std::vector<DesktopEntry> installedApplications() override
    {
        return scanDesktopEntries(applicationDirectories());
    }

    std::vector<WindowInfo> onScreenWindows() override
    {
        std::lock_guard guard(lock_);
        std::vector<WindowInfo> out;
        for (auto& w : windowsWithOwners(*conn_)) {
            if (w.isDesktop)
                continue;
            w.info.isOnScreen = true;
            if (w.processId > 0) {
                if (!w.info.owningApplication)
                    w.info.owningApplication = RunningApplicationInfo {};
                w.info.owningApplication->processId = w.processId;
            }
            out.push_back(std::move(w.info));
        }
        return out;
    }

    std::vector<DisplayInfo> activeDisplays() override
    {
        std::lock_guard guard(lock_);
        return x11::listDisplays(*conn_);
    }

    std::optional<QImage> iconImage(const std::string& icon, int pixels) override
    {
        auto file = findIconFile(icon, pixels);
        if (!file)
            return std::nullopt;
        QImageReader reader(QString::fromStdString(file->string()));
        QImage image = reader.read();
        if (image.isNull())
            return std::nullopt;
        return image;
    }

    std::optional<QImage> applicationIcon(const WorkspaceApp& app, int pixels) override
    {
        if (!app.icon.empty())
            if (auto image = iconImage(app.icon, pixels))
                return image;
        if (app.processId > 0) {
            std::lock_guard guard(lock_);
            xcb_connection_t* c = conn_->get();
            const xcb_atom_t property = conn_->atom("_NET_WM_ICON");
            for (const auto& w : windowsWithOwners(*conn_)) {
                if (w.processId != app.processId)
                    continue;
                // Up to a 512-pixel square and its smaller sizes.
                auto reply = x11::takeReply(xcb_get_property_reply(c,
                    xcb_get_property(c, 0, w.info.windowId, property, XCB_ATOM_CARDINAL, 0, 1u << 19),
                    nullptr));
                if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL)
                    continue;
                const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
                const std::vector<uint32_t> data(
                    values, values + xcb_get_property_value_length(reply.get()) / 4);
                if (auto image = iconFromCardinals(data, pixels))
                    return image;
            }
        }
        WorkspaceApp byName;
        byName.name = app.name;
        return Workspace::applicationIcon(byName, pixels);
    }

    std::optional<std::string> open(const std::filesystem::path& target) override
    {
        ProcessSpec job;
        job.standardError = ChildOutput::discard;
        if (target.extension() == ".desktop") {
            std::ifstream in(target, std::ios::binary);
            if (!in)
                return "cannot read " + target.string();
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto entry = parseDesktopEntry(text, target.stem().string(), target);
            if (!entry)
                return "not a launchable desktop entry: " + target.string();
            auto argv = execArgv(entry->exec, *entry);
            if (!argv)
                return "unusable Exec line in " + target.string();
            job.program = argv->front();
            job.arguments.assign(argv->begin() + 1, argv->end());
        } else {
            job.program = target.string();
        }
        if (!startDetached(job))
            return "could not start " + job.program;
        return std::nullopt;
    }

    bool moveResizeWindow(uint32_t windowId, const CaptureRect& frame) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        const auto x = int32_t(frame.x), y = int32_t(frame.y);
        const auto w = uint32_t(std::max(1.0, frame.width)), h = uint32_t(std::max(1.0, frame.height));
        if (managed()) {
            // Static gravity: the position is the window's own, not its decoration's. Sent as a
            // pager would, so the manager treats it as the user's wish.
            constexpr uint32_t staticGravity = 10;
            constexpr uint32_t xywh = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
            constexpr uint32_t fromPager = 2u << 12;
            conn_->rootMessage(windowId, "_NET_MOVERESIZE_WINDOW",
                { staticGravity | xywh | fromPager, uint32_t(x), uint32_t(y), w, h });
        } else {
            // A configured position is the border's outer corner; the frame is the inside's.
            auto geometry = x11::takeReply(
                xcb_get_geometry_reply(conn_->get(), xcb_get_geometry(conn_->get(), windowId), nullptr));
            const int32_t border = geometry ? geometry->border_width : 0;
            const uint32_t values[] = { uint32_t(x - border), uint32_t(y - border), w, h };
            xcb_configure_window(conn_->get(), windowId,
                XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                    | XCB_CONFIG_WINDOW_HEIGHT,
                values);
        }
        xcb_flush(conn_->get());
        return true;
    }

    std::optional<CaptureRect> workArea() override
    {
        std::lock_guard guard(lock_);
        if (!managed())
            return std::nullopt;
        const auto area = conn_->cardinals(conn_->root(), conn_->atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
        if (!area || area->size() < 4)
            return std::nullopt;
        // One rectangle per desktop: the current one's.
        size_t desktop = 0;
        if (const auto current
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
            current && !current->empty() && (current->front() + 1) * 4 <= area->size())
            desktop = current->front();
        const auto* r = area->data() + desktop * 4;
        if (r[2] == 0 || r[3] == 0)
            return std::nullopt;
        return CaptureRect { double(r[0]), double(r[1]), double(r[2]), double(r[3]) };
    }

    bool windowFullScreen(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        const auto states = conn_->cardinals(windowId, conn_->atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
        const xcb_atom_t full = conn_->atom("_NET_WM_STATE_FULLSCREEN");
        return states && std::find(states->begin(), states->end(), full) != states->end();
    }

    bool hideWindow(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        if (managed())
            conn_->rootMessage(windowId, "WM_CHANGE_STATE", { 3 /* IconicState */ });
        else
            xcb_unmap_window(conn_->get(), windowId);
        xcb_flush(conn_->get());
        return true;
    }

    bool showWindow(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        // A managed window's map request goes to the manager, which brings it out of its icon.
        xcb_map_window(conn_->get(), windowId);
        xcb_flush(conn_->get());
        return true;
    }

    bool activateWindow(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        if (managed()) {
            // Source 2: a pager's request, which managers honour over their focus-stealing rules.
            constexpr uint32_t fromPager = 2;
            conn_->rootMessage(windowId, "_NET_ACTIVE_WINDOW", { fromPager, XCB_CURRENT_TIME, 0 });
        } else {
            const uint32_t above[] = { XCB_STACK_MODE_ABOVE };
            xcb_configure_window(conn_->get(), windowId, XCB_CONFIG_WINDOW_STACK_MODE, above);
            xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, windowId, XCB_CURRENT_TIME);
        }
        xcb_flush(conn_->get());
        return true;
    }

    bool windowManaged() override
    {
        std::lock_guard guard(lock_);
        return managed();
    }

private:
    bool managed()
    {
        const auto check
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
        return check && !check->empty() && (*check)[0] != 0;
    }

    std::mutex lock_;
    std::unique_ptr<x11::XcbConnection> conn_;
};

} // namespace

std::shared_ptr<Workspace> makeWorkspace(WorkspaceBackend backend, const std::string& displayName)
{
    if (backend == WorkspaceBackend::sim)
        return std::make_shared<SimWorkspace>();
    auto conn = x11::XcbConnection::open(displayName);
    if (!conn)
        return nullptr;
    return std::make_shared<X11Workspace>(std::move(conn));
}

} // namespace kovra::platform
