#include "app/permissions/drag/drag_helper.h"

#include "app/host/permission_model.h"
#include "app/host/permission_probes.h"
#include "app/permissions/drag/drag_helper_panel.h"
#include "app/permissions/drag/drag_helper_views.h"
#include "app/permissions/settings_refresh.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"
#include "platform/window_system.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

using Helper = VQPermissionDragHelper;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::WindowSystem* liveWindowSystem()
{
    static std::unique_ptr<platform::WindowSystem> windows
        = platform::makeWindowSystem(platform::WindowSystemBackend::x11);
    return windows.get();
}

QRectF toScreen(const QRect& qt, double primaryHeight)
{
    return VQDragHelperRules::appKitRect(QRectF(qt), primaryHeight);
}

Helper::World liveWorld()
{
    Helper::World w;
    w.now = steadySeconds;
    w.windows = [] { return Helper::onScreenWindows(); };
    w.settingsPID = [] { return Helper::settingsPID(); };
    w.secureInputPID = [] { return Helper::secureInputPID(); };
    w.frontPID = []() -> std::optional<std::int32_t> {
        auto* windows = liveWindowSystem();
        const auto desktop = VQPermissionProbes::desktop();
        if (!windows || !desktop)
            return std::nullopt;
        const auto active = windows->activeWindow();
        if (!active)
            return std::nullopt;
        for (const auto& window : desktop->onScreenWindows())
            if (window.windowId == *active && window.owningApplication)
                return window.owningApplication->processId;
        return std::nullopt;
    };
    w.ownPID = [] { return static_cast<std::int32_t>(::getpid()); };
    w.screens = [] {
        std::vector<Helper::Screen> screens;
        const auto all = QGuiApplication::screens();
        if (all.isEmpty())
            return screens;
        const double primary = all.front()->geometry().height();
        for (QScreen* s : all)
            screens.push_back(
                { toScreen(s->geometry(), primary), toScreen(s->availableGeometry(), primary) });
        return screens;
    };
    w.log = [](const std::string& line) {
        platform::SystemLog::write(platform::SystemLogLevel::info, "[vq.permission-drag] " + line);
    };
    return w;
}

double intersectionArea(const QRectF& a, const QRectF& b)
{
    const QRectF i = a.intersected(b);
    return i.isValid() ? i.width() * i.height() : 0;
}

} // namespace

Helper::World& Helper::world()
{
    static World w = liveWorld();
    return w;
}

void Helper::resetWorld()
{
    world() = liveWorld();
}

Helper& Helper::shared()
{
    static Helper helper;
    return helper;
}

QSize Helper::contentSize(Style style)
{
    return style == Style::glass ? QSize(380, 84) : QSize(460, 132);
}

