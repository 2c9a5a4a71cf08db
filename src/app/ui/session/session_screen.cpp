#include "app/ui/session/session_screen.h"

#include "app/services/app_seams.h"
#include "app/shell/theme_store.h"
#include "app/ui/ribbon/customize_sheet.h"
#include "app/ui/ribbon/launcher_popover.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/session/session_windows_mode.h"
#include "app/viewer/bar/session_figures.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/device_display_name.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/lease_seat.h"
#include "app/viewer/ribbon/launcher_model.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "app/viewer/web/page_scripts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace kovra::ui {
namespace {

constexpr double kViewSizeQuiet = 0.5;
constexpr double kHudSeconds = 3.4;

// The host-colour edge: the outline of the screen's rectangle, drawn inside it.
class HostEdge : public QWidget {
public:
    explicit HostEdge(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    QColor colour;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QPen pen(colour, 3);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.drawRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
};

} // namespace

SessionScreen::SessionScreen(SessionScreenArgs args, QWidget* picture, Services services, QWidget* parent)
    : QWidget(parent)
    , args_(std::move(args))
    , services_(std::move(services))
    , picture_(picture)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stage holds the picture; the bar floats over it, the health strip sits under it.
    stage_ = new QWidget(this);
    auto* stageLayout = new QVBoxLayout(stage_);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    if (picture_)
        stageLayout->addWidget(picture_, 1);
    layout->addWidget(stage_, 1);
    strip_ = new HealthStripWidget(this);
    layout->addWidget(strip_);
    hud_ = new ImmersionHUD(ThemeStore::shared(), this);
    hud_->hide();
    edge_ = new HostEdge(this);
    refreshHostEdge();

    QualitySteering::Ports ports = services_.steering;
    const auto token = std::weak_ptr<int>(alive_);
    ports.inject = [this, token](const std::string& json) {
        if (!token.expired())
            injectControl(json);
    };
    ports.reportViewSizeNow = [this, token] {
        if (!token.expired())
            reportViewSize(true);
    };
    if (!ports.log)
        ports.log = services_.log;
    steering_ = std::make_unique<QualitySteering>(
        args_.deviceId, args_.name, services_.stores, services_.timers, std::move(ports));
    if (services_.ribbon.storedPresentation)
        presentation_ = services_.ribbon.storedPresentation();
    winMode_ = services_.ribbon.windowsMode ? services_.ribbon.windowsMode() : viewerSessionWindowsMode();
    observe();
    buildBar();
    applyPresentation();
}

SessionScreen::~SessionScreen()
{
    teardown();
    // The container goes first, while the stage it docks a detached bar back into still stands.
    delete barContainer_;
    barContainer_ = nullptr;
}

