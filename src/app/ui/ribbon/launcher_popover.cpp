#include "app/ui/ribbon/launcher_popover.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

namespace kovra::ui {

namespace {

constexpr int kLauncherRowHeight = 28;

QFont launcherFont(double points, QFont::Weight weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(qRound(points)); // the fixed frames (210-wide field, 340-wide launcher) are in pixels too
    f.setWeight(weight);
    return f;
}

QLabel* launcherText(const QString& text, const QColor& colour, double points, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // may hold the device name or the typed query
    label->setFont(launcherFont(points));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

// The grip in the footer: a drag resizes the launcher, a double click restores the default size.
class LauncherResizeGrip : public QWidget {
public:
    LauncherResizeGrip(viewer::LauncherModel& model, std::function<void()> changed, QWidget* parent)
        : QWidget(parent)
        , model_(model)
        , changed_(std::move(changed))
    {
        setFixedSize(18, 18);
        setCursor(Qt::SizeFDiagCursor);
        setToolTip("Drag to resize the launcher. It keeps this size. Double-click for the default size.");
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        RibbonSymbols::paint(
            p, QRectF(rect()).adjusted(4, 4, -4, -4), "arrow.up.left.and.arrow.down.right", Brand::ink3());
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        pressAt_ = e->globalPosition();
        start_.reset();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!(e->buttons() & Qt::LeftButton))
            return;
        const QPointF moved = e->globalPosition() - pressAt_;
        if (!start_) {
            if (std::abs(moved.x()) < 1 && std::abs(moved.y()) < 1)
                return;
            start_ = QSizeF(model_.launcherWidth(), model_.launcherHeight());
        }
        model_.resizeTo(start_->width() + moved.x(), start_->height() + moved.y());
        changed_();
    }
    void mouseReleaseEvent(QMouseEvent*) override { start_.reset(); }
    void mouseDoubleClickEvent(QMouseEvent*) override
    {
        model_.resetSize();
        changed_();
    }

private:
    viewer::LauncherModel& model_;
    std::function<void()> changed_;
    QPointF pressAt_;
    std::optional<QSizeF> start_;
};

} // namespace

// The rows, drawn in one widget: icon or symbol with the running dot, label, favourite star,
// detail, and the second action's button at the end. A detail too long to sit beside its label
// takes the lines under it, so no row's words are cut.
class LauncherList : public QWidget {
public:
    LauncherList(viewer::LauncherModel& model, ThemeStore& theme, std::function<void()> afterToggle,
        std::function<void()> afterHeight, QWidget* parent)
        : QWidget(parent)
        , model_(model)
        , theme_(theme)
        , afterToggle_(std::move(afterToggle))
        , afterHeight_(std::move(afterHeight))
    {
        setMouseTracking(true);
    }
    void setRows(std::vector<viewer::LauncherRow> rows, bool appsMissing, const std::string& deviceName)
    {
        rows_ = std::move(rows);
        footnote_ = appsMissing
            ? platformText(QString::fromStdString("App list from " + deviceName + " has not arrived yet."),
                { QString::fromStdString(deviceName) })
            : QString();
        deviceName_ = QString::fromStdString(deviceName);
        arrange();
        update();
    }
    int contentHeight() const
    {
        const int rows = lines_.empty() ? 0 : lines_.back().top + lines_.back().height;
        return rows + (footnote_.isEmpty() ? 0 : 30);
    }
    QRect rowRect(int index) const
    {
        const Lines& at = lines_[static_cast<std::size_t>(index)];
        return { 3, at.top, width() - 6, at.height };
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (event->size().width() != event->oldSize().width())
            arrange();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& scheme = theme_.scheme();
        const auto& favourites = model_.favorites();
        // What the rows paint, where and in which pen, for the screen checks.
        std::vector<PaintedText> noted;
        const auto drawNoted = [&](const QRect& rect, int flags, const QString& text) {
            noted.push_back(drawNotedText(p, rect, flags, text));
        };
        QColor selected = scheme.accent;
        selected.setAlphaF(0.16);
        for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
            const auto& row = rows_[static_cast<std::size_t>(i)];
            const Lines& at = lines_[static_cast<std::size_t>(i)];
            const QRect r = rowRect(i);
            QColor ground = Brand::card();
            if (i == model_.selection()) {
                p.setPen(Qt::NoPen);
                p.setBrush(selected);
                p.drawRoundedRect(r, 6, 6);
                ground = Brand::over(selected, ground);
            }
            const QRect inner = r.adjusted(9, 5, -9, -5);
            const QRect first(inner.left(), inner.top(), inner.width(), kLauncherRowHeight - 10);
            const QRectF icon(first.left(), first.center().y() - 9, 18, 18);
            RibbonSymbols::paint(p, icon, QString::fromStdString(row.symbol), scheme.accent2);
            if (row.running) {
                p.setPen(QPen(Brand::card(), 1.5));
                p.setBrush(scheme.accent2);
                p.drawEllipse(QRectF(icon.right() - 4, icon.bottom() - 4, 7, 7));
            }
            int x = first.left() + kTextIndent;
            const int right = first.right() - (row.secondary ? 20 + 9 : 0);
            if (row.secondary)
                RibbonSymbols::paint(
                    p, QRectF(first.right() - 20, first.center().y() - 10, 20, 20), "macwindow", Brand::ink3());
            p.setFont(launcherFont(12.5));
            p.setPen(Brand::ink());
            const QString label = QString::fromStdString(row.label); // an app's own name, as it is
            const int labelWidth = std::min(p.fontMetrics().horizontalAdvance(label), right - x);
            drawNoted(QRect(x, first.top(), labelWidth, first.height()), Qt::AlignVCenter, label);
            x += labelWidth + 9;
            if (favourites.contains(row.id)) {
                RibbonSymbols::paint(
                    p, QRectF(x, first.center().y() - 5, 10, 10), "star.fill", scheme.accent2);
                x += 10 + 9;
            }
            if (!row.detail.empty()) {
                p.setFont(launcherFont(11));
                // The quiet ink, moved just far enough to read on the row's fill.
                p.setPen(Brand::readableOn(Brand::ink3(), ground));
                // A command's detail names its keys as this keyboard does ("Super+Ctrl+F").
                const QString detail = platformText(QString::fromStdString(row.detail), { deviceName_ });
                if (at.detailBelow)
                    drawNoted(QRect(first.left() + kTextIndent, first.bottom() + 1, right - first.left() - kTextIndent,
                                  at.height - kLauncherRowHeight + 5),
                        Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, detail);
                else
                    drawNoted(QRect(x + 8, first.top(), right - x - 8, first.height()),
                        Qt::AlignVCenter | Qt::AlignRight, detail);
            }
        }
        if (!footnote_.isEmpty()) {
            p.setFont(launcherFont(11));
            p.setPen(Brand::ink3());
            drawNoted(QRect(12, contentHeight() - 30 + 8, width() - 24, 14), Qt::AlignLeft, footnote_);
        }
        notePaintedTexts(this, noted);
    }

