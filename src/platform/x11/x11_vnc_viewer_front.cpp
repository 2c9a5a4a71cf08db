#include "platform/vnc_viewer_front.h"
#include "platform/vnc_viewer_rules.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kovra::platform {
namespace {

std::optional<std::string> fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path configHome()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config";
}

} // namespace

std::optional<DesktopEntry> vncHandlerEntry()
{
    const auto applications = applicationDirectories();
    std::vector<std::filesystem::path> lists { configHome() / "mimeapps.list" };
    for (const auto& folder : applications)
        lists.push_back(folder / "mimeapps.list");
    for (const auto& list : lists) {
        const auto text = fileText(list);
        const auto id = text ? vncHandlerId(*text) : std::nullopt;
        if (!id)
            continue;
        for (const auto& folder : applications) {
            const auto file = folder / (*id + ".desktop");
            if (const auto entry = fileText(file))
                return parseDesktopEntry(*entry, *id, file);
        }
        return std::nullopt; // the named handler is not installed
    }
    return std::nullopt;
}

bool vncViewerInFront(const std::string& display)
{
    auto connection = x11::XcbConnection::open(display);
    if (!connection || connection->hasError())
        return false;
    const auto active
        = connection->cardinals(connection->root(), connection->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE)
        return false;
    const auto window = x11::windowClassOf(*connection, (*active)[0]);
    return window && isVncViewerWindow(*window, vncHandlerEntry());
}

} // namespace kovra::platform