void SessionScreen::log(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

bool SessionScreen::inFront() const
{
    if (services_.isFront)
        return services_.isFront(this);
    return window() && window()->isActiveWindow();
}

void SessionScreen::injectControl(const std::string& json)
{
    if (bridge_->nativeSend && bridge_->nativeSend(json))
        return;
    if (!bridge_->runPageScript)
        return; // no seat takes it: dropped
    bridge_->runPageScript(viewer::web::encodedInject(json));
}

void SessionScreen::reportViewSize(bool immediate)
{
    QWidget* host = window();
    if (!host || tornDown_)
        return;
    const double scale = host->devicePixelRatioF();
    const auto w = static_cast<long long>(std::ceil(width() * scale - 1e-9));
    const auto h = static_cast<long long>(std::ceil(height() * scale - 1e-9));
    if (w <= 100 || h <= 100)
        return;
    if (viewSizeWork_)
        services_.timers.cancel(*viewSizeWork_);
    viewSizeWork_ = services_.timers.after(
        immediate ? 0.0 : kViewSizeQuiet, [this, token = std::weak_ptr<int>(alive_), w, h] {
            if (token.expired())
                return;
            viewSizeWork_.reset();
            injectControl(
                R"({"t":"viewSize","pxW":)" + std::to_string(w) + R"(,"pxH":)" + std::to_string(h) + "}");
            log("viewSize: session window shows " + std::to_string(w) + "x" + std::to_string(h) + " px for "
                + args_.name);
        });
}

void SessionScreen::flashLockHUD(const std::string& text)
{
    if (hudHider_)
        services_.timers.cancel(*hudHider_);
    lockHUD_ = text;
    hud_->setText(text, { QString::fromStdString(args_.name) });
    hud_->adjustSize();
    placeHud();
    hud_->raise();
    hud_->show();
    hudHider_ = services_.timers.after(kHudSeconds, [this, token = std::weak_ptr<int>(alive_)] {
        if (token.expired())
            return;
        hudHider_.reset();
        lockHUD_.reset();
        hud_->hide();
    });
}

void SessionScreen::switchToScreenSharing()
{
    if (!args_.appleHost)
        return;
    const bool opened = services_.openScreenSharing && services_.openScreenSharing(*args_.appleHost);
    if (!opened) {
        log("viewer: Screen Sharing not opened for " + args_.name
            + ": the advertised address is no host name or IP address");
        return;
    }
    if (args_.onDisconnect)
        args_.onDisconnect();
}

void SessionScreen::reconnect()
{
    if (!bridge_->runPageScript && bridge_->nativeReconnect) {
        log("viewer: Reconnect from the Session menu (native seat)");
        bridge_->nativeReconnect();
    } else if (bridge_->runPageScript) {
        std::string seen = "never";
        if (const auto last = bridge_->lastFrameAt ? bridge_->lastFrameAt() : std::nullopt) {
            char text[48];
            std::snprintf(text, sizeof text, "%.0fs ago", services_.clock.uptime() - *last);
            seen = text;
        }
        log("viewer: Reconnect from the Session menu (frames last seen " + seen + ")");
        if (bridge_->joinPageAfresh)
            bridge_->joinPageAfresh();
    } else {
        return;
    }
    if (services_.bar.telemetry)
        services_.bar.telemetry->reconnectRequested();
    steering_->reapplyRememberedQuality("Reconnect from the Session menu");
}

viewer::RibbonContext SessionScreen::ribbonContext(bool compact) const
{
    RibbonContextFacts facts = services_.ribbon.facts ? services_.ribbon.facts() : RibbonContextFacts {};
    // A native seat has no page: its leg comes from the media server's address.
    if (!facts.hasTransport && args_.url.empty() && !transportUrl_.empty())
        facts.hasTransport = chipFacts().has_value();
    facts.hasNotice = facts.hasNotice || notice_.has_value();
    return ui::ribbonContext(compact, args_.isPC, facts);
}

BarShape SessionScreen::barShape() const
{
    return services_.ribbon.facts ? services_.ribbon.facts().bar : BarShape {};
}

std::vector<viewer::RibbonMenuRow> SessionScreen::barStyleMenu()
{
    BarStyleFacts facts;
    facts.releaseChord = viewer::describe(viewer::CaptureDecision::shared().releaseChord());
    facts.deviceId = args_.deviceId;
    facts.sessionUrl = args_.url;
    if (services_.ribbon.facts)
        facts.bar = services_.ribbon.facts().bar;
    facts.smallContext = ribbonContext(true);
    facts.smallOrder = viewer::StripOrderStore::shared().compact.get();
    facts.afterimage = viewer::PointerAfterimage::shared().show();
    BarStyleActions actions;
    // Every session hears the change and tells its host whether to draw its pointer.
    actions.setAfterimage = [](bool on) { viewer::PointerAfterimage::shared().setShow(on); };
    actions.storeSmallOrder = [](const std::vector<std::string>& order) {
        viewer::StripOrderStore::shared().setOrder(order, true);
    };
    actions.customize = [center = &services_.center](
                            const std::string& url) { center->post(RibbonBar::customizeNotice, url); };
    actions.setPresentation = [this, token = std::weak_ptr<int>(alive_)](viewer::RibbonPresentation p) {
        if (!token.expired())
            setPresentation(p);
    };
    if (services_.ribbon.barStyle)
        services_.ribbon.barStyle(facts, actions);
    return ui::barStyleMenu(facts, actions);
}

DeviceStrip* SessionScreen::deviceStrip(bool compact, QWidget* parent) const
{
    DeviceStrip::Facts facts;
    facts.name = args_.name;
    facts.deviceId = args_.deviceId;
    facts.compact = compact;
    if (services_.ribbon.facts)
        facts.form = services_.ribbon.facts().bar.form;
    facts.winMode = winMode_;
    if (services_.ribbon.hostColour)
        facts.hostColour = services_.ribbon.hostColour();
    facts.pictureLost = bridge_->pictureLost && bridge_->pictureLost();
    return new DeviceStrip(ThemeStore::shared(), std::move(facts), services_.ribbon.devices, parent);
}

void SessionScreen::setPresentation(viewer::RibbonPresentation presentation)
{
    if (services_.ribbon.storePresentation)
        services_.ribbon.storePresentation(presentation);
    if (presentation_ == presentation)
        return;
    presentation_ = presentation;
    applyPresentation();
}

void SessionScreen::applyPresentation()
{
    const bool docked = presentation_ == viewer::RibbonPresentation::dock;
    if (barContainer_)
        barContainer_->setHidden(docked);
    if (docked && !dock_) {
        const auto token = std::weak_ptr<int>(alive_);
        auto menu = [this, token]() -> std::vector<viewer::RibbonMenuRow> {
            if (token.expired() || tornDown_ || !services_.bar.dockMenu)
                return {};
            return services_.bar.dockMenu(barContent_);
        };
        dock_ = new RibbonDock(args_.name,
            services_.bar.dockDefaults.value_or(platform::Defaults::standard()), std::move(menu), {}, stage_);
        dock_->setGeometry(stage_->rect());
        dock_->show();
        dock_->raise();
    } else if (!docked && dock_) {
        // Not deleted at once: the "Show the Ribbon" row that asked for this runs in the dock's menu.
        dock_->hide();
        dock_->deleteLater();
        dock_ = nullptr;
    }
}

viewer::RibbonActions SessionScreen::ribbonActions()
{
    // Every action holds the screen weakly: a bar or menu that outlives it finds nothing to do.
    const auto token = std::weak_ptr<int>(alive_);
    const auto live = [this, token](auto fn) {
        return [this, token, fn](auto&&... args) {
            if (!token.expired() && !tornDown_)
                fn(this, std::forward<decltype(args)>(args)...);
        };
    };
    const Services::Ribbon& r = services_.ribbon;
    viewer::RibbonActions a;
    a.keepOnlyThis = live([](SessionScreen* s) {
        const auto others
            = s->services_.ribbon.occupants ? s->services_.ribbon.occupants() : std::vector<std::string> {};
        for (const auto& message : ribbon_text::keepOnlyThis(others))
            s->injectControl(message);
        s->log("company: keep only this (" + std::to_string(others.size()) + " other) for " + s->args_.name);
    });
    a.toggleControl = live([](SessionScreen* s) {
        s->controlOn_ = !s->controlOn_;
        if (s->bridge_->runPageScript)
            s->bridge_->runPageScript(ribbon_text::controlScript(s->controlOn_));
        if (s->bridge_->controlChanged)
            s->bridge_->controlChanged(s->controlOn_);
    });
    a.sendClipboard = live([](SessionScreen* s) {
        if (s->bridge_->sendClipboard)
            s->bridge_->sendClipboard(false, false);
    });
    a.disconnect = live([](SessionScreen* s) {
        if (!s->args_.onDisconnect)
            return;
        s->log("viewer: Disconnect chosen for " + s->args_.name);
        s->args_.onDisconnect();
    });
    a.toggleFullscreen = live([](SessionScreen* s) {
        if (!s->toggleWindowFullScreen) {
            s->log("viewer: full screen button pressed for " + s->args_.name + ": no window to toggle");
            return;
        }
        s->toggleWindowFullScreen();
    });
    a.setCompact = [setCompact = r.setCompact](bool compact) {
        if (setCompact)
            setCompact(compact);
    };
    a.cycleForm = [facts = r.facts, setForm = r.setBarForm] {
        if (facts && setForm)
            setForm(nextBarForm(facts().bar));
    };
    a.selectDisplay = live([](SessionScreen* s, int id) {
        s->injectControl(ribbon_text::display(id));
        if (s->services_.ribbon.setCurrentDisplay)
            s->services_.ribbon.setCurrentDisplay(id);
    });
    a.focusApp = live([](SessionScreen* s, const viewer::HostApp& app) {
        s->injectControl(ribbon_text::focusApp(s->args_.isPC, app.bundle));
        if (!s->args_.isPC && s->services_.ribbon.setFocusedApp)
            s->services_.ribbon.setFocusedApp(app.bundle);
    });
    a.wholeScreen = live([](SessionScreen* s) {
        s->injectControl(ribbon_text::wholeScreen());
        if (s->services_.ribbon.setFocusedApp)
            s->services_.ribbon.setFocusedApp(std::nullopt);
    });
    a.launchApp = live([](SessionScreen* s, const std::string& name) {
        if (s->bridge_->appSwitcherCancel)
            s->bridge_->appSwitcherCancel();
        s->injectControl(ribbon_text::openApp(name));
    });
    a.appSwitcher = live([](SessionScreen* s) {
        if (s->bridge_->appSwitcherPress)
            s->bridge_->appSwitcherPress();
    });
    a.requestIcons = live([](SessionScreen* s, const std::vector<std::string>& names) {
        if (const auto message = ribbon_text::appIcons(names))
            s->injectControl(*message);
    });
    a.setCurtain = live([](SessionScreen* s, bool on) { s->injectControl(ribbon_text::curtain(on)); });
    a.setQuality = live([](SessionScreen* s, const std::string& tier) {
        const auto& ribbon = s->services_.ribbon;
        if (ribbon.recordQualityUsage)
            ribbon.recordQualityUsage(tier);
        const StreamTier t = streamTier(tier);
        s->injectControl(steering_text::quality(t.maxDim, t.cropDim));
        s->injectControl(steering_text::fps(0));
        s->injectControl(steering_text::chroma444(t.chroma444));
        if (ribbon.setFrontQuality)
            ribbon.setFrontQuality(tier);
        const auto device = ribbon.activeDeviceId ? ribbon.activeDeviceId() : std::nullopt;
        if (device && !device->empty())
            s->services_.stores.quality.set(tier, *device);
        if (s->pictureChip_)
            s->pictureChip_->setFacts(s->pictureFacts()); // the new tier shows at once
    });
    a.openTarnwell = live([](SessionScreen* s) {
        if (s->services_.ribbon.openTarnwell)
            s->services_.ribbon.openTarnwell();
    });
    a.setPresentation = live(
        [](SessionScreen* s, viewer::RibbonPresentation presentation) { s->setPresentation(presentation); });
    return a;
}

void SessionScreen::scheduleSend(double seconds, std::function<void()> send)
{
    auto id = std::make_shared<viewer::control::ControlTimers::Id>(0);
    *id = services_.timers.after(seconds, [this, token = std::weak_ptr<int>(alive_), id] {
        if (token.expired())
            return;
        auto it = dueSends_.find(*id);
        if (it == dueSends_.end())
            return;
        auto run = std::move(it->second);
        dueSends_.erase(it);
        run();
    });
    dueSends_.emplace(*id, std::move(send));
}

void SessionScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    if (args_.startViewOnly)
        controlOn_ = false;
    // This screen's session becomes the front session: its name, Screen Sharing address and device.
    services_.bar.telemetry->sessionOpened(args_.name, args_.appleHost, args_.deviceId);
    // Opened again by any means: arrivals bring this host's session here again.
    viewer::LeaseHandClose::shared().opened(args_.deviceId);
    // The host's app list, twice: once the picture settles and again a little later.
    const auto listApps = [this] { injectControl(R"({"t":"listApps"})"); };
    scheduleSend(3.0, listApps);
    scheduleSend(12.0, listApps);
    // The front session's record names the tier this session opens at (the picture chip, the
    // menus and the faster toggle read it there).
    if (args_.deviceId && !args_.deviceId->empty() && services_.ribbon.setFrontQuality) {
        services_.ribbon.setFrontQuality(services_.stores.quality.resolve(*args_.deviceId));
        refreshFigures();
    }
    steering_->reapplyRememberedQuality("connect");
    if (auto* reco = services_.ribbon.reco.get()) {
        const auto token = std::weak_ptr<int>(alive_);
        hintWatch_
            = std::make_shared<viewer::Published<std::optional<viewer::RibbonReco::Hint>>::Subscription>(
                reco->hint.subscribe([this, token](const auto&) {
                    if (!token.expired() && !tornDown_)
                        showHint();
                }));
        reco->evaluate(args_.name);
        showHint();
    }
    announceCapture();
}

