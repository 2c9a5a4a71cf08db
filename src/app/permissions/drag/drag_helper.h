// The drag helper: a small floating panel under the System Settings window that coaches dragging
// the app into a privacy list. It follows the window five times a second, stands aside while a
// prompt or a dialog needs the person, polls a probe until the grant arrives, shows the granted
// look and closes itself. Linux has no System Settings: the live helper looks for a window of an
// application whose desktop id is "com.apple.systempreferences" (none, unless one is installed as a
// stand-in) and otherwise keeps its panel out. Main thread.
#pragma once

#include "app/permissions/drag/drag_helper_panel.h"
#include "app/permissions/drag/drag_helper_rules.h"
#include "app/permissions/drag/drag_helper_types.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace kovra {

class VQPermissionDragHelper {
public:
    using Pane = VQDragPane;
    using Mode = VQDragMode;
    using Style = VQDragStyle;
    using Skin = VQDragSkin;
    using WindowInfo = VQDragWindowInfo;
    static constexpr const char* settingsBundleID = "com.apple.systempreferences";
    static constexpr Style fleetStyle = Style::glass;
    static constexpr const char* styleKey = "VQDragPanelStyle";

    /// One screen in screen coordinates (origin bottom left of the first screen, y up).
    struct Screen {
        QRectF frame;
        QRectF visibleFrame;
    };
    /// What the helper reads of the desktop; tests replace it.
    struct World {
        std::function<double()> now; ///< seconds on a steady clock
        std::function<std::vector<WindowInfo>()> windows; ///< front-most first
        std::function<std::optional<std::int32_t>()> settingsPID;
        std::function<std::optional<std::int32_t>()> secureInputPID;
        std::function<std::optional<std::int32_t>()> frontPID; ///< the active window's process
        std::function<std::int32_t()> ownPID;
        std::function<std::vector<Screen>()> screens; ///< the first is the primary screen
        std::function<void(const std::string&)> log;
    };
    static World& world();
    static void resetWorld();

    struct Request {
        std::optional<std::string> appName;
        Pane pane = Pane::accessibility;
        Mode mode = Mode::add;
        std::optional<std::string> target; ///< the item to add; none: this app
        std::function<QColor(bool dark)> accent;
        std::optional<Style> style;
        std::optional<Skin> skin;
        bool openSettings = false;
        std::function<bool()> probe;
        std::function<void()> onBack;
        std::function<void()> onGranted;
    };

    static VQPermissionDragHelper& shared();

    void present(Request request);
    void hide();
    void confirmGranted(std::optional<Pane> ifFor);
    void tick();

    bool isShowing() const { return panel_ != nullptr; }
    std::optional<Pane> pane() const { return pane_; }
    VQDragHelperPanel* panel() const { return panel_; }
    VQDragHelperModel* model() const { return model_; }
    Style style() const { return style_; }
    bool confirming() const { return confirming_; }

    static inline std::optional<Pane> lastOpenedPane {};
    static void openPane(Pane pane, std::function<void()> then);
    static Style resolvedStyle(std::optional<Style> explicitStyle, const std::optional<std::string>& setting);
    static std::vector<WindowInfo> onScreenWindows();
    static std::optional<std::int32_t> settingsPID();
    static std::optional<std::int32_t> secureInputPID();
    /// The System Settings window among `windows` (the live list when none), desktop coordinates.
    static std::optional<QRectF> settingsWindowFrame(const std::optional<std::vector<WindowInfo>>& windows);
    static QRectF appKitRect(const QRectF& desktop);
    static void returnToApp();
    static std::string displayName(const std::string& path);
    static std::string bundleDisplayName();
    /// The item's icon: this app's own for its location, else the file's icon.
    static QPixmap itemIcon(const std::string& path);
    /// The panel's content size for a look.
    static QSize contentSize(Style style);
    static bool selftest();

private:
    VQPermissionDragHelper() = default;
    void orderOut();

    QPointer<VQDragHelperPanel> panel_;
    std::unique_ptr<QTimer> timer_;
    QPointer<VQDragHelperModel> model_;
    std::optional<Pane> pane_;
    std::function<bool()> probe_;
    std::function<void()> onGranted_;
    double shownAt_ = -1e300;
    std::optional<double> lastSeenSettings_;
    std::int64_t ticks_ = 0;
    bool confirming_ = false;
    Style style_ = Style::glass;
    std::optional<double> yieldedAt_;
    std::optional<std::string> lastYieldReason_;
};

} // namespace kovra
