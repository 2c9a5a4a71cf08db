// The lock covers: one borderless, override-redirect window per screen, above every other
// window, each showing a cover view, kept out of the host's screen capture (CaptureExclusions)
// so viewers keep seeing the desktop side. The cover only shows: its windows take no input.
// The lock controller hands it the presses and drags of the person at the screen (global
// coordinates, top-left origin, y down) and a new field state after each key.
//
// For the controller:
//   build(state)          covers every screen (reusing the window of each screen that stays,
//                         closing departed ones only after the new set is in front), registers
//                         the windows with CaptureExclusions and maps new ones once the capture
//                         leaves them out (at most 1 s later); also done by the cover itself when
//                         screens come, go or move while it is built
//   tearDown()            closes every cover and clears the exclusions
//   raiseAll()            puts every cover above all other windows (also every 0.5 s while built)
//   coversEveryScreen()   true while each attached screen has its cover shown and in place
//   pointerDown/Dragged/Up, cancelDrag   the label drag across screens
//   update(state), tick(now), refreshWallpapers()
// Main thread.
#pragma once

#include "app/lock/cover_view.h"
#include "app/shell/screen_cover_window.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kovra {

/// One screen's cover window: frameless, override-redirect, opaque, the view as its content.
class KovraLockCoverWindow : public ScreenCoverWindow {
    Q_OBJECT
public:
    explicit KovraLockCoverWindow(QScreen* screen);
    KovraLockCoverView* view() const { return view_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    KovraLockCoverView* view_;
};

class KovraLockCover : public QObject {
    Q_OBJECT
public:
    explicit KovraLockCover(QObject* parent = nullptr);
    ~KovraLockCover() override;

    void build(const KovraLockCoverState& state);
    bool needsRebuild() const;
    void update(const KovraLockCoverState& state);
    void tick(const QDateTime& now);
    void refreshWallpapers();
    void tearDown();
    void raiseAll();
    bool built() const { return built_; }
    bool coversEveryScreen() const;
    /// The X window ids of the covers.
    std::set<uint32_t> windowIDs() const;

    bool cancelDrag(bool animated);
    KovraLockHit pointerDown(QPointF global);
    void pointerDragged(QPointF global);
    std::optional<KovraLockBadgeSpot> pointerUp(QPointF global);

    const std::vector<QPointer<KovraLockCoverWindow>>& windows() const { return windows_; }
    const std::vector<std::optional<uint32_t>>& displays() const { return displays_; }

private:
    struct Located {
        size_t index;
        QPointF local; ///< bottom-left view coordinates
    };
    std::optional<Located> locate(QPointF global) const;
    void closeAll();
    // Maps the covers of build number `reveal` (when still the newest) and closes retiring ones.
    void revealCovers(uint64_t reveal, bool confirmed);

    std::vector<QPointer<KovraLockCoverWindow>> windows_;
    std::vector<std::optional<uint32_t>> displays_;
    struct Drag {
        QPointer<KovraLockCoverView> view;
        QPointF grab;
        QPointF press;
    };
    std::optional<Drag> dragged_;
    std::optional<KovraLockBadgeSpot> lastDrop_;
    KovraLockCoverState state_;
    bool built_ = false;
    std::vector<QPointer<KovraLockCoverWindow>> retiring_; // departed screens' covers, still shown
    uint64_t revealAsked_ = 0;
    uint64_t revealed_ = 0;
    QTimer raiser_;
    std::vector<QMetaObject::Connection> screenWatch_;
};

} // namespace kovra