void SessionScreen::showHint()
{
    auto* reco = services_.ribbon.reco.get();
    const auto hint = reco ? reco->hint.get() : std::nullopt;
    if (!hint) {
        if (hintBar_)
            hintBar_->deleteLater(); // its own button may be what cleared it
        hintBar_ = nullptr;
        return;
    }
    if (hintBar_)
        return;
    const auto token = std::weak_ptr<int>(alive_);
    auto accept = [this, token, reco] {
        if (token.expired())
            return;
        if (services_.capture.setLevel)
            services_.capture.setLevel(viewer::CaptureLevel::immersive);
        reco->hint.set(std::nullopt);
        log("ribbonreco: keysStale accepted — level set to immersive");
    };
    auto dismiss = [this, token, reco] {
        if (token.expired())
            return;
        reco->hint.set(std::nullopt);
        log("ribbonreco: keysStale dismissed — level left at shortcuts");
    };
    hintBar_ = new RibbonHintBar(ThemeStore::shared(), *hint, std::move(accept), std::move(dismiss), this);
    hintBar_->show();
    placeHint();
}

void SessionScreen::placeHint()
{
    if (!hintBar_)
        return;
    // Centred at the bottom, 26 points above the edge, over the picture and under the notice.
    const QSize size = hintBar_->sizeFor(std::max(120, width() - 32)).boundedTo(this->size());
    hintBar_->setGeometry(QRect(QPoint((width() - size.width()) / 2, height() - 26 - size.height()), size));
    hintBar_->raise();
    hud_->raise();
}

