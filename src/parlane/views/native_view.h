// The base of the client's views: one overridable layout pass run on every resize and on request,
// the two stacking operations views use, and a small right-aligned text label.
#pragma once

#include <QWidget>

class QLabel;

namespace parlane {

/// A widget whose layout work lives in performLayout(). Main thread only.
class NativeView : public QWidget {
public:
    explicit NativeView(QWidget* parent = nullptr);

    /// Places children; the base does nothing. Runs after every resize and after setNeedsLayout().
    virtual void performLayout() { }
    /// Asks for one layout pass on the next turn of the main loop (requests coalesce).
    virtual void setNeedsLayout();
    /// Makes `view` a child (when it is not) and puts it above its siblings.
    virtual void bringSubviewToFront(QWidget* view);
    /// Makes `view` a child directly below `sibling`.
    virtual void insertSubview(QWidget* view, QWidget* sibling);

    /// Logs "Must be called on main thread" at error level when called elsewhere; true on it.
    static bool checkMainThread(const char* type);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool layoutQueued_ = false;
};

/// Read-only text over the whole view, 11 pt, aligned right.
class TextView : public NativeView {
public:
    explicit TextView(QWidget* parent = nullptr);
    QLabel* label() const { return textView_; }
    void performLayout() override;

private:
    QLabel* textView_;
};

/// The make / update / dismantle trio through which a host UI builds and refreshes a client view.
template <typename View> class NativeViewRepresentable {
public:
    using ViewType = View;
    virtual ~NativeViewRepresentable() = default;
    virtual View* makeView(QWidget* parent) = 0;
    virtual void updateView(View& view) = 0;
    static void dismantleView(View& view) { (void)view; }
};

} // namespace parlane
