#include "app/ui/menubar/menubar_label.h"

#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/status_item.h"
#include "app/shell/theme_store.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>

namespace kovra {

MenuBarLook menuBarLook(HostController::Phase phase, int viewers, const QColor& primary, const QColor& accent,
    const QColor& ok, int waitingRequests, const QColor& warn)
{
    using P = HostController::Phase;
    MenuBarLook look;
    look.glyph = phase == P::viewed ? accent : primary;
    switch (phase) {
    case P::off:
        look.dot = QColor(0, 0, 0, 0);
        break;
    case P::ready:
        look.dot = ok;
        break;
    case P::viewed:
        look.dot = accent;
        break;
    }
    if (viewers >= 2) {
        look.badge = true;
        look.badgeText = QString::number(std::min(viewers, 9));
        look.accessibleText = QStringLiteral("%1 devices viewing").arg(viewers);
    }
    if (waitingRequests > 0) {
        look.badge = true;
        look.dot = warn;
        look.badgeText = QStringLiteral("?");
        look.accessibleText = waitingRequests == 1
            ? QStringLiteral("a device asks to pair")
            : QStringLiteral("%1 devices ask to pair").arg(waitingRequests);
    }
    return look;
}

QString menuBarToolTip(const MenuBarLook& look)
{
    const QString name = QStringLiteral("Kovra Desktop");
    return look.accessibleText.isEmpty() ? name : name + QStringLiteral(" — ") + look.accessibleText;
}

namespace {

// The computer-and-phone symbol in the box (1, 4, 19, 14) of the 24-unit canvas: a laptop whose
// lid and base stand left, a phone at the right.
void paintSymbol(QPainter& p, const QColor& tint)
{
    QPen pen(tint, 1.6);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(3.0, 5.0, 11.0, 8.0), 1.2, 1.2); // the lid
    p.drawLine(QPointF(1.2, 15.6), QPointF(15.0, 15.6)); // the base
    p.setBrush(tint);
    p.setPen(Qt::NoPen);
    QPainterPath phone;
    phone.addRoundedRect(QRectF(15.5, 8.0, 4.5, 10.0), 1.2, 1.2);
    QPainterPath screen;
    screen.addRect(QRectF(16.4, 9.4, 2.7, 6.8));
    p.drawPath(phone.subtracted(screen));
}

} // namespace

QPixmap paintMenuBarLabel(const MenuBarLook& look, int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    if (side <= 0)
        return pixmap;
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(side / 24.0, side / 24.0);
    paintSymbol(p, look.glyph);
    p.setPen(Qt::NoPen);
    p.setBrush(look.dot);
    if (!look.badge) {
        // 6.5 units, its corner 3 right and 2 down of the symbol's bottom-trailing corner (20, 18).
        p.drawEllipse(QRectF(23.0 - 6.5, 20.0 - 6.5, 6.5, 6.5));
        return pixmap;
    }
    // The badge: a 10-unit circle, 4 right and 3 down of that corner, the count in white.
    const QRectF frame(24.0 - 10.0, 21.0 - 10.0, 10.0, 10.0);
    p.drawEllipse(frame);
    QFont font = QGuiApplication::font();
    font.setPointSizeF(8.0);
    font.setWeight(QFont::Black);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(frame, Qt::AlignCenter, look.badgeText);
    return pixmap;
}

namespace {

// A picture with nothing drawn in it counts as not drawable, like one under 4 pixels.
bool drawable(const QPixmap& pixmap)
{
    if (pixmap.width() < 4 || pixmap.height() < 4)
        return false;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 0)
                return true;
        }
    }
    return false;
}

} // namespace

std::optional<QSize> firstUndrawn(const std::vector<QPixmap>& pictures)
{
    for (const QPixmap& picture : pictures) {
        if (!drawable(picture))
            return picture.size();
    }
    return std::nullopt;
}

MenuBarLabel::MenuBarLabel(HostController& host, ThemeStore& theme, StatusItem& item, QObject* parent)
    : QObject(parent)
    , host_(host)
    , theme_(theme)
    , item_(&item)
{
    connect(&host_, &HostController::stateChanged, this, &MenuBarLabel::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &MenuBarLabel::refresh);
    // A waiting pairing request marks the icon and, the first time it is seen, is said under it.
    requestsWatch_ = PairRequestsPoll::waiting().subscribe([this](const std::vector<ViewerAPI::IncomingPair>& now) {
        refresh();
        std::vector<std::string> fresh;
        std::set<std::string> still;
        for (const auto& request : now) {
            still.insert(request.id);
            if (!told_.contains(request.id))
                fresh.push_back(request.name);
        }
        told_ = still;
        if (fresh.empty())
            return;
        DiagLog::shared().log("tray: a pairing request waits; the icon and a notice say so");
        if (showRequests)
            showRequests(fresh);
    });
    refresh();
}

MenuBarLook MenuBarLabel::look() const
{
    return menuBarLook(host_.phase(), host_.viewers(), QGuiApplication::palette().color(QPalette::WindowText),
        theme_.scheme().accent, Brand::ok(), int(PairRequestsPoll::waiting().get().size()), Brand::warn());
}

void MenuBarLabel::refresh()
{
    if (!item_)
        return;
    const MenuBarLook now = look();
    std::vector<QPixmap> pictures;
    for (const int side : kSides)
        pictures.push_back(paintMenuBarLabel(now, side));
    const std::optional<QSize> undrawn = firstUndrawn(pictures);
    hosted_ = !undrawn;
    QIcon icon;
    for (const QPixmap& picture : pictures)
        icon.addPixmap(picture);
    if (undrawn) {
        // The app's mark stands in, and the reason (the picture that failed) is noted once.
        if (!fallbackLogged_) {
            fallbackLogged_ = true;
            DiagLog::shared().log(QStringLiteral(
                "tray: the drawn label measured (%1, %2) and showed nothing; showing the app's mark")
                                      .arg(undrawn->width())
                                      .arg(undrawn->height())
                                      .toStdString());
        }
        QPixmap mark(64, 64);
        mark.fill(Qt::transparent);
        QPainter p(&mark);
        DivezoZedMark::paint(p, QRectF(mark.rect()), now.glyph);
        p.end();
        icon = QIcon(mark);
    }
    item_->setIcon(icon);
    item_->setToolTip(menuBarToolTip(now));
}

} // namespace kovra
