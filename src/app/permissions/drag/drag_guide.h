// The permission page's inline drag guide: what to click in the list, the app's tile that really
// drags out of the wizard (the app's location as a file URI list), an arrow, and a dashed target
// labelled as the list in System Settings, so nobody drops the tile back onto the wizard.
#pragma once

#include "app/permissions/wizard_brand.h"

#include <QWidget>

namespace kovra {

class DragGuide final : public QWidget {
    Q_OBJECT
public:
    /// `brand` is already resolved for the page's appearance; its mark becomes the tile.
    DragGuide(const VQResolvedBrand& brand, const std::string& appName, QWidget* parent = nullptr);
    bool hovering() const { return hovering_; }
    /// The tile's own widget (the part that drags).
    QWidget* tile() const { return tile_; }
    void setHovering(bool on);

private:
    QWidget* tile_ = nullptr;
    bool hovering_ = false;
};

} // namespace kovra
