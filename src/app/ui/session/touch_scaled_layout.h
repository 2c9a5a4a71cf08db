// The touch-size bar: a one-child layout that claims the child's ideal size times a scale (1.75
// for "Touch-Size Buttons"), whatever room the parent offers, and gives the child that enlarged
// rectangle centred in its bounds; the bar draws itself with its metrics scaled to fill it.
#pragma once

#include <QLayout>

namespace kovra::ui {

class TouchScaledLayout : public QLayout {
public:
    static constexpr double kTouchScale = 1.75;

    explicit TouchScaledLayout(double scale = kTouchScale, QWidget* parent = nullptr);
    ~TouchScaledLayout() override;

    double scale() const { return scale_; }
    /// The child's ideal size times the scale; zero without a child.
    QSize sizeHint() const override;
    QSize minimumSize() const override { return sizeHint(); }
    /// The child gets the scaled size, centred in `rect`; further children are not placed.
    void setGeometry(const QRect& rect) override;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;

private:
    double scale_;
    QList<QLayoutItem*> items_;
};

} // namespace kovra::ui