void Helper::present(Request request)
{
    if (request.openSettings)
        openPane(request.pane, {});
    if (panel_ && pane_ && *pane_ == request.pane && model_
        && (model_->mode == Mode::add || model_->mode == request.mode))
        return;
    hide();
    const auto& identity = AppIdentity::current();
    const std::string item = request.target ? *request.target : identity.bundlePath.string();
    const std::string appName = request.appName ? *request.appName
        : request.target                        ? displayName(*request.target)
                                                : bundleDisplayName();
    const Skin skin = request.skin ? *request.skin : Skin::forBundle(identity.bundleID);
    const Style look = resolvedStyle(request.style, vqStore().string(styleKey));
    auto accent = request.accent;
    if (!accent)
        accent = [](bool) { return QGuiApplication::palette().color(QPalette::Highlight); };
    const std::string paneTitle = VQDragPanes::title(request.pane);
    auto* panel = new VQDragHelperPanel(QString::fromStdString("Allow " + paneTitle + " for " + appName));
    auto* model
        = new VQDragHelperModel(appName, paneTitle, request.mode, item, itemIcon(item), accent, skin, panel);
    auto onBack = request.onBack;
    const auto back = [onBack] {
        Helper::shared().hide();
        if (onBack)
            onBack();
        else
            Helper::returnToApp();
    };
    VQDragHelperView* view = look == Style::glass
        ? static_cast<VQDragHelperView*>(new VQDragHelperGlass(model, back))
        : new VQDragHelperCard(model, back);
    view->setFixedSize(contentSize(look));
    view->setDark(skin.alwaysDark || QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
    panel->setContent(view);
    style_ = look;
    panel_ = panel;
    model_ = model;
    pane_ = request.pane;
    probe_ = std::move(request.probe);
    onGranted_ = std::move(request.onGranted);
    shownAt_ = world().now();
    lastSeenSettings_.reset();
    ticks_ = 0;
    confirming_ = false;
    tick();
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(200);
    QObject::connect(timer_.get(), &QTimer::timeout, [] { Helper::shared().tick(); });
    timer_->start();
}

void Helper::hide()
{
    timer_.reset();
    if (panel_) {
        VQDragHelperPanel* panel = panel_;
        panel_ = nullptr;
        panel->hide();
        panel->close();
        panel->deleteLater(); // the model goes with it
    }
    model_ = nullptr;
    pane_.reset();
    probe_ = {};
    onGranted_ = {};
    confirming_ = false;
}

void Helper::orderOut()
{
    if (panel_ && panel_->isVisible())
        panel_->hide();
}

void Helper::confirmGranted(std::optional<Pane> ifFor)
{
    if (!model_ || !panel_ || confirming_)
        return;
    if (ifFor && !(pane_ && *pane_ == *ifFor))
        return;
    confirming_ = true;
    auto granted = onGranted_;
    model_->setGranted(true);
    QPointer<VQDragHelperModel> confirmed = model_;
    QTimer::singleShot(1600, [confirmed, granted] {
        auto& helper = Helper::shared();
        if (!confirmed || helper.model_ != confirmed)
            return;
        helper.hide();
        if (granted)
            granted();
    });
}

void Helper::tick()
{
    if (!panel_)
        return;
    ++ticks_;
    World& w = world();
    if (!confirming_ && probe_ && ticks_ % 3 == 0 && probe_()) {
        confirmGranted(std::nullopt);
        return;
    }
    const double now = w.now();
    const auto settings = w.settingsPID();
    if (!settings) {
        const double grace = lastSeenSettings_ ? 1 : 8;
        if (now - lastSeenSettings_.value_or(shownAt_) > grace && !confirming_) {
            hide();
            return;
        }
        orderOut();
        return;
    }
    lastSeenSettings_ = now;
    const std::int32_t own = w.ownPID();
    const auto front = w.frontPID();
    if (!(front && (*front == *settings || *front == own))) {
        orderOut();
        return;
    }
    const auto windows = w.windows();
    if (const auto reason = VQDragHelperRules::yieldReason(windows, settings, own, w.secureInputPID())) {
        yieldedAt_ = now;
        orderOut();
        if (!lastYieldReason_ || *lastYieldReason_ != *reason) {
            lastYieldReason_ = reason;
            w.log("yield: " + *reason);
        }
        return;
    }
    if (yieldedAt_) {
        if (now - *yieldedAt_ < 1.5)
            return;
        yieldedAt_.reset();
        lastYieldReason_.reset();
        w.log("yield over");
    }
    const auto frame = VQDragHelperRules::settingsWindowFrame(windows, settings);
    if (!frame) {
        orderOut();
        return;
    }
    const auto screens = w.screens();
    if (screens.empty())
        return;
    const double primaryHeight = screens.front().frame.height();
    const QRectF window = VQDragHelperRules::appKitRect(*frame, primaryHeight);
    const Screen* best = &screens.front();
    double bestArea = intersectionArea(window, best->frame);
    for (const auto& s : screens) {
        const double area = intersectionArea(window, s.frame);
        if (area > bestArea) {
            bestArea = area;
            best = &s;
        }
    }
    const bool glass = style_ == Style::glass;
    const QRectF placed = VQDragHelperRules::place(
        glass ? 84 : 132, window, best->visibleFrame, glass ? std::optional<double>(380) : std::nullopt);
    const QRectF target = VQDragHelperRules::desktopRect(placed, primaryHeight);
    if (!VQDragHelperRules::sameFrame(QRectF(panel_->geometry()), target))
        panel_->setGeometry(
            QRect(qRound(target.x()), qRound(target.y()), qRound(target.width()), qRound(target.height())));
    if (!panel_->isVisible())
        panel_->show(); // without activation: the panel never takes the focus
}

void Helper::openPane(Pane pane, std::function<void()> then)
{
    const std::string url = VQDragPanes::settingsURL(pane);
    auto& processes = VQSystemSettingsRefresh::processes();
    std::vector<int> pids;
    if (processes.running)
        for (const auto& app : processes.running(settingsBundleID))
            pids.push_back(app.processId);
    const auto open = [url, then] {
        VQPermissionProbes::systemSettings()->open(url);
        if (then)
            then();
    };
    if (pids.empty()) {
        lastOpenedPane = pane;
        open();
        return;
    }
    const auto previous = lastOpenedPane;
    lastOpenedPane = pane;
    if (previous && *previous == pane) {
        open();
        return;
    }
    // Quit and reopen System Settings on another pane: terminate, wait up to 1.5 s, force what is
    // left, wait again, then open the link on the main thread.
    std::thread([pids, open, processes] {
        const auto allGone = [&] {
            for (int pid : pids)
                if (!(processes.reportedTerminated && processes.reportedTerminated(pid)))
                    return false;
            return true;
        };
        const auto waitGone = [&](double seconds) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!allGone() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return allGone();
        };
        for (int pid : pids)
            if (processes.terminate)
                processes.terminate(pid);
        if (!waitGone(1.5)) {
            for (int pid : pids)
                if (processes.forceTerminate
                    && !(processes.reportedTerminated && processes.reportedTerminated(pid)))
                    processes.forceTerminate(pid);
            waitGone(1.5);
        }
        QMetaObject::invokeMethod(qApp, platform::handedOver(open), Qt::QueuedConnection);
    }).detach();
}