void SessionScreen::placeHud()
{
    // The notice can come while the session still connects, over the card that says so.
    QRect keepClear;
    if (picture_)
        for (const auto* card : picture_->findChildren<ConnectCard*>())
            if (card->isVisible() && !card->paintedContent().isEmpty())
                keepClear |= QRect(
                    card->mapTo(this, card->paintedContent().topLeft()), card->paintedContent().size());
    hud_->move(ImmersionHUD::placement(size(), hud_->size(), keepClear));
}

std::optional<std::string> SessionScreen::captureNotice(viewer::CaptureLevel level) const
{
    const auto& capture = services_.capture;
    return ImmersionHUD::message(
        level, args_.name, capture.localName ? capture.localName : viewer::LocalMac::computerName());
}

void SessionScreen::announceCapture()
{
    // A session that opens taking the keyboard says so, the first three times only.
    const auto& capture = services_.capture;
    if (!capture.level || !viewer::absorbing(capture.level()) || (capture.trusted && !capture.trusted()))
        return;
    const platform::Defaults defaults = capture.defaults ? *capture.defaults : platform::Defaults::standard();
    const auto shown = defaults.integer("viewer.immersive.announced");
    if (shown > 2)
        return;
    if (const auto text = captureNotice(capture.level())) {
        defaults.setInteger("viewer.immersive.announced", shown + 1);
        flashLockHUD(*text);
    }
}

