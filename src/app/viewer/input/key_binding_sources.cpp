#include "app/viewer/input/key_binding_sources.h"

#include "app/viewer/input/desktop_shortcuts.h"
#include "app/viewer/support/json_fields.h"
#include "platform/desktop_settings.h"
#include "platform/paths.h"
#include "platform/utf8_cut.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::viewer {

namespace {

std::string_view trimAsciiSpaces(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitAtPlus(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto plus = text.find('+');
        auto piece = text.substr(0, plus);
        if (!piece.empty())
            out.push_back(piece);
        if (plus == std::string_view::npos)
            break;
        text.remove_prefix(plus + 1);
    }
    return out;
}

struct KeyWimbleName {
    std::string_view name;
    std::int64_t code;
};

constexpr KeyWimbleName kKeyWimbleNames[] = { { "a", 0 }, { "s", 1 }, { "d", 2 }, { "f", 3 }, { "h", 4 },
    { "g", 5 }, { "z", 6 }, { "x", 7 }, { "c", 8 }, { "v", 9 }, { "b", 11 }, { "q", 12 }, { "w", 13 },
    { "e", 14 }, { "r", 15 }, { "y", 16 }, { "t", 17 }, { "1", 18 }, { "2", 19 }, { "3", 20 }, { "4", 21 },
    { "6", 22 }, { "5", 23 }, { "=", 24 }, { "9", 25 }, { "7", 26 }, { "-", 27 }, { "8", 28 }, { "0", 29 },
    { "]", 30 }, { "o", 31 }, { "u", 32 }, { "[", 33 }, { "i", 34 }, { "p", 35 }, { "return", 36 },
    { "l", 37 }, { "j", 38 }, { "'", 39 }, { "k", 40 }, { ";", 41 }, { "\\", 42 }, { ",", 43 }, { "/", 44 },
    { "n", 45 }, { "m", 46 }, { ".", 47 }, { "tab", 48 }, { "space", 49 }, { "`", 50 }, { "delete", 51 },
    { "escape", 53 }, { "esc", 53 }, { "f17", 64 }, { "f18", 79 }, { "f19", 80 }, { "f20", 90 }, { "f5", 96 },
    { "f6", 97 }, { "f7", 98 }, { "f3", 99 }, { "f8", 100 }, { "f9", 101 }, { "f11", 103 }, { "f13", 105 },
    { "f16", 106 }, { "f14", 107 }, { "f10", 109 }, { "f12", 111 }, { "f15", 113 }, { "home", 115 },
    { "pageup", 116 }, { "forwarddelete", 117 }, { "f4", 118 }, { "end", 119 }, { "f2", 120 },
    { "pagedown", 121 }, { "f1", 122 }, { "left", 123 }, { "right", 124 }, { "down", 125 }, { "up", 126 } };

std::optional<std::uint64_t> modifierFlagFor(std::int64_t code)
{
    switch (code) {
    case 56:
    case 60:
        return keyflags::shift;
    case 59:
    case 62:
        return keyflags::control;
    case 58:
    case 61:
        return keyflags::option;
    case 55:
    case 54:
        return keyflags::command;
    case 63:
        return keyflags::fn;
    default:
        return std::nullopt;
    }
}

// The globe key and F1-F20 may be kept without a modifier.
bool modifierFreeAllowed(std::int64_t code)
{
    constexpr std::int64_t kFunctionKeys[]
        = { 122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90 };
    return code == keycodes::kGlobe
        || std::find(std::begin(kFunctionKeys), std::end(kFunctionKeys), code) != std::end(kFunctionKeys);
}

std::optional<std::string_view> dictationCommandName(std::string_view command)
{
    if (command == "ptt")
        return "push-to-talk";
    if (command == "popo")
        return "push-on/push-off";
    return std::nullopt;
}

// Text taken from another program's file goes into log lines cut short.
std::string clippedForLog(std::string_view text)
{
    constexpr std::size_t kMax = 64;
    return text.size() <= kMax ? std::string(text) : platform::cutUtf8(text, kMax) + "…";
}

std::string dictationKeptList(const ChordNames& kept)
{
    std::vector<std::string> entries;
    for (const auto& [key, name] : kept)
        entries.push_back(describe(key) + " (" + name + ")");
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& entry : entries)
        out += (out.empty() ? "" : ", ") + entry;
    return out;
}

std::string firstFiveSkipped(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i)
        out += (i ? "; " : "") + lines[i];
    return out;
}

