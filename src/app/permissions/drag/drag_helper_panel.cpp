#include "app/permissions/drag/drag_helper_panel.h"

#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/drag/drag_helper_rules.h"
#include "app/permissions/drag/drag_helper_views.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace kovra {

VQDragHelperPanel::VQDragHelperPanel(const QString& title)
    : QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(title);
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void VQDragHelperPanel::setContent(VQDragHelperView* view)
{
    content_ = view;
    view->installEventFilter(this); // presses land on the look, not on the panel
    layout()->addWidget(view);
    resize(view->size());
    applyShape();
}

void VQDragHelperPanel::applyShape()
{
    // Without a compositor a window has no see-through parts: the window itself takes the look's
    // shape (the X shape extension). Off screen there is nothing to shape.
    if (content_ && QGuiApplication::platformName() == QLatin1String("xcb"))
        setMask(content_->shape());
}

void VQDragHelperPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    applyShape();
}

bool VQDragHelperPanel::canBecomeKey() const
{
    return VQDragHelperRules::mayTakeKeyboard(
        QAccessible::isActive(), static_cast<VQDragHelperRules::EventKind>(handling_), handlingInPanel_);
}

void VQDragHelperPanel::setTakesKeyboard(bool takes)
{
    if (QWindow* window = windowHandle()) {
        // Changed on the native window only: the widget is not recreated.
        window->setFlag(Qt::WindowDoesNotAcceptFocus, !takes);
        if (takes)
            window->requestActivate();
    }
}

bool VQDragHelperPanel::eventFilter(QObject* watched, QEvent* e)
{
    using Kind = VQDragHelperRules::EventKind;
    if (watched == content_ && e->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(e);
        handling_ = static_cast<int>(mouse->button() == Qt::LeftButton ? Kind::leftMouseDown
                : mouse->button() == Qt::RightButton                   ? Kind::rightMouseDown
                                                                       : Kind::otherMouseDown);
        handlingInPanel_ = true;
        if (canBecomeKey())
            setTakesKeyboard(true); // a real click: Escape may reach the panel now
        handling_ = static_cast<int>(Kind::none);
        handlingInPanel_ = false;
    }
    return QWidget::eventFilter(watched, e);
}

bool VQDragHelperPanel::event(QEvent* e)
{
    if (e->type() == QEvent::WindowDeactivate)
        setTakesKeyboard(false);
    return QWidget::event(e);
}

void VQDragHelperPanel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        VQPermissionDragHelper::shared().hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace kovra
