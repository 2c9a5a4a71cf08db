#include "app/reconnect/reconnect_view.h"

#include "app/reconnect/reconnect_contrast.h"
#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/ribbon_symbols.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace kovra {

namespace {

QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// A laptop outline (the symbol "laptopcomputer") in `box`.
QPainterPath laptop(const QRectF& b)
{
    QPainterPath path;
    const QRectF screen(
        b.left() + b.width() * 0.14, b.top() + b.height() * 0.2, b.width() * 0.72, b.height() * 0.5);
    path.addRoundedRect(screen, b.width() * 0.05, b.width() * 0.05);
    QPainterPath base;
    base.addRoundedRect(QRectF(b.left() + b.width() * 0.02, screen.bottom() + b.height() * 0.04,
                            b.width() * 0.96, b.height() * 0.08),
        b.height() * 0.03, b.height() * 0.03);
    return path.united(base);
}

// The four-pointed "sparkle".
QPainterPath sparkle(const QPointF& c, double r)
{
    QPainterPath path;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c, QPointF(c.x() + r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() + r));
    path.quadTo(c, QPointF(c.x() - r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() - r));
    return path;
}

// The small progress indicator.
class Spinner : public QWidget {
public:
    Spinner(QColor colour, QWidget* parent)
        : QWidget(parent)
        , colour_(std::move(colour))
    {
        setFixedSize(24, 24);
        setAccessibleName(QStringLiteral("Working"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        ui::paintGlyph(p, ui::Glyph::spinner, QRectF(4, 4, 16, 16), colour_);
    }

private:
    QColor colour_;
};

// The green disc with its white check ("checkmark.circle.fill").
class ConnectedMark : public QWidget {
public:
    explicit ConnectedMark(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(24, 24);
        setAccessibleName(QStringLiteral("Connected"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(0.2f, 0.66f, 0.33f));
        p.drawEllipse(QRectF(2, 2, 20, 20));
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF check[] = { { 7.5, 12.3 }, { 10.6, 15.2 }, { 16.5, 9 } };
        p.drawPolyline(check, 3);
    }
};

// The 36-point icon tile: the item's symbol in the accent on a faint rounded square.
class IconTile : public QWidget {
public:
    IconTile(QString symbol, QColor accent, QColor primary, bool dark, QWidget* parent)
        : QWidget(parent)
        , symbol_(std::move(symbol))
        , accent_(std::move(accent))
        , fill_(withAlpha(primary, dark ? 0.08 : 0.05))
    {
        setFixedSize(36, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(QRectF(0, 0, 36, 36), 9, 9);
        ui::RibbonSymbols::paint(p, QRectF(9.5, 9.5, 17, 17), symbol_, accent_);
    }

private:
    QString symbol_;
    QColor accent_;
    QColor fill_;
};

} // namespace

VQMoveIllustration::VQMoveIllustration(QColor accent, QColor secondary, QWidget* parent)
    : QWidget(parent)
    , accent_(std::move(accent))
    , secondary_(std::move(secondary))
{
    setFixedSize(sizeHint());
    setAccessibleName(QString()); // decoration only
}

void VQMoveIllustration::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Old computer, 64 wide, light strokes in the secondary colour.
    const QRectF oldBox(0, 8, 64, 64);
    p.setPen(QPen(secondary_, 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(laptop(oldBox));
    // The arrow, 26 wide, semibold in the accent.
    p.setPen(QPen(accent_, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double y = oldBox.top() + 64 * 0.45;
    const double x0 = 64 + 18, x1 = x0 + 26;
    p.drawLine(QPointF(x0, y), QPointF(x1, y));
    const QPointF head[] = { { x1 - 9, y - 8 }, { x1, y }, { x1 - 9, y + 8 } };
    p.drawPolyline(head, 3);
    // New computer: filled with the accent fading to 0.65 towards the bottom.
    const QRectF newBox(x1 + 18, 8, 64, 64);
    QLinearGradient fade(newBox.topLeft(), newBox.bottomLeft());
    fade.setColorAt(0, accent_);
    fade.setColorAt(1, withAlpha(accent_, 0.65));
    p.setPen(Qt::NoPen);
    p.setBrush(fade);
    p.drawPath(laptop(newBox));
    // The sparkle at the top-trailing corner, 10 right and 8 up.
    p.setBrush(QColor::fromRgbF(0.96f, 0.74f, 0.2f));
    p.drawPath(sparkle(QPointF(newBox.right() - 8 + 10 - 8, newBox.top() + 8 - 8 + 6), 8));
}

VQReconnectView::VQReconnectView(std::shared_ptr<VQReconnectModel> model, VQAccent accent,
    std::function<void()> onDone, std::optional<bool> dark, QWidget* parent)
    : QWidget(parent)
    , model_(std::move(model))
    , accent_(std::move(accent))
    , onDone_(std::move(onDone))
    , dark_(dark)
{
    frame_ = new QVBoxLayout(this);
    frame_->setContentsMargins(0, 0, 0, 0);
    frame_->setSpacing(0);
    frame_->setSizeConstraint(QLayout::SetFixedSize);
    connect(model_.get(), &VQReconnectModel::changed, this, &VQReconnectView::rebuild);
    // Return is Done's key (a plain window has no default button of its own).
    for (const int key : { Qt::Key_Return, Qt::Key_Enter }) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (onDone_)
                QTimer::singleShot(0, this, [done = onDone_] { done(); });
        });
    }
    rebuild();
}

std::vector<std::pair<std::string, std::vector<VQReconnectItem>>> VQReconnectView::sections(
    const std::vector<VQReconnectItem>& items)
{
    std::vector<std::pair<std::string, std::vector<VQReconnectItem>>> out;
    for (const auto& item : items) {
        const std::string title = item.group.value_or(std::string());
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == title; });
        if (it == out.end())
            out.push_back({ title, { item } });
        else
            it->second.push_back(item);
    }
    return out;
}

std::string VQReconnectView::title(const VQReconnectModel& model)
{
    return model.movedFrom() ? "Welcome back" : "Connections";
}

std::string VQReconnectView::bodyCopy(const VQReconnectModel& model)
{
    const std::string& name = model.product().name;
    if (model.movedFrom() && !model.movedFrom()->empty())
        return name + " came over from \u201c" + *model.movedFrom()
            + "\u201d. A few quick steps get it working on this computer the way you had it.";
    return "Here is everything " + name + " connects to, and a one-click fix for anything that needs it.";
}

bool VQReconnectView::drawnDark() const
{
    if (dark_)
        return *dark_;
    return QApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QColor VQReconnectView::primary() const
{
    return drawnDark() ? QColor(Qt::white) : QColor(0x1d, 0x1d, 0x1f);
}

QColor VQReconnectView::secondary() const
{
    // At least 4.5:1 on the window's ground in either appearance.
    return drawnDark() ? QColor(255, 255, 255, 150) : QColor(0, 0, 0, 160);
}

QPushButton* VQReconnectView::button(const QString& text) const
{
    for (auto* b : findChildren<QPushButton*>()) {
        if (b->text() == text && b->parentWidget() && content_ && content_->isAncestorOf(b))
            return b;
    }
    return nullptr;
}

void VQReconnectView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const float level = drawnDark() ? 0.16f : 0.98f;
    p.fillRect(rect(), QColor::fromRgbF(level, level, level));
}

void VQReconnectView::rebuild()
{
    const bool dark = drawnDark();
    QColor accent = accent_ ? accent_(dark) : QColor();
    if (!accent.isValid())
        accent = QApplication::palette().color(QPalette::Highlight);
    if (content_) {
        // Out of the tree at once; deleted once the event that led here is done with it.
        frame_->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    auto* content = new QWidget(this);
    content_ = content;
    content->setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(32);
    column->addWidget(new VQMoveIllustration(accent, secondary(), content), 0, Qt::AlignHCenter);
    column->addSpacing(20);

    auto* heading = new QLabel(qs(title(*model_)), content);
    heading->setFont(pixelFont(30, QFont::DemiBold));
    heading->setAlignment(Qt::AlignHCenter);
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::css(primary())));
    column->addWidget(heading);
    column->addSpacing(10);