std::int64_t modifiedNsOfStat(const struct stat& info)
{
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

} // namespace

ChordSet standardScreenshotChords()
{
    ChordSet out;
    for (std::int64_t code : { 20, 21, 23 }) {
        out.insert({ code, 0x120000 });
        out.insert({ code, 0x160000 });
    }
    return out;
}

ChordSet screenshotChordsFrom(const nlohmann::json& hotKeys)
{
    ChordSet out;
    if (hotKeys.is_object()) {
        for (const char* id : { "28", "29", "30", "31", "184" }) {
            auto entry = hotKeys.find(id);
            if (entry == hotKeys.end() || !entry->is_object())
                continue;
            if (auto enabled = entry->find("enabled"); enabled != entry->end()) {
                if ((enabled->is_boolean() && !enabled->get<bool>())
                    || (enabled->is_number() && json_fields::checkedInt(*enabled) == 0))
                    continue;
            }
            auto value = entry->find("value");
            if (value == entry->end() || !value->is_object())
                continue;
            auto parameters = value->find("parameters");
            if (parameters == value->end() || !parameters->is_array() || parameters->size() < 3)
                continue;
            auto code = json_fields::checkedInt((*parameters)[1]);
            auto flags = json_fields::checkedInt((*parameters)[2]);
            if (!code || !flags || *code < 0 || *flags < 0)
                continue;
            out.insert({ *code, static_cast<std::uint64_t>(*flags) & keyflags::lookupMask });
        }
    }
    return out.empty() ? standardScreenshotChords() : out;
}

std::optional<LocalKey> parseKeyWimbleChord(std::string_view chord)
{
    std::string lower(chord);
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string_view> pieces;
    for (auto piece : splitAtPlus(lower))
        pieces.push_back(trimAsciiSpaces(piece));
    if (pieces.empty() || pieces.back().empty())
        return std::nullopt;
    std::optional<std::int64_t> code;
    for (const auto& entry : kKeyWimbleNames) {
        if (entry.name == pieces.back())
            code = entry.code;
    }
    if (!code)
        return std::nullopt;
    std::uint64_t mods = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto word = pieces[i];
        if (word == "cmd" || word == "command")
            mods |= keyflags::command;
        else if (word == "shift")
            mods |= keyflags::shift;
        else if (word == "alt" || word == "opt" || word == "option")
            mods |= keyflags::option;
        else if (word == "ctrl" || word == "control")
            mods |= keyflags::control;
        else
            return std::nullopt;
    }
    const bool strongMods = (mods & (keyflags::command | keyflags::option | keyflags::control)) != 0;
    const bool editingKey = *code == 53 || *code == 51 || *code == 48 || *code == 36;
    if (!strongMods && !editingKey && !hasInherentFn(*code))
        return std::nullopt;
    if (hasInherentFn(*code))
        mods |= keyflags::fn;
    return LocalKey { *code, mods & keyflags::lookupMask };
}

