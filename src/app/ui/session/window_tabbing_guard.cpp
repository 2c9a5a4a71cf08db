#include "app/ui/session/window_tabbing_guard.h"

#include "app/ui/session/session_tab_host.h"
#include "app/ui/session/session_window.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace kovra::ui {
namespace {

constexpr int kSettleMs = 600;
constexpr const char* kModeProperty = "kovraTabbingMode";
constexpr const char* kIdentifierProperty = "kovraTabbingIdentifier";
constexpr const char* kBehaviorProperty = "kovraCollectionBehavior";

const char* modeWord(TabbingMode mode)
{
    switch (mode) {
    case TabbingMode::preferred:
        return "preferred";
    case TabbingMode::disallowed:
        return "disallowed";
    case TabbingMode::automatic:
        break;
    }
    return "automatic";
}

// The tab host holding `window` as a page, and the page itself; none for a window of its own.
SessionTabHost* holdingHost(QWidget* window, SessionWindow** page)
{
    auto* session = qobject_cast<SessionWindow*>(window);
    auto* host = session ? qobject_cast<SessionTabHost*>(session->window()) : nullptr;
    if (!host)
        return nullptr;
    const auto pages = host->sessions();
    if (std::find(pages.begin(), pages.end(), session) == pages.end())
        return nullptr;
    if (page)
        *page = session;
    return host;
}

} // namespace

WindowTabbing windowTabbing(const QWidget* window)
{
    WindowTabbing tabbing;
    if (!window)
        return tabbing;
    const int mode = window->property(kModeProperty).toInt();
    if (mode >= 0 && mode <= 2)
        tabbing.mode = TabbingMode(mode);
    tabbing.identifier = window->property(kIdentifierProperty).toString().toStdString();
    tabbing.behavior = window->property(kBehaviorProperty).toUInt();
    return tabbing;
}

void setWindowTabbing(QWidget* window, const WindowTabbing& tabbing)
{
    if (!window)
        return;
    window->setProperty(kModeProperty, int(tabbing.mode));
    window->setProperty(kIdentifierProperty, QString::fromStdString(tabbing.identifier));
    window->setProperty(kBehaviorProperty, tabbing.behavior);
}

int tabbingPreference(const std::string& sessionWindowsMode)
{
    return isTabsMode(sessionWindowsMode) ? 1 : 0;
}

WindowTabbingGuard::WindowTabbingGuard(std::string identifier, Services services, QWidget* parent)
    : QWidget(parent)
    , tabIdentity_(std::move(identifier))
    , services_(std::move(services))
{
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents); // never takes a click or a drag
    setFocusPolicy(Qt::NoFocus);
    if (!services_.environment)
        services_.environment = processEnvironment;
    if (!services_.mode)
        services_.mode = [env = services_.environment] { return viewerSessionWindowsMode(env); };
    if (parent)
        QTimer::singleShot(0, this, [this] { movedIntoWindow(); });
}

void WindowTabbingGuard::log(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

bool WindowTabbingGuard::disabledForControl() const
{
    return services_.environment("KOVRA_TABGUARD_OFF") == std::optional<std::string>("1");
}

QWidget* WindowTabbingGuard::guardedWindow() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (holdingHost(w, nullptr) || w->isWindow())
            return w;
    }
    return nullptr;
}

bool WindowTabbingGuard::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        movedIntoWindow();
    return QWidget::event(event);
}

void WindowTabbingGuard::movedIntoWindow()
{
    QWidget* window = guardedWindow();
    if (!window || window == lastWindow_)
        return;
    lastWindow_ = window;
    enforce();
    QTimer::singleShot(kSettleMs, this, [self = QPointer<WindowTabbingGuard>(this)] {
        if (!self)
            return;
        QWidget* settled = self->guardedWindow();
        if (!settled)
            return;
        self->enforce();
        const WindowTabbing now = windowTabbing(settled);
        SessionTabHost* host = holdingHost(settled, nullptr);
        // The collection flags are not written: no window manager here reads them.
        self->log("tabguard: '" + settled->windowTitle().toStdString() + "' settled tabs="
            + modeWord(now.mode) + " group='" + now.identifier
            + "' tabGroupWindows=" + std::to_string(host ? host->count() : 0));
    });
}

void WindowTabbingGuard::enforce()
{
    QWidget* window = guardedWindow();
    if (!window)
        return;
    const WindowTabbing found = windowTabbing(window);
    const std::string title = window->windowTitle().toStdString();
    const std::string facts = "group='" + found.identifier + "' tabs=" + modeWord(found.mode)
        + " sessionWindows=" + (isTabsMode(services_.mode()) ? "tabs" : "windows");
    if (disabledForControl()) {
        if (!loggedFirstAttach_) {
            loggedFirstAttach_ = true;
            log("tabguard: DISABLED by KOVRA_TABGUARD_OFF — '" + title + "' left at " + facts);
        }
        return;
    }
    if (!loggedFirstAttach_) {
        loggedFirstAttach_ = true;
        log("tabguard: '" + title + "' inherited " + facts + " -> pinned to '" + tabIdentity_
            + "' / disallowed");
    }
    setWindowTabbing(window,
        { TabbingMode::disallowed, tabIdentity_,
            found.behavior | kMoveToActiveSpace | kFullScreenAuxiliary });
    SessionWindow* page = nullptr;
    SessionTabHost* host = holdingHost(window, &page);
    const int n = host ? host->count() : 0;
    if (n >= 2) {
        log("tabguard: '" + title + "' was already merged into a tab group of " + std::to_string(n)
            + "; detaching");
        host->takeOut(page); // a window of its own again, in front and active
        lastWindow_ = page;
    }
}

} // namespace kovra::ui
