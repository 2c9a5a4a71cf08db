#include "platform/vnc_viewer_rules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace kovra::platform {
namespace {

std::string lowered(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// WM_CLASS parts and process names of the desktop's VNC viewers, lower case.
constexpr const char* kViewers[] = { "vncviewer", "tigervnc viewer", "xtightvncviewer", "vinagre", "remmina",
    "org.remmina.remmina", "krdc" };

// /proc cuts a process name to 15 characters.
bool sameProcess(const std::string& process, const std::string& program)
{
    return !process.empty() && !program.empty() && process == program.substr(0, 15);
}

} // namespace

std::optional<std::string> vncHandlerId(const std::string& mimeappsText)
{
    std::istringstream lines(mimeappsText);
    std::string line;
    bool inDefaults = false;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inDefaults = line == "[Default Applications]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inDefaults || equals == std::string::npos
            || trimmed(line.substr(0, equals)) != "x-scheme-handler/vnc")
            continue;
        std::istringstream ids(line.substr(equals + 1));
        std::string id;
        while (std::getline(ids, id, ';')) {
            id = trimmed(id);
            if (id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0)
                return id.substr(0, id.size() - 8);
        }
    }
    return std::nullopt;
}

bool isVncViewerWindow(const GrabCandidate& window, const std::optional<DesktopEntry>& handler)
{
    const std::string instance = lowered(window.instance);
    const std::string windowClass = lowered(window.windowClass);
    const std::string process = lowered(window.process);
    for (const char* viewer : kViewers) {
        if (instance == viewer || windowClass == viewer || sameProcess(process, viewer))
            return true;
    }
    if (!handler)
        return false;
    const std::string wmClass = lowered(handler->startupWMClass);
    if (!wmClass.empty() && (windowClass == wmClass || instance == wmClass))
        return true;
    const std::string id = lowered(handler->desktopId);
    if (!id.empty() && (windowClass == id || instance == id))
        return true;
    const auto argv = execArgv(handler->exec, *handler);
    if (!argv || argv->empty())
        return false;
    const std::string program = lowered(std::filesystem::path(argv->front()).filename().string());
    return instance == program || sameProcess(process, program);
}

} // namespace kovra::platform
