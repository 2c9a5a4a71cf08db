#include "app/ui/session/session_window.h"

#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/ui/picture_fit_menu.h"
#include "app/ui/session/about_window.h"
#include "app/viewer/support/picture_fit.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace kovra::ui {

SessionWindow::SessionWindow(SessionRequest request, QWidget* picture, Services services, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , request_(std::move(request))
    , services_(std::move(services))
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    setPalette(dark);
    setAutoFillBackground(true);
    if (!request_.name.empty()) {
        // The device's name is the person's: a title built on it keeps it as it is.
        PlatformTextFilter::keepVerbatim(this, { QString::fromStdString(request_.name) });
        setWindowTitle(QString::fromStdString(request_.name));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    menuBar_ = new QMenuBar(this);
    menuBar_->setNativeMenuBar(false);
    inkMenuBarOnDark(*menuBar_);
    SessionMenuActions menuActions = services_.menuActions;
    if (!menuActions.disconnect) {
        // Ends the session as the ribbon's Disconnect does: the window closes, and the session with it.
        menuActions.disconnect = [self = QPointer<SessionWindow>(this)] {
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->close();
            });
        };
    }
    addSessionMenu(
        *menuBar_, services_.menuFacts ? services_.menuFacts : [] { return SessionMenuFacts {}; },
        std::move(menuActions));
    // The session's own menu comes first, then View; the app menu (About) follows them.
    QMenu* view = menuBar_->addMenu(QStringLiteral("View"));
    addAppMenu(*menuBar_);
    layout->setMenuBar(menuBar_);

    SessionScreenArgs args;
    args.url = services_.liveUrl ? services_.liveUrl(request_.deviceId, request_.url) : request_.url;
    args.name = request_.name;
    args.appleHost = request_.appleHost;
    args.isPC = request_.isPC;
    args.deviceId = request_.deviceId;
    args.startViewOnly = request_.autoStarted || request_.viewOnly;
    args.onDisconnect = [self = QPointer<SessionWindow>(this)] {
        // Closed from the main loop: the screen that asked is still on the stack.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->close();
        });
    };
    screen_ = new SessionScreen(std::move(args), picture, services_.screen, this);
    layout->addWidget(screen_, 1);

    WindowStateLearner::Options options;
    options.stateKey = request_.deviceId;
    options.title = request_.name;
    options.automatic = request_.autoStarted;
    options.alwaysFullScreen = services_.alwaysFullScreen;
    options.alwaysForAll = services_.alwaysForAll;
    keeper_ = std::make_unique<WindowStateLearner>(std::move(options), services_.windows);
    addViewCommands(*view);
    screen_->toggleWindowFullScreen = [this] {
        if (services_.screen.log)
            services_.screen.log("viewer: the full screen button for '" + windowTitle().toStdString()
                + "': " + (keeper_->state().fullScreen ? "leaving" : "entering") + " full screen");
        keeper_->toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
    };
}

QKeySequence SessionWindow::fullScreenChord()
{
    // Command is Super here (the one key table), so ⌃⌘F is Control+Meta+F.
    return QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F);
}

