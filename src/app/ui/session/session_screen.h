// The content of one session window: the seat's picture (a widget given to it), the lock heads-up
// text, and the session's behaviour around them: the one inject path for control texts, the
// window's pixel size reported to the host, the Session menu's notices for the screen in front,
// the switch to the desktop's VNC viewer, and the quality steering. Over the picture floats the
// session bar (its transport chip and rebuild badge fed by the live session); under it the health
// strip while that setting is on.
#pragma once

#include "app/shell/notification_center.h"
#include "app/ui/bar/lock_badges.h"
#include "app/ui/bar/session_bar_container.h"
#include "app/ui/bar/session_figure_views.h"
#include "app/ui/input/immersion_hud.h"
#include "app/ui/picture_chip.h"
#include "app/ui/ribbon/ribbon_dock.h"
#include "app/ui/ribbon/ribbon_hint_bar.h"
#include "app/ui/session/bar_style_menu.h"
#include "app/ui/session/device_strip.h"
#include "app/ui/session/quality_steering.h"
#include "app/ui/session/session_ribbon.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/ribbon/ribbon_actions.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace kovra {
class RebuildLedger;
class SessionTelemetry;
} // namespace kovra

namespace kovra::ui {

/// How control texts and commands reach the seat. Shared: delayed sends hold it weakly and skip
/// once the screen (its only owner) is gone.
struct SessionBridge {
    /// The native seat: takes a control text, true when it did.
    std::function<bool(const std::string& json)> nativeSend;
    std::function<void()> nativeReconnect;
    /// The web seat: runs a script in the session page (absent without a page).
    std::function<void(const std::string& script)> runPageScript;
    /// The web seat: joins afresh (its ladder walked again, then the page of the leg that answered).
    std::function<void()> joinPageAfresh;
    std::function<void(bool quiet, bool force)> sendClipboard;
    /// Uptime of the last picture frame, none when none came.
    std::function<std::optional<double>()> lastFrameAt;
    /// The seat has no picture now (its trouble pill or card is up, a rejoin waits or runs).
    std::function<bool()> pictureLost;
    /// The seat follows the control switch (the web view's key forwarding, the native session).
    std::function<void(bool on)> controlChanged;
    /// The host's app switcher, while the seat has one.
    std::function<void()> appSwitcherCancel;
    std::function<void()> appSwitcherPress;
};

/// The bar items the screen makes itself: the bar's head, its transport item (the chip and the
/// rebuild badge) and the picture quality chip. Each builds a new widget under the parent given.
struct SessionBarItems {
    std::function<QWidget*(QWidget* parent)> identity;
    std::function<QWidget*(QWidget* parent)> transport;
    std::function<QWidget*(QWidget* parent)> picture;
};

/// The session the screen shows.
struct SessionScreenArgs {
    std::string url;
    std::string name;
    std::optional<std::string> appleHost;
    bool isPC = false;
    std::optional<std::string> deviceId;
    bool startViewOnly = false;
    /// Ends the session's window.
    std::function<void()> onDisconnect;
};

class SessionScreen : public QWidget {
    Q_OBJECT
public:
    /// Posted when a host's colour or edge setting changed: every screen redraws its edge.
    static constexpr const char* hostLookChanged = "kovraHostLookChanged";

