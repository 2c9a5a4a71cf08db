#include "app/permissions/wizard/wizard_window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QPointer>
#include <QScreen>

namespace kovra {

namespace {

QPointer<VQPermissionWizardWindow>& slot()
{
    static QPointer<VQPermissionWizardWindow> window;
    return window;
}

void bringForward(QWidget* window, bool activate)
{
    if (activate) {
        window->setAttribute(Qt::WA_ShowWithoutActivating, false);
        window->show();
        window->raise();
        window->activateWindow();
    } else {
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->show();
        window->raise();
    }
}

void centre(QWidget* window)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

} // namespace

bool VQPermissionWizardWindow::darkAppearance()
{
    return true;
}

VQPermissionWizardWindow::VQPermissionWizardWindow(
    VQPermissionWizardView::Inputs inputs, bool dark, bool capture)
    : capture_(capture)
{
    setObjectName(QStringLiteral("kovra.permissions.wizard"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Titled and closable: no minimise or maximise of its own (the window manager may still offer them).
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    view_ = new VQPermissionWizardView(std::move(inputs), dark, this);
    box->addWidget(view_);
    setMinimumSize(VQPermissionWizardView::minimumWidth, VQPermissionWizardView::minimumHeight);
}

bool VQPermissionWizardWindow::isOpen()
{
    return slot() && slot()->isVisible();
}

void VQPermissionWizardWindow::closeOpen()
{
    if (slot())
        slot()->close();
}

void VQPermissionWizardWindow::present(bool activate)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !VQPermissionWizard::brand)
        return;
    if (!slot()) {
        VQPermissionWizardView::Inputs inputs {
            .brand = *VQPermissionWizard::brand,
            .product = VQPermissionWizard::product,
            .permissions = VQPermissionWizard::permissions,
            .onClose = [] { VQPermissionWizard::close(); },
        };
        auto* window = new VQPermissionWizardWindow(std::move(inputs), darkAppearance(), false);
        // The window manager's title adds the application's name: the product is not named twice.
        const QString name = QString::fromStdString(VQPermissionWizard::product.name);
        window->setWindowTitle(name == QGuiApplication::applicationDisplayName()
                ? QStringLiteral("Permissions")
                : name + QStringLiteral(" Permissions"));
        const QScreen* screen = QGuiApplication::primaryScreen();
        const auto visible
            = screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt;
        window->resize(VQPermissionWizardView::defaultWidth,
            static_cast<int>(VQPermissionWizard::windowHeight(visible)));
        centre(window);
        slot() = window;
    }
    bringForward(slot().data(), activate);
}

VQPermissionWizardWindow* VQPermissionWizardWindow::presentForCapture(
    VQPermissionWizardView::Inputs inputs, bool dark, const QString& title, int height)
{
    auto* window = new VQPermissionWizardWindow(std::move(inputs), dark, true);
    window->setWindowTitle(title);
    window->resize(VQPermissionWizardView::defaultWidth, height);
    centre(window);
    bringForward(window, true);
    return window;
}

void VQPermissionWizardWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (capture_) {
        // The capture run has no tray or other window: its window closing ends it.
        QCoreApplication::quit();
        return;
    }
    VQPermissionWizard::windowDidClose();
}

} // namespace kovra