std::optional<ChordNames> parseKeyWimbleRunHere(std::string_view data)
{
    auto document = nlohmann::json::parse(data, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    ChordNames out;
    auto combinations = document.find("combinations");
    if (combinations == document.end() || !combinations->is_array())
        return out;
    for (const auto& element : *combinations) {
        auto chordText = json_fields::stringField(element, "chord");
        if (!chordText || !element.contains("otherwise") || !element["otherwise"].is_object())
            continue;
        if (json_fields::stringField(element["otherwise"], "whileKovraing") != "here")
            continue;
        if (auto key = parseKeyWimbleChord(*chordText))
            out[*key] = *chordText; // a later rule for the same chord wins
    }
    return out;
}

std::optional<std::map<std::string, std::string>> wisprShortcutsFromJson(std::string_view data)
{
    auto document = nlohmann::json::parse(data, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const nlohmann::json* level = &document;
    for (const char* name : { "prefs", "user", "shortcuts" }) {
        auto next = level->find(name);
        if (next == level->end() || !next->is_object())
            return std::nullopt;
        level = &*next;
    }
    std::map<std::string, std::string> out;
    for (const auto& [keys, command] : level->items()) {
        if (command.is_string())
            out[keys] = command.get<std::string>();
    }
    return out;
}

WisprParse parseWisprShortcuts(const std::map<std::string, std::string>& shortcuts)
{
    WisprParse out;
    for (const auto& [keyList, command] : shortcuts) {
        auto display = dictationCommandName(command);
        if (!display)
            continue;
        auto skip = [&](std::string_view reason) {
            out.skipped.push_back(
                clippedForLog(keyList) + " (" + std::string(*display) + "): " + std::string(reason));
        };
        std::uint64_t mods = 0;
        std::vector<std::int64_t> plain;
        bool listOk = true;
        for (auto raw : splitAtPlus(keyList)) {
            auto piece = trimAsciiSpaces(raw);
            std::int64_t code = -1;
            auto [end, err] = std::from_chars(piece.data(), piece.data() + piece.size(), code);
            if (piece.empty() || err != std::errc {} || end != piece.data() + piece.size() || code < 0
                || code > 255) {
                listOk = false;
                break;
            }
            if (auto flag = modifierFlagFor(code))
                mods |= *flag;
            else
                plain.push_back(code);
        }
        if (!listOk) {
            skip("not a keycode list");
            continue;
        }
        if (plain.empty()) {
            skip("modifiers only, not a key event");
            continue;
        }
        if (plain.size() > 1) {
            skip("two plain keys is not a chord");
            continue;
        }
        const bool strongMods
            = (mods & (keyflags::fn | keyflags::command | keyflags::option | keyflags::control)) != 0;
        if (!strongMods && !modifierFreeAllowed(plain.front())) {
            skip("a typing key must keep typing (Shift alone is typing)");
            continue;
        }
        out.kept[LocalKey { plain.front(), mods & keyflags::lookupMask }] = std::string(*display);
    }
    return out;
}

FileProbe probeFile(const std::filesystem::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0)
        return { FileProbe::State::present, modifiedNsOfStat(info) };
    if (errno == ENOENT || errno == ENOTDIR)
        return { FileProbe::State::absent, std::nullopt };
    return { FileProbe::State::unreadable, std::nullopt };
}

std::optional<std::string> readForeignFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info { };
    std::optional<std::string> out;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0
        && static_cast<std::uint64_t>(info.st_size) <= kForeignFileLimit) {
        std::string content;
        char buffer[16384];
        bool ok = true;
        // Bounded: the file may grow while it is read, but never past the limit.
        while (content.size() <= kForeignFileLimit) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0)
                break;
            content.append(buffer, static_cast<std::size_t>(got));
        }
        if (ok && content.size() <= kForeignFileLimit)
            out = std::move(content);
    }
    ::close(fd);
    return out;
}

std::filesystem::path defaultWisprConfigPath()
{
    return platform::Paths::xdgBase("XDG_DATA_HOME", ".local/share") / "Wispr Flow" / "config.json";
}

std::filesystem::path defaultKeyWimbleBindingsPath()
{
    return platform::Paths::xdgBase("XDG_DATA_HOME", ".local/share") / "KeyWimble" / "bindings.json";
}

std::string dictationRosterLine(const DictationRoster& roster)
{
    switch (roster.status) {
    case ConfigStatus::absent:
        // Nothing to report: no dictation tool's settings are on this computer.
        return {};
    case ConfigStatus::readable:
        if (roster.kept.empty()) {
            std::string line
                = "Wispr Flow is installed, but no push-to-talk or push-on/push-off shortcut was "
                  "found in its settings.";
            if (!roster.skipped.empty())
                line += " Skipped: " + firstFiveSkipped(roster.skipped) + ".";
            return line;
        }
        return "Found in Wispr Flow: " + dictationKeptList(roster.kept) + ". This computer keeps them.";
    case ConfigStatus::unreadable:
        if (roster.kept.empty())
            return "Wispr Flow's settings could not be read just now; Kovra will keep trying.";
        return "Found in Wispr Flow: " + dictationKeptList(roster.kept)
            + ". This computer keeps them. (Its settings file could not be re-read just now; showing the last "
              "good "
              "reading.)";
    }
    return {};
}

HotkeySourceRefresher::HotkeySourceRefresher(CaptureDecision& sources, ScheduleAfter scheduleAfter,
    std::function<double()> now, std::function<void(const std::string&)> reporter)
    : sources_(sources)
    , scheduleAfter_(std::move(scheduleAfter))
    , now_(std::move(now))
    , reporter_(std::move(reporter))
{
}

