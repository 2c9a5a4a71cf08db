// The picture quality chip of the session bar: the tier's glyph, a down arrow while the picture is
// held below full, and the tier's word; a menu of the four tiers when the bar lets the person pick.
#pragma once

#include "app/viewer/picture/picture_chip_text.h"

#include <QToolButton>

#include <functional>

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class PictureChip : public QToolButton {
    Q_OBJECT
public:
    explicit PictureChip(ThemeStore& theme, QWidget* parent = nullptr);
    void setFacts(viewer::PictureChipFacts facts);
    /// Present when the person may change the tier here.
    void setQualityPicker(std::function<void(const std::string&)> setQuality);
    void setCompact(bool compact);
    const viewer::PictureChipText& text() const { return text_; }
    /// The colour the glyph and arrow are painted in.
    QColor dotColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    ThemeStore& theme_;
    viewer::PictureChipFacts facts_;
    viewer::PictureChipText text_;
    std::function<void(const std::string&)> setQuality_;
    bool compact_ = false;
    std::string menuKey_; // the rows and note the menu was made for
};

} // namespace kovra::ui
