// Floats a session window's bar over its picture while the bar is attached: places it at the
// stored anchor, lets the person drag it with a live preview of the twelve snap zones, snaps and
// stores it on release, cancels on Escape, keeps the top row below the panel when asked and lifts
// the bottom anchors over a dock in full screen. Main thread only.
#pragma once

#include "app/ui/dashboard/detached_bar.h"
#include "app/viewer/bar/bar_store.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kovra::ui {

/// The drag overlay: dimming, one pill per available zone, a dot on the preview zone. Takes no
/// clicks.
class BarDropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit BarDropOverlay(QWidget* parent);
    using QWidget::show;
    void setZones(
        std::vector<QRectF> zones, std::vector<BarAnchor> anchors, std::optional<BarAnchor> preview);
    std::optional<BarAnchor> preview() const { return preview_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<QRectF> zones_;
    std::vector<BarAnchor> anchors_;
    std::optional<BarAnchor> preview_;
};

class SessionBarContainer : public QObject {
    Q_OBJECT
public:
    struct Environment {
        /// The top panel's thickness for the host's screen (default: from the screen's areas).
        std::function<double(const QWidget* host)> panelThickness;
        /// A bottom dock's reach into a full-screen window (default: none on this desktop).
        std::function<double()> dockInset;
        /// Whether the pointer drag carries the command modifier.
        std::function<bool(Qt::KeyboardModifiers)> commandHeld;
        /// The bar's content switches between its compact and full forms.
        std::function<void(bool compact)> setCompact;
        /// The session's key for the detached panel's remembered place (empty: "session").
        std::string sessionKey;
    };

    /// Docks `bar` in `host` (the window's content). The store and the registry default to the
    /// shared ones.
    SessionBarContainer(QWidget* host, QWidget* bar, Environment env = {}, SessionBarStore* store = nullptr,
        FloatingSurfaces* surfaces = nullptr);
    ~SessionBarContainer() override;

    /// Lays the bar out at its anchor now.
    void relayout();
    bool dragging() const { return dragging_; }
    std::optional<BarAnchor> previewAnchor() const { return preview_; }
    double topInset() const;
    QWidget* overlay() const { return overlay_; }
    /// The detached panel while the bar lives in one.
    QWidget* detachedPanel() const;
    /// Puts the bar away (back from its panel, hidden) while something else stands in for it, or
    /// brings it back where the store says.
    void setHidden(bool hidden);
    bool hidden() const { return hidden_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointF dragged() const;
    BarAnchor targetNow() const;
    void changeDrag(QPointF translation);
    void release();
    void cancel();
    void setDragging(bool on);
    void claim();
    /// Moves the bar between the window and its own panel (turned as the store says).
    void applyMode();
    /// Takes the bar out of its panel back into the window.
    void putBack();
    /// The content takes this form, when it is not in it already.
    void setCompact(bool compact);

    QPointer<QWidget> host_;
    QPointer<QWidget> bar_;
    Environment env_;
    SessionBarStore& store_;
    FloatingSurfaces& surfaces_;
    BarDropOverlay* overlay_;
    QPointF pressGlobal_;
    bool pressed_ = false;
    bool dragging_ = false;
    QPointF drag_;
    std::optional<BarAnchor> preview_;
    bool escapeMonitor_ = false;
    std::optional<bool> compact_;
    bool detachedVertical_ = true; ///< how the panel in use lays the bar out
    std::unique_ptr<DetachedBarController> detached_;
    bool hidden_ = false;
};

} // namespace kovra::ui
