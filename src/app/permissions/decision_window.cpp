#include "app/permissions/decision_window.h"

#include "app/permissions/permission_wizard.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra {

namespace {

QPointer<PermissionDecisionWindow>& slot()
{
    static QPointer<PermissionDecisionWindow> window;
    return window;
}

QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

} // namespace

PermissionDecisionWindow* PermissionDecisionWindow::current()
{
    return slot().data();
}

bool PermissionDecisionWindow::isOpen()
{
    return slot() && slot()->isVisible();
}

void PermissionDecisionWindow::closeOpen()
{
    if (slot())
        slot()->close();
}

void PermissionDecisionWindow::present(bool activate)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    if (!slot()) {
        slot() = new PermissionDecisionWindow;
        const QScreen* screen = QGuiApplication::primaryScreen();
        const auto visible
            = screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt;
        slot()->resize(660, static_cast<int>(VQPermissionWizard::windowHeight(visible)));
        if (screen)
            slot()->move(screen->availableGeometry().center() - slot()->rect().center());
    }
    auto* window = slot().data();
    window->refresh();
    if (activate) {
        window->show();
        window->raise();
        window->activateWindow();
    } else {
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->show();
        window->raise();
    }
}

PermissionDecisionWindow::PermissionDecisionWindow()
{
    setObjectName(QStringLiteral("kovra.permissions.decision"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(VQPermissionWizard::product.name + " Permissions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    auto* heading = new QLabel(
        QString::fromStdString("What " + VQPermissionWizard::product.name + " needs on this computer"), this);
    heading->setObjectName(QStringLiteral("heading"));
    column->addWidget(heading);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(12);
    column->addLayout(rows_);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setWordWrap(true);
    column->addWidget(summary_);
    column->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Done"), this);
    close->setObjectName(QStringLiteral("done"));
    connect(close, &QPushButton::clicked, this, [] { VQPermissionWizard::close(); });
    column->addWidget(close, 0, Qt::AlignRight);
    if (const auto& brand = VQPermissionWizard::brand) {
        const VQResolvedBrand colours(*brand, true);
        if (colours.mark) // the product's mark heads the window (and is owned by it)
            column->insertWidget(0, colours.mark, 0, Qt::AlignLeft);
        setStyleSheet(
            QStringLiteral("#kovra\\.permissions\\.decision { background: %1; }"
                           " QLabel { color: %2; font-size: 13px; }"
                           " #heading { font-size: 18px; font-weight: 600; }"
                           " #summary, #detail { color: %3; }"
                           " QPushButton { background: %4; color: %5; border: none; border-radius: 6px;"
                           " padding: 4px 12px; }")
                .arg(css(colours.ground.value_or(QColor(Qt::black))), css(colours.ink), css(colours.inkMuted),
                    css(colours.accent), css(colours.onAccent)));
    }
    // The readings follow the grants while the window is open.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &PermissionDecisionWindow::refresh);
    timer->start(1000);
}

void PermissionDecisionWindow::refresh()
{
    while (auto* item = rows_->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const auto skipped = VQPermissionWizard::skippedIDs();
    int off = 0;
    for (const auto& p : VQPermissionWizard::permissions) {
        const bool held = p.probe && p.probe();
        off += held ? 0 : 1;
        auto* row = new QWidget(this);
        row->setObjectName(QString::fromStdString("permission." + p.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        const QString state = held ? QStringLiteral("granted")
            : skipped.count(p.id)
            ? QStringLiteral("off (skipped)")
            : QStringLiteral("off — turn it on in %1").arg(QString::fromStdString(p.paneTitle()));
        auto* text = new QLabel(QStringLiteral("%1 %2: %3")
                                    .arg(held ? QStringLiteral("✔") : QStringLiteral("⚠"),
                                        QString::fromStdString(p.title), state),
            row);
        text->setObjectName(QStringLiteral("state"));
        text->setToolTip(QString::fromStdString(p.benefit));
        line->addWidget(text, 1);
        if (!held && p.request) {
            auto* allow = new QPushButton(QStringLiteral("Allow"), row);
            allow->setObjectName(QStringLiteral("allow"));
            connect(allow, &QPushButton::clicked, row, [request = p.request] { request(); });
            line->addWidget(allow);
        }
        if (!held && p.isOptional && !skipped.count(p.id)) {
            auto* skip = new QPushButton(QStringLiteral("Skip"), row);
            skip->setObjectName(QStringLiteral("skip"));
            connect(skip, &QPushButton::clicked, row, [id = p.id] { VQPermissionWizard::markSkipped(id); });
            line->addWidget(skip);
        }
        rows_->addWidget(row);
    }
    summary_->setText(off == 0
            ? QStringLiteral("Everything the host needs is on.")
            : QStringLiteral("This desktop has no System Settings: the grants here are the X "
                             "server's and the simulated ones (KOVRA_SIM_GRANTS)."));
}

QStringList PermissionDecisionWindow::rowTexts() const
{
    QStringList texts;
    for (int i = 0; i < rows_->count(); ++i)
        if (auto* row = rows_->itemAt(i)->widget())
            if (auto* label = row->findChild<QLabel*>(QStringLiteral("state")))
                texts << label->text();
    return texts;
}

void PermissionDecisionWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    VQPermissionWizard::windowDidClose();
}

} // namespace kovra