void SessionWindow::addViewCommands(QMenu& view)
{
    auto& fit = services_.fit ? *services_.fit : viewer::PictureFit::shared();
    auto& macFit = services_.macFit ? *services_.macFit : viewer::MacFitPreference::shared();
    addPictureFitCommands(view, fit, macFit,
        [facts = services_.menuFacts] { return facts && facts().sessionName.has_value(); });
    view.setToolTipsVisible(true);
    // Found by its name for the bar's help, which shows the chord beside the full-screen button.
    fullScreenAction_ = view.addAction(QStringLiteral("Enter Full Screen"));
    fullScreenAction_->setObjectName(QStringLiteral("toggleFullScreen"));
    fullScreenAction_->setShortcut(fullScreenChord());
    fullScreenAction_->setShortcutContext(Qt::WindowShortcut);
    const QString name = QString::fromStdString(request_.name.empty() ? "the host" : request_.name);
    fullScreenAction_->setToolTip(QStringLiteral("%1 fills this screen; ⌃⌘F or this item again "
                                                 "leaves full screen. Esc goes to %1.")
                                      .arg(name));
    fullScreenAction_->setStatusTip(fullScreenAction_->toolTip());
    // The chord reaches the item as a shortcut event first: that tells it from a pick in the menu.
    fullScreenAction_->installEventFilter(this);
    connect(fullScreenAction_, &QAction::triggered, this, [this] {
        const bool chord = std::exchange(fullScreenByChord_, false);
        const bool full = keeper_->state().fullScreen;
        if (services_.screen.log)
            services_.screen.log(std::string("viewer: ")
                + (chord       ? "the full-screen chord Ctrl+Super+F"
                        : full ? "Exit Full Screen in the View menu"
                               : "Enter Full Screen in the View menu")
                + " for '" + windowTitle().toStdString() + "': " + (full ? "leaving" : "entering")
                + " full screen");
        keeper_->toggleFullScreenByHim(chord ? FullScreenAsk::Asker::chord : FullScreenAsk::Asker::menu);
    });
    connect(&view, &QMenu::aboutToShow, fullScreenAction_, [this] {
        fullScreenAction_->setText(keeper_->state().fullScreen ? QStringLiteral("Exit Full Screen")
                                                               : QStringLiteral("Enter Full Screen"));
    });
    // The ribbon's window picker, also here where the keyboard and outside tools reach it: last
    // in the menu, shown while the session offers it.
    QAction* separator = view.addSeparator();
    QAction* tarnwell = view.addAction(QStringLiteral("Tarnwell: Bring a Window Over…"));
    tarnwell->setObjectName(QStringLiteral("openTarnwell"));
    connect(tarnwell, &QAction::triggered, this, [this] {
        if (screen_)
            screen_->openTarnwell();
    });
    const auto offerPicker = [this, tarnwell, separator] {
        const bool offered = screen_ && screen_->tarnwellOffered();
        tarnwell->setVisible(offered);
        separator->setVisible(offered);
    };
    connect(&view, &QMenu::aboutToShow, tarnwell, offerPicker);
    // Late facts (the host's capabilities arrive after the menu was opened) show it too.
    if (screen_)
        connect(screen_, &SessionScreen::factsChanged, tarnwell, offerPicker);
    // The menus' chords are the window's too, so they still work while full screen hides the bar.
    const std::function<void(QMenu&)> keepChords = [&](QMenu& menu) {
        for (QAction* action : menu.actions()) {
            if (action->menu())
                keepChords(*action->menu());
            else if (!action->shortcut().isEmpty())
                addAction(action);
        }
    };
    for (QAction* item : menuBar_->actions())
        if (item->menu())
            keepChords(*item->menu());
}

void SessionWindow::followFullScreen()
{
    menuBar_->setVisible(!window()->isFullScreen());
}

void SessionWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        followFullScreen();
}

bool SessionWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == fullScreenAction_ && event->type() == QEvent::Shortcut)
        fullScreenByChord_ = true;
    // A tab's window is its host's: its state changes reach this page through the host.
    if (watched == window() && watched != this && event->type() == QEvent::WindowStateChange)
        followFullScreen();
    return QWidget::eventFilter(watched, event);
}

SessionWindow::~SessionWindow()
{
    if (opened_ && !closedOnce_ && services_.sessionClosed)
        services_.sessionClosed(request_.deviceId);
}

void SessionWindow::becomeTab(bool joined)
{
    if (!opened_)
        tab_ = joined ? WindowStateLearner::Binding::joinedTab : WindowStateLearner::Binding::firstTab;
}

void SessionWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (opened_)
        return;
    opened_ = true;
    if (services_.sessionOpened)
        services_.sessionOpened(request_.deviceId);
    // A tab's window is its host: what is remembered, full screen and minimising are the host's.
    keeper_->attach(window(), tab_);
    if (window() != this)
        window()->installEventFilter(this);
    followFullScreen();
}

void SessionWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (!event->isAccepted() || closedOnce_)
        return;
    closedOnce_ = true;
    if (isTab())
        keeper_->sessionClosing(); // its host may stay open with other tabs
    screen_->teardown();
    if (opened_ && services_.sessionClosed)
        services_.sessionClosed(request_.deviceId);
    emit closed();
}

} // namespace kovra::ui
