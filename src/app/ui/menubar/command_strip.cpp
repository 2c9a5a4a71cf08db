#include "app/ui/menubar/command_strip.h"

#include "app/services/app_seams.h"
#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/about_window.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra {

std::optional<QString> stripStatusText(const QString& stored)
{
    const QString s = stored.trimmed();
    if (s.isEmpty() || s.contains(QLatin1String("up to date")))
        return std::nullopt;
    const QString separator = QStringLiteral(" · ");
    if (s.startsWith(QLatin1String("checked ")) && s.contains(separator))
        return s.mid(s.indexOf(separator) + separator.size());
    return s;
}

namespace {

QColor faded(QColor c, double alpha)
{
    c.setAlphaF(alpha);
    return c;
}

const QString kCredit = QStringLiteral("Kovra Desktop, made by Kovra");

// The two icon buttons' symbols, drawn at 2× for sharp edges: a padlock and a gear.
QIcon strokeIcon(bool lock, const QColor& colour)
{
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    if (lock) {
        p.setPen(QPen(colour, 1.8));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(5.5, 2.5, 7, 8), 0, 180 * 16);
        p.drawLine(QPointF(5.5, 6.5), QPointF(5.5, 8.5));
        p.drawLine(QPointF(12.5, 6.5), QPointF(12.5, 8.5));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(3.5, 8, 11, 8), 1.5, 1.5);
    } else {
        p.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::FlatCap));
        for (int k = 0; k < 8; ++k) {
            p.save();
            p.translate(9, 9);
            p.rotate(k * 45);
            p.drawLine(QPointF(0, -5.2), QPointF(0, -7.6));
            p.restore();
        }
        p.setPen(QPen(colour, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(9, 9), 4.6, 4.6);
        p.drawEllipse(QPointF(9, 9), 1.6, 1.6);
    }
    p.end();
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

} // namespace

CommandStrip::CommandStrip(ThemeStore& theme, CommandStripParts parts, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("kovra.access.commandStrip"));
    setAttribute(Qt::WA_StyledBackground);
    restyle();
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &CommandStrip::restyle);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 9);
    column->setSpacing(3);
    auto* verbs = new QHBoxLayout();
    // The spacing gives way before a verb is cut: the row holds the verbs at their full width.
    verbs->setSpacing(12);
    const auto verb
        = [&](const QString& title, const QString& help, const char* name, std::function<void()> act) {
              auto* b = new QPushButton(title, this);
              b->setObjectName(QString::fromLatin1(name));
              b->setProperty("verb", true);
              b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
              b->setToolTip(help);
              b->setFocusPolicy(Qt::NoFocus);
              b->setCursor(Qt::PointingHandCursor);
              connect(b, &QPushButton::clicked, this, std::move(act));
              verbs->addWidget(b);
          };
    verb(QStringLiteral("Dashboard"), QStringLiteral("Open the Kovra Desktop window"),
        "kovra.access.dashboard", [this] {
            if (parts_.openMainWindow)
                parts_.openMainWindow();
        });
    verb(QStringLiteral("Check for Updates"), QStringLiteral("Check for a newer Kovra Desktop now"),
        "kovra.access.checkForUpdates", [] { AppSeams::shared().checkForUpdates(true); });
    // The tip names the key the app menu's Quit row is bound to (the desktop's quit key), or none.
    const QKeySequence quitKeys(QKeySequence::Quit);
    verb(QStringLiteral("Quit"),
        quitKeys.isEmpty() ? QStringLiteral("Quit Kovra Desktop")
                           : QStringLiteral("Quit Kovra Desktop  ") + shortcutText(quitKeys),
        "kovra.access.quit", [this] {
        if (parts_.quit)
            parts_.quit();
        else
            QCoreApplication::quit();
    });
    verbs->addStretch(1);
    const auto icon = [&](bool lock, const QString& help, const QString& name, const char* object,
                          std::function<void()> act) {
        auto* b = new QPushButton(this);
        b->setIcon(strokeIcon(lock, Brand::ink2()));
        b->setIconSize(QSize(lock ? 12 : 13, lock ? 12 : 13));
        b->setObjectName(QString::fromLatin1(object));
        b->setProperty("icon", true);
        b->setToolTip(help);
        b->setAccessibleName(name);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedSize(18, 18);
        connect(b, &QPushButton::clicked, this, std::move(act));
        verbs->addWidget(b);
    };
    icon(true, QStringLiteral("Lock with Kovra Lock  Ctrl+Alt+Super+L"),
        QStringLiteral("Lock with Kovra Lock"), "kovra.access.lockButton",
        [] { AppSeams::shared().engageHostLock("the menu-bar panel"); });
    icon(false, QStringLiteral("Settings  ") + shortcutText(ui::settingsShortcut()), QStringLiteral("Settings"), "kovra.access.settingsButton",
        [] { AppSeams::shared().openSettings(); });
    column->addLayout(verbs);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("kovra.access.updateStatusLine"));
    status_->setTextFormat(Qt::PlainText);
    status_->hide();
    column->addWidget(status_);

    auto* versionRow = new QHBoxLayout();
    versionRow->setSpacing(4);
    version_ = new QLabel(QStringLiteral("Kovra Desktop v%1 (%2)")
                              .arg(QCoreApplication::applicationVersion(),
                                  qApp ? qApp->property("kovraBuild").toString() : QString()),
        this);
    version_->setObjectName(QStringLiteral("kovra.access.versionLine"));
    version_->setTextFormat(Qt::PlainText);
    versionRow->addWidget(version_);
    versionRow->addStretch(1);
    auto* maker = new QLabel(QStringLiteral("Kovra"), this);
    maker->setObjectName(QStringLiteral("kovra.access.versionLine"));
    versionRow->addWidget(maker);
    column->addLayout(versionRow);

    readStatus();
    poll_.setInterval(500);
    connect(&poll_, &QTimer::timeout, this, &CommandStrip::readStatus);
}

