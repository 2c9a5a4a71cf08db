#include "app/ui/menubar/permissions_card.h"

#include "app/host/host_controller.h"
#include "app/services/app_seams.h"
#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/grant_words.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra {

namespace {

} // namespace

PermissionsCard::PermissionsCard(HostController& host, ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
{
    setObjectName(QStringLiteral("kovra.access.permissionsCard"));
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    column->addWidget(new SectionLabel(QStringLiteral("Permissions"), theme_, this));
    const char* names[] = { "kovra.access.permScreen", "kovra.access.permAccessibility" };
    const QString titles[] = { QString::fromUtf8(ui::kScreenGrantTitle), QString::fromUtf8(ui::kInputGrantTitle) };
    for (int k = 0; k < 2; ++k) {
        auto* row = new QWidget(this);
        row->setObjectName(QString::fromLatin1(names[k]));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* mark = new QLabel(row);
        mark->setObjectName(QStringLiteral("mark"));
        line->addWidget(mark);
        auto* title = new QLabel(titles[k], row);
        title->setObjectName(QStringLiteral("title"));
        line->addWidget(title);
        line->addStretch(1);
        auto* granted = new QLabel(QStringLiteral("Granted"), row);
        granted->setObjectName(QStringLiteral("granted"));
        line->addWidget(granted);
        auto* grant = new QPushButton(QString::fromUtf8(ui::kGrantCheckAgain), row);
        grant->setObjectName(QStringLiteral("grant"));
        grant->setFocusPolicy(Qt::NoFocus);
        connect(grant, &QPushButton::clicked, this, [this, k] {
            if (k == 0) {
                AppSeams::shared().requestScreenRecording();
                host_.requestScreen(); // reads the content once, opens the settings page, polls
            } else {
                AppSeams::shared().requestAccessibility();
                host_.pollPermissions();
            }
        });
        line->addWidget(grant);
        rows_[k] = row;
        column->addWidget(row);
    }
    auto* wizard = new QPushButton(QStringLiteral("Walk me through it"), this);
    wizard->setObjectName(QStringLiteral("kovra.access.permWizard"));
    wizard->setFocusPolicy(Qt::NoFocus);
    connect(wizard, &QPushButton::clicked, this, [] { AppSeams::shared().presentPermissionWizard(true); });
    column->addWidget(wizard, 0, Qt::AlignLeft);
    auto* hint = new QLabel(QString::fromUtf8(ui::kGrantMissingHint), this);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setWordWrap(true);
    column->addWidget(hint);

    connect(&host_, &HostController::stateChanged, this, &PermissionsCard::rebuild);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &PermissionsCard::rebuild);
    rebuild();
}

void PermissionsCard::rebuild()
{
    const QColor fill = theme_.scheme().accentFill;
    setStyleSheet(QStringLiteral(
        "#kovra\\.access\\.permissionsCard { background: %1; border: 1px solid %2; border-radius: 14px; }"
        " QLabel { background: transparent; color: %3; }"
        " #title { font-size: 13px; font-weight: 500; }"
        " #granted { color: %4; font-size: 11px; }"
        " #hint { color: %4; font-size: 11px; }"
        " QPushButton { background: %5; color: white; border: none; border-radius: 6px; padding: 3px 10px;"
        " font-size: 12px; font-weight: 500; }")
                      .arg(Brand::css(Brand::card()), Brand::css(Brand::line()), Brand::css(Brand::ink()),
                          Brand::css(Brand::ink2()), Brand::css(fill)));
    const bool ok[] = { host_.screenOK(), host_.axOK() };
    for (int k = 0; k < 2; ++k) {
        auto* mark = rows_[k]->findChild<QLabel*>(QStringLiteral("mark"));
        mark->setText(ok[k] ? QStringLiteral("✔") : QStringLiteral("⚠"));
        mark->setStyleSheet(
            QStringLiteral("color: %1;").arg(Brand::css(ok[k] ? Brand::ok() : Brand::warn())));
        rows_[k]->findChild<QLabel*>(QStringLiteral("granted"))->setVisible(ok[k]);
        rows_[k]->findChild<QPushButton*>(QStringLiteral("grant"))->setVisible(!ok[k]);
    }
}

} // namespace kovra
