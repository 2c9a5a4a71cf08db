// The drag helper's vocabulary: the four privacy lists that take a dragged app (with their pane
// links and titles), the two looks, the per-product skin, and the model the panel's views read.
#pragma once

#include <QColor>
#include <QObject>
#include <QPixmap>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// A privacy list that takes an app dragged into it.
enum class VQDragPane { accessibility, screenRecording, inputMonitoring, fullDiskAccess };

struct VQDragPanes {
    /// Every pane, in declaration order.
    static const std::vector<VQDragPane>& all();
    static std::string rawValue(VQDragPane pane);
    static std::optional<VQDragPane> fromRawValue(const std::string& raw);
    /// "x-apple.systempreferences:com.apple.preference.security?" + the pane's anchor.
    static std::string settingsURL(VQDragPane pane);
    /// The first pane whose link is exactly `url`.
    static std::optional<VQDragPane> fromSettingsURL(const std::string& url);
    static std::string title(VQDragPane pane);
};

/// `add`: the person drags the app into the list; `notInList`: it should be there but is not.
enum class VQDragMode { add, notInList };
const char* rawValue(VQDragMode mode);

/// The two looks: the 460 x 132 card and the 380 x 84 glass bar.
enum class VQDragStyle { card, glass };

/// A per-product look of the panel.
struct VQDragSkin {
    double cornerScale = 1.0;
    bool alwaysDark = false;
    std::optional<std::uint32_t> groundHex; ///< 0xRRGGBB
    bool operator==(const VQDragSkin&) const = default;

    static VQDragSkin standard() { return {}; }
    static VQDragSkin kovra() { return { 0.7, true, 0x15171F }; }
    /// This app and its sibling get `kovra`; anything else (and none) `standard`.
    static VQDragSkin forBundle(const std::optional<std::string>& bundleID);
};

/// What the panel shows: app, pane, mode, item, icon, accent, skin and whether the grant arrived.
/// Main thread; only `granted` changes (and says so).
class VQDragHelperModel : public QObject {
    Q_OBJECT
public:
    VQDragHelperModel(std::string appName, std::string paneTitle, VQDragMode mode, std::string itemURL,
        QPixmap icon, std::function<QColor(bool dark)> accent, VQDragSkin skin, QObject* parent = nullptr);

    const std::string appName;
    const std::string paneTitle;
    const VQDragMode mode;
    const std::string itemURL; ///< a local path
    const QPixmap icon;
    const std::function<QColor(bool dark)> accent;
    const VQDragSkin skin;

    bool granted() const { return granted_; }
    void setGranted(bool granted);

    std::string headline() const;
    std::string glassLine() const;
    std::string accessibilityHeadline() const;

signals:
    void grantedChanged();

private:
    bool granted_ = false;
};

} // namespace kovra