Helper::Style Helper::resolvedStyle(
    std::optional<Style> explicitStyle, const std::optional<std::string>& setting)
{
    if (explicitStyle)
        return *explicitStyle;
    return setting && *setting == "card" ? Style::card : fleetStyle;
}

std::vector<Helper::WindowInfo> Helper::onScreenWindows()
{
    std::vector<WindowInfo> out;
    const auto desktop = VQPermissionProbes::desktop();
    if (!desktop)
        return out;
    for (const auto& w : desktop->onScreenWindows()) {
        if (!w.owningApplication || w.owningApplication->processId <= 0 || w.frame.isEmpty())
            continue;
        out.push_back({ w.owningApplication->processId, w.owningApplication->applicationName, w.windowLayer,
            QRectF(w.frame.x, w.frame.y, w.frame.width, w.frame.height) });
    }
    return out;
}

std::optional<std::int32_t> Helper::settingsPID()
{
    const auto desktop = VQPermissionProbes::desktop();
    if (!desktop)
        return std::nullopt;
    for (const auto& app : desktop->runningApplications())
        if (app.bundleId && *app.bundleId == settingsBundleID)
            return app.processId;
    return std::nullopt;
}

std::optional<std::int32_t> Helper::secureInputPID()
{
    // X11 says whether another client holds the keyboard only by taking it, which would cut into
    // the person's typing five times a second, and never says which process holds it.
    return std::nullopt;
}

std::optional<QRectF> Helper::settingsWindowFrame(const std::optional<std::vector<WindowInfo>>& windows)
{
    const auto pid = world().settingsPID();
    if (!pid)
        return std::nullopt;
    return VQDragHelperRules::settingsWindowFrame(windows ? *windows : world().windows(), pid);
}

QRectF Helper::appKitRect(const QRectF& desktop)
{
    const auto screens = world().screens();
    return VQDragHelperRules::appKitRect(desktop, screens.empty() ? 0 : screens.front().frame.height());
}

void Helper::returnToApp()
{
    // The first visible ordinary window (one that can be the main window), else any visible one.
    QWidget* pick = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || qobject_cast<VQDragHelperPanel*>(w))
            continue;
        if (!pick)
            pick = w;
        if (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog) {
            pick = w;
            break;
        }
    }
    if (!pick)
        return;
    pick->raise();
    pick->activateWindow();
}

std::string Helper::displayName(const std::string& path)
{
    const std::filesystem::path p(path);
    if (p.extension() == ".desktop") {
        if (const auto names = VQBundleTwins::listedNames(p); !names.empty())
            return names.front();
    }
    if (p.extension() == ".app")
        return p.stem().string();
    std::string name = p.filename().string();
    return name.empty() ? p.parent_path().filename().string() : name;
}

std::string Helper::bundleDisplayName()
{
    const auto& identity = AppIdentity::current();
    if (identity.displayName && !identity.displayName->empty())
        return *identity.displayName;
    return identity.bundlePath.stem().string();
}

QPixmap Helper::itemIcon(const std::string& path)
{
    constexpr int side = 96;
    if (path == AppIdentity::current().bundlePath.string()) {
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("kovra-desktop"));
        if (!icon.isNull())
            return icon.pixmap(side, side);
    }
    QFileInfo info(QString::fromStdString(path));
    if (info.exists()) {
        const QIcon icon = QFileIconProvider().icon(info);
        if (!icon.isNull()) {
            QPixmap pixmap = icon.pixmap(side, side);
            if (!pixmap.isNull())
                return pixmap;
        }
    }
    // No icon anywhere: a plain tile with the item's initial, so the drag has something to show.
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3a, 0x6e, 0xe8));
    p.drawRoundedRect(QRectF(4, 4, side - 8, side - 8), 20, 20);
    p.setPen(Qt::white);
    QFont f = QApplication::font();
    f.setPixelSize(side / 2);
    f.setBold(true);
    p.setFont(f);
    const std::string name = displayName(path);
    p.drawText(QRect(0, 0, side, side), Qt::AlignCenter,
        QString::fromStdString(name.empty() ? std::string("?") : name.substr(0, 1)).toUpper());
    return pixmap;
}

} // namespace kovra
