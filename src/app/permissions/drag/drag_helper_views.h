// The two looks of the drag helper panel, painted: the card (460 x 132: back button, headline
// with a bobbing arrow, the app's tile) and the glass bar (380 x 84: icon with a badge, name and
// one line). Both drag the app's item out as a file URI list, offer the way back and "Show in
// Finder" (the file manager here), and switch to their granted look when the model says so.
#pragma once

#include "app/permissions/drag/drag_helper_types.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace kovra {

/// Shared behaviour of both looks. Main thread.
class VQDragHelperView : public QWidget {
    Q_OBJECT
public:
    VQDragHelperView(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent = nullptr);

    VQDragHelperModel* model() const { return model_; }
    /// The appearance the view paints in (the skin may force dark for the glass).
    void setDark(bool dark);
    bool dark() const { return dark_; }
    /// Arrow and badge stand still and the tile does not grow on hover (from KOVRA_REDUCE_MOTION at first).
    void setReduceMotion(bool on);
    bool hovering() const { return hovering_; }
    /// The region the view paints (its shape); the panel clips its window to it.
    virtual QRegion shape() const = 0;
    /// The legible accent for the view's appearance.
    QColor legibleAccent() const;

protected:
    /// Where a press starts a drag of the item (the card's tile, the whole glass).
    virtual bool dragsFrom(const QPoint& point) const = 0;
    virtual bool hoverArea(const QPoint& point) const = 0;
    /// The arrow's lift now, 0 to 4 points.
    double bobOffset() const;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void startItemDrag();
    void showInFileManager();

    QPointer<VQDragHelperModel> model_;
    std::function<void()> onBack_;
    bool dark_ = true;
    bool reduceMotion_ = false;
    bool hovering_ = false;
    bool bob_ = false;
    QPoint pressAt_;
    bool pressed_ = false;
    QElapsedTimer bobClock_;
    QTimer bobTimer_;
};

class VQDragHelperCard final : public VQDragHelperView {
    Q_OBJECT
public:
    VQDragHelperCard(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent = nullptr);
    QRegion shape() const override;
    QRect tileRect() const;
    QRect backButtonRect() const;
    /// The headline's pieces: the last occurrence of the app name and of the pane title emphasised.
    struct Run {
        QString text;
        bool emphasised = false;
    };
    static std::vector<Run> attributedHeadline(
        const std::string& headline, const std::string& appName, const std::string& paneTitle);

protected:
    bool dragsFrom(const QPoint& point) const override;
    bool hoverArea(const QPoint& point) const override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class VQDragHelperGlass final : public VQDragHelperView {
    Q_OBJECT
public:
    VQDragHelperGlass(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent = nullptr);
    QRegion shape() const override;
    /// Only for an always-dark skin with a ground colour.
    std::optional<QColor> brandGround() const;
    double cornerRadius() const;

protected:
    bool dragsFrom(const QPoint&) const override { return true; }
    bool hoverArea(const QPoint&) const override { return true; }
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

} // namespace kovra
