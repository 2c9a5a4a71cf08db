#include "app/ui/session/session_screen.h"

#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/web/page_scripts.h"

#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace kovra::ui {
namespace {

constexpr double kViewSizeQuiet = 0.5;
constexpr double kHudSeconds = 3.4;

} // namespace

std::string handKeyboardBackTitle(const std::string& releaseChord)
{
    return "Give My Keyboard Back (" + releaseChord + ")";
}

SessionScreen::SessionScreen(SessionScreenArgs args, QWidget* picture, Services services, QWidget* parent)
    : QWidget(parent)
    , args_(std::move(args))
    , services_(std::move(services))
    , picture_(picture)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (picture_)
        layout->addWidget(picture_, 1);
    hud_ = new QLabel(this);
    hud_->setTextFormat(Qt::PlainText);
    hud_->setAlignment(Qt::AlignCenter);
    hud_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hud_->setStyleSheet(
        QStringLiteral("background: rgba(0,0,0,180); color: white; padding: 14px; border-radius: 12px;"));
    hud_->hide();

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
    observe();
}

SessionScreen::~SessionScreen()
{
    teardown();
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
    hud_->setText(QString::fromStdString(text));
    hud_->adjustSize();
    hud_->move((width() - hud_->width()) / 2, (height() - hud_->height()) / 2);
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
        if (bridge_->reloadPage)
            bridge_->reloadPage();
    } else {
        return;
    }
    steering_->reapplyRememberedQuality("Reconnect from the Session menu");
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
    // The host's app list, twice: once the picture settles and again a little later.
    const auto listApps = [this] { injectControl(R"({"t":"listApps"})"); };
    scheduleSend(3.0, listApps);
    scheduleSend(12.0, listApps);
    steering_->reapplyRememberedQuality("connect");
}

void SessionScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (hud_->isVisible())
        hud_->move((width() - hud_->width()) / 2, (height() - hud_->height()) / 2);
    reportViewSize(false);
}

void SessionScreen::teardown()
{
    if (tornDown_)
        return;
    tornDown_ = true;
    observations_.clear();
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
}

void SessionScreen::observe()
{
    auto& center = services_.center;
    const auto token = std::weak_ptr<int>(alive_);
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

} // namespace kovra::ui