    auto* body = new QLabel(qs(bodyCopy(*model_)), content);
    body->setTextFormat(Qt::PlainText);
    body->setFont(pixelFont(14));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter);
    body->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::css(secondary())));
    body->setFixedWidth(kWidth - 80);
    body->setFixedHeight(body->heightForWidth(kWidth - 80));
    column->addWidget(body, 0, Qt::AlignHCenter);
    column->addSpacing(24);

    auto* list = new QWidget(content);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(24, 0, 24, 0);
    rows->setSpacing(0);
    const auto all = sections(model_->items());
    for (const auto& [sectionTitle, items] : all) {
        if (!sectionTitle.empty()) {
            if (sectionTitle != all.front().first)
                rows->addSpacing(18);
            auto* header = new QLabel(qs(sectionTitle).toUpper(), list);
            QFont f = pixelFont(11, QFont::DemiBold);
            f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
            header->setFont(f);
            header->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::css(secondary())));
            rows->addWidget(header);
            rows->addSpacing(4);
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            rows->addWidget(row(items[i], list));
            if (i + 1 < items.size()) {
                auto* divider = new QWidget(list);
                divider->setObjectName(QStringLiteral("reconnectDivider"));
                divider->setFixedHeight(1);
                divider->setAutoFillBackground(true);
                divider->setStyleSheet(QStringLiteral("background: %1;")
                                           .arg(Brand::css(withAlpha(primary(), dark ? 0.14 : 0.1))));
                auto* inset = new QHBoxLayout();
                inset->setContentsMargins(50, 0, 0, 0);
                inset->addWidget(divider);
                rows->addLayout(inset);
            }
        }
    }
    column->addWidget(list);
    column->addSpacing(24);

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(24, 0, 24, 20);
    bar->addStretch(1);
    bar->addWidget(doneButton(content));
    column->addLayout(bar);

    frame_->addWidget(content);
    content->show();
    adjustSize();
    if (QWidget* top = window(); top && top != this)
        top->adjustSize();
}

