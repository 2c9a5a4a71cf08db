// One permission's page of the wizard: the step, a drawing of what it allows, what it gives and
// where its boundary lies, how to switch it on (or repair a grant the system does not honour), and
// the actions area: the primary button that follows what the system reports, the skip link, the
// waiting line and the check of a freshly started copy every 3 s of waiting.
#pragma once

#include "app/permissions/permission_wizard.h"
#include "app/permissions/wizard/permission_page_state.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace kovra {

class WizardButton;

/// What the page asks of the drag companion and its inline guide. The drag helper fills these;
/// empty ones mean no companion, no plus line and no guide.
struct VQPermissionPageCompanion {
    /// The grant arrived for this permission id (confirms a companion shown for it).
    static inline std::function<void(const std::string& permissionID)> confirm {};
    /// The page for this permission id went away (hides a companion shown for it).
    static inline std::function<void(const std::string& permissionID)> hide {};
    static inline std::function<bool(const VQPermission&)> isDragCapable {};
    /// Shows the companion for adding the app to the permission's list by hand.
    static inline std::function<void(const VQPermission&)> showManualAdd {};
    /// The line on adding the app with "+" (none for a list that cannot take one).
    static inline std::function<std::optional<std::string>(
        const VQPermission&, const std::string& bundlePath)>
        plusLine {};
    /// The inline drag guide for the app's name.
    static inline std::function<QWidget*(const VQResolvedBrand&, const std::string& appName)> dragGuide {};
};

/// The spinning arc of the waiting button (still with reduce motion, paused while unseen).
class WaitingArc : public QWidget {
    Q_OBJECT
public:
    explicit WaitingArc(const QColor& colour, QWidget* parent = nullptr);
    QSize sizeHint() const override { return { 13, 13 }; }
    bool spinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    QTimer timer_;
    double startedAt_;
    bool reduceMotion_;
};

class PermissionScreen : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        VQWizardBrand brand;
        bool isDark = true;
        VQWizardProduct product {};
        VQPermission permission {};
        int index = 0;
        int total = 0;
        bool isGranted = false;
        bool isTickedDead = false;
        bool forcedDidAsk = false;
        bool forcedRelaunched = false;
        bool forcedLegacyNotice = false;
        std::function<void()> onSkip {};
        std::function<void()> onContinue {};
    };
    explicit PermissionScreen(Inputs inputs, QWidget* parent = nullptr);
    ~PermissionScreen() override;

    /// The window's latest reading of this permission.
    void setReading(bool isGranted, bool isTickedDead);
    /// Builds the page afresh from its inputs, its own state and the world (when anything changed).
    void rebuild();
    /// Builds everything again with the brand's colours as they are now (a theme change).
    void restyle();

    const PermissionPageState& state() const { return state_; }
    const Inputs& inputs() const { return inputs_; }
    /// The primary button's press.
    void primaryAction();
    /// One tick of the page's waiting timer (every second).
    void waitTick();
    /// The fresh-process check, when due.
    void checkFreshProcess();
    QScrollArea* scrollArea() const { return scroll_; }

    /// 26 + the widest of the primary button's three measured labels, rounded up.
    static double widestLabelWidth(const std::string& paneTitle);
    /// The state the page shows now, read from its inputs, its own state and the world.
    PermissionPageState readState() const;

private:
    void buildBody(const PermissionPageState& s, const VQResolvedBrand& b);
    void buildActions(const PermissionPageState& s, const VQResolvedBrand& b);
    std::string renderKey(const PermissionPageState& s) const;
    void afterPaneOpened();
    void buildHero();

    Inputs inputs_;
    PermissionPageState state_;
    QTimer waitTicker_;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    QWidget* actions_ = nullptr;
    QVBoxLayout* actionsLayout_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* heroBox_ = nullptr;
    QPointer<QWidget> hero_;
    std::string lastKey_;
    bool built_ = false;
    bool hasDialogImage_ = false; ///< read once: the picture does not change while the page lives
};

} // namespace kovra
