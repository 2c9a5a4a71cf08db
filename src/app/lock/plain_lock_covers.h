#pragma once
// A plain cover for every screen: a full-screen override-redirect window that lets input through
// (the person's input is held by the gate, a viewer's passes to the desktop underneath) and shows
// the password field's dots and message.

#include "app/lock/lock_covers.h"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace kovra {

class PlainLockCovers final : public KovraLockCovers {
public:
    PlainLockCovers() = default;
    ~PlainLockCovers() override;

    void build(const KovraLockCoverState& state) override;
    void update(const KovraLockCoverState& state) override;
    void tearDown() override;
    void raise() override;
    bool needsRebuild() const override;
    std::set<uint32_t> windowIDs() const override;
    int count() const override;
    KovraLockHit pointerDown(QPointF global) override;
    void pointerDragged(QPointF) override { }
    std::optional<std::string> pointerUp(QPointF) override { return std::nullopt; }
    bool cancelDrag() override { return false; }

private:
    std::vector<QPointer<QWidget>> windows_;
    std::vector<QRect> builtFor_;
};

} // namespace kovra