    int rowAt(const QPoint& pos) const
    {
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (pos.y() >= lines_[i].top && pos.y() < lines_[i].top + lines_[i].height)
                return static_cast<int>(i);
        return -1;
    }
    bool onSecondary(int index, const QPoint& pos) const
    {
        const QRect r = rowRect(index).adjusted(9, 0, -9, 0);
        return rows_[static_cast<std::size_t>(index)].secondary && pos.x() >= r.right() - 20;
    }

private:
    // Where each row lies, and whether its detail goes under its label.
    struct Lines {
        int top = 0;
        int height = kLauncherRowHeight;
        bool detailBelow = false;
    };
    static constexpr int kTextIndent = 18 + 9; // the icon and the gap after it

    void arrange()
    {
        const int before = contentHeight();
        lines_.clear();
        const QFontMetrics labelMetrics(launcherFont(12.5));
        const QFontMetrics detailMetrics(launcherFont(11));
        const auto& favourites = model_.favorites();
        int top = 0;
        for (const auto& row : rows_) {
            Lines at;
            at.top = top;
            const int left = 3 + 9 + kTextIndent;
            const int right = width() - 3 - 9 - (row.secondary ? 20 + 9 : 0);
            int x = left + labelMetrics.horizontalAdvance(QString::fromStdString(row.label)) + 9;
            if (favourites.contains(row.id))
                x += 10 + 9;
            const QString detail = platformText(QString::fromStdString(row.detail), { deviceName_ });
            if (!detail.isEmpty() && detailMetrics.horizontalAdvance(detail) > right - x - 8) {
                at.detailBelow = true;
                const QRect wrapped = detailMetrics.boundingRect(
                    QRect(0, 0, std::max(1, right - left), 1000), Qt::AlignLeft | Qt::TextWordWrap, detail);
                at.height = kLauncherRowHeight + wrapped.height();
            }
            top += at.height;
            lines_.push_back(at);
        }
        setFixedHeight(contentHeight());
        if (contentHeight() != before && afterHeight_)
            afterHeight_();
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        const int index = rowAt(e->pos());
        if (index < 0)
            return;
        const auto row = rows_[static_cast<std::size_t>(index)];
        if (onSecondary(index, e->pos())) {
            model_.runSecondaryRow(row);
        } else {
            model_.runRow(row);
        }
    }
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        const int index = rowAt(e->pos());
        if (index < 0)
            return;
        const std::string id = rows_[static_cast<std::size_t>(index)].id;
        QMenu menu(this);
        menu.addAction(
            model_.favorites().contains(id) ? "Remove from Favorites" : "Add to Favorites", this, [this, id] {
                model_.toggleFavorite(id);
                afterToggle_();
            });
        menu.exec(e->globalPos());
    }
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(e);
            const int index = rowAt(help->pos());
            if (index < 0) {
                QToolTip::hideText();
                return true;
            }
            const auto& row = rows_[static_cast<std::size_t>(index)];
            QString tip;
            if (onSecondary(index, help->pos()))
                tip = QString::fromStdString(row.secondaryHelp);
            else if (row.id.rfind("app-", 0) == 0)
                tip = "Open " + QString::fromStdString(row.label) + " on " + deviceName_
                    + ", and bring it to the front there.";
            else
                tip = QString::fromStdString(row.detail);
            QToolTip::showText(help->globalPos(), tip, this);
            return true;
        }
        return QWidget::event(e);
    }