    struct Services {
        viewer::NotificationCenter& center;
        viewer::control::ControlTimers& timers;
        const viewer::Clock& clock;
        QualitySteering::Stores stores;
        QualitySteering::Ports steering; // its inject and view-size ports are the screen's own
        /// Starts "xdg-open vnc://…" (never a shell).
        std::function<bool(const std::string& address)> openScreenSharing;
        std::function<void(const std::string&)> log;
        /// Whether this screen's window is the one in front; default: its window is active.
        std::function<bool(const QWidget*)> isFront;
        /// What the ribbon's actions read and change outside the screen; unset ones do nothing.
        struct Ribbon {
            std::function<RibbonContextFacts()> facts;
            /// The identities of the other viewers of the host.
            std::function<std::vector<std::string>()> occupants;
            std::function<void(int display)> setCurrentDisplay;
            std::function<void(std::optional<std::string> bundle)> setFocusedApp;
            std::function<void(const std::string& tier)> setFrontQuality;
            std::function<std::optional<std::string>()> activeDeviceId;
            std::function<void(const std::string& tier)> recordQualityUsage;
            std::function<void(bool compact)> setCompact;
            std::function<void(BarForm form)> setBarForm;
            std::function<void()> openTarnwell;
            /// The host's colour (its pick, else its own), none without a device id.
            std::function<std::optional<QColor>()> hostColour;
            /// Whether the host-colour edge is drawn around the session ("kovra.host.edge.on").
            std::function<bool()> hostEdgeOn;
            /// How a device chosen in the bar's head opens (none: the head lists no other devices).
            std::shared_ptr<const DeviceOpenPorts> devices;
            /// The bar's own menu: what the bar settings and the key tap own (the bar's place and
            /// form, its switches, the capture level, the hand-back, the host profile).
            std::function<void(BarStyleFacts&, BarStyleActions&)> barStyle;
            /// The session-window mode (default: the setting, read once when the screen is made).
            std::function<std::string()> windowsMode;
            std::function<viewer::RibbonPresentation()> storedPresentation;
            std::function<void(viewer::RibbonPresentation)> storePresentation;
            /// The once-per-host hint to send the keys across, asked when the screen first shows
            /// and shown at the bottom while set; none: no hint.
            std::shared_ptr<viewer::RibbonReco> reco;
        } ribbon;
        /// The session bar over the picture and the health strip under it.
        struct Bar {
            /// The bar's content around the screen's own items (its head and its transport item),
            /// the ribbon in the app; unset: those two items in a row of their own.
            std::function<QWidget*(SessionBarItems items, QWidget* parent)> content;
            /// The content takes its compact or full form (side anchors are compact).
            std::function<void(QWidget* content, bool compact)> setCompact;
            SessionBarStore* store = nullptr; ///< default: the shared store
            FloatingSurfaces* surfaces = nullptr; ///< default: the shared registry
            SessionBarContainer::Environment environment;
            /// What the chip, badge and strip read; unset: the shared front-session records.
            viewer::SessionStats* stats = nullptr;
            SessionTelemetry* telemetry = nullptr;
            SessionTransport* transport = nullptr;
            RebuildLedger* ledger = nullptr;
            /// The leg failover's word on a room and its manual switch; default: the shared one.
            std::function<LegSwitchFacts(const std::string& room)> legs;
            std::function<void(const std::string& room)> switchToCable;
            /// Whether the health strip shows ("viewer.health.strip"); default: the settings.
            std::function<bool()> healthStripOn;
            /// The menu of the corner button that stands in for the hidden bar, built from the
            /// bar's content each time it opens; unset: the button opens an empty menu.
            std::function<std::vector<viewer::RibbonMenuRow>(QWidget* content)> dockMenu;
            /// Where the corner button's corner is kept; default: the standard settings.
            std::optional<platform::Defaults> dockDefaults;
        } bar = {};
        /// The keyboard capture the heads-up notice follows; unset: no notice is asked for.
        struct Capture {
            std::function<viewer::CaptureLevel()> level;
            /// Calls back at each change of the live level; the watch lasts as long as the handle.
            std::function<std::shared_ptr<void>(std::function<void()> changed)> watch;
            /// Keys may be taken on this display (unset: yes).
            std::function<bool()> trusted;
            /// Sets the live capture level (the hint's "Switch to Immersive").
            std::function<void(viewer::CaptureLevel)> setLevel;
            /// Why the last lock let the keyboard go, when it did.
            std::function<std::optional<std::string>()> lockDropReason;
            /// Holds "viewer.immersive.announced", the count of notices at session start.
            std::optional<platform::Defaults> defaults;
            std::optional<std::string> localName;
        } capture = {};
    };

