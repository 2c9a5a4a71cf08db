#include "app/viewer/input/desktop_shortcuts.h"

#include "app/viewer/input/key_binding_sources.h"
#include "platform/desktop_settings.h"
#include "platform/mac_key_codes.h"
#include "platform/paths.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kovra::viewer {

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::uint64_t> modifierOf(std::string_view word)
{
    const std::string w = lowered(word);
    if (w == "shift")
        return keyflags::shift;
    if (w == "control" || w == "ctrl" || w == "primary")
        return keyflags::control;
    if (w == "alt" || w == "mod1")
        return keyflags::option;
    if (w == "super" || w == "meta" || w == "mod4")
        return keyflags::command;
    return std::nullopt;
}

// The keysym of a key as GTK (keysym names) or Qt (its own short names) writes it.
std::optional<std::uint32_t> keysymOf(std::string_view name)
{
    if (name.size() == 1 && std::isprint(static_cast<unsigned char>(name[0])))
        return static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(name[0])));
    const std::string n = lowered(name);
    if (n.size() >= 2 && n[0] == 'f' && std::all_of(n.begin() + 1, n.end(), ::isdigit)) {
        const int number = std::stoi(n.substr(1));
        if (number >= 1 && number <= 20)
            return 0xffbe + static_cast<std::uint32_t>(number - 1);
        return std::nullopt;
    }
    struct Named {
        const char* name;
        std::uint32_t keysym;
    };
    static constexpr std::array<Named, 22> kNamed { { { "return", 0xff0d }, { "enter", 0xff0d },
        { "escape", 0xff1b }, { "esc", 0xff1b }, { "tab", 0xff09 }, { "space", 0x20 },
        { "backspace", 0xff08 }, { "delete", 0xffff }, { "del", 0xffff }, { "home", 0xff50 },
        { "end", 0xff57 }, { "page_up", 0xff55 }, { "prior", 0xff55 }, { "pgup", 0xff55 },
        { "page_down", 0xff56 }, { "next", 0xff56 }, { "pgdown", 0xff56 }, { "left", 0xff51 },
        { "up", 0xff52 }, { "right", 0xff53 }, { "down", 0xff54 }, { "print", 0xff61 } } };
    for (const auto& entry : kNamed) {
        if (n == entry.name)
            return entry.keysym;
    }
    return std::nullopt;
}

std::optional<LocalKey> chordOf(std::uint64_t mods, std::string_view keyName)
{
    const auto keysym = keysymOf(keyName);
    if (!keysym)
        return std::nullopt;
    for (const auto& row : platform::macKeyTable()) {
        if (row.keysym == *keysym && !platform::isModifierCode(row.macCode))
            return LocalKey { row.macCode, mods & keyflags::lookupMask };
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<LocalKey> parseDesktopAccelerator(std::string_view text)
{
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    std::uint64_t mods = 0;
    if (text.front() == '<') { // GTK: <Mod><Mod>key
        while (!text.empty() && text.front() == '<') {
            const auto close = text.find('>');
            if (close == std::string_view::npos)
                return std::nullopt;
            const auto mod = modifierOf(text.substr(1, close - 1));
            if (!mod)
                return std::nullopt;
            mods |= *mod;
            text.remove_prefix(close + 1);
        }
        return chordOf(mods, text);
    }
    // KDE: Mod+Mod+Key; the key itself may be "+".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        auto plus = text.find('+', start + 1);
        if (plus == std::string_view::npos)
            plus = text.size();
        pieces.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (pieces.empty())
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto mod = modifierOf(pieces[i]);
        if (!mod)
            return std::nullopt;
        mods |= *mod;
    }
    return chordOf(mods, pieces.back());
}

std::vector<std::string> kdeScreenshotShortcuts(std::string_view file)
{
    std::vector<std::string> out;
    bool inSpectacle = false;
    std::size_t at = 0;
    while (at <= file.size()) {
        auto end = file.find('\n', at);
        if (end == std::string_view::npos)
            end = file.size();
        const std::string_view line = trimmed(file.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // "[org.kde.spectacle.desktop]", or Plasma 6's "[services][org.kde.spectacle.desktop]".
            inSpectacle = line.ends_with("[org.kde.spectacle.desktop]");
            continue;
        }
        const auto equals = line.find('=');
        if (!inSpectacle || equals == std::string_view::npos || line.starts_with("_k_friendly_name"))
            continue;
        std::string_view current = line.substr(equals + 1);
        if (const auto comma = current.find(','); comma != std::string_view::npos && comma > 0)
            current = current.substr(0, comma);
        std::size_t from = 0;
        while (from <= current.size()) {
            auto tab = current.find('\t', from);
            if (tab == std::string_view::npos)
                tab = current.size();
            const auto one = trimmed(current.substr(from, tab - from));
            if (!one.empty() && lowered(one) != "none")
                out.emplace_back(one);
            from = tab + 1;
        }
    }
    return out;
}

std::vector<std::string> gnomeScreenshotShortcuts(const platform::DesktopSettings& settings)
{
    struct Key {
        const char* schema;
        const char* key;
    };
    static constexpr std::array<Key, 11> kKeys { {
        { "org.gnome.shell.keybindings", "show-screenshot-ui" },
        { "org.gnome.shell.keybindings", "screenshot" },
        { "org.gnome.shell.keybindings", "screenshot-window" },
        { "org.gnome.shell.keybindings", "show-screen-recording-ui" },
        { "org.gnome.settings-daemon.plugins.media-keys", "screenshot" },
        { "org.gnome.settings-daemon.plugins.media-keys", "window-screenshot" },
        { "org.gnome.settings-daemon.plugins.media-keys", "area-screenshot" },
        { "org.gnome.settings-daemon.plugins.media-keys", "screenshot-clip" },
        { "org.gnome.settings-daemon.plugins.media-keys", "window-screenshot-clip" },
        { "org.gnome.settings-daemon.plugins.media-keys", "area-screenshot-clip" },
        { "org.gnome.settings-daemon.plugins.media-keys", "screencast" },
    } };
    std::vector<std::string> out;
    for (const auto& entry : kKeys) {
        if (const auto values = settings.strings(entry.schema, entry.key))
            out.insert(out.end(), values->begin(), values->end());
    }
    return out;
}

std::filesystem::path defaultKdeShortcutsPath()
{
    return platform::Paths::xdgBase("XDG_CONFIG_HOME", ".config") / "kglobalshortcutsrc";
}

DesktopScreenshotChords desktopScreenshotChords(
    const platform::DesktopSettings& settings, const std::filesystem::path& kdeShortcuts)
{
    DesktopScreenshotChords out;
    out.read = gnomeScreenshotShortcuts(settings);
    if (const auto file = readForeignFile(kdeShortcuts)) {
        auto kde = kdeScreenshotShortcuts(*file);
        out.read.insert(out.read.end(), kde.begin(), kde.end());
    }
    for (const auto& text : out.read) {
        if (const auto chord = parseDesktopAccelerator(text))
            out.chords.insert(*chord);
    }
    // Nothing configured: the standard six. Shortcuts only on Print need no chord at all.
    if (out.read.empty())
        out.chords = standardScreenshotChords();
    return out;
}

} // namespace kovra::viewer
