// The lock controller's covers are the cover windows: an adapter from `KovraLockCovers` to
// `KovraLockCover`.
#include "app/lock/cover_look.h"
#include "app/lock/cover_windows.h"
#include "app/lock/lock_covers.h"

#include <QDateTime>

#include <memory>

namespace kovra {

namespace {

class WindowLockCovers final : public KovraLockCovers {
public:
    void build(const KovraLockCoverState& state) override { cover_.build(state); }
    void update(const KovraLockCoverState& state) override { cover_.update(state); }
    void tearDown() override
    {
        KovraLockLook::release(); // a capture still in flight is dropped by its generation
        cover_.tearDown();
    }
    void raise() override { cover_.raiseAll(); }
    bool needsRebuild() const override { return cover_.needsRebuild(); }
    std::set<uint32_t> windowIDs() const override { return cover_.windowIDs(); }
    int count() const override
    {
        int n = 0;
        for (const auto& w : cover_.windows())
            n += w ? 1 : 0;
        return n;
    }
    KovraLockHit pointerDown(QPointF global) override { return cover_.pointerDown(global); }
    void pointerDragged(QPointF global) override { cover_.pointerDragged(global); }
    std::optional<std::string> pointerUp(QPointF global) override
    {
        const auto spot = cover_.pointerUp(global);
        if (!spot)
            return std::nullopt;
        return BadgeSpots::rawValue(*spot);
    }
    bool cancelDrag() override { return cover_.cancelDrag(true); }
    void tick() override { cover_.tick(QDateTime::currentDateTime()); }
    void showWallpapers(std::function<void(const std::string&)> log) override
    {
        KovraLockLook::refresh(std::move(log), [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired() && cover_.built())
                cover_.refreshWallpapers();
        });
    }

private:
    KovraLockCover cover_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<KovraLockCovers> makeWindowLockCovers()
{
    return std::make_unique<WindowLockCovers>();
}

} // namespace kovra
