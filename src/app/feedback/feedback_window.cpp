#include "app/feedback/feedback_window.h"

#include "app/feedback/feedback_view.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::feedback {

namespace {
QPointer<FeedbackWindow>& currentWindow()
{
    static QPointer<FeedbackWindow> window;
    return window;
}
} // namespace

FeedbackWindow::FeedbackWindow()
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    setObjectName(QStringLiteral("feedbackWindow"));
    setWindowTitle(QStringLiteral("Send Feedback"));
    // Closing lets the window, its form and whatever was typed go.
    setAttribute(Qt::WA_DeleteOnClose);
    form_ = new FeedbackView(FeedbackIntent::idea, std::nullopt, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form_);
    connect(form_, &FeedbackView::dismissRequested, this, &QWidget::close);
    setFixedSize(form_->size().expandedTo(QSize(460, 580)));
}

FeedbackWindow* FeedbackWindow::current()
{
    return currentWindow();
}

FeedbackWindow* FeedbackWindow::present()
{
    QPointer<FeedbackWindow>& window = currentWindow();
    if (window && window->isVisible()) {
        window->raise();
        window->activateWindow();
        return window;
    }
    if (window)
        window->deleteLater();
    window = new FeedbackWindow;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void addHelpMenu(QMenuBar& bar)
{
    if (bar.findChild<QMenu*>(QStringLiteral("helpMenu"), Qt::FindDirectChildrenOnly))
        return;
    QMenu* help = bar.addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    QAction* send = help->addAction(QStringLiteral("Send Feedback\u2026"));
    send->setObjectName(QStringLiteral("sendFeedback"));
    // After the menu has closed: its closing hands the focus back to the window it belongs to,
    // which would otherwise come back over the feedback window.
    QObject::connect(send, &QAction::triggered, help,
        [] { QTimer::singleShot(0, qApp, [] { FeedbackWindow::present(); }); });
}

} // namespace kovra::feedback