void SessionScreen::captureLevelChanged()
{
    const auto& capture = services_.capture;
    if (!capture.trusted || capture.trusted()) {
        if (const auto text = captureNotice(capture.level())) {
            flashLockHUD(*text);
            return;
        }
    }
    if (const auto reason = capture.lockDropReason ? capture.lockDropReason() : std::nullopt)
        flashLockHUD("Keyboard came back to this computer\n" + *reason + ".");
}

void SessionScreen::refreshHostEdge()
{
    auto* edge = static_cast<HostEdge*>(edge_);
    const auto colour = services_.ribbon.hostColour ? services_.ribbon.hostColour() : std::nullopt;
    const bool on = colour && (!services_.ribbon.hostEdgeOn || services_.ribbon.hostEdgeOn());
    if (colour)
        edge->colour = *colour;
    edge->setGeometry(rect());
    edge->setVisible(on);
    if (on) {
        edge->raise();
        hud_->raise();
        edge->update();
    }
}

QRect SessionScreen::barOverPicture() const
{
    if (!picture_ || !barContent_ || !barContainer_ || barContainer_->detachedPanel()
        || barContent_->parentWidget() != stage_ || !barContent_->isVisible())
        return {};
    const QRect bar = barContent_->geometry();
    return QRect(picture_->mapFrom(stage_, bar.topLeft()), bar.size());
}

bool SessionScreen::event(QEvent* event)
{
    if (event->type() != ConnectCard::contentMovedEvent())
        return QWidget::event(event);
    event->accept();
    if (hud_->isVisible())
        placeHud();
    return true;
}

void SessionScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    edge_->setGeometry(rect());
    if (dock_)
        dock_->setGeometry(stage_->rect());
    placeHint();
    if (hud_->isVisible())
        placeHud();
    reportViewSize(false);
}

void SessionScreen::teardown()
{
    if (tornDown_)
        return;
    tornDown_ = true;
    hintWatch_.reset();
    // The hint speaks of this session only.
    if (services_.ribbon.reco && shown_)
        services_.ribbon.reco->hint.set(std::nullopt);
    observations_.clear();
    figureWatches_.clear();
    // Sends still due follow at once, while the seat is still reachable; none runs afterwards.
    for (int guard = 0; guard < 16 && !dueSends_.empty(); ++guard) {
        auto it = dueSends_.begin();
        services_.timers.cancel(it->first);
        auto run = std::move(it->second);
        dueSends_.erase(it);
        run();
    }
    steering_->finish();
    for (const auto& id : { viewSizeWork_, hudHider_ }) {
        if (id)
            services_.timers.cancel(*id);
    }
    alive_.reset();
    // The front session's record ends with its screen; a screen behind another leaves the front one.
    if (shown_ && services_.bar.telemetry && services_.bar.telemetry->sessionName == args_.name
        && services_.bar.telemetry->activeDeviceId == args_.deviceId)
        services_.bar.telemetry->sessionClosed();
    // A held update may go in once nothing else is live.
    if (const auto& arm = AppSeams::shared().armUpdateWhenIdle)
        arm("the session window closed");
    // Closed by hand unless the app is quitting: arrivals leave this host's session closed.
    if (shown_)
        viewer::LeaseHandClose::shared().closed(args_.deviceId);
}

