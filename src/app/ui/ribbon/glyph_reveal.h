// The bubble that names a ribbon item after a short hover: the name, the item's shortcut in a
// chip when it has one, and a wrapped line of detail. It floats beside the item on the side the
// bar's placement says, and lets the pointer through to what lies beneath.
#pragma once

#include "app/viewer/ribbon/ribbon_items.h"

#include <QStringList>
#include <QWidget>

namespace kovra::ui {

/// Where a label hangs from its item and how it lies against that point.
struct RevealAnchor {
    Qt::Alignment anchor; ///< the item's point the label hangs from
    Qt::Alignment label; ///< the label's point placed on it
    Qt::Edge gapEdge; ///< the label's edge that keeps 8 px from the item
};
RevealAnchor revealAnchor(const viewer::RevealPlacement& placement);

class GlyphReveal : public QWidget {
    Q_OBJECT
public:
    explicit GlyphReveal(QWidget* parent = nullptr);
    /// The detail is left out when empty or equal to the name.
    /// The detail and the keys read in this platform's words (`names`, device names, stay as they are).
    void setTexts(
        const QString& name, const QString& detail, const QString& shortcut, const QStringList& names = {});
    const QString& name() const { return name_; }
    const QString& detail() const { return detail_; }
    const QString& shortcut() const { return shortcut_; }
    bool showsDetail() const;
    /// Shows the label next to `itemGlobal` (the item's rectangle in screen coordinates).
    void showBeside(const QRect& itemGlobal, const viewer::RevealPlacement& placement);
    QSize sizeHint() const override;
    /// The see-through room around the bubble for its shadow, in pixels: none while no compositing
    /// manager runs (it would show black), read again at each show.
    int shadowMargin() const { return shadow_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString name_, detail_, shortcut_;
    int shadow_ = 0;
};

} // namespace kovra::ui