std::optional<std::string> HotkeySourceRefresher::refreshDictation(bool force, double now)
{
    const auto probe = probeFile(wisprConfigPath);
    auto roster = sources_.dictationRoster();
    if (probe.state == FileProbe::State::absent) {
        if (!absentSince_) {
            absentSince_ = now;
            if (scheduleAfter_) {
                scheduleAfter_(absenceGrace + 0.1, [this] {
                    auto line = refreshDictation(false, now_ ? now_() : 0.0);
                    if (line && reporter_)
                        reporter_(*line);
                });
            }
        }
        if (roster.status == ConfigStatus::absent)
            return std::nullopt;
        if (now - *absentSince_ >= absenceGrace) {
            sources_.setDictationRoster(DictationRoster { {}, {}, ConfigStatus::absent, 0 });
            wisprStamp_.reset();
            unreadableLogged_ = false;
            return "capture: Wispr Flow config is gone; its dictation shortcuts no longer stay on this computer";
        }
        return std::nullopt;
    }
    absentSince_.reset();
    const auto date = probe.modifiedNs;
    if (!force && probe.state == FileProbe::State::present && date && date == wisprStamp_)
        return std::nullopt;
    std::optional<std::map<std::string, std::string>> shortcuts;
    if (probe.state == FileProbe::State::present) {
        if (auto content = readForeignFile(wisprConfigPath))
            shortcuts = wisprShortcutsFromJson(*content);
    }
    if (!shortcuts) {
        if (roster.status != ConfigStatus::unreadable) {
            roster.status = ConfigStatus::unreadable;
            sources_.setDictationRoster(roster);
        }
        if (unreadableLogged_)
            return std::nullopt;
        unreadableLogged_ = true;
        return "capture: Wispr Flow config present but unreadable right now; keeping the last known "
               "dictation "
               "shortcuts ("
            + std::to_string(roster.kept.size()) + ") and retrying";
    }
    wisprStamp_ = date;
    unreadableLogged_ = false;
    auto parsed = parseWisprShortcuts(*shortcuts);
    if (roster.status == ConfigStatus::readable && roster.kept == parsed.kept
        && roster.skipped == parsed.skipped)
        return std::nullopt;
    std::string line = "capture: Wispr Flow dictation shortcuts that stay on this computer: "
        + (parsed.kept.empty() ? std::string("none found") : dictationKeptList(parsed.kept));
    if (!parsed.skipped.empty()) {
        line += "; skipped " + firstFiveSkipped(parsed.skipped);
        if (parsed.skipped.size() > 5)
            line += " (+" + std::to_string(parsed.skipped.size() - 5) + " more)";
    }
    sources_.setDictationRoster(
        DictationRoster { std::move(parsed.kept), std::move(parsed.skipped), ConfigStatus::readable, 0 });
    return line;
}

std::optional<std::string> HotkeySourceRefresher::refreshKeyWimble(bool force)
{
    const auto probe = probeFile(keyWimbleBindingsPath);
    if (probe.state != FileProbe::State::present)
        return std::nullopt;
    if (!force && probe.modifiedNs && probe.modifiedNs == keyWimbleStamp_)
        return std::nullopt;
    auto content = readForeignFile(keyWimbleBindingsPath);
    if (!content)
        return std::nullopt;
    auto rules = parseKeyWimbleRunHere(*content);
    if (!rules)
        return std::nullopt;
    keyWimbleStamp_ = probe.modifiedNs;
    if (*rules == sources_.keyWimbleRunHere())
        return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& [key, text] : *rules)
        texts.push_back(clippedForLog(text));
    std::sort(texts.begin(), texts.end());
    std::string list;
    for (const auto& text : texts)
        list += (list.empty() ? "" : ", ") + text;
    sources_.setKeyWimbleRunHere(std::move(*rules));
    return "capture: KeyWimble rules that run on this computer while using Kovra: "
        + (list.empty() ? "none" : list);
}

std::optional<std::string> HotkeySourceRefresher::readScreenshotShortcuts()
{
    if (screenshotsRead_)
        return std::nullopt;
    screenshotsRead_ = true;
    const auto settings = desktopSettings ? desktopSettings() : std::make_unique<platform::DesktopSettings>();
    auto found = desktopScreenshotChords(
        *settings, kdeShortcutsPath.empty() ? defaultKdeShortcutsPath() : kdeShortcutsPath);
    std::string line;
    if (found.read.empty()) {
        line = "capture: this desktop names no screenshot shortcuts; the standard six stay on this computer";
    } else {
        std::string list;
        for (const auto& text : found.read)
            list += (list.empty() ? "" : ", ") + clippedForLog(text);
        line = "capture: the desktop's screenshot shortcuts stay on this computer: " + list;
    }
    sources_.setScreenshotChords(std::move(found.chords));
    return line;
}

} // namespace kovra::viewer