    SessionScreen(SessionScreenArgs args, QWidget* picture, Services services, QWidget* parent = nullptr);
    /// The ribbon's window-picker action and whether to offer it (the native seat sets both once it
    /// has its session: offered while the host teleports windows).
    void setOpenTarnwell(std::function<void()> open, std::function<bool()> offered)
    {
        services_.ribbon.openTarnwell = std::move(open);
        services_.ribbon.facts = [facts = services_.ribbon.facts, offered = std::move(offered)] {
            RibbonContextFacts f = facts ? facts() : RibbonContextFacts {};
            f.hasTarnwell = offered && offered();
            return f;
        };
    }
    /// Whether the seat holds the host's app switcher open (the ribbon item shows it pressed).
    void setAppSwitcherOpen(std::function<bool()> open)
    {
        services_.ribbon.facts = [facts = services_.ribbon.facts, open = std::move(open)] {
            RibbonContextFacts f = facts ? facts() : RibbonContextFacts {};
            f.appSwitcherOpen = open && open();
            return f;
        };
    }
    ~SessionScreen() override;
    /// Whether the session offers the window picker now, and the action that shows or hides it.
    bool tarnwellOffered() const
    {
        return services_.ribbon.openTarnwell && services_.ribbon.facts
            && services_.ribbon.facts().hasTarnwell;
    }
    void openTarnwell()
    {
        if (services_.ribbon.openTarnwell)
            services_.ribbon.openTarnwell();
    }
    /// Composes the bar's content again from the session's facts now (an item a later fact offers).
    void recomposeBar()
    {
        if (services_.bar.setCompact && barContent_)
            services_.bar.setCompact(barContent_, barCompact_);
    }

    std::shared_ptr<SessionBridge> bridge() const { return bridge_; }
    QualitySteering& steering() { return *steering_; }
    const SessionScreenArgs& args() const { return args_; }
    bool controlOn() const { return controlOn_; }
    void setControlOn(bool on) { controlOn_ = on; }
    std::optional<std::string> lockHUD() const { return lockHUD_; }
    /// What the transport chip reads when the session has no page (a native seat): a URL whose
    /// "url" item is the media server's address.
    void setTransportUrl(const std::string& url);
    const std::string& transportUrl() const;
    /// The clipboard's latest one-line notice, shown by the bar's notice item (none: no item).
    void setNotice(std::optional<std::string> notice);
    const std::optional<std::string>& notice() const { return notice_; }
    /// The heads-up notice (shown while `lockHUD()` is set).
    ImmersionHUD* hud() const { return hud_; }

    /// The one path for control texts: the native seat when it takes it, else the page, else lost.
    void injectControl(const std::string& json);
    /// Reports the content's pixel size ({"t":"viewSize",…}) now or after 0.5 s of quiet.
    void reportViewSize(bool immediate);
    /// Shows the heads-up text for 3.4 s (a second flash restarts the time).
    void flashLockHUD(const std::string& text);
    /// Switches to the desktop's VNC viewer when the host's address is valid, then ends the window.
    void switchToScreenSharing();
    void reconnect();

    /// The bar's place, form and size as the bar settings hold them now.
    BarShape barShape() const;
    /// The ribbon's context for the bar form asked for.
    viewer::RibbonContext ribbonContext(bool compact) const;
    /// The ribbon's sixteen actions; each does nothing once the screen is gone.
    viewer::RibbonActions ribbonActions();
    /// The window's full-screen toggle (the session window sets it); unset: there is no window.
    std::function<void()> toggleWindowFullScreen;
    /// The bar's own menu as it stands now (a secondary click on the bar shows it).
    std::vector<viewer::RibbonMenuRow> barStyleMenu();
    /// The bar's head (the ribbon's identity slot) for the bar form asked for.
    DeviceStrip* deviceStrip(bool compact, QWidget* parent) const;
    /// The host-colour edge: a 3-point outline inside the screen, over the picture, taking no clicks.
    QWidget* hostEdge() const { return edge_; }
    /// Reads the host colour and the edge setting again (a colour pick or the switch changed).
    void refreshHostEdge();
    /// The session-window mode read when the screen was made.
    const std::string& winMode() const { return winMode_; }
    viewer::RibbonPresentation presentation() const { return presentation_; }
    void setPresentation(viewer::RibbonPresentation presentation);
    /// The corner button standing in for the bar while the presentation is "dock" (else none).
    RibbonDock* dock() const { return dock_; }
    /// The hint bar while the hint is set (else none).
    RibbonHintBar* hintBar() const { return hintBar_; }
    /// The screen goes away: sends still due go out now, then none later. Run by the destructor.
    void teardown();

