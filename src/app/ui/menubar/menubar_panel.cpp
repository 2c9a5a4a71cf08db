#include "app/ui/menubar/menubar_panel.h"

#include "app/shell/app_presence.h"
#include "app/shell/brand.h"
#include "app/ui/menubar/menubar_panel_anchor.h"

#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPolygon>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <chrono>

namespace kovra {

namespace {

// The panel's window: a frameless popup (it closes on a click outside it) whose shape is the
// content's rectangle with a caret on top pointing at the icon.
class PanelWindow : public QWidget {
public:
    PanelWindow(QWidget* content, std::function<void()> closed)
        : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint)
        , closed_(std::move(closed))
    {
        setObjectName(QStringLiteral("kovra.access.menuBarPanel"));
        setAttribute(Qt::WA_DeleteOnClose);
        QPalette dark = palette();
        dark.setColor(QPalette::Window, Brand::bg());
        dark.setColor(QPalette::WindowText, Brand::ink());
        setPalette(dark);
        setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, MenuBarPanel::kCaret, 0, 0);
        layout->setSpacing(0);
        // The content scrolls when a screen is too low for all of it.
        scroll_ = new QScrollArea(this);
        scroll_->setObjectName(QStringLiteral("kovra.access.menuBarPanelScroll"));
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->setWidgetResizable(true);
        scroll_->setWidget(content);
        scroll_->viewport()->setAutoFillBackground(false);
        scroll_->setStyleSheet(QStringLiteral(
            "QScrollArea { background: transparent; }"
            " QScrollBar:vertical { background: %1; width: 8px; margin: 0; }"
            " QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 24px; }"
            " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
                                   .arg(Brand::bg().name(), Brand::line().name()));
        layout->addWidget(scroll_);
        content_ = content;
    }

    /// The size that shows all of the content, or `maxHeight`: content that gives way (the host
    /// panel scrolls its own sections) takes that height, other content gets a scroll bar beside it
    /// (on a screen narrower than both the bar takes the padding's edge). At most `maxWidth` wide.
    QSize fitted(int maxHeight, int maxWidth) const
    {
        content_->adjustSize();
        const QSize inner = content_->sizeHint().expandedTo(content_->minimumSizeHint());
        const int full = inner.height() + MenuBarPanel::kCaret;
        if (full <= maxHeight)
            return QSize(std::min(maxWidth, inner.width()), full);
        const bool givesWay = content_->minimumSizeHint().height() + MenuBarPanel::kCaret <= maxHeight;
        const int bar = givesWay ? 0 : scroll_->verticalScrollBar()->sizeHint().width();
        return QSize(std::min(maxWidth, inner.width() + bar), std::max(maxHeight, 80));
    }

