#include "platform/workspace.h"

#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kovra::platform {
namespace {

std::string trimmedWorkspaceText(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The string escapes of desktop entry values: \s \n \t \r \\.
std::string unescapeDesktopValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

bool desktopTrue(const std::map<std::string, std::string>& keys, const std::string& key)
{
    auto it = keys.find(key);
    return it != keys.end() && (it->second == "true" || it->second == "1");
}

std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::vector<std::filesystem::path> dataDirectories()
{
    std::vector<std::filesystem::path> dirs;
    dirs.emplace_back(envOr("XDG_DATA_HOME", envOr("HOME", "/") + "/.local/share"));
    std::stringstream rest(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
    for (std::string dir; std::getline(rest, dir, ':');) {
        if (!dir.empty())
            dirs.emplace_back(dir);
    }
    return dirs;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

std::optional<DesktopEntry> parseDesktopEntry(
    const std::string& text, const std::string& desktopId, const std::filesystem::path& file)
{
    std::map<std::string, std::string> keys;
    bool inMainGroup = false;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trimmedWorkspaceText(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inMainGroup || eq == std::string::npos)
            continue;
        const std::string key = trimmedWorkspaceText(line.substr(0, eq));
        if (key.find('[') != std::string::npos || keys.count(key))
            continue; // localised variants and repeated keys: the first plain one counts
        keys[key] = unescapeDesktopValue(trimmedWorkspaceText(line.substr(eq + 1)));
    }
    if (keys["Type"] != "Application" || keys["Name"].empty() || keys["Exec"].empty()
        || desktopTrue(keys, "NoDisplay") || desktopTrue(keys, "Hidden"))
        return std::nullopt;
    return DesktopEntry { desktopId, keys["Name"], file, keys["Exec"], keys["Icon"], keys["StartupWMClass"] };
}

std::optional<std::vector<std::string>> execArgv(
    const std::string& exec, const DesktopEntry& entry, const std::vector<std::string>& paths)
{
    // Words first: blanks separate, double quotes group, and inside quotes a backslash keeps
    // the next of " ` $ \ literally.
    std::vector<std::pair<std::string, bool>> words; // text, was quoted
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()
                && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos)
                word += exec[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.emplace_back(std::move(word), false);
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = true;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.emplace_back(std::move(word), false);

    std::vector<std::string> argv;
    for (const auto& [text, wasQuoted] : words) {
        (void)wasQuoted;
        if (text == "%f" || text == "%F" || text == "%u" || text == "%U") {
            if (!paths.empty()) {
                argv.emplace_back("--");
                const bool single = text == "%f" || text == "%u";
                for (size_t p = 0; p < (single ? 1 : paths.size()); ++p)
                    argv.push_back(paths[p]);
            }
            continue;
        }
        if (text == "%i") {
            if (!entry.icon.empty()) {
                argv.emplace_back("--icon");
                argv.push_back(entry.icon);
            }
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%' || i + 1 == text.size()) {
                expanded += text[i];
                continue;
            }
            const char code = text[++i];
            if (code == '%')
                expanded += '%';
            else if (code == 'c')
                expanded += entry.name;
            else if (code == 'k')
                expanded += entry.file.string();
            // every other field code (and one inside a longer word) expands to nothing
        }
        if (!expanded.empty() || text.empty())
            argv.push_back(std::move(expanded));
    }
    if (argv.empty() || argv.front().empty())
        return std::nullopt;
    return argv;
}

std::vector<std::filesystem::path> applicationDirectories()
{
    std::vector<std::filesystem::path> dirs;
    for (const auto& data : dataDirectories())
        dirs.push_back(data / "applications");
    return dirs;
}

std::vector<DesktopEntry> scanDesktopEntries(const std::vector<std::filesystem::path>& directories)
{
    std::map<std::string, DesktopEntry> byId;
    std::set<std::string> seen; // ids of earlier folders, shown or hidden
    for (const auto& dir : directories) {
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(dir, ec), end;
        std::set<std::string> here;
        for (int budget = 20000; !ec && it != end && budget > 0; it.increment(ec), --budget) {
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(ec))
                continue;
            std::string id = std::filesystem::relative(path, dir, ec).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (seen.count(id))
                continue;
            here.insert(id);
            if (auto text = readSmallFile(path, 256 * 1024)) {
                if (auto entry = parseDesktopEntry(*text, id, path))
                    byId.emplace(id, std::move(*entry));
            }
        }
        seen.insert(here.begin(), here.end());
    }
    std::vector<DesktopEntry> entries;
    for (auto& [id, entry] : byId)
        entries.push_back(std::move(entry));
    return entries;
}

std::optional<std::filesystem::path> findIconFile(const std::string& icon, int pixels)
{
    if (icon.empty())
        return std::nullopt;
    std::error_code ec;
    if (icon.front() == '/')
        return std::filesystem::is_regular_file(icon, ec) ? std::optional(std::filesystem::path(icon))
                                                          : std::nullopt;
    if (icon.find('/') != std::string::npos)
        return std::nullopt;
    std::optional<std::filesystem::path> best;
    int bestDistance = 1 << 30;
    for (const auto& data : dataDirectories()) {
        const auto theme = data / "icons" / "hicolor";
        std::filesystem::directory_iterator sizes(theme, ec), end;
        for (; !ec && sizes != end; sizes.increment(ec)) {
            const std::string sizeName = sizes->path().filename().string(); // "48x48"
            const int side = std::atoi(sizeName.c_str());
            for (const char* ext : { ".png", ".xpm" }) {
                const auto candidate = sizes->path() / "apps" / (icon + ext);
                if (side > 0 && std::filesystem::is_regular_file(candidate, ec)) {
                    const int distance = std::abs(side - pixels);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = candidate;
                    }
                }
            }
        }
        ec.clear();
    }
    if (best)
        return best;
    for (const auto& data : dataDirectories()) {
        for (const char* ext : { ".png", ".xpm" }) {
            const auto candidate = data / "pixmaps" / (icon + ext);
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    return std::nullopt;
}

// --- sim ---

std::vector<WorkspaceApp> SimWorkspace::runningApplications()
{
    std::lock_guard guard(lock_);
    return running_;
}
std::vector<DesktopEntry> SimWorkspace::installedApplications()
{
    std::lock_guard guard(lock_);
    return installed_;
}
std::vector<WindowInfo> SimWorkspace::onScreenWindows()
{
    std::lock_guard guard(lock_);
    return windows_;
}
std::vector<DisplayInfo> SimWorkspace::activeDisplays()
{
    std::lock_guard guard(lock_);
    return displays_;
}
std::optional<QImage> Workspace::applicationIcon(const WorkspaceApp& app, int pixels)
{
    if (!app.icon.empty())
        if (auto image = iconImage(app.icon, pixels))
            return image;
    std::string name = app.name.value_or("");
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.empty() ? std::nullopt : iconImage(name, pixels);
}

std::optional<QImage> iconFromCardinals(const std::vector<uint32_t>& data, int pixels)
{
    // Each picture: its width and height, then its pixels; a size the rest cannot hold ends the list.
    std::optional<std::pair<size_t, uint32_t>> best; // offset, width
    for (size_t at = 0; at + 2 <= data.size();) {
        const uint64_t w = data[at], h = data[at + 1];
        if (w == 0 || h == 0 || w > 1024 || h > 1024 || w * h > data.size() - at - 2)
            break;
        const bool better = !best
            || (best->second < uint32_t(pixels) ? w > best->second
                                                : (w >= uint64_t(pixels) && w < best->second));
        if (better)
            best = std::make_pair(at, uint32_t(w));
        at += 2 + size_t(w * h);
    }
    if (!best)
        return std::nullopt;
    const int w = int(data[best->first]), h = int(data[best->first + 1]);
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = data[best->first + 2 + size_t(y) * size_t(w) + size_t(x)];
    }
    return image;
}

std::optional<QImage> SimWorkspace::iconImage(const std::string& icon, int)
{
    std::lock_guard guard(lock_);
    auto it = icons_.find(icon);
    return it == icons_.end() ? std::nullopt : std::optional(it->second);
}
std::optional<std::string> SimWorkspace::open(const std::filesystem::path& target)
{
    std::lock_guard guard(lock_);
    opened_.push_back(target);
    return openFailure_;
}
void SimWorkspace::setRunning(std::vector<WorkspaceApp> apps)
{
    std::lock_guard guard(lock_);
    running_ = std::move(apps);
}
void SimWorkspace::setInstalled(std::vector<DesktopEntry> entries)
{
    std::lock_guard guard(lock_);
    installed_ = std::move(entries);
}
void SimWorkspace::setWindows(std::vector<WindowInfo> windows)
{
    std::lock_guard guard(lock_);
    windows_ = std::move(windows);
}
void SimWorkspace::setDisplays(std::vector<DisplayInfo> displays)
{
    std::lock_guard guard(lock_);
    displays_ = std::move(displays);
}
void SimWorkspace::setIcon(const std::string& icon, QImage image)
{
    std::lock_guard guard(lock_);
    icons_[icon] = std::move(image);
}
void SimWorkspace::setOpenFailure(std::optional<std::string> failure)
{
    std::lock_guard guard(lock_);
    openFailure_ = std::move(failure);
}
std::vector<std::filesystem::path> SimWorkspace::opened() const
{
    std::lock_guard guard(lock_);
    return opened_;
}

bool SimWorkspace::moveResizeWindow(uint32_t windowId, const CaptureRect& frame)
{
    std::lock_guard guard(lock_);
    for (auto& w : windows_) {
        if (w.windowId == windowId) {
            w.frame = frame;
            return true;
        }
    }
    return false;
}

bool SimWorkspace::windowFullScreen(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    return fullScreen_.contains(windowId);
}

// A hidden window leaves the on-screen list until it is shown again, at its place in the order.
bool SimWorkspace::hideWindow(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    const auto it = std::find_if(
        windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.windowId == windowId; });
    if (it == windows_.end())
        return std::any_of(
            hidden_.begin(), hidden_.end(), [&](const WindowInfo& w) { return w.windowId == windowId; });
    hidden_.push_back(*it);
    windows_.erase(it);
    return true;
}

bool SimWorkspace::showWindow(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    const auto it = std::find_if(
        hidden_.begin(), hidden_.end(), [&](const WindowInfo& w) { return w.windowId == windowId; });
    if (it == hidden_.end())
        return std::any_of(
            windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.windowId == windowId; });
    windows_.insert(windows_.begin(), *it);
    hidden_.erase(it);
    return true;
}

bool SimWorkspace::activateWindow(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    const auto it = std::find_if(
        windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.windowId == windowId; });
    if (it == windows_.end())
        return false;
    std::rotate(windows_.begin(), it, it + 1);
    return true;
}

void SimWorkspace::setFullScreen(std::set<uint32_t> windows)
{
    std::lock_guard guard(lock_);
    fullScreen_ = std::move(windows);
}

std::optional<CaptureRect> SimWorkspace::workArea()
{
    std::lock_guard guard(lock_);
    return workArea_;
}

void SimWorkspace::setWorkArea(std::optional<CaptureRect> area)
{
    std::lock_guard guard(lock_);
    workArea_ = area;
}

} // namespace kovra::platform
