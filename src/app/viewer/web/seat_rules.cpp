#include "app/viewer/web/seat_rules.h"

#include "app/viewer/control/control_rules.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/support/json_fields.h"
#include "platform/defaults.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kovra::viewer::web {

std::optional<int> maxDimFor(double width, double height, double scale)
{
    if (!(width > 100) || !(height > 100) || !(scale > 0))
        return std::nullopt;
    const double edge = std::max(width, height) * scale;
    const double px = std::ceil(edge - 1e-9);
    const double rounded = std::ceil(px / 64.0) * 64.0;
    return static_cast<int>(std::clamp(rounded, 1024.0, 8192.0));
}

std::set<std::uint16_t> reservedNow(bool absorbing, const std::set<std::int64_t>& localReserved)
{
    if (!absorbing)
        return { std::uint16_t(keycodes::kH), std::uint16_t(keycodes::kQ), std::uint16_t(keycodes::kW) };
    std::set<std::uint16_t> out;
    for (const auto code : localReserved) {
        if (code >= 0 && code <= 0xFFFF && code != keycodes::kV)
            out.insert(std::uint16_t(code));
    }
    return out;
}

bool isPasteChord(std::int64_t code, std::uint64_t flags)
{
    // Device-independent modifiers: the upper 16 bits of the lower 32 (Caps Lock is 0x10000).
    const std::uint64_t independent = (flags | keyflags::shift) & 0xFFFF0000u;
    return code == keycodes::kV && independent == (keyflags::command | keyflags::shift);
}

InsertionVerdict decideInsertion(std::u16string_view text, bool controlEnabled, bool inKeyDown,
    std::optional<std::u16string_view> keyDownCharacters)
{
    if (text.empty())
        return InsertionVerdict::skipEmpty;
    if (!controlEnabled)
        return InsertionVerdict::skipViewOnly;
    if (!inKeyDown)
        return InsertionVerdict::forwardNoKeyEvent;
    if (text.size() == 1 && keyDownCharacters && keyDownCharacters->size() == 1
        && (*keyDownCharacters)[0] == text[0])
        return InsertionVerdict::skipPageHasIt;
    return InsertionVerdict::forwardComposed;
}

bool forwards(InsertionVerdict verdict)
{
    return verdict == InsertionVerdict::forwardNoKeyEvent || verdict == InsertionVerdict::forwardComposed;
}

int characterCount(std::u16string_view text)
{
    const QString s = QString::fromUtf16(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

std::u16string cutText(std::u16string_view text, int count)
{
    if (qsizetype(text.size()) <= count)
        return std::u16string(text);
    const QString s = QString::fromUtf16(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return std::u16string(text.substr(0, std::size_t(end)));
}

InsertionNotes::InsertionNotes(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

bool InsertionNotes::due(std::optional<std::chrono::steady_clock::time_point>& last)
{
    const auto now = clock_();
    if (last && now - *last <= std::chrono::seconds(5))
        return false;
    last = now;
    return true;
}

std::optional<std::string> InsertionNotes::forwarded(int characters, InsertionVerdict verdict)
{
    if (!forwards(verdict) || !due(lastInsert_))
        return std::nullopt;
    const char* source = verdict == InsertionVerdict::forwardComposed ? "an input method committing"
                                                                      : "dictation or the emoji picker";
    return "viewer: forwarded " + std::to_string(characters) + " inserted characters from " + source
        + " — text with no key event behind it, which before this build typed into a void";
}

std::optional<std::string> InsertionNotes::skipped(int characters, InsertionVerdict verdict)
{
    const char* key = nullptr;
    const char* reason = nullptr;
    switch (verdict) {
    case InsertionVerdict::skipPageHasIt:
        key = "pagehasit";
        reason = "one character the key itself produced, which the page's own keydown listener already sent";
        break;
    case InsertionVerdict::skipViewOnly:
        key = "viewonly";
        reason = "this session is view-only, so text is refused exactly as scroll is";
        break;
    case InsertionVerdict::skipEmpty:
        key = "empty";
        reason = "there was nothing to send";
        break;
    default:
        return std::nullopt;
    }
    if (!due(lastSkip_[key]))
        return std::nullopt;
    return "viewer: did NOT forward " + std::to_string(characters) + " inserted characters: " + reason;
}

bool shouldRecover(std::string_view landingPath, const std::optional<std::string>& loadedPath,
    std::optional<double> secondsSinceLastRecovery)
{
    if (landingPath != "/" && landingPath != "/home" && landingPath != "/home.html")
        return false;
    if (!loadedPath || !loadedPath->starts_with("/connect"))
        return false;
    return !secondsSinceLastRecovery || *secondsSinceLastRecovery > 20;
}

std::optional<int> connectStageOf(std::string_view step)
{
    // The page's socket opening is not yet the room: the card stays on its first stage until the join.
    if (step == "joined")
        return 2;
    if (step == "subscribed to the host's screen")
        return 3;
    if (step == "first frame decoded")
        return 4;
    return std::nullopt;
}

bool AutoQualitySwitches::flagEnabled() const
{
    if (env("KOVRA_AUTO_QUALITY") == std::optional<std::string>("1"))
        return true;
    if (cellArmed())
        return true;
    return stored && stored().value_or(false);
}

bool AutoQualitySwitches::cellArmed() const
{
    return env("KOVRA_AUTO_QUALITY_CELL").has_value();
}

bool AutoQualitySwitches::activeOnStart() const
{
    return env("KOVRA_AUTO_QUALITY_ACTIVE") == std::optional<std::string>("1") || cellArmed();
}

AutoQualitySwitches AutoQualitySwitches::system()
{
    return { [](const char* name) -> std::optional<std::string> {
                if (const char* value = std::getenv(name))
                    return std::string(value);
                return std::nullopt;
            },
        []() -> std::optional<bool> {
            return platform::Defaults::standard().boolValue("kovraAutoQuality");
        } };
}

std::string hostDataForSeat(const std::string& json, const std::optional<std::string>& me)
{
    auto message = nlohmann::json::parse(json, nullptr, false);
    if (!message.is_object())
        return json;
    const auto t = json_fields::stringField(message, "t");
    if (t == "floor") {
        const auto holder = json_fields::stringField(message, "holder");
        message["mine"] = me && holder && *holder == *me;
        return message.dump();
    }
    if (t == "occupants")
        return control::occupantsForTelemetry(message, me).dump();
    return json;
}

bool takesFloorWhenDriving(bool controlOn, bool floorKnown, const std::optional<std::string>& holder,
    const std::optional<std::string>& me, std::optional<double> sinceLastTake)
{
    if (!controlOn || !floorKnown || (holder && me && *holder == *me))
        return false;
    return !sinceLastTake || *sinceLastTake >= 2.0;
}

} // namespace kovra::viewer::web
