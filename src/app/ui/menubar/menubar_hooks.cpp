#include "app/ui/menubar/menubar_hooks.h"

#include "app/services/app_seams.h"
#include "app/shell/app_notifications.h"

#include <QSet>
#include <QTimer>

namespace kovra {

std::vector<LaunchStepKind> launchSteps(bool runLaunchHooks, bool hasAccountToken)
{
    if (!runLaunchHooks)
        return {};
    std::vector<LaunchStepKind> steps { LaunchStepKind::keepConnected, LaunchStepKind::autoStart,
        LaunchStepKind::reachabilityNotice };
    if (hasAccountToken)
        steps.push_back(LaunchStepKind::pullPreferences);
    steps.push_back(LaunchStepKind::keepSignInFresh);
    return steps;
}

UpdateCardStep updateCardStep(const std::string& value, bool silentWhenActive)
{
    if (value.empty())
        return {};
    if (silentWhenActive)
        return { false,
            "update: v" + value + " held quietly, no card (update silently while working is on)" };
    return { true, {} };
}

std::optional<WindowNoticeStep> windowNoticeStep(
    const std::string& name, const std::optional<std::string>& object, bool reconnectTookTheMove)
{
    if (name == AppNotifications::needsPermissions)
        return WindowNoticeStep { true, true, !reconnectTookTheMove, std::nullopt };
    if (name == AppNotifications::openDashboardQuietly)
        return WindowNoticeStep { false, true, false, std::nullopt };
    if (name == AppNotifications::openViewer)
        return WindowNoticeStep { true, true, false, std::nullopt };
    if (name != AppNotifications::openSessionQuietly || !object)
        return std::nullopt;
    // The object is a request's JSON text; anything else is ignored.
    const auto parsed = nlohmann::json::parse(*object, nullptr, false);
    auto request = viewer::SessionRequest::fromJson(parsed);
    if (!request)
        return std::nullopt;
    return WindowNoticeStep { false, false, false, std::move(request) };
}

std::vector<DevHookStep> devHookPlan(const std::function<std::optional<std::string>(const char*)>& env)
{
    static const std::pair<const char*, DevHookStep> table[] = {
        { "KOVRA_OPEN_MAIN", { DevHook::openMain, 800 } },
        { "KOVRA_OPEN_UPDATE_CARD", { DevHook::openUpdateCard, 800 } },
        { "KOVRA_OPEN_UPDATE_TOAST", { DevHook::openUpdateToast, 800 } },
        { "KOVRA_OPEN_SESSION_DEMO", { DevHook::openSessionDemo, 800 } },
        { "KOVRA_TABGUARD_HARNESS", { DevHook::tabGuardHarness, 1200 } },
        { "KOVRA_OPEN_SESSION_DEMO2", { DevHook::sessionTabsDemo, 800 } },
    };
    std::vector<DevHookStep> plan;
    for (const auto& [name, step] : table) {
        if (env && env(name) == std::optional<std::string>("1"))
            plan.push_back(step);
    }
    return plan;
}

viewer::SessionRequest demoRequest(int which)
{
    static const char* ids[] = { "demo", "demo1", "demo2" };
    viewer::SessionRequest r;
    r.deviceId = ids[std::clamp(which, 0, 2)];
    r.name = which == 2 ? kDemoNameB : kDemoNameA;
    r.url = "https://view.kovradesktop.app/viewer?embed=1";
    r.appleHost = "demo.local";
    return r;
}

QString tabGuardLine(int preference, const QList<WindowTabFacts>& windows)
{
    QStringList described;
    const WindowTabFacts* session = nullptr;
    const WindowTabFacts* main = nullptr;
    for (const auto& w : windows) {
        described << QStringLiteral("'%1'[tabId=%2 mode=%3 group=%4]")
                         .arg(w.title, w.tabId)
                         .arg(w.mode)
                         .arg(w.group.isEmpty() ? QStringLiteral("none") : w.group);
        if (!session && w.title == QLatin1String(kDemoNameA))
            session = &w;
        if (!main && w.title == QLatin1String(kMainWindowTitle))
            main = &w;
    }
    const bool apart = session && main
        && (session->group.isEmpty() || main->group.isEmpty() || session->group != main->group);
    return QStringLiteral("tabguard harness: userTabbingPreference=%1 visible=%2 %3 → %4")
        .arg(preference)
        .arg(windows.size())
        .arg(described.join(QLatin1Char(' ')),
            apart ? QStringLiteral("BOTH PRESENT ✓") : QStringLiteral("MERGED/MISSING ✗"));
}

QString sessionTabsLine(int windows, int groups)
{
    return QStringLiteral("session-tabs demo: %1 session windows, %2 tab group(s) → %3")
        .arg(windows)
        .arg(groups)
        .arg(windows >= 2 && groups == 1 ? QStringLiteral("CONSOLIDATED ✓") : QStringLiteral("SEPARATE ✗"));
}

MenuBarHooks::MenuBarHooks(Parts parts, QObject* parent)
    : QObject(parent)
    , parts_(std::move(parts))
{
    // The watch fires on changes only: the value at launch opens nothing by itself.
    pendingUpdate_ = parts_.settings.string("kmm.pendingUpdate").value_or(std::string());
    watch_.setInterval(parts_.watchMs);
    connect(&watch_, &QTimer::timeout, this, &MenuBarHooks::readPendingUpdate);
    watch_.start();
    if (parts_.notices) {
        for (const char* name : { AppNotifications::needsPermissions, AppNotifications::openDashboardQuietly,
                 AppNotifications::openSessionQuietly, AppNotifications::openViewer })
            observations_.push_back(parts_.notices->observe(
                name, std::nullopt, [this](const viewer::Notification& n) { onNotice(n); }));
    }
}

void MenuBarHooks::readPendingUpdate()
{
    // The tick only looks at the file's stamp; the file is parsed when another writer changed it.
    std::error_code error;
    const auto written = std::filesystem::last_write_time(parts_.settings.file(), error);
    const auto size = error ? 0 : std::filesystem::file_size(parts_.settings.file(), error);
    if (!error && written == settingsWritten_ && size == settingsSize_)
        return;
    settingsWritten_ = written;
    settingsSize_ = size;
    std::string now = parts_.settings.string("kmm.pendingUpdate").value_or(std::string());
    if (now == pendingUpdate_)
        return;
    pendingUpdate_ = now;
    const UpdateCardStep step = updateCardStep(now, parts_.settings.boolValue("VQUpdateSilentWhenActive"));
    if (!step.log.empty() && parts_.log)
        parts_.log(step.log);
    if (step.open && AppSeams::shared().openUpdateCard)
        AppSeams::shared().openUpdateCard();
}

void MenuBarHooks::onNotice(const viewer::Notification& notice)
{
    auto& seams = AppSeams::shared();
    const bool tookTheMove = seams.reconnectTookTheMove && seams.reconnectTookTheMove();
    const auto step = windowNoticeStep(notice.name, notice.object, tookTheMove);
    if (!step)
        return;
    if (step->bringForward && parts_.bringForward)
        parts_.bringForward();
    if (step->openMain) {
        const auto& open
            = step->bringForward || !parts_.openMainQuietly ? parts_.openMain : parts_.openMainQuietly;
        if (open)
            open();
    }
    if (step->askPermissionWizard && seams.presentPermissionWizardIfNeeded)
        seams.presentPermissionWizardIfNeeded(1.5);
    if (step->session && parts_.openSession)
        parts_.openSession(*step->session);
}

void MenuBarHooks::start()
{
    auto& seams = AppSeams::shared();
    const bool token = parts_.hasAccountToken && parts_.hasAccountToken();
    const bool autoStart = !parts_.settings.contains("autostart2") || parts_.settings.boolValue("autostart2");
    for (const LaunchStepKind step : launchSteps(parts_.runLaunchHooks, token)) {
        switch (step) {
        case LaunchStepKind::keepConnected:
            if (parts_.keepConnected)
                parts_.keepConnected();
            break;
        case LaunchStepKind::autoStart:
            if (parts_.autoStart)
                parts_.autoStart(autoStart);
            break;
        case LaunchStepKind::reachabilityNotice:
            if (seams.armReachabilityNotice)
                seams.armReachabilityNotice(autoStart);
            break;
        case LaunchStepKind::pullPreferences:
            // Not waited for: it may finish after the development hooks have begun.
            if (seams.pullPreferences)
                QTimer::singleShot(0, this, [] {
                    if (AppSeams::shared().pullPreferences)
                        AppSeams::shared().pullPreferences();
                });
            break;
        case LaunchStepKind::keepSignInFresh:
            if (parts_.keepSignInFresh)
                parts_.keepSignInFresh();
            break;
        }
    }
    if (!parts_.runLaunchHooks)
        return;
    std::vector<std::pair<int, std::function<void()>>> chain;
    for (const DevHookStep& step : devHookPlan(parts_.environment)) {
        chain.emplace_back(step.waitMs, std::function<void()>());
        act(step.hook, chain);
    }
    runChain(std::move(chain));
}

void MenuBarHooks::act(DevHook hook, std::vector<std::pair<int, std::function<void()>>>& out)
{
    // The hook's wait is the entry `out` ends with; its action fills that entry, and a harness
    // adds its own waits after it.
    auto& last = out.back().second;
    const auto forward = [this] {
        if (parts_.bringForward)
            parts_.bringForward();
    };
    const auto open = [this](int which) {
        if (parts_.openSession)
            parts_.openSession(demoRequest(which));
    };
    switch (hook) {
    case DevHook::openMain:
        last = [this, forward] {
            forward();
            if (parts_.openMain)
                parts_.openMain();
        };
        break;
    case DevHook::openUpdateCard:
        last = [] { AppSeams::shared().openUpdateCard(); };
        break;
    case DevHook::openUpdateToast:
        last = [] {
            AppSeams::shared().showUpdatedToast(QStringLiteral("Kovra"), QStringLiteral("0.36.0"),
                QStringLiteral("https://kovradesktop.app/changelog"));
        };
        break;
    case DevHook::openSessionDemo:
        last = [forward, open] {
            forward();
            open(0);
        };
        break;
    case DevHook::tabGuardHarness:
        last = [open] { open(0); };
        out.emplace_back(2500, [this] {
            if (parts_.openMain)
                parts_.openMain();
        });
        out.emplace_back(2500, [this] {
            const QList<WindowTabFacts> windows
                = parts_.visibleWindows ? parts_.visibleWindows() : QList<WindowTabFacts>();
            const int preference = parts_.tabbingPreference ? parts_.tabbingPreference() : 0;
            if (parts_.log)
                parts_.log(tabGuardLine(preference, windows).toStdString());
        });
        break;
    case DevHook::sessionTabsDemo:
        last = [forward, open] {
            forward();
            open(1);
        };
        out.emplace_back(1200, [open] { open(2); });
        out.emplace_back(1500, [this] {
            const QList<WindowTabFacts> sessions
                = parts_.sessionWindows ? parts_.sessionWindows() : QList<WindowTabFacts>();
            QSet<QString> groups;
            for (const auto& w : sessions)
                if (!w.group.isEmpty())
                    groups.insert(w.group);
            if (parts_.log)
                parts_.log(sessionTabsLine(int(sessions.size()), int(groups.size())).toStdString());
        });
        break;
    }
}

void MenuBarHooks::runChain(std::vector<std::pair<int, std::function<void()>>> steps)
{
    if (steps.empty())
        return;
    auto [wait, action] = steps.front();
    steps.erase(steps.begin());
    QTimer::singleShot(wait, this, [this, action = std::move(action), rest = std::move(steps)]() mutable {
        if (action)
            action();
        runChain(std::move(rest));
    });
}

} // namespace kovra
