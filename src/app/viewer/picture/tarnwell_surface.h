// One native session window's content: the picture (screen container with its input view) and,
// stacked over it from the session's published state, the connecting scrim, the ended and trouble
// cards, the input-ignored card, the follow-me and lease badges, the prompt pill and the window
// navigator (the window picker in a panel of its own). The layers are
// chosen by SurfaceLayout; this widget only shows them and routes their buttons to the session.
#pragma once

#include "app/viewer/control/control_rules.h"
#include "app/viewer/input/tap/input_ignored_verdict.h"
#include "app/viewer/picture/surface_layers.h"
#include "app/viewer/support/pointer_afterimage.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace kovra {
class ThemeStore;
class RelaunchCountdown;
} // namespace kovra

namespace kovra::ui {
class ConnectCard;
class FollowMeParkedBadge;
class InputIgnoredCard;
class LeaseShadeBadge;
class LinkTroubleView;
class PromptHintPill;
} // namespace kovra::ui

namespace kovra::viewer {

class Clock;
class PictureSessionPort;
class TarnwellScreenContainer;
class TroubleWording;
class UpdateCardsOverlay;

/// What the surface shows of its session. Times in `facts` are wall seconds.
struct SurfaceState {
    SurfaceFacts facts;
    std::optional<InputIgnoredVerdict::Card> ignoredCard;
    std::optional<PromptHint> promptHint;
    std::optional<control::LeaseShade> leaseShade;
    std::optional<HostUpdateAnnouncement> hostUpdate;
};

/// What the surface needs of its session controller; the lead wires the real one.
class SurfaceSessionPort {
public:
    virtual ~SurfaceSessionPort() = default;
    virtual SurfaceState surfaceState() const = 0;
    /// The person may drive the viewed Mac (not view-only); the session tells the host at once.
    virtual void setControlOn(bool on) = 0;
    virtual void reconnectNow() = 0;
    /// The connect card's Retry while the host counts as absent.
    virtual void retryFromAbsent() = 0;
    virtual void takeControlFromCard() = 0;
    /// The input-ignored card's Keep Watching: remember the holder and lower the card.
    virtual void keepWatching() = 0;
    virtual void openDirectFromPanel() = 0;
    /// Reads the host's last-seen time from the device listing again (no device id: nothing).
    virtual void refreshHostLastSeen() = 0;
};

class TarnwellSurface : public QWidget {
    Q_OBJECT
public:
    /// `words` and `clock` must outlive the surface (the defaults are process-wide).
    TarnwellSurface(std::weak_ptr<SurfaceSessionPort> session, std::weak_ptr<PictureSessionPort> picture,
        ThemeStore& theme, bool controlOn, QWidget* parent = nullptr);
    TarnwellSurface(std::weak_ptr<SurfaceSessionPort> session, std::weak_ptr<PictureSessionPort> picture,
        ThemeStore& theme, bool controlOn, const TroubleWording& words, const Clock& clock,
        QWidget* parent = nullptr);
    ~TarnwellSurface() override;

    /// Re-reads the session and restacks the layers; a timer does it four times a second.
    void refresh();
    /// The session bar's view-only switch, passed to the session at once.
    void setControlOn(bool on);
    /// Where chrome floating over the surface (the session bar) lies, in the surface's coordinates
    /// (empty: nowhere); the trouble pill and card keep clear of its top rows.
    void setChromeCover(std::function<QRect()> cover) { chromeCover_ = std::move(cover); }
    /// Told each time the person presses Reconnect on the trouble or ended card, before the session
    /// is asked to reconnect (the session record logs the picture's return as after that press).
    void setOnReconnectPressed(std::function<void()> pressed) { reconnectPressed_ = std::move(pressed); }
    /// Makes the window navigator's content for the panel (given the action that closes the
    /// navigator), shown while the session's facts say the navigator is open.
    using NavigatorContent = std::function<QWidget*(QWidget* parent, std::function<void()> close)>;
    void setNavigator(NavigatorContent make, std::function<void()> close);
    /// The relaunch countdown the update cards follow (default: the app's); before the first refresh.
    void setUpdateRelaunch(RelaunchCountdown& relaunch) { relaunch_ = &relaunch; }

    TarnwellScreenContainer* screen() const { return screen_; }
    const SurfaceLayers& layers() const { return layers_; }
    // The layers now shown (null when not), for the window and tests.
    QWidget* scrim() const;
    ui::ConnectCard* connectCard() const;
    ui::LinkTroubleView* troubleView() const;
    ui::InputIgnoredCard* ignoredCard() const;
    ui::FollowMeParkedBadge* followBadge() const;
    ui::LeaseShadeBadge* leaseBadge() const;
    ui::PromptHintPill* promptPill() const;
    QWidget* navigatorPanel() const;
    UpdateCardsOverlay* updateCards() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showScrim(const SurfaceState& state);
    void showTrouble(const std::optional<TroubleShown>& shown, QWidget* over);
    void showIgnoredCard(const SurfaceState& state);
    void showBadges(const SurfaceState& state);
    void showPromptPill(const SurfaceState& state);
    void showNavigator();
    void showUpdateCards(const SurfaceState& state);
    void place();
    void placeNavigator();
    int clearTop() const;
    void logTrouble(const std::optional<TroubleShown>& shown);
    template <typename F> void withSession(F&& f);

    std::weak_ptr<SurfaceSessionPort> session_;
    ThemeStore& theme_;
    const TroubleWording& words_;
    const Clock& clock_;
    bool controlOn_;
    bool appeared_ = false;
    int lastSeenRound_ = 0; ///< five-minute rounds of link trouble already refreshed
    SurfaceLayers layers_;
    TarnwellScreenContainer* screen_;
    QTimer* tick_;
    QPointer<QWidget> scrim_;
    QPointer<ui::ConnectCard> connectCard_;
    std::optional<HostWaitChoice> connectShown_;
    QPointer<ui::LinkTroubleView> trouble_;
    std::string troubleLogged_; ///< the trouble layer last named in the log
    std::function<QRect()> chromeCover_;
    std::function<void()> reconnectPressed_;
    QPointer<ui::InputIgnoredCard> ignored_;
    QPointer<ui::FollowMeParkedBadge> followBadge_;
    std::optional<std::string> followShown_;
    QPointer<ui::LeaseShadeBadge> leaseBadge_;
    std::optional<control::LeaseShade> leaseShown_;
    QPointer<ui::PromptHintPill> pill_;
    std::string pillId_;
    NavigatorContent navigatorContent_;
    std::function<void()> closeNavigator_;
    QPointer<QWidget> navigator_;
    QPointer<UpdateCardsOverlay> updates_;
    RelaunchCountdown* relaunch_ = nullptr;
    std::optional<HostUpdateAnnouncement> hostUpdate_;
};

} // namespace kovra::viewer