private:
    viewer::LauncherModel& model_;
    ThemeStore& theme_;
    std::function<void()> afterToggle_;
    std::function<void()> afterHeight_;
    std::vector<viewer::LauncherRow> rows_;
    std::vector<Lines> lines_;
    QString footnote_;
    QString deviceName_;
};

RibbonSearchPopover::RibbonSearchPopover(
    viewer::LauncherModel::Setup setup, ThemeStore& theme, QWidget* parent)
    : QFrame(parent, Qt::Popup)
    , theme_(theme)
    , model_([&] {
        auto owner = setup.onRun;
        setup.onRun = [this, owner] {
            if (owner)
                owner();
            close();
        };
        return std::move(setup);
    }())
{
    setObjectName("ribbonLauncher");
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Brand::card());
    setPalette(pal);
    setFrameShape(QFrame::StyledPanel);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 9, 12, 9);
    headerRow->setSpacing(7);
    auto* glass = new QLabel(header);
    glass->setFixedSize(14, 14);
    {
        QPixmap pm(28, 28);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        RibbonSymbols::paint(p, QRectF(0, 0, 28, 28), "magnifyingglass", Brand::ink3());
        p.end();
        pm.setDevicePixelRatio(2);
        glass->setPixmap(pm);
    }
    field_ = new QLineEdit(header);
    field_->setPlaceholderText("Search or type a command");
    field_->setFrame(false);
    field_->setFont(launcherFont(13));
    QPalette fieldColours = field_->palette();
    fieldColours.setColor(QPalette::Base, Qt::transparent);
    fieldColours.setColor(QPalette::Text, Brand::ink());
    fieldColours.setColor(QPalette::PlaceholderText, Brand::ink3());
    field_->setPalette(fieldColours);
    field_->installEventFilter(this);
    headerRow->addWidget(glass);
    headerRow->addWidget(field_, 1);
    column->addWidget(header);

    auto* topLine = new QFrame(this);
    topLine->setFrameShape(QFrame::HLine);
    column->addWidget(topLine);

    list_ = new LauncherList(
        model_, theme_, [this] { refresh(); },
        [this] {
            if (footer_) // built last: the popover is whole
                layoutForResults();
        },
        this);
    scroll_ = new QScrollArea(this);
    scroll_->setWidget(list_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll_);

    nothing_ = launcherText({}, Brand::ink3(), 12, this);
    nothing_->setContentsMargins(12, 14, 12, 14);
    column->addWidget(nothing_);

    divider_ = new QFrame(this);
    static_cast<QFrame*>(divider_)->setFrameShape(QFrame::HLine);
    column->addWidget(divider_);

    // Two rows of keys: one row of four is wider than the launcher.
    footer_ = new QWidget(this);
    auto* footerRows = new QVBoxLayout(footer_);
    footerRows->setContentsMargins(12, 6, 12, 6);
    footerRows->setSpacing(4);
    auto* footerRow = new QHBoxLayout;
    footerRow->setSpacing(10);
    auto* open = launcherText(
        QString::fromStdString("↩  open on " + model_.deviceName()), Brand::ink2(), 10.5, footer_);
    open->setMinimumWidth(0);
    footerRow->addWidget(open, 1);
    footerRow->addWidget(launcherText("↑↓  move", Brand::ink3(), 10.5, footer_));
    footerRow->addWidget(new LauncherResizeGrip(
        model_, [this] { layoutForResults(); }, footer_));
    footerRows->addLayout(footerRow);
    auto* secondRow = new QHBoxLayout;
    secondRow->setSpacing(10);
    secondRow->addWidget(launcherText("⌘D  favorite", Brand::ink3(), 10.5, footer_));
    secondRow->addStretch(1);
    secondRow->addWidget(launcherText("⌘↩  show only that app", Brand::ink3(), 10.5, footer_));
    footerRows->addLayout(secondRow);
    column->addWidget(footer_);

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.setQuery(text.toStdString());
        refresh();
    });
    connect(&theme_, &ThemeStore::schemeIDChanged, list_, qOverload<>(&QWidget::update));
    model_.loadFavorites();
    refresh();
}

