#include "app/permissions/drag/drag_helper_views.h"

#include "app/permissions/drag/drag_helper_rules.h"
#include "app/shell/reduce_motion.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <filesystem>

namespace kovra {

namespace {

QColor grey(double level, double alpha = 1.0)
{
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}

QColor white(double alpha)
{
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}
QColor black(double alpha)
{
    return QColor::fromRgbF(0, 0, 0, float(alpha));
}

QColor grantedMark(bool dark)
{
    return dark ? QColor::fromRgbF(0.19f, 0.82f, 0.35f) : QColor::fromRgbF(0.1f, 0.47f, 0.2f);
}

QFont pixelFont(double pixels, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(std::max(1, int(std::lround(pixels))));
    f.setWeight(weight);
    return f;
}

QPainterPath rounded(const QRectF& r, double radius)
{
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// The symbols the looks use, drawn as strokes inside `box`.
void drawArrowUp(QPainter& p, const QRectF& box, const QColor& colour, double size)
{
    const QPointF c = box.center();
    const double h = size * 0.75, head = size * 0.32;
    QPen pen(colour, std::max(1.5, size / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(c.x(), c.y() + h / 2), QPointF(c.x(), c.y() - h / 2));
    QPainterPath tip;
    tip.moveTo(c.x() - head, c.y() - h / 2 + head);
    tip.lineTo(c.x(), c.y() - h / 2);
    tip.lineTo(c.x() + head, c.y() - h / 2 + head);
    p.drawPath(tip);
}

void drawCheck(QPainter& p, const QRectF& box, const QColor& colour, double size)
{
    const QPointF c = box.center();
    const double s = size / 2;
    QPen pen(colour, std::max(1.5, size / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(c.x() - s * 0.7, c.y());
    path.lineTo(c.x() - s * 0.15, c.y() + s * 0.55);
    path.lineTo(c.x() + s * 0.75, c.y() - s * 0.55);
    p.drawPath(path);
}

void drawCheckCircle(QPainter& p, const QRectF& box, const QColor& colour, double size)
{
    const QPointF c = box.center();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(c, size / 2, size / 2);
    drawCheck(p, QRectF(c.x() - size / 2, c.y() - size / 2, size, size), Qt::white, size * 0.55);
}

void drawGrabHandle(QPainter& p, const QRectF& box, const QColor& colour, double size)
{
    const QPointF c = box.center();
    p.setPen(QPen(colour, std::max(1.5, size / 8), Qt::SolidLine, Qt::RoundCap));
    for (int i = -1; i <= 1; ++i)
        p.drawLine(QPointF(c.x() - size / 2, c.y() + i * size * 0.3),
            QPointF(c.x() + size / 2, c.y() + i * size * 0.3));
}

void drawChevronLeft(QPainter& p, const QRectF& box, const QColor& colour, double size)
{
    const QPointF c = box.center();
    p.setPen(QPen(colour, std::max(1.5, size / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(c.x() + size * 0.18, c.y() - size * 0.38);
    path.lineTo(c.x() - size * 0.2, c.y());
    path.lineTo(c.x() + size * 0.18, c.y() + size * 0.38);
    p.drawPath(path);
}

// `text` elided in the middle to `width`.
QString middleElided(const QFont& f, const std::string& text, int width)
{
    return QFontMetrics(f).elidedText(QString::fromStdString(text), Qt::ElideMiddle, width);
}

} // namespace

// ---------------------------------------------------------------- shared

VQDragHelperView::VQDragHelperView(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , onBack_(std::move(onBack))
    , reduceMotion_(ui::reduceMotion())
{
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setToolTip(QStringLiteral("Drag up into the list, or use the + button below it"));
    if (model)
        connect(model, &VQDragHelperModel::grantedChanged, this, [this] {
            setAccessibleName(
                QString::fromStdString(model_ ? model_->accessibilityHeadline() : std::string()));
            update();
        });
    bobTimer_.setInterval(33);
    connect(&bobTimer_, &QTimer::timeout, this, [this] {
        if (model_ && model_->granted())
            bobTimer_.stop();
        update();
    });
}

void VQDragHelperView::setDark(bool dark)
{
    dark_ = dark;
    update();
}

void VQDragHelperView::setReduceMotion(bool on)
{
    reduceMotion_ = on;
    if (on) {
        bob_ = false;
        bobTimer_.stop();
    }
    update();
}

QColor VQDragHelperView::legibleAccent() const
{
    QColor raw = model_ && model_->accent ? model_->accent(dark_) : QColor(0, 122, 255);
    if (raw.isValid())
        raw.setAlphaF(1); // drawn on an opaque window: a see-through accent would show what lies behind
    return VQDragHelperContrast::legibleNS(raw, dark_, 3);
}

double VQDragHelperView::bobOffset() const
{
    if (!bob_ || reduceMotion_ || !model_ || model_->granted() || !bobClock_.isValid())
        return 0;
    // Ease in and out over 0.9 s, up and back down.
    const double t = std::fmod(bobClock_.elapsed() / 900.0, 2.0);
    const double phase = t <= 1 ? t : 2 - t;
    return 4 * (0.5 - 0.5 * std::cos(M_PI * phase));
}

void VQDragHelperView::hideEvent(QHideEvent* event)
{
    // Nothing to animate while the panel stands aside.
    bobTimer_.stop();
    QWidget::hideEvent(event);
}

void VQDragHelperView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (bob_ && !reduceMotion_ && !(model_ && model_->granted()))
        bobTimer_.start();
    if (reduceMotion_ || bob_)
        return;
    // The bob starts after the first layout.
    QTimer::singleShot(0, this, [this] {
        if (reduceMotion_)
            return;
        bob_ = true;
        bobClock_.start();
        bobTimer_.start();
    });
}

void VQDragHelperView::mousePressEvent(QMouseEvent* event)
{
    pressed_ = event->button() == Qt::LeftButton && dragsFrom(event->position().toPoint());
    pressAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void VQDragHelperView::mouseMoveEvent(QMouseEvent* event)
{
    const bool over = hoverArea(event->position().toPoint());
    if (over != hovering_) {
        hovering_ = over;
        update();
    }
    if (pressed_ && (event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
        pressed_ = false;
        startItemDrag();
    }
}

void VQDragHelperView::leaveEvent(QEvent* event)
{
    hovering_ = false;
    update();
    QWidget::leaveEvent(event);
}

void VQDragHelperView::startItemDrag()
{
    if (!model_)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(VQDragPayload::forItem(model_->itemURL).mimeData());
    if (!model_->icon.isNull())
        drag->setPixmap(model_->icon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
}

void VQDragHelperView::showInFileManager()
{
    if (!model_)
        return;
    const std::filesystem::path item(model_->itemURL);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
}

// ---------------------------------------------------------------- card

VQDragHelperCard::VQDragHelperCard(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent)
    : VQDragHelperView(model, std::move(onBack), parent)
{
    resize(460, 132);
    if (model)
        setAccessibleName(QString::fromStdString(model->accessibilityHeadline()));
}

QRegion VQDragHelperCard::shape() const
{
    return QRegion(rounded(QRectF(rect()), 22).toFillPolygon().toPolygon(), Qt::WindingFill);
}

QRect VQDragHelperCard::tileRect() const
{
    const int left = 16 + 32 + 12;
    return QRect(left, height() - 16 - 48, width() - left - 16, 48);
}

QRect VQDragHelperCard::backButtonRect() const
{
    return QRect(16, height() - 16 - 40, 32, 32);
}

bool VQDragHelperCard::dragsFrom(const QPoint& point) const
{
    return tileRect().contains(point);
}

bool VQDragHelperCard::hoverArea(const QPoint& point) const
{
    return tileRect().contains(point);
}

std::vector<VQDragHelperCard::Run> VQDragHelperCard::attributedHeadline(
    const std::string& headline, const std::string& appName, const std::string& paneTitle)
{
    // Emphasised character ranges: the last occurrence of each text, app name first.
    std::vector<bool> emphasis(headline.size(), false);
    for (const std::string* part : { &appName, &paneTitle }) {
        if (part->empty())
            continue;
        const auto at = headline.rfind(*part);
        if (at == std::string::npos)
            continue;
        for (std::size_t i = at; i < at + part->size(); ++i)
            emphasis[i] = true;
    }
    std::vector<Run> runs;
    std::string current;
    bool currentEmphasis = false;
    for (std::size_t i = 0; i < headline.size(); ++i) {
        if (i > 0 && emphasis[i] != currentEmphasis) {
            runs.push_back({ QString::fromStdString(current), currentEmphasis });
            current.clear();
        }
        currentEmphasis = emphasis[i];
        current += headline[i];
    }
    if (!current.empty())
        runs.push_back({ QString::fromStdString(current), currentEmphasis });
    return runs;
}

void VQDragHelperCard::paintEvent(QPaintEvent*)
{
    if (!model_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = dark_;
    const bool granted = model_->granted();
    const QColor ground = VQDragHelperContrast::background(dark);
    const QColor border = dark ? white(0.14) : black(0.10);
    const QColor muted = grey(dark ? 0.68 : 0.36);
    const QColor strong = grey(dark ? 0.96 : 0.09);
    const QColor accent = legibleAccent();

    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawPath(rounded(card, 22));
    p.setPen(QPen(border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(card, 22));

    // Back button.
    const QRectF back = backButtonRect();
    QColor disc = border;
    disc.setAlphaF(disc.alphaF() * 0.6f);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(back);
    drawChevronLeft(p, back, muted, 13);

    // Headline row: arrow, then the text (two lines at most).
    const QRect tile = tileRect();
    const QRectF row(tile.left() + 12, 16, tile.width() - 12, tile.top() - 10 - 16);
    const QRectF arrow(row.left(), row.center().y() - 16 - (granted ? 0 : bobOffset()), 36, 32);
    if (granted)
        drawCheckCircle(p, arrow, grantedMark(dark), 24);
    else
        drawArrowUp(p, arrow, accent, 26);
    const QRectF textBox(arrow.right() + 12, row.top(), row.right() - arrow.right() - 12, row.height());
    const auto runs = attributedHeadline(model_->headline(), model_->appName, model_->paneTitle);
    QFont headlineFont = pixelFont(14, QFont::Normal);
    // Shrinks to 85 % when two lines do not hold it.
    const QString plain = QString::fromStdString(model_->headline());
    const auto fits = [&](const QFont& f) {
        const QRect need
            = QFontMetrics(f).boundingRect(QRect(0, 0, int(textBox.width()), 1000), Qt::TextWordWrap, plain);
        return need.height() <= 2 * QFontMetrics(f).lineSpacing();
    };
    if (!fits(headlineFont))
        headlineFont = pixelFont(14 * 0.85, QFont::Normal);
    p.setFont(headlineFont);
    p.setPen(muted);
    {
        QFontMetricsF fm(headlineFont);
        QFont bold = headlineFont;
        bold.setWeight(QFont::DemiBold);
        QFontMetricsF fmBold(bold);
        // Lay the words out greedily on at most two lines, centred vertically in the row.
        struct Word {
            QString text;
            bool emphasised;
        };
        std::vector<Word> words;
        for (const auto& run : runs) {
            const QStringList pieces = run.text.split(QLatin1Char(' '));
            for (int i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    words.push_back({ QStringLiteral(" "), run.emphasised });
                if (!pieces[i].isEmpty())
                    words.push_back({ pieces[i], run.emphasised });
            }
        }
        std::vector<std::vector<Word>> lines(1);
        double x = 0;
        for (const auto& w : words) {
            const double wWidth = (w.emphasised ? fmBold : fm).horizontalAdvance(w.text);
            if (w.text != QLatin1String(" ") && x + wWidth > textBox.width() && x > 0) {
                lines.emplace_back();
                x = 0;
            }
            if (x == 0 && w.text == QLatin1String(" "))
                continue;
            lines.back().push_back(w);
            x += wWidth;
        }
        if (lines.size() > 2)
            lines.resize(2);
        const double lineHeight = fm.lineSpacing();
        double y = textBox.center().y() - lineHeight * lines.size() / 2 + fm.ascent();
        for (const auto& line : lines) {
            double lx = textBox.left();
            for (const auto& w : line) {
                p.setFont(w.emphasised ? bold : headlineFont);
                p.setPen(w.emphasised ? strong : muted);
                p.drawText(QPointF(lx, y), w.text);
                lx += (w.emphasised ? fmBold : fm).horizontalAdvance(w.text);
            }
            y += lineHeight;
        }
    }

    // The tile.
    const bool grow = hovering_ && !reduceMotion_ && !granted;
    p.save();
    if (grow) {
        const QPointF c = QRectF(tile).center();
        p.translate(c);
        p.scale(1.015, 1.015);
        p.translate(-c);
    }
    const QColor fill = dark ? white(hovering_ ? 0.12 : 0.08) : black(hovering_ ? 0.07 : 0.045);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(rounded(QRectF(tile), 12));
    if (hovering_) {
        QColor edge = accent;
        edge.setAlphaF(0.7f);
        p.setPen(QPen(edge, 1.5));
    } else {
        p.setPen(QPen(border, 1));
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(QRectF(tile).adjusted(0.75, 0.75, -0.75, -0.75), 12));
    const QRect icon(tile.left() + 12, tile.center().y() - 18, 36, 36);
    if (!model_->icon.isNull())
        p.drawPixmap(icon, model_->icon);
    const QFont nameFont = pixelFont(16, QFont::Medium);
    p.setFont(nameFont);
    p.setPen(strong);
    const int handle = granted ? 0 : 14 + 8;
    const QRect nameBox(
        icon.right() + 13, tile.top(), tile.right() - 12 - handle - icon.right() - 13 - 8, tile.height());
    p.drawText(
        nameBox, Qt::AlignVCenter | Qt::AlignLeft, middleElided(nameFont, model_->appName, nameBox.width()));
    if (!granted)
        drawGrabHandle(p, QRectF(tile.right() - 12 - 14, tile.center().y() - 7, 14, 14), muted, 14);
    p.restore();
}

void VQDragHelperCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && backButtonRect().contains(event->position().toPoint())
        && backButtonRect().contains(pressAt_)) {
        if (onBack_)
            onBack_();
        return;
    }
    VQDragHelperView::mouseReleaseEvent(event);
}

void VQDragHelperCard::contextMenuEvent(QContextMenuEvent* event)
{
    if (!model_ || !tileRect().contains(event->pos()))
        return;
    QMenu menu(this);
    const QString name = QString::fromStdString(model_->appName);
    menu.addAction(QStringLiteral("Show %1 in Finder").arg(name), this, [this] { showInFileManager(); });
    menu.exec(event->globalPos());
}

// ---------------------------------------------------------------- glass

VQDragHelperGlass::VQDragHelperGlass(VQDragHelperModel* model, std::function<void()> onBack, QWidget* parent)
    : VQDragHelperView(model, std::move(onBack), parent)
{
    resize(380, 84);
    if (model) {
        setAccessibleName(QString::fromStdString(model->accessibilityHeadline()));
        if (model->skin.alwaysDark)
            dark_ = true;
    }
}

double VQDragHelperGlass::cornerRadius() const
{
    return 20 * (model_ ? model_->skin.cornerScale : 1.0);
}

std::optional<QColor> VQDragHelperGlass::brandGround() const
{
    if (!model_ || !model_->skin.alwaysDark || !model_->skin.groundHex)
        return std::nullopt;
    const std::uint32_t hex = *model_->skin.groundHex;
    return QColor::fromRgbF(
        ((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f);
}

QRegion VQDragHelperGlass::shape() const
{
    // The glass and the badge that stands out above it (raised by its bob).
    const QRegion glass(
        rounded(QRectF(0, 8, width(), height() - 8), cornerRadius()).toFillPolygon().toPolygon(),
        Qt::WindingFill);
    QPainterPath badge;
    badge.addEllipse(QRectF(14 + 44 - 22 + 7, 24 - 11 - 4, 22, 26));
    return glass.united(QRegion(badge.toFillPolygon().toPolygon(), Qt::WindingFill));
}

void VQDragHelperGlass::paintEvent(QPaintEvent*)
{
    if (!model_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = dark_ || model_->skin.alwaysDark;
    const bool granted = model_->granted();
    const QColor ink = grey(dark ? 0.96 : 0.09);
    const QColor inkMuted = grey(dark ? 0.74 : 0.3);
    const QColor edge = dark ? white(0.18) : black(0.12);
    const QColor accent = legibleAccent();
    const double radius = cornerRadius();

    // The material: X11 has no blur behind a window, so an opaque popover-like ground stands in.
    const QRectF shapeRect(0.5, 8.5, width() - 1, height() - 9);
    p.setPen(Qt::NoPen);
    p.setBrush(dark ? QColor(40, 40, 44) : QColor(236, 236, 238));
    p.drawPath(rounded(shapeRect, radius));
    if (const auto ground = brandGround()) {
        QColor g = *ground;
        g.setAlphaF(0.86f);
        p.setBrush(g);
        p.drawPath(rounded(shapeRect, radius));
    }
    if (hovering_ && !granted) {
        QColor tint = accent;
        tint.setAlphaF(0.06f);
        p.setBrush(tint);
        p.drawPath(rounded(shapeRect, radius));
    }
    if (hovering_) {
        QColor stroke = granted ? edge : accent;
        if (!granted)
            stroke.setAlphaF(0.6f);
        p.setPen(QPen(stroke, 1.5));
    } else {
        p.setPen(QPen(edge, 1));
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(shapeRect.adjusted(0.5, 0.5, -0.5, -0.5), radius));

    // Icon with its badge.
    const QRect icon(14, 24, 44, 44);
    if (!model_->icon.isNull())
        p.drawPixmap(icon, model_->icon);
    const QRectF badge(icon.right() + 1 - 22 + 7, icon.top() - 11 - (granted ? 0 : bobOffset()), 22, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(granted ? grantedMark(dark) : accent);
    p.drawEllipse(badge);
    p.setPen(QPen(dark ? black(0.55) : white(0.95), dark ? 2 : 1.5));
    p.setBrush(Qt::NoBrush);
    const double inset = dark ? 1 : 0.75;
    p.drawEllipse(badge.adjusted(inset, inset, -inset, -inset));
    if (granted)
        drawCheck(p, badge, dark ? grey(0.06) : white(1), 11);
    else
        drawArrowUp(p, badge, dark ? grey(0.06) : white(1), 11);

    // Name and line.
    const int textLeft = icon.right() + 1 + 12;
    const int handle = granted ? 0 : 13 + 4;
    const int textWidth = width() - 14 - handle - textLeft;
    const QFont nameFont = pixelFont(14, QFont::DemiBold);
    const QFont lineFont = pixelFont(12, QFont::Normal);
    const QFontMetrics nameMetrics(nameFont), lineMetrics(lineFont);
    const QString line = QString::fromStdString(model_->glassLine());
    const QRect lineNeed = lineMetrics.boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap, line);
    const int lineHeight = std::min(lineNeed.height(), 2 * lineMetrics.lineSpacing());
    const int block = nameMetrics.height() + 2 + lineHeight;
    const int top = 8 + 12 + (height() - 8 - 24 - block) / 2;
    p.setFont(nameFont);
    p.setPen(ink);
    p.drawText(QRect(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        middleElided(nameFont, model_->appName, textWidth));
    p.setFont(lineFont);
    p.setPen(inkMuted);
    p.drawText(QRect(textLeft, top + nameMetrics.height() + 2, textWidth, lineHeight),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, line);
    if (!granted)
        drawGrabHandle(p, QRectF(width() - 14 - 13, 8 + (height() - 8) / 2.0 - 6.5, 13, 13), inkMuted, 13);
}

void VQDragHelperGlass::contextMenuEvent(QContextMenuEvent* event)
{
    if (!model_)
        return;
    QMenu menu(this);
    const QString name = QString::fromStdString(model_->appName);
    menu.addAction(QStringLiteral("Back to %1").arg(name), this, [this] {
        if (onBack_)
            onBack_();
    });
    menu.addAction(QStringLiteral("Show %1 in Finder").arg(name), this, [this] { showInFileManager(); });
    menu.exec(event->globalPos());
}

} // namespace kovra