void SessionScreen::observe()
{
    auto& center = services_.center;
    const auto token = std::weak_ptr<int>(alive_);
    if (services_.capture.level && services_.capture.watch)
        captureWatch_ = services_.capture.watch([this, token] {
            if (!token.expired())
                captureLevelChanged();
        });
    const auto guarded = [token](auto fn) {
        return [token, fn](const viewer::Notification& n) {
            if (!token.expired())
                fn(n);
        };
    };
    observations_.push_back(
        center.observe("kovraMenuSendClipboard", std::nullopt, guarded([this](const auto&) {
            if (inFront() && bridge_->sendClipboard)
                bridge_->sendClipboard(false, false);
        })));
    observations_.push_back(center.observe("kovraMenuReconnect", std::nullopt, guarded([this](const auto&) {
        if (inFront())
            reconnect();
    })));
    observations_.push_back(center.observe("kovraMenuSwitchApple", std::nullopt, guarded([this](const auto&) {
        if (inFront())
            switchToScreenSharing();
    })));
    observations_.push_back(
        center.observe("kovraMenuInject", std::nullopt, guarded([this](const viewer::Notification& n) {
            if (inFront() && n.object)
                injectControl(*n.object);
        })));
    observations_.push_back(
        center.observe(hostLookChanged, std::nullopt, guarded([this](const auto&) { refreshHostEdge(); })));
    observations_.push_back(center.observe(NetworkChangeSignal::meteredChanged, std::nullopt,
        guarded([this](const auto&) { steering_->reapplyBudget("a metered-network change"); })));
    observations_.push_back(center.observe("kovraFloorGained", std::nullopt,
        guarded([this](const auto&) { steering_->reapplyBudget("taking control"); })));
    observations_.push_back(center.observe("kovraSeatRejoined", args_.name,
        guarded([this](const auto&) { steering_->reapplyRememberedQuality("rejoin"); })));
    observations_.push_back(
        center.observe("kovraRoadStep", args_.name, guarded([this](const viewer::Notification& n) {
            const auto text = [&](const char* key) {
                const auto it = n.userInfo.find(key);
                return it != n.userInfo.end() && it->is_string() ? it->template get<std::string>()
                                                                 : std::string();
            };
            steering_->roadStep(text("step"), text("why"));
        })));
    observations_.push_back(center.observe("kovraAutoQualityStep", args_.name,
        guarded([this](const viewer::Notification& n) { steering_->autoQualityStep(n.userInfo); })));
}