RibbonSearchPopover::~RibbonSearchPopover() = default;

std::vector<std::string> RibbonSearchPopover::shownIds() const
{
    std::vector<std::string> ids;
    for (const auto& row : model_.results())
        ids.push_back(row.id);
    return ids;
}

void RibbonSearchPopover::refresh()
{
    const auto rows = model_.results();
    const bool appsMissing = model_.apps().empty();
    list_->setRows(rows, appsMissing, model_.deviceName());
    nothing_->setText("Nothing matches “" + field_->text() + "”.");
    layoutForResults();
    scrollToSelection();
}

void RibbonSearchPopover::layoutForResults()
{
    const bool any = !model_.results().empty();
    scroll_->setVisible(any);
    divider_->setVisible(any);
    footer_->setVisible(any);
    nothing_->setVisible(!any);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double maxWidth = screen ? screen->availableGeometry().width() - 40 : 1360;
    const double maxHeight = screen ? screen->availableGeometry().height() - 160 : 740;
    const int width = static_cast<int>(std::min(model_.launcherWidth(), maxWidth));
    const int listHeight = static_cast<int>(std::min(model_.launcherHeight(), maxHeight));
    scroll_->setFixedHeight(std::min(listHeight, list_->contentHeight() + 2));
    setFixedWidth(width);
    adjustSize();
}

void RibbonSearchPopover::scrollToSelection()
{
    const int count = static_cast<int>(model_.results().size());
    const int sel = model_.selection();
    if (sel < 0 || sel >= count)
        return;
    const QRect r = list_->rowRect(sel);
    scroll_->verticalScrollBar()->setValue(r.center().y() - scroll_->viewport()->height() / 2);
    list_->update();
}

bool RibbonSearchPopover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != field_ || event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool command = key->modifiers() & Qt::MetaModifier;
    switch (key->key()) {
    case Qt::Key_Up:
        model_.moveUp();
        scrollToSelection();
        return true;
    case Qt::Key_Down:
        model_.moveDown();
        scrollToSelection();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (command)
            return model_.runSecondary();
        model_.runSelected();
        return true;
    case Qt::Key_D:
        if (command && model_.toggleSelectedFavorite()) {
            refresh();
            return true;
        }
        return false;
    case Qt::Key_Escape:
        close();
        return true;
    default:
        return false;
    }
}

void RibbonSearchPopover::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    model_.setSelection(0);
    model_.loadFavorites();
    refresh();
    field_->setFocus(Qt::PopupFocusReason);
}

void RibbonSearchPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit closed();
}

void RibbonSearchPopover::popUp(const QRect& anchor, bool beside)
{
    adjustSize();
    move(beside ? QPoint(anchor.right() + 6, anchor.top()) : QPoint(anchor.left(), anchor.bottom() + 6));
    show();
}

} // namespace kovra::ui
