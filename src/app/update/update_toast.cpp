#include "app/update/update_toast.h"

#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "platform/native_window_frame.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QToolButton>

namespace kovra {

namespace {

QPointer<QWidget>& currentPanel()
{
    static QPointer<QWidget> panel;
    return panel;
}

QTimer& dismissTimer()
{
    static QTimer* timer = [] {
        auto* t = new QTimer(QCoreApplication::instance());
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, [] { UpdateToast::dismiss(); });
        return t;
    }();
    return *timer;
}

void scheduleDismiss()
{
    dismissTimer().start(UpdateToast::kDismissMs);
}

void showNow(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL)
{
    if (currentPanel())
        return;
    auto* view = new UpdateToastView(appName, version, notesURL);
    view->setObjectName(QStringLiteral("kovra.updateToast"));
    view->setWindowTitle(QStringLiteral("Updated to v") + version);
    view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
        | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->setAttribute(Qt::WA_TranslucentBackground);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setFocusPolicy(Qt::NoFocus);
    view->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        view->move(visible.right() + 1 - view->width() - UpdateToast::kInset,
            visible.bottom() + 1 - view->height() - UpdateToast::kInset);
    }
    QObject::connect(view, &UpdateToastView::hovered, view, [](bool inside) {
        if (inside)
            dismissTimer().stop();
        else
            scheduleDismiss();
    });
    QObject::connect(view, &UpdateToastView::closeRequested, view, [] { UpdateToast::dismiss(); });
    currentPanel() = view;
    view->show();
    scheduleDismiss();
}

} // namespace

void UpdateToast::show(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app,
        platform::handedOver([appName, version, notesURL] { showNow(appName, version, notesURL); }),
        Qt::QueuedConnection);
}

void UpdateToast::dismiss()
{
    dismissTimer().stop();
    if (QWidget* panel = currentPanel()) {
        currentPanel() = nullptr;
        panel->close();
    }
}

UpdateToastView::UpdateToastView(
    const QString& appName, const QString& version, const std::optional<QUrl>& notesURL)
    : appName_(appName)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    auto* mark = new QLabel(QStringLiteral("✔"), this);
    mark->setObjectName(QStringLiteral("kovra.updateToast.mark"));
    row->addWidget(mark);
    auto* text = new QLabel(QStringLiteral("Updated to v") + version, this);
    text->setObjectName(QStringLiteral("kovra.updateToast.text"));
    QFont medium = text->font();
    medium.setPixelSize(12);
    medium.setWeight(QFont::Medium);
    text->setFont(medium);
    row->addWidget(text);
    if (notesURL) {
        auto* dot = new QLabel(QStringLiteral("·"), this);
        dot->setObjectName(QStringLiteral("kovra.updateToast.dot"));
        row->addWidget(dot);
        auto* link = new QLabel(this);
        link->setObjectName(QStringLiteral("kovra.updateToast.link"));
        link->setProperty("kovraHref", notesURL->toString(QUrl::FullyEncoded));
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        link->setFocusPolicy(Qt::NoFocus);
        connect(link, &QLabel::linkActivated, this,
            [](const QString& href) { QDesktopServices::openUrl(QUrl(href)); });
        row->addWidget(link);
    }
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("kovra.updateToast.close"));
    close->setText(QStringLiteral("✕"));
    close->setAutoRaise(true);
    close->setFocusPolicy(Qt::NoFocus);
    row->addSpacing(2);
    row->addWidget(close);
    connect(close, &QToolButton::clicked, this, &UpdateToastView::closeRequested);
    applyTheme();
    connect(&ThemeStore::shared(), &ThemeStore::schemeIDChanged, this, [this] { applyTheme(); });
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void UpdateToastView::applyTheme()
{
    const QColor accent = ThemeStore::shared().scheme().accent;
    setStyleSheet(
        QStringLiteral("QLabel#kovra\\.updateToast\\.mark { color: %1; }"
                       "QLabel#kovra\\.updateToast\\.text { color: %2; }"
                       "QLabel#kovra\\.updateToast\\.dot { color: %3; }"
                       "QLabel#kovra\\.updateToast\\.link { color: %4; }"
                       "QToolButton#kovra\\.updateToast\\.close { color: %3; border: none; font-size: 9pt; "
                       "font-weight: 600; }")
            .arg(Brand::ok().name(), Brand::ink().name(), Brand::ink2().name(), accent.name()));
    if (auto* link = findChild<QLabel*>(QStringLiteral("kovra.updateToast.link")))
        link->setText(
            QStringLiteral("<a style=\"color:%1; text-decoration:none\" href=\"%2\">See what's new</a>")
                .arg(accent.name(), link->property("kovraHref").toString().toHtmlEscaped()));
    update();
}

void UpdateToastView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    platform::paintWindowCard(painter, rect(), 10, Brand::card(), QPen(Brand::line(), 1));
}

void UpdateToastView::enterEvent(QEnterEvent*)
{
    emit hovered(true);
}

void UpdateToastView::leaveEvent(QEvent*)
{
    emit hovered(false);
}

} // namespace kovra
