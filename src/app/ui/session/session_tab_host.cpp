#include "app/ui/session/session_tab_host.h"

#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/ui/session/session_window.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>

namespace kovra::ui {

TabChoice chooseTabbing(
    const std::string& mode, bool fullScreenWanted, const std::vector<TabHostFacts>& hosts)
{
    if (mode != "tabs" || fullScreenWanted)
        return {};
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].visible && !hosts[i].fullScreen)
            return { TabChoice::Kind::joinHost, i };
    }
    return { TabChoice::Kind::newHost, 0 };
}

SessionTabHost::SessionTabHost(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    setPalette(dark);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tabs_ = new QTabBar(this);
    tabs_->setDocumentMode(true);
    tabs_->setTabsClosable(true);
    tabs_->setMovable(false);
    tabs_->setExpanding(true);
    tabs_->setElideMode(Qt::ElideRight);
    tabs_->setFocusPolicy(Qt::NoFocus); // keys belong to the session screen
    layout->addWidget(tabs_);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);

    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { follow(index); });
    // Closing a tab ends its session; the tab leaves once the session window has closed.
    connect(tabs_, &QTabBar::tabCloseRequested, this, [this](int index) {
        if (index >= 0 && size_t(index) < pages_.size())
            pages_[size_t(index)]->close();
    });
    // The system's next and previous tab chords (⌘⇧] and ⌘⇧[ on this keyboard's Super key).
    auto* next = new QShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_BracketRight), this);
    connect(next, &QShortcut::activated, this, [this] { stepTab(1); });
    auto* previous = new QShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_BracketLeft), this);
    connect(previous, &QShortcut::activated, this, [this] { stepTab(-1); });
}

SessionTabHost::~SessionTabHost() = default;

int SessionTabHost::indexOf(const SessionWindow* page) const
{
    const auto it = std::find(pages_.begin(), pages_.end(), page);
    return it == pages_.end() ? -1 : int(it - pages_.begin());
}

void SessionTabHost::addSession(SessionWindow* page)
{
    if (!page || indexOf(page) >= 0)
        return;
    pages_.push_back(page);
    stack_->addWidget(page); // a page now, no longer a window of its own
    const QString title = page->windowTitle();
    // Tabs and the window carry the devices' names, the person's words.
    PlatformTextFilter::keepWhole(tabs_);
    PlatformTextFilter::keepWhole(this);
    const int index = tabs_->addTab(title);
    tabs_->setTabToolTip(index, title);
    connect(page, &SessionWindow::closed, this, [this, page = QPointer<SessionWindow>(page)] {
        if (page)
            removeSession(page);
    });
    connect(page, &QObject::destroyed, this, [this, page](QObject*) {
        if (indexOf(page) >= 0)
            removeSession(page);
    });
    setCurrent(page);
}

void SessionTabHost::setCurrent(SessionWindow* page)
{
    const int index = indexOf(page);
    if (index < 0)
        return;
    if (tabs_->currentIndex() == index)
        follow(index);
    else
        tabs_->setCurrentIndex(index); // follows through currentChanged
}

SessionWindow* SessionTabHost::current() const
{
    const int index = tabs_->currentIndex();
    return index >= 0 && size_t(index) < pages_.size() ? pages_[size_t(index)] : nullptr;
}

std::vector<SessionWindow*> SessionTabHost::sessions() const
{
    return pages_;
}

int SessionTabHost::count() const
{
    return int(pages_.size());
}

void SessionTabHost::stepTab(int by)
{
    const int n = count();
    if (n < 2)
        return;
    setCurrent(pages_[size_t(((tabs_->currentIndex() + by) % n + n) % n)]);
}

void SessionTabHost::takeOut(SessionWindow* page)
{
    const int index = indexOf(page);
    if (index < 0)
        return;
    disconnect(page, nullptr, this, nullptr);
    const QRect frame = geometry();
    pages_.erase(pages_.begin() + index);
    stack_->removeWidget(page);
    tabs_->removeTab(index);
    page->setParent(nullptr, Qt::Window);
    page->setGeometry(frame);
    page->show();
    page->raise();
    page->activateWindow();
    if (pages_.empty()) {
        if (!closing_)
            close();
        return;
    }
    follow(tabs_->currentIndex());
}

void SessionTabHost::follow(int index)
{
    if (index < 0 || size_t(index) >= pages_.size())
        return;
    SessionWindow* page = pages_[size_t(index)];
    stack_->setCurrentWidget(page);
    for (int i = 0; i < tabs_->count(); ++i)
        tabs_->setTabTextColor(i, i == index ? Brand::ink() : Brand::ink3());
    setWindowTitle(page->windowTitle());
    // The window's state notices, key capture and the Session menu follow the tab in front.
    if (!page->isClosed())
        page->keeper().watchWindow();
    emit currentSessionChanged(page);
}

void SessionTabHost::removeSession(SessionWindow* page)
{
    const int index = indexOf(page);
    if (index < 0)
        return;
    pages_.erase(pages_.begin() + index);
    stack_->removeWidget(page);
    tabs_->removeTab(index); // the neighbour becomes current and is followed
    if (pages_.empty()) {
        if (!closing_)
            close();
        return;
    }
    follow(tabs_->currentIndex());
}

void SessionTabHost::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // In full screen the session in front has every row of the display; the strip comes back on
    // leaving (the tab chords work either way).
    if (event->type() == QEvent::WindowStateChange)
        tabs_->setVisible(!isFullScreen());
}

void SessionTabHost::closeEvent(QCloseEvent* event)
{
    if (closing_) {
        QWidget::closeEvent(event);
        return;
    }
    closing_ = true;
    // Every tab's session ends with the window.
    const auto pages = pages_;
    for (SessionWindow* page : pages)
        page->close();
    QWidget::closeEvent(event);
}

} // namespace kovra::ui
