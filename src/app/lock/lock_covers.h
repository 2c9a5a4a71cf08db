#pragma once
// What the lock controller needs of the cover windows: one cover on every screen, showing the
// password field's state; the controller feeds presses and drags held by the input gate to it.

#include <QPointF>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kovra {

/// What every cover shows.
struct KovraLockCoverState {
    int dots = 0;
    std::string message;
    bool messageIsWarning = false;
    bool touchID = false;
    bool fieldAwake = false;
    bool caretOn = false;
    bool capsLock = false;
    bool operator==(const KovraLockCoverState&) const = default;
};

/// What a press at the computer landed on.
enum class KovraLockHit { submit, field, elsewhere, label };

/// Main thread only.
class KovraLockCovers {
public:
    virtual ~KovraLockCovers() = default;
    /// Puts (or puts again) one cover on every screen.
    virtual void build(const KovraLockCoverState& state) = 0;
    virtual void update(const KovraLockCoverState& state) = 0;
    virtual void tearDown() = 0;
    /// Brings every cover to the front.
    virtual void raise() = 0;
    /// The screens changed since the last build.
    virtual bool needsRebuild() const = 0;
    /// The covers' native window ids (left out of the host's screen capture).
    virtual std::set<uint32_t> windowIDs() const = 0;
    virtual int count() const = 0;
    /// Presses and drags at the computer, in global screen coordinates.
    virtual KovraLockHit pointerDown(QPointF global) = 0;
    virtual void pointerDragged(QPointF global) = 0;
    /// The badge spot the label was dropped on, or none when it did not move.
    virtual std::optional<std::string> pointerUp(QPointF global) = 0;
    /// Ends a label drag; true when one was under way.
    virtual bool cancelDrag() = 0;
    /// Once a second while engaged.
    virtual void tick() { }
};

} // namespace kovra