void SessionScreen::buildBar()
{
    auto& bar = services_.bar;
    if (!bar.stats)
        bar.stats = &viewer::SessionStats::shared();
    if (!bar.telemetry)
        bar.telemetry = &SessionTelemetry::shared();
    if (!bar.transport)
        bar.transport = &SessionTransport::shared();
    if (!bar.ledger)
        bar.ledger = &RebuildLedger::shared();
    if (!bar.legs)
        bar.legs = [](const std::string& room) {
            const LegFailover& legs = LegFailover::shared();
            LegSwitchFacts f;
            f.switching = legs.switchingRooms->count(room) > 0;
            if (const auto it = legs.lastSwitchNote->find(room); it != legs.lastSwitchNote->end())
                f.lastSwitchNote = it->second;
            f.wiredAnswering = legs.wiredAnswering(room);
            f.canOfferCable = legs.canOfferCable(room);
            return f;
        };
    if (!bar.switchToCable)
        bar.switchToCable = [](const std::string& room) { LegFailover::shared().switchToCableNow(room); };
    if (!bar.healthStripOn)
        bar.healthStripOn
            = [] { return platform::Defaults::standard().boolValue(viewer::LauncherModel::healthKey); };

    const auto token = std::weak_ptr<int>(alive_);
    SessionBarItems views;
    views.identity = [this, token](QWidget* parent) -> QWidget* {
        if (token.expired())
            return nullptr;
        return deviceStrip(barCompact_, parent);
    };
    views.transport = [this, token](QWidget* parent) -> QWidget* {
        if (token.expired())
            return nullptr;
        return transportItem(parent);
    };
    views.picture = [this, token](QWidget* parent) -> QWidget* {
        if (token.expired())
            return nullptr;
        pictureChip_ = new PictureChip(ThemeStore::shared(), parent);
        pictureChip_->setObjectName(QStringLiteral("pictureChip"));
        pictureChip_->setFacts(pictureFacts());
        return pictureChip_;
    };
    if (bar.content) {
        barContent_ = bar.content(views, stage_);
    } else {
        // The screen's own items in a row: the head, then the transport chip and the badge.
        barContent_ = new QFrame(stage_);
        barContent_->setObjectName(QStringLiteral("sessionBarRow"));
        barContent_->setAutoFillBackground(true);
        auto* row = new QHBoxLayout(barContent_);
        row->setContentsMargins(10, 4, 10, 4);
        row->setSpacing(8);
        barHead_ = views.identity(barContent_);
        if (barHead_)
            row->addWidget(barHead_);
        row->addWidget(views.transport(barContent_));
    }
    SessionBarContainer::Environment env = bar.environment;
    if (env.sessionKey.empty())
        env.sessionKey = args_.deviceId.value_or(args_.name);
    env.setCompact = [this, token, outer = env.setCompact](bool compact) {
        if (token.expired())
            return;
        const bool changed = barCompact_ != compact;
        barCompact_ = compact;
        if (chip_)
            chip_->setCompact(compact);
        if (badge_)
            badge_->setCompact(compact);
        for (LockStatusBadge* mark :
            std::initializer_list<LockStatusBadge*> { lockBadge_.data(), secureBadge_.data() })
            if (mark)
                mark->setCompact(compact);
        if (services_.bar.setCompact)
            services_.bar.setCompact(barContent_, compact);
        else if (changed && barHead_ && barContent_) {
            // The head is built for one form: the row takes a new one.
            auto* row = static_cast<QHBoxLayout*>(barContent_->layout());
            QWidget* head = deviceStrip(compact, barContent_);
            row->replaceWidget(barHead_, head);
            head->show(); // counted in the row's size at once, not on the next turn of the loop
            barHead_->deleteLater();
            barHead_ = head;
            barContent_->adjustSize();
        }
        if (outer)
            outer(compact);
    };
    barContainer_ = new SessionBarContainer(stage_, barContent_, std::move(env), bar.store, bar.surfaces);
    // Touch size changes how large the content draws itself: it is composed again.
    barTouchSize_ = barShape().touchSize;
    connect(
        bar.store ? bar.store : &SessionBarStore::shared(), &SessionBarStore::changed, this, [this, token] {
            if (token.expired() || tornDown_ || barShape().touchSize == barTouchSize_)
                return;
            barTouchSize_ = !barTouchSize_;
            if (services_.bar.setCompact && barContent_)
                services_.bar.setCompact(barContent_, barCompact_);
        });

    // The figures follow the session's records: stats each tick, the host's health samples, the
    // recorded legs and the rebuild ledger.
    const auto keep = [this](auto subscription) {
        figureWatches_.push_back(std::make_shared<decltype(subscription)>(std::move(subscription)));
    };
    const auto refresh = [this, token](const auto&) {
        if (!token.expired() && !tornDown_)
            refreshFigures();
    };
    keep(bar.stats->figures.subscribe(refresh));
    keep(bar.telemetry->revision.subscribe(refresh));
    keep(bar.transport->byRoom.subscribe(refresh));
    keep(bar.ledger->byDevice.subscribe(refresh));
    refreshFigures();
}

void SessionScreen::setTransportUrl(const std::string& url)
{
    transportUrl_ = url;
    // The bar's content composes again with the transport item now that a leg is known.
    if (services_.bar.setCompact && barContent_)
        services_.bar.setCompact(barContent_, barCompact_);
    refreshFigures();
}

void SessionScreen::setNotice(std::optional<std::string> notice)
{
    if (notice == notice_)
        return;
    notice_ = std::move(notice);
    // The bar composes again: the notice item comes and goes with the text.
    recomposeBar();
}

const std::string& SessionScreen::transportUrl() const
{
    return args_.url.empty() ? transportUrl_ : args_.url;
}

std::optional<TransportChipFacts> SessionScreen::chipFacts() const
{
    const auto& bar = services_.bar;
    const QUrl url(QString::fromStdString(transportUrl()));
    const auto leg = bar.transport->leg(url);
    const auto room = SessionTransport::roomID(url);
    LegSwitchFacts legs;
    std::optional<std::string> rebuilds;
    if (leg && room) {
        legs = bar.legs(*room);
        rebuilds = bar.ledger->summaryFor(*room);
    }
    return TransportChip::facts(leg, room, legs, rebuilds, bar.stats->figures.get());
}

