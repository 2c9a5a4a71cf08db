#include "app/settings/blocks/block_draw.h"

#include "app/settings/chrome/settings_group.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

QString shapeOf(const std::vector<BlockGroup>& groups)
{
    QString s;
    for (const auto& g : groups) {
        s += QStringLiteral("[") + qs(g.title.value_or("")) + QLatin1Char('|') + qs(g.footnote.value_or(""));
        for (const auto& r : g.rows)
            s += QStringLiteral("{%1|%2|%3|%4|%5|%6|%7}")
                     .arg(int(r.kind))
                     .arg(qs(r.key), qs(r.label), qs(r.detail.value_or("\x01")), qs(r.tip.value_or("\x01")))
                     .arg(r.dimmed ? 1 : 0)
                     .arg(qs(r.symbol.value_or("")) + (r.warn ? "!" : "") + (r.mono ? "#" : ""));
        s += QLatin1Char(']');
    }
    return s;
}

class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString& symbol, double points, QSize box, const QColor& colour, QWidget* parent)
        : QAbstractButton(parent)
        , box_(box)
    {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(box);
        auto* view = new SymbolView(symbol, points, colour, box, this);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        setProperty("symbol", symbol);
    }
    QSize sizeHint() const override { return box_; }

protected:
    void paintEvent(QPaintEvent*) override { }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QSize box_;
};

} // namespace

RowControl RowControl::of(QWidget* widget)
{
    RowControl c;
    c.widget = widget;
    return c;
}

RowControl RowControl::switchOf(Binding<bool> binding, std::optional<QString> axID)
{
    RowControl c;
    c.toggle = std::move(binding);
    c.axID = std::move(axID);
    return c;
}

RowControl RowControl::choiceOf(
    std::vector<SettingsBindings::Option> options, Binding<QString> selection, int segmentWidth)
{
    RowControl c;
    c.choice = std::move(selection);
    c.options = std::move(options);
    c.segmentWidth = segmentWidth;
    return c;
}

void RowsBlockView::render(const SettingsBindings& b)
{
    b_ = b;
    rendered_ = true;
    const auto groups = this->groups();
    if (reshape(shapeOf(groups) + QStringLiteral("\x02") + shownWords())) {
        shown_ = groups;
        rows_.clear();
        for (const auto& g : shown_) {
            auto* group = new SettingsGroup(theme(), qs(g.title), qs(g.footnote));
            for (const auto& r : g.rows) {
                QWidget* drawn = nullptr;
                const RowText text(qs(r.label), qs(r.detail), qs(r.tip), r.dimmed);
                if (r.kind == BlockRow::Kind::line) {
                    drawn = new SettingsLine(theme(), qs(r.label), r.warn, r.mono, qs(r.symbol));
                } else {
                    RowControl c = control(r);
                    if (r.kind == BlockRow::Kind::content)
                        drawn = c.widget;
                    else if (c.toggle)
                        drawn = new SettingsToggleRow(env(), text, *c.toggle, c.axID);
                    else if (c.choice) {
                        drawn = new SettingsChoiceRow(env(), text, c.options, *c.choice, c.segmentWidth);
                        if (c.axID)
                            drawn->setObjectName(*c.axID);
                    } else
                        drawn = new SettingsRow(env(), text, c.widget);
                }
                if (!drawn)
                    continue;
                if (drawn->objectName().isEmpty())
                    drawn->setObjectName(qs("row:" + r.key));
                rows_[r.key] = drawn;
                group->addRow(drawn);
            }
            body()->addWidget(group);
            if (isVisible())
                group->show(); // drawn at once, not on the layout's queued show
        }
    }
    syncControls();
}

QWidget* RowsBlockView::rowWidget(const std::string& key) const
{
    const auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second;
}

void RowsBlockView::renderSoon()
{
    QTimer::singleShot(0, this, [this] { rerender(); });
}

void RowsBlockView::storedChanged()
{
    if (inputs().changed)
        inputs().changed();
    renderSoon();
}

void RowsBlockView::showEvent(QShowEvent* event)
{
    SettingsBlockView::showEvent(event);
    appeared();
}

QLabel* blockText(const QString& text, double points, QFont::Weight weight, const QColor& colour,
    bool selectable, bool mono, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    QFont f = ui::designFont(points, weight);
    if (mono) {
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPointSizeF(f.pointSizeF());
        fixed.setWeight(weight);
        f = fixed;
    }
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name(QColor::HexArgb)));
    if (selectable)
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QLabel* wrappedText(
    const QString& text, double points, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    auto* l = blockText(text, points, weight, colour, false, false, parent);
    l->setWordWrap(true);
    return l;
}

QWidget* padded(QWidget* inner, int x, int y)
{
    auto* holder = new QWidget;
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(x, y, x, y);
    v->addWidget(inner);
    return holder;
}

namespace {
// A box whose ideal size is its fixed width (rows place their control at its ideal size).
class FixedBox : public QWidget {
public:
    FixedBox(QWidget* inner, int width)
        : inner_(inner)
        , width_(width)
    {
    }
    QSize sizeHint() const override { return { width_, inner_->sizeHint().height() }; }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QWidget* inner_;
    int width_;
};
} // namespace

QWidget* fixedWidth(QWidget* inner, int width)
{
    auto* holder = new FixedBox(inner, width);
    holder->setObjectName(inner->objectName() + QStringLiteral("Box"));
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(inner);
    holder->setFixedWidth(width);
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return holder;
}

void styleMenu(QWidget* menu)
{
    menu->setFont(ui::designFont(12, QFont::Normal));
    menu->setStyleSheet(
        QStringLiteral("QComboBox { color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
                       " padding: 4px 10px; }"
                       "QComboBox::drop-down { border: none; width: 18px; }"
                       "QComboBox QAbstractItemView { color: %1; background: %4;"
                       " selection-background-color: %5; }")
            .arg(Brand::ink().name(QColor::HexArgb), Brand::bg().name(QColor::HexArgb),
                Brand::line().name(QColor::HexArgb), Brand::card().name(QColor::HexArgb),
                ThemeStore::shared().scheme().accentFill.name(QColor::HexArgb)));
}

QAbstractButton* symbolButton(const QString& symbol, double points, QSize box, const QColor& colour,
    std::function<void()> action, QWidget* parent)
{
    auto* b = new SymbolButton(symbol, points, box, colour, parent);
    QObject::connect(b, &QAbstractButton::clicked, b, [action = std::move(action)] {
        if (action)
            action();
    });
    return b;
}

} // namespace kovra::settings
