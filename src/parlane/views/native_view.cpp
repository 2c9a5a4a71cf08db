#include "parlane/views/native_view.h"

#include "parlane/support/logger.h"

#include <QCoreApplication>
#include <QLabel>
#include <QThread>

namespace parlane {

NativeView::NativeView(QWidget* parent)
    : QWidget(parent)
{
    checkMainThread("NativeView");
}

bool NativeView::checkMainThread(const char* type)
{
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        return true;
    PARLANE_LOG_ERROR(type, "Must be called on main thread");
    return false;
}

void NativeView::setNeedsLayout()
{
    if (layoutQueued_)
        return;
    layoutQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            layoutQueued_ = false;
            performLayout();
        },
        Qt::QueuedConnection);
}

void NativeView::bringSubviewToFront(QWidget* view)
{
    if (!view)
        return;
    if (view->parentWidget() != this) {
        view->setParent(this);
        view->show();
    }
    view->raise();
}

void NativeView::insertSubview(QWidget* view, QWidget* sibling)
{
    if (!view)
        return;
    if (view->parentWidget() != this) {
        view->setParent(this);
        view->show();
    }
    if (sibling && sibling->parentWidget() == this)
        view->stackUnder(sibling);
}

void NativeView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    performLayout();
}

void NativeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    performLayout();
}

TextView::TextView(QWidget* parent)
    : NativeView(parent)
    , textView_(new QLabel(this))
{
    textView_->setAutoFillBackground(false);
    textView_->setFrameShape(QFrame::NoFrame);
    textView_->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont font = textView_->font();
    font.setPointSizeF(11.0);
    textView_->setFont(font);
    textView_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TextView::performLayout()
{
    textView_->setGeometry(rect());
}

} // namespace parlane