QWidget* SessionScreen::transportItem(QWidget* parent)
{
    auto* item = new QWidget(parent);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const auto token = std::weak_ptr<int>(alive_);
    chip_ = new TransportChipButton(
        [this, token] {
            if (token.expired())
                return TransportChipFacts {};
            return chipFacts().value_or(TransportChipFacts {});
        },
        barCompact_,
        [this, token] {
            if (token.expired())
                return;
            if (const auto room = SessionTransport::roomID(QUrl(QString::fromStdString(transportUrl()))))
                services_.bar.switchToCable(*room);
        },
        item);
    chip_->setObjectName(QStringLiteral("transportChip"));
    row->addWidget(chip_);
    const auto room = SessionTransport::roomID(QUrl(QString::fromStdString(transportUrl())));
    badge_ = new RebuildBadgeLabel(room.value_or(""), barCompact_, *services_.bar.ledger, item);
    badge_->setObjectName(QStringLiteral("rebuildBadge"));
    row->addWidget(badge_);
    lockBadge_ = new KovraLockBadge(barCompact_, item);
    secureBadge_ = new SecureInputBadge(barCompact_, item);
    row->addWidget(lockBadge_);
    row->addWidget(secureBadge_);
    lockBadge_->setVisible(services_.bar.telemetry->hostKovraLocked.value_or(false));
    secureBadge_->setVisible(services_.bar.telemetry->hostSecureInput.value_or(false));
    chip_->setVisible(chipFacts().has_value());
    return item;
}

viewer::PictureChipFacts SessionScreen::pictureFacts() const
{
    const auto& bar = services_.bar;
    viewer::PictureChipFacts f;
    f.quality = bar.telemetry->quality;
    f.autoRung = bar.telemetry->autoRung;
    f.otherViewerCount = bar.telemetry->otherViewerCount();
    f.hostName = args_.name;
    const auto& figures = bar.stats->figures.get();
    f.res = figures.res;
    f.fps = figures.fps;
    f.pictureLost = bridge_->pictureLost && bridge_->pictureLost();
    if (const auto leg = bar.transport->leg(QUrl(QString::fromStdString(transportUrl())))) {
        switch (leg->tone) {
        case SessionTransport::Tone::best:
            f.pathTone = viewer::PathTone::best;
            break;
        case SessionTransport::Tone::good:
            f.pathTone = viewer::PathTone::good;
            break;
        case SessionTransport::Tone::far:
            f.pathTone = viewer::PathTone::far;
            break;
        }
    }
    return f;
}

void SessionScreen::refreshFigures()
{
    const auto& bar = services_.bar;
    // The host's colour dots before its name go grey while no picture arrives, as the chip's does.
    const bool pictureLost = bridge_->pictureLost && bridge_->pictureLost();
    if (barContent_)
        for (DeviceStrip* strip : barContent_->findChildren<DeviceStrip*>())
            strip->setPictureLost(pictureLost);
    if (pictureChip_) {
        pictureChip_->setFacts(pictureFacts());
        if (const bool lost = pictureChip_->text().dot == viewer::ChipDot::warn; lost != chipSaysLost_) {
            chipSaysLost_ = lost;
            log("session bar: the picture chip says "
                + std::string(lost ? "no picture is arriving" : "the picture arrives") + " from "
                + args_.name);
        }
    }
    if (chip_) {
        const auto facts = chipFacts();
        if (facts)
            chip_->refresh();
        chip_->setVisible(facts.has_value());
        // What the chip names the link, once per change: the diagnostics tell which link it saw.
        if (facts && facts->leg.word != chipWord_) {
            chipWord_ = facts->leg.word;
            log("viewer: link chip reads " + chipWord_ + " (" + facts->leg.detail + ")");
        }
    }
    if (badge_)
        badge_->refresh();
    if (lockBadge_)
        lockBadge_->setVisible(bar.telemetry->hostKovraLocked.value_or(false));
    if (secureBadge_)
        secureBadge_->setVisible(bar.telemetry->hostSecureInput.value_or(false));
    // The bar's switches follow the host's word (its curtain lifted there, say).
    if (auto* ribbon = qobject_cast<RibbonBar*>(barContent_))
        ribbon->factsChanged();
    const bool stripOn = bar.healthStripOn && bar.healthStripOn();
    if (stripOn)
        strip_->setFigures(HealthStrip::figures(bar.stats->figures.get(), bar.telemetry->health));
    strip_->setVisible(stripOn);
    if (barContainer_)
        barContainer_->relayout();
    emit factsChanged();
}

} // namespace kovra::ui