    /// Shapes the window with the caret at `caretX` (window coordinates); above: caret at the top.
    void shape(int caretX, bool caretOnTop)
    {
        const int c = MenuBarPanel::kCaret;
        caretX = std::clamp(caretX, c + 14, width() - c - 14);
        QRegion body(0, caretOnTop ? c : 0, width(), height() - c);
        QPolygon caret;
        if (caretOnTop)
            caret << QPoint(caretX - c, c) << QPoint(caretX, 0) << QPoint(caretX + c, c);
        else
            caret << QPoint(caretX - c, height() - c) << QPoint(caretX, height())
                  << QPoint(caretX + c, height() - c);
        setMask(body.united(QRegion(caret)));
        if (!caretOnTop)
            layout()->setContentsMargins(0, 0, 0, c);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (closed_) {
            auto done = std::move(closed_);
            closed_ = nullptr;
            done();
        }
        QWidget::closeEvent(event);
    }
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        close();
    }

private:
    std::function<void()> closed_;
    QWidget* content_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

QString menuTitle(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

MenuBarPanel::MenuBarPanel(AppPresence& presence, QObject* parent)
    : QObject(parent)
    , presence_(presence)
{
}

MenuBarPanel::~MenuBarPanel()
{
    if (popover_)
        delete popover_.data();
}

double MenuBarPanel::uptime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool MenuBarPanel::install(MakeContent makeContent)
{
    if (installed_)
        return true;
    StatusItem* item = presence_.statusItem();
    if (!item)
        return false;
    installed_ = true;
    makeContent_ = std::move(makeContent);
    presence_.statusItemClicked = [this](StatusItem::Button button, QPoint at) { onClick(button, at); };
    return true;
}

void MenuBarPanel::onClick(StatusItem::Button button, QPoint at)
{
    if (button == StatusItem::Button::right) {
        QMenu* menu = buildMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
        return;
    }
    togglePanel(at);
}

void MenuBarPanel::togglePanel()
{
    togglePanel(QCursor::pos());
}

void MenuBarPanel::togglePanel(QPoint click)
{
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    if (uptime() - closedAt_ < kReopenGuard)
        return;
    if (!installed_ || !makeContent_)
        return;
    open(click);
}

void MenuBarPanel::open(QPoint click)
{
    StatusItem* item = presence_.statusItem();
    if (!item)
        return;
    QWidget* content = makeContent_();
    if (!content)
        return;
    if (popover_)
        delete popover_.data();
    auto* window = new PanelWindow(content, [this] {
        closedAt_ = uptime();
        emit panelClosed();
    });
    popover_ = window;

    // The anchor: the icon, or, for a click on another screen's strip, the spot under the click.
    QList<QScreen*> screens = QGuiApplication::screens();
    screens.removeOne(QGuiApplication::primaryScreen());
    screens.prepend(QGuiApplication::primaryScreen());
    QList<QRect> frames;
    QList<QRect> available;
    for (QScreen* s : screens) {
        frames << s->geometry();
        available << s->availableGeometry();
    }
    const double primaryHeight = frames.front().y() + frames.front().height();
    const QRect button = item->anchorFrame(click);
    QRect anchor = button;
    if (const auto strip = MenuBarPanelAnchor::rect(toYUp(QRectF(button), primaryHeight),
            toYUp(QRectF(click, QSizeF(0, 0)), primaryHeight).topLeft(),
            anchorScreensFromQt(frames, available)))
        anchor = toYDown(*strip, primaryHeight).toRect();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::screenAt(click);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // As tall as the content, but never taller than the room under (or over) the icon.
    const QRect area = screen->availableGeometry();
    const bool iconAtTop = anchor.center().y() < area.center().y();
    const int room = iconAtTop ? area.bottom() - anchor.bottom() : anchor.top() - area.top();
    window->resize(window->fitted(std::min(room, area.height()), area.width()));
    const QRect frame = panelFrameUnder(anchor, window->size(), area);
    window->setGeometry(frame);
    window->shape(anchor.center().x() - frame.x(), frame.top() > anchor.top());
    window->show();
    // No control shows keyboard focus when the panel opens; Return still reaches the panel.
    content->setFocus(Qt::PopupFocusReason);
    emit panelOpened(window);
}

QMenu* MenuBarPanel::buildMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("kovra.access.menuBarMenu"));
    menu->addAction(
        menuTitle(QStringLiteral("Open ") + AppPresence::appName()), this, [this] { presence_.reopen(); });
    menu->addAction(QStringLiteral("Open Kovra Panel"), this, [this] { togglePanel(); });
    menu->addSeparator();
    menu->addMenu(PresenceCommands { presence_ }.menu(menu));
    menu->addSeparator();
    QAction* lockRow = menu->addAction(QStringLiteral("Lock with Kovra Lock"), this, [this] {
        if (lock)
            lock();
    });
    lockRow->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::META | Qt::Key_L));
    lockRow->setEnabled(static_cast<bool>(lock));
    menu->addSeparator();
    QAction* quitRow = menu->addAction(QStringLiteral("Quit Kovra"), this, [this] {
        if (quit)
            quit();
        else
            QCoreApplication::quit();
    });
    quitRow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

} // namespace kovra
