#pragma once
// What the lock controller needs of the cover windows: one cover on every screen, showing the
// password field's state (`KovraLockCoverState`); the controller feeds presses and drags held by
// the input gate to it. `WindowLockCovers` is the app's (the cover windows); tests record.

#include "app/lock/cover_view.h"

#include <QPointF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kovra {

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
    /// Captures the screens' wallpapers and shows them on the covers built now (after every
    /// build); `log` gets the capture's lines. Tearing down forgets them.
    virtual void showWallpapers(std::function<void(const std::string&)> log) = 0;
};

/// The cover windows (`KovraLockCover`) behind this interface.
std::unique_ptr<KovraLockCovers> makeWindowLockCovers();

} // namespace kovra