QWidget* VQReconnectView::row(const VQReconnectItem& item, QWidget* parent)
{
    const bool dark = drawnDark();
    QColor accent = accent_ ? accent_(dark) : QColor();
    if (!accent.isValid())
        accent = QApplication::palette().color(QPalette::Highlight);
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("reconnectRow"));
    holder->setProperty("itemID", qs(item.id));
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 14, 0, 14);
    line->setSpacing(14);
    if (item.icon) {
        QWidget* icon = item.icon(dark);
        icon->setParent(holder);
        icon->setFixedSize(36, 36);
        line->addWidget(icon);
    } else {
        line->addWidget(new IconTile(qs(item.systemImage), accent, primary(), dark, holder));
    }
    auto* text = new QVBoxLayout();
    text->setSpacing(2);
    auto* title = new QLabel(qs(item.title), holder);
    title->setTextFormat(Qt::PlainText);
    title->setFont(pixelFont(15, QFont::Medium));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::css(primary())));
    auto* subtitle = new QLabel(qs(model_->subtitle(item)), holder);
    subtitle->setObjectName(QStringLiteral("reconnectSubtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setFont(pixelFont(12));
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(Brand::css(secondary())));
    constexpr int kTextWidth = 300;
    subtitle->setFixedWidth(kTextWidth);
    const int twoLines = QFontMetrics(subtitle->font()).lineSpacing() * 2;
    subtitle->setFixedHeight(std::min(subtitle->heightForWidth(kTextWidth), twoLines));
    text->addWidget(title);
    text->addWidget(subtitle);
    line->addLayout(text);
    line->addStretch(1);
    line->addSpacing(12);
    line->addWidget(trailing(item, holder));
    holder->setAccessibleName(qs(item.title + ", " + model_->subtitle(item)));
    return holder;
}

QWidget* VQReconnectView::trailing(const VQReconnectItem& item, QWidget* parent)
{
    const auto it = model_->statuses().find(item.id);
    const VQReconnectStatus status
        = it == model_->statuses().end() ? VQReconnectStatus::checking() : it->second;
    if (model_->acting().count(item.id) || status.kind == VQReconnectStatus::Kind::checking)
        return new Spinner(secondary(), parent);
    if (status.kind == VQReconnectStatus::Kind::connected)
        return new ConnectedMark(parent);
    const std::string label = item.labelFor ? item.labelFor(status) : item.actionLabel;
    auto* fix = new QPushButton(qs(label), parent);
    fix->setFont(pixelFont(13));
    fix->setMinimumHeight(28);
    const bool dark = drawnDark();
    fix->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                      "border-radius: 6px; padding: 3px 12px; }")
                           .arg(Brand::css(primary()), Brand::css(withAlpha(primary(), dark ? 0.14 : 0.0)),
                               Brand::css(withAlpha(primary(), dark ? 0.18 : 0.2))));
    if (!dark)
        fix->setStyleSheet(fix->styleSheet() + QStringLiteral(" QPushButton { background: white; }"));
    // The press runs on the next turn of the loop: the fix rebuilds the rows, this button included.
    std::weak_ptr<VQReconnectModel> weak = model_;
    connect(fix, &QPushButton::clicked, this, [weak, item] {
        QTimer::singleShot(0, [weak, item] {
            if (auto model = weak.lock())
                model->run(item);
        });
    });
    return fix;
}

QPushButton* VQReconnectView::doneButton(QWidget* parent)
{
    const bool dark = drawnDark();
    auto* done = new QPushButton(QStringLiteral("Done"), parent);
    done->setObjectName(QStringLiteral("reconnectDone"));
    done->setDefault(true);
    done->setAutoDefault(true);
    done->setMinimumWidth(64 + 24);
    done->setMinimumHeight(28);
    done->setFont(pixelFont(13, QFont::Medium));
    const QColor system = QApplication::palette().color(QPalette::Highlight);
    const QColor accent = accent_ ? accent_(dark) : QColor();
    if (accent.isValid() && accent != system) {
        const QColor label = VQReconnectContrast::label(accent, dark);
        done->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                           "border-radius: 6px; padding: 4px 14px; }")
                                .arg(Brand::css(label), Brand::css(accent)));
        done->setProperty("labelColor", label);
    }
    connect(done, &QPushButton::clicked, this, [this] {
        if (onDone_)
            QTimer::singleShot(0, this, [done = onDone_] { done(); });
    });
    return done;
}

} // namespace kovra