    /// The seat's picture (none for a screen made without one).
    QWidget* picture() const { return picture_; }
    /// Where the bar floats over the picture, in the picture's coordinates (empty while it is
    /// hidden or lives in its own panel).
    QRect barOverPicture() const;
    /// The session bar's container (it floats the bar over the picture, or in its own panel).
    SessionBarContainer& barContainer() const { return *barContainer_; }
    /// The bar's content as built for the container.
    QWidget* barContent() const { return barContent_; }
    /// The screen's transport chip and rebuild badge (none until the bar's content made them).
    TransportChipButton* transportChip() const { return chip_; }
    RebuildBadgeLabel* rebuildBadge() const { return badge_; }
    /// The picture quality chip (none until the bar's content made it).
    PictureChip* pictureChip() const { return pictureChip_; }
    /// The chip's facts now: the front session's tier and rung, the arriving picture, the leg's tone.
    viewer::PictureChipFacts pictureFacts() const;
    KovraLockBadge* lockBadge() const { return lockBadge_; }
    SecureInputBadge* secureInputBadge() const { return secureBadge_; }
    HealthStripWidget* healthStrip() const { return strip_; }
    /// Reads the session's figures again into the chip, the badge and the strip.
    void refreshFigures();

protected:
    /// A connect card under the picture painted its words elsewhere: the notice keeps clear again.
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

signals:
    /// The session's facts changed (the host's capabilities, floor, stats): menus open now follow.
    void factsChanged();

private:
    /// The capture notice for a level (none for off and shortcuts).
    std::optional<std::string> captureNotice(viewer::CaptureLevel level) const;
    void announceCapture();
    void captureLevelChanged();
    bool inFront() const;
    void buildBar();
    /// Shows the bar or, for "dock", the corner button instead of it.
    void applyPresentation();
    /// Shows the hint bar while the hint is set, removes it when cleared.
    void showHint();
    void placeHint();
    /// The notice in the middle, clear of a connect card's words under it.
    void placeHud();
    /// The transport item: the chip, then the rebuild badge.
    QWidget* transportItem(QWidget* parent);
    std::optional<TransportChipFacts> chipFacts() const;
    void log(const std::string& line) const;
    void observe();
    void scheduleSend(double seconds, std::function<void()> send);

    SessionScreenArgs args_;
    Services services_;
    std::shared_ptr<SessionBridge> bridge_ = std::make_shared<SessionBridge>();
    std::unique_ptr<QualitySteering> steering_;
    QWidget* picture_;
    QWidget* stage_;
    ImmersionHUD* hud_;
    std::string transportUrl_;
    std::optional<std::string> notice_;
    std::string chipWord_; // the link chip's word last logged
    std::shared_ptr<void> captureWatch_;
    QWidget* barContent_ = nullptr;
    QPointer<QWidget> barHead_;
    SessionBarContainer* barContainer_ = nullptr;
    QPointer<TransportChipButton> chip_;
    QPointer<RebuildBadgeLabel> badge_;
    QPointer<PictureChip> pictureChip_;
    QPointer<RibbonDock> dock_;
    QPointer<RibbonHintBar> hintBar_;
    std::shared_ptr<void> hintWatch_;
    // The host's lock and secure-input marks, shown while its state report says so.
    QPointer<KovraLockBadge> lockBadge_;
    QPointer<SecureInputBadge> secureBadge_;
    HealthStripWidget* strip_ = nullptr;
    bool barCompact_ = false;
    bool chipSaysLost_ = false; ///< the picture chip shows that no picture arrives
    bool barTouchSize_ = false;
    std::vector<std::shared_ptr<void>> figureWatches_;
    QWidget* edge_;
    bool shown_ = false;
    bool tornDown_ = false;
    bool controlOn_ = true;
    std::string winMode_;
    viewer::RibbonPresentation presentation_ = viewer::RibbonPresentation::ribbon;
    std::optional<std::string> lockHUD_;
    std::optional<viewer::control::ControlTimers::Id> viewSizeWork_;
    std::optional<viewer::control::ControlTimers::Id> hudHider_;
    std::map<viewer::control::ControlTimers::Id, std::function<void()>> dueSends_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<viewer::NotificationCenter::Observation> observations_;
};

} // namespace kovra::ui
