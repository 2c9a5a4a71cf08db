#include "app/viewer/input/local_shortcuts.h"

#include <QStringList>

#include <charconv>

namespace kovra {

using viewer::CaptureDecision;
using viewer::kDefaultLockChord;
using viewer::kDefaultReleaseChord;
namespace keycodes = viewer::keycodes;

namespace {

constexpr std::uint64_t kChordMask = 0x1E0000;
constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

LocalKey masked(LocalKey k)
{
    return { k.code, k.mods & kChordMask };
}

struct NamedChord {
    std::int64_t code;
    std::uint64_t mods;
    const char* what;
};

// What a Linux desktop keeps for itself (GNOME's and KDE's defaults), in the wire's key codes and
// flags: Super is the Command flag, Alt the Option flag.
constexpr NamedChord kReservedBySystem[] = {
    { 48, kOption, "switching windows" },
    { 48, kOption | kShift, "switching windows" },
    { 48, kCommand, "switching apps" },
    { 48, kCommand | kShift, "switching apps" },
    { 49, kCommand, "switching the keyboard layout" },
    { 37, kCommand, "locking the screen" },
    { 118, kOption, "closing the window" },
    { 120, kOption, "running a command" },
    { 117, kControl | kOption, "logging out" },
};

constexpr NamedChord kFixedAppChords[] = {
    { 9, kCommand, "paste" },
    { 9, kCommand | kShift, "paste" },
    { 29, kCommand, "Your Devices" },
    { 26, kCommand, "Actual Size" },
    { 25, kCommand, "Fit to Window" },
    { 28, kCommand, "Fill Window" },
};

std::string lowered(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

template <typename T> std::optional<T> decimal(const std::string& text)
{
    T value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

KovraShortcutAction other(KovraShortcutAction a)
{
    return a == KovraShortcutAction::releaseCapture ? KovraShortcutAction::toggleLock
                                                    : KovraShortcutAction::releaseCapture;
}

} // namespace

std::string ShortcutRefusal::message() const
{
    switch (kind) {
    case Kind::usedByApp:
        return "Kovra already uses that for " + what + ".";
    case Kind::keptByDesktop:
        return "Your desktop keeps that for " + what + ".";
    case Kind::globeKey:
        return "That key starts dictation, so Kovra leaves it alone.";
    case Kind::needsModifier:
        break;
    }
    return "Add Ctrl, Alt or Super, so ordinary typing never sets it off.";
}

KovraShortcuts& KovraShortcuts::shared()
{
    static KovraShortcuts* shortcuts = new KovraShortcuts(platform::Defaults::standard());
    return *shortcuts;
}

KovraShortcuts::KovraShortcuts(
    platform::Defaults defaults, std::function<void(LocalKey, LocalKey)> install, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
    , install_(install ? std::move(install) : [](LocalKey release, LocalKey lock) {
        CaptureDecision::shared().installSessionChords(release, lock);
    })
{
    reload();
}

std::string KovraShortcuts::rawValue(KovraShortcutAction action)
{
    return action == KovraShortcutAction::releaseCapture ? "releaseCapture" : "toggleLock";
}

std::string KovraShortcuts::title(KovraShortcutAction action)
{
    return action == KovraShortcutAction::releaseCapture ? "Release keyboard capture"
                                                         : "Lock or unlock the keyboard";
}

LocalKey KovraShortcuts::defaultChord(KovraShortcutAction action)
{
    return action == KovraShortcutAction::releaseCapture ? kDefaultReleaseChord : kDefaultLockChord;
}

LocalKey KovraShortcuts::chord(KovraShortcutAction action) const
{
    const auto it = chords_.find(action);
    return it == chords_.end() ? defaultChord(action) : it->second;
}

std::optional<ShortcutRefusal> KovraShortcuts::refusal(LocalKey chord)
{
    chord = masked(chord);
    if ((chord.mods & (kControl | kOption | kCommand)) == 0)
        return ShortcutRefusal { ShortcutRefusal::Kind::needsModifier, "" };
    if (chord.code == keycodes::kFn || chord.code == keycodes::kGlobe)
        return ShortcutRefusal { ShortcutRefusal::Kind::globeKey, "" };
    for (const auto& row : kReservedBySystem)
        if (row.code == chord.code && row.mods == chord.mods)
            return ShortcutRefusal { ShortcutRefusal::Kind::keptByDesktop, row.what };
    for (const auto& row : kFixedAppChords)
        if (row.code == chord.code && row.mods == chord.mods)
            return ShortcutRefusal { ShortcutRefusal::Kind::usedByApp, row.what };
    return std::nullopt;
}

std::optional<ShortcutRefusal> KovraShortcuts::validate(LocalKey chord, KovraShortcutAction action) const
{
    chord = masked(chord);
    if (auto refused = refusal(chord))
        return refused;
    if (chord == masked(this->chord(other(action))))
        return ShortcutRefusal { ShortcutRefusal::Kind::usedByApp, lowered(title(other(action))) };
    return std::nullopt;
}

std::optional<ShortcutRefusal> KovraShortcuts::set(LocalKey chord, KovraShortcutAction action)
{
    chord = masked(chord);
    if (auto refused = validate(chord, action))
        return refused;
    const std::string key = "kovra.shortcuts." + rawValue(action);
    if (chord == defaultChord(action))
        defaults_.remove(key);
    else
        defaults_.setString(key, std::to_string(chord.code) + ":" + std::to_string(chord.mods));
    reload();
    return std::nullopt;
}

std::optional<ShortcutRefusal> KovraShortcuts::reset(KovraShortcutAction action)
{
    if (chord(other(action)) == defaultChord(action))
        return ShortcutRefusal { ShortcutRefusal::Kind::usedByApp, lowered(title(other(action))) };
    defaults_.remove("kovra.shortcuts." + rawValue(action));
    reload();
    return std::nullopt;
}

std::optional<LocalKey> KovraShortcuts::parse(const std::optional<QVariant>& stored)
{
    if (!stored || stored->typeId() != QMetaType::QString)
        return std::nullopt;
    const QStringList parts = stored->toString().split(u':', Qt::KeepEmptyParts);
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        return std::nullopt;
    const auto code = decimal<std::int64_t>(parts[0].toStdString());
    const auto mods = decimal<std::uint64_t>(parts[1].toStdString());
    if (!code || *code < 0 || *code > 65535 || !mods)
        return std::nullopt;
    return LocalKey { *code, *mods & kChordMask };
}

KovraShortcuts::Chords KovraShortcuts::resolve(const Chords& stored)
{
    using A = KovraShortcutAction;
    Chords out;
    const auto release = stored.find(A::releaseCapture);
    out[A::releaseCapture] = release != stored.end() && !refusal(release->second) ? masked(release->second)
                                                                                  : kDefaultReleaseChord;
    const auto lock = stored.find(A::toggleLock);
    if (lock != stored.end() && !refusal(lock->second) && masked(lock->second) != out[A::releaseCapture])
        out[A::toggleLock] = masked(lock->second);
    else
        out[A::toggleLock]
            = out[A::releaseCapture] == kDefaultLockChord ? kDefaultReleaseChord : kDefaultLockChord;
    return out;
}

void KovraShortcuts::reload()
{
    Chords stored;
    for (const auto action : { KovraShortcutAction::releaseCapture, KovraShortcutAction::toggleLock })
        if (const auto chord = parse(defaults_.value("kovra.shortcuts." + rawValue(action))))
            stored[action] = *chord;
    chords_ = resolve(stored);
    install_(chords_[KovraShortcutAction::releaseCapture], chords_[KovraShortcutAction::toggleLock]);
    emit changed();
}

} // namespace kovra
