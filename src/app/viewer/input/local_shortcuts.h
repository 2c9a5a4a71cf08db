// The two chords that stay on this machine while a session captures the keyboard (release the
// capture, lock the keyboard): their validation against the system's and the app's own chords,
// their stored form "code:mods" and their installation into the capture. Main thread only.
#pragma once

#include "app/viewer/input/capture_decision.h"
#include "platform/defaults.h"

#include <QObject>

#include <map>
#include <optional>
#include <string>

namespace kovra {

using viewer::LocalKey;

enum class KovraShortcutAction { releaseCapture, toggleLock };

struct ShortcutRefusal {
    enum class Kind { usedByApp, keptByDesktop, needsModifier, globeKey };
    Kind kind = Kind::needsModifier;
    std::string what; ///< the thing that holds the chord
    bool operator==(const ShortcutRefusal&) const = default;
    std::string message() const;
};

class KovraShortcuts : public QObject {
    Q_OBJECT
public:
    using Chords = std::map<KovraShortcutAction, LocalKey>;

    static KovraShortcuts& shared();
    /// Loads at once; `install` receives every resolved pair (default: the capture's slots).
    KovraShortcuts(platform::Defaults defaults,
        std::function<void(LocalKey release, LocalKey lock)> install = {}, QObject* parent = nullptr);

    const Chords& chords() const { return chords_; }
    LocalKey chord(KovraShortcutAction action) const;
    std::optional<ShortcutRefusal> set(LocalKey chord, KovraShortcutAction action);
    std::optional<ShortcutRefusal> reset(KovraShortcutAction action);
    std::optional<ShortcutRefusal> validate(LocalKey chord, KovraShortcutAction action) const;
    void reload();

    static std::string rawValue(KovraShortcutAction action);
    static std::string title(KovraShortcutAction action);
    static LocalKey defaultChord(KovraShortcutAction action);
    /// The rules that do not depend on the other action.
    static std::optional<ShortcutRefusal> refusal(LocalKey chord);
    /// "code:mods" (code 0…65535, mods masked); none for anything else.
    static std::optional<LocalKey> parse(const std::optional<QVariant>& stored);
    static Chords resolve(const Chords& stored);

signals:
    void changed();

private:
    platform::Defaults defaults_;
    std::function<void(LocalKey, LocalKey)> install_;
    Chords chords_;
};

} // namespace kovra