void CommandStrip::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    readStatus();
    poll_.start();
}

void CommandStrip::hideEvent(QHideEvent* event)
{
    poll_.stop();
    QWidget::hideEvent(event);
}

void CommandStrip::restyle()
{
    const QColor accent2 = theme_.scheme().accent2;
    setStyleSheet(
        QStringLiteral(
            "#kovra\\.access\\.commandStrip { background: %1; border-top: 1px solid %2; }"
            " QPushButton { background: transparent; border: none; padding: 0; }"
            " QPushButton[verb=\"true\"] { color: %3; font-size: 12px; font-weight: 500; }"
            " QPushButton[verb=\"true\"]:hover { color: %4; }"
            " QPushButton[icon=\"true\"] { color: %5; font-size: 13px; min-width: 18px; min-height: 18px; }"
            " QLabel { background: transparent; color: %5; font-size: 10px; }"
            " #kovra\\.access\\.versionLine { color: %6; }")
            .arg(Brand::css(Brand::card()), Brand::css(Brand::line()), Brand::css(accent2),
                Brand::css(faded(accent2, 0.72)), Brand::css(Brand::ink2()), Brand::css(Brand::ink3())));
}

void CommandStrip::readStatus()
{
    const QString stored = parts_.settings
        ? QString::fromStdString(parts_.settings->string("kmm.updateStatus").value_or(std::string()))
        : QString();
    if (stored == shownStatus_ && !status_->text().isNull())
        return;
    shownStatus_ = stored;
    const auto line = stripStatusText(stored);
    status_->setVisible(line.has_value());
    // One line, cut at its tail.
    status_->setText(line ? status_->fontMetrics().elidedText(*line, Qt::ElideRight, 288) : QString(""));
    status_->setToolTip(stored);
    version_->setToolTip(stored.isEmpty() ? kCredit : stored);
}

} // namespace kovra
