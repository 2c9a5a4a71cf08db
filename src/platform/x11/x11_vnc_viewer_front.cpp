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

std::optional<std::filesystem::file_time_type> writtenAt(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    return ec ? std::nullopt : std::optional(time);
}

std::filesystem::path configHome()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config";
}

std::vector<std::filesystem::path> handlerLists(const std::vector<std::filesystem::path>& applications)
{
    std::vector<std::filesystem::path> lists { configHome() / "mimeapps.list" };
    for (const auto& folder : applications)
        lists.push_back(folder / "mimeapps.list");
    return lists;
}

} // namespace

std::optional<DesktopEntry> vncHandlerEntry()
{
    const auto applications = applicationDirectories();
    for (const auto& list : handlerLists(applications)) {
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

VncViewerFront::VncViewerFront(std::string display)
    : display_(std::move(display))
{
}

VncViewerFront::~VncViewerFront() = default;

const std::optional<DesktopEntry>& VncViewerFront::handler()
{
    const auto lists = handlerLists(applicationDirectories());
    bool same = !read_.empty() && read_.size() == lists.size();
    for (size_t i = 0; same && i < lists.size(); ++i)
        same = read_[i].first == lists[i] && read_[i].second == writtenAt(lists[i]);
    if (!same) {
        read_.clear();
        for (const auto& list : lists)
            read_.emplace_back(list, writtenAt(list));
        handler_ = vncHandlerEntry();
    }
    return handler_;
}

bool VncViewerFront::inFront()
{
    if (!connection_ || connection_->hasError())
        connection_ = x11::XcbConnection::open(display_);
    if (!connection_ || connection_->hasError())
        return false;
    const auto active
        = connection_->cardinals(connection_->root(), connection_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE)
        return false;
    const auto window = x11::windowClassOf(*connection_, (*active)[0]);
    return window && isVncViewerWindow(*window, handler());
}

} // namespace kovra::platform
