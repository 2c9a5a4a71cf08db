#include "app/viewer/open/tarnwell_picker.h"

#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/elided_label.h"
#include "app/shell/theme_store.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/control/tarn_decisions.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/tarnwell_window.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kovra::viewer::teleport {

std::vector<std::vector<std::string>> iconBatches(
    const std::vector<TarnWindow>& windows, std::set<std::string>& asked)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& w : windows)
        if (!w.appName.empty() && !asked.contains(w.appName) && seen.insert(w.appName).second)
            names.push_back(w.appName);
    std::vector<std::vector<std::string>> batches;
    for (std::size_t i = 0; i < names.size(); i += iconBatch)
        batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
            names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + iconBatch)));
    asked.insert(names.begin(), names.end());
    return batches;
}

QString switchedOffText(const std::string& host)
{
    return QStringLiteral("Window teleport is switched off on %1. To turn it on, the person at %1 opens "
                          "Settings in Kovra there and ticks “Let paired devices bring a window from this "
                          "computer”.")
        .arg(QString::fromStdString(host.empty() ? std::string("the host") : host));
}

QString tileLetter(const std::string& bundleID)
{
    const QStringList pieces = QString::fromStdString(bundleID).split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return QStringLiteral("?");
    return pieces.last().left(1).toUpper();
}

QIcon AppIconView::icon(const std::string& appName, const std::string& bundleID)
{
    if (auto image = SessionTelemetry::shared().icon(appName))
        return QIcon(QPixmap::fromImage(*image));
    // The local app of the same id, as the desktop's icon theme names it.
    for (const auto& name : { QString::fromStdString(bundleID), QString::fromStdString(bundleID).toLower(),
             QString::fromStdString(appLabel(bundleID)).toLower() })
        if (!name.isEmpty() && QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    QPixmap tile(44, 44);
    tile.fill(Qt::transparent);
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = Brand::ink2();
    fill.setAlphaF(0.18);
    p.setBrush(fill);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, 44, 44), 10, 10);
    p.setPen(Brand::ink2());
    QFont f = p.font();
    f.setWeight(QFont::DemiBold);
    f.setPixelSize(22);
    p.setFont(f);
    p.drawText(tile.rect(), Qt::AlignCenter, tileLetter(bundleID));
    p.end();
    return QIcon(tile);
}

AppIconView::AppIconView(std::string bundleID, std::string appName, int side, QWidget* parent)
    : QLabel(parent)
    , bundleID_(std::move(bundleID))
    , appName_(std::move(appName))
    , side_(side)
{
    setFixedSize(side, side);
    redraw();
    if (!hostIcon_ && !appName_.empty())
        watch_ = SessionTelemetry::shared().revision.subscribe([this](const std::uint64_t&) {
            if (!hostIcon_ && SessionTelemetry::shared().icon(appName_))
                redraw();
        });
}

void AppIconView::redraw()
{
    hostIcon_ = !appName_.empty() && SessionTelemetry::shared().icon(appName_).has_value();
    // Filling the square: the theme and the host may give a smaller picture than asked for.
    QPixmap drawn = icon(appName_, bundleID_).pixmap(side_, side_);
    if (drawn.size() != QSize(side_, side_))
        drawn = drawn.scaled(side_, side_, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    setPixmap(drawn);
    if (hostIcon_)
        watch_.reset();
}

PickerPort PickerPort::of(const std::weak_ptr<NativeSession>& session)
{
    PickerPort port;
    port.roster = [session] {
        const auto s = session.lock();
        return s ? s->channel().state().remoteWindows : std::vector<TarnWindow> {};
    };
    port.send = [session](const nlohmann::json& message) {
        if (const auto s = session.lock())
            s->channel().send(message, true);
    };
    port.switchedOff = [session]() -> std::optional<std::string> {
        const auto s = session.lock();
        return s ? s->channel().state().windowsSwitchedOffOn : std::nullopt;
    };
    return port;
}

namespace {

QString css(QColor c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

QString wholePoints(double v)
{
    return std::isfinite(v) && std::fabs(v) < 9e18 ? QString::number(static_cast<long long>(v))
                                                   : QStringLiteral("?");
}

QString sizeText(const TarnWindow& w)
{
    return wholePoints(w.width) + QStringLiteral("×") + wholePoints(w.height);
}

QString trimmedBlanks(const QString& s)
{
    qsizetype from = 0, to = s.size();
    while (from < to && (s[from] == QLatin1Char(' ') || s[from] == QLatin1Char('\t')))
        ++from;
    while (to > from && (s[to - 1] == QLatin1Char(' ') || s[to - 1] == QLatin1Char('\t')))
        --to;
    return s.mid(from, to - from);
}

// Sizes are logical pixels (Qt's own points are a third larger on a 96-dpi desktop and would
// not fit the navigator's 320-pixel column).
QLabel* label(const QString& text, double points, QFont::Weight weight, QColor colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(ui::designFont(points, weight, l));
    // A style sheet, not the palette: the rows are buttons whose own style sheet would win.
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colour)));
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// A row that answers clicks over its whole area.
QPushButton* rowButton(QWidget* parent, QColor background)
{
    auto* b = new QPushButton(parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 7px; "
                                    "text-align: left; } QPushButton:hover { background: %2; }")
                         .arg(css(background), css(QColor(255, 255, 255, 14))));
    return b;
}

} // namespace

TarnwellPicker::TarnwellPicker(PickerPort port, std::string sessionKey, std::optional<std::string> deviceId,
    std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , port_(std::move(port))
    , sessionKey_(std::move(sessionKey))
    , deviceId_(std::move(deviceId))
    , onClose_(std::move(onClose))
{
    setObjectName(QStringLiteral("tarnwell-picker"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    // The heading in the app's own face, as every other window's heading.
    auto* title = label(QStringLiteral("Tarnwell"), 18, QFont::DemiBold, Brand::ink(), this);
    title->setObjectName(QStringLiteral("tarnwell-picker-title"));
    titles->addWidget(title);
    auto* line = label(QStringLiteral("Pick a window on %1. It opens here as its own window.")
                           .arg(QString::fromStdString(sessionKey_)),
        11, QFont::Normal, Brand::ink2(), this);
    line->setWordWrap(true);
    titles->addWidget(line);
    header->addLayout(titles, 1);
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
    refreshButton->setObjectName(QStringLiteral("tarnwell-picker-refresh"));
    refreshButton->setFlat(true);
    refreshButton->setCursor(Qt::PointingHandCursor);
    refreshButton->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                       "font-size: 12px; } QPushButton:hover { color: %2; }")
            .arg(css(Brand::ink2()), css(Brand::ink())));
    header->addWidget(refreshButton, 0, Qt::AlignTop);
    if (onClose_) {
        auto* close = new QToolButton(this);
        close->setObjectName(QStringLiteral("tarnwell-picker-close"));
        close->setText(QStringLiteral("✕"));
        close->setAutoRaise(true);
        close->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; font-size: 15px; }")
                                 .arg(css(Brand::ink3())));
        close->setToolTip(QStringLiteral("Close the Tarnwell navigator (Esc)"));
        close->setAccessibleName(QStringLiteral("Close the Tarnwell navigator"));
        header->addWidget(close, 0, Qt::AlignTop);
        connect(close, &QToolButton::clicked, this, [this] { onClose_(); });
    }
    column->addLayout(header);

    auto* searchRow = new QWidget(this);
    searchRow->setObjectName(QStringLiteral("tarnwell-picker-search-row"));
    searchRow->setStyleSheet(QStringLiteral("#tarnwell-picker-search-row { background: %1; border: 1px solid "
                                            "%2; border-radius: 9px; } QLineEdit { border: none; background: "
                                            "transparent; color: %3; }")
                                 .arg(css(Brand::bg()), css(Brand::line()), css(Brand::ink())));
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(10, 7, 10, 7);
    searchLayout->setSpacing(8);
    searchLayout->addWidget(label(QStringLiteral("⌕"), 11, QFont::Medium, Brand::ink3(), searchRow));
    search_ = new QLineEdit(searchRow);
    search_->setObjectName(QStringLiteral("tarnwell-picker-search"));
    search_->setPlaceholderText(QStringLiteral("Type an app or window name"));
    search_->setFont(ui::designFont(13, QFont::Normal, search_));
    searchLayout->addWidget(search_, 1);
    clear_ = new QToolButton(searchRow);
    clear_->setText(QStringLiteral("✕"));
    clear_->setAutoRaise(true);
    clear_->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; }").arg(css(Brand::ink3())));
    clear_->setAccessibleName(QStringLiteral("Clear the search"));
    clear_->hide();
    searchLayout->addWidget(clear_);
    column->addWidget(searchRow);

    note_ = label(QString(), 11, QFont::Normal, Brand::warn(), this);
    note_->setObjectName(QStringLiteral("tarnwell-picker-note"));
    note_->setWordWrap(true);
    note_->hide();
    column->addWidget(note_);
    empty_ = label(QString(), 13, QFont::Normal, Brand::ink2(), this);
    empty_->setObjectName(QStringLiteral("tarnwell-picker-empty"));
    empty_->setWordWrap(true);
    empty_->setContentsMargins(0, 8, 0, 8);
    column->addWidget(empty_);
    rows_ = new QWidget(this);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    column->addWidget(rows_);
    column->addStretch(1);

    connect(search_, &QLineEdit::textChanged, this, [this] {
        selected_ = 0;
        refresh();
    });
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        refresh();
        if (offered_.empty())
            return;
        open(offered_[std::size_t(std::clamp(selected_, 0, int(offered_.size()) - 1))]);
    });
    connect(clear_, &QToolButton::clicked, this, [this] {
        search_->clear();
        selected_ = 0;
    });
    connect(refreshButton, &QPushButton::clicked, this, [this] { askList(); });
    connect(&ThemeStore::shared(), &ThemeStore::schemeIDChanged, this, [this] {
        shownSignature_.clear();
        refresh();
    });
    poll_ = new QTimer(this);
    poll_->setInterval(400);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

void TarnwellPicker::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    askList();
    lastCount_ = static_cast<std::size_t>(-1);
    refresh();
    poll_->start();
    search_->setFocus();
}

void TarnwellPicker::askList()
{
    if (port_.send)
        port_.send({ { "t", "coh.list" } });
}

bool TarnwellPicker::hiddenGroupShown() const
{
    return groupShown_;
}

QString TarnwellPicker::emptyText() const
{
    return offered_.empty() ? empty_->text() : QString();
}

std::optional<std::uint32_t> TarnwellPicker::highlighted() const
{
    if (search_->text().isEmpty() || offered_.empty())
        return std::nullopt;
    return offered_[std::size_t(std::clamp(selected_, 0, int(offered_.size()) - 1))].windowID;
}

void TarnwellPicker::refresh()
{
    roster_ = port_.roster ? port_.roster() : std::vector<TarnWindow> {};
    const QString query = search_->text();
    const auto lists = pickerLists(roster_, query.toStdString());
    offered_ = lists.offerable;
    hidden_ = lists.placeholders;
    if (roster_.size() != lastCount_ && isVisible()) {
        lastCount_ = roster_.size();
        if (port_.send)
            for (const auto& batch : iconBatches(offered_, iconsAsked_))
                port_.send({ { "t", "appIcon" }, { "names", batch } });
    }
    const bool searching = !trimmedBlanks(query).isEmpty();
    groupShown_ = !hidden_.empty() && searching;
    hiddenShown_.clear();
    if (groupShown_ && (showPlaceholders_ || offered_.empty()))
        hiddenShown_ = hidden_;
    clear_->setVisible(!query.isEmpty());
    const auto switchedOff = port_.switchedOff ? port_.switchedOff() : std::nullopt;
    if (offered_.empty() && switchedOff && !searching)
        empty_->setText(switchedOffText(*switchedOff));
    else if (offered_.empty())
        empty_->setText(searching ? QStringLiteral("No window here matches “%1”.").arg(query)
                                  : QStringLiteral("No windows to bring over yet."));
    empty_->setVisible(offered_.empty());

    // The rows are rebuilt only when what they show changed (a rebuild under the pointer would
    // swallow a click).
    std::string sig
        = query.toStdString() + '\x02' + std::to_string(selected_) + (showPlaceholders_ ? "+" : "-");
    auto add = [&](const TarnWindow& w) {
        sig += '\x02' + std::to_string(w.windowID) + '\x01' + w.appName + '\x01' + w.title + '\x01'
            + sizeText(w).toStdString() + (w.isMinimized ? "m" : "") + '\x01' + w.bundleID
            + (SessionTelemetry::shared().icon(w.appName) ? "i" : "");
    };
    for (const auto& w : offered_)
        add(w);
    sig += groupShown_ ? "\x03G" : "\x03";
    for (const auto& w : hiddenShown_)
        add(w);
    if (sig == shownSignature_)
        return;
    shownSignature_ = sig;
    rebuildRows();
}

void TarnwellPicker::rebuildRows()
{
    while (auto* item = rowsLayout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const auto badges = duplicateBadges(offered_);
    const auto lit = highlighted();
    for (const auto& w : offered_) {
        const auto b = badges.find(w.windowID);
        rowsLayout_->addWidget(
            offeredRow(w, b == badges.end() ? std::string() : b->second, lit == w.windowID));
    }
    if (!groupShown_)
        return;
    auto* header = rowButton(rows_, Qt::transparent);
    header->setObjectName(QStringLiteral("tarnwell-picker-hidden-toggle"));
    header->setAccessibleName(
        QStringLiteral("%1 hidden windows: helper, dialog and never-drawn").arg(hidden_.size()));
    // Two lines, so the count never yields to the explanation in the navigator's narrow column.
    auto* lines = new QVBoxLayout(header);
    lines->setContentsMargins(10, 12, 10, 6);
    lines->setSpacing(2);
    auto* h = new QHBoxLayout;
    h->setSpacing(6);
    h->addWidget(label(showPlaceholders_ ? QStringLiteral("▾") : QStringLiteral("▸"), 9, QFont::DemiBold,
        Brand::ink3(), header));
    auto* caption = label(QStringLiteral("Hidden windows (%1)").arg(hidden_.size()).toUpper(), 10.5,
        QFont::DemiBold, Brand::ink3(), header);
    caption->setObjectName(QStringLiteral("tarnwell-picker-hidden-caption"));
    QFont spaced = caption->font();
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    caption->setFont(spaced);
    caption->setMinimumWidth(caption->sizeHint().width());
    h->addWidget(caption);
    h->addStretch(1);
    lines->addLayout(h);
    auto* why = label(
        QStringLiteral("Helper, dialog and never-drawn windows"), 10.5, QFont::Normal, Brand::ink3(), header);
    why->setWordWrap(true);
    lines->addWidget(why);
    header->setMinimumSize(lines->minimumSize());
    connect(header, &QPushButton::clicked, this, [this] {
        showPlaceholders_ = !showPlaceholders_;
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    rowsLayout_->addWidget(header);
    for (const auto& w : hiddenShown_)
        rowsLayout_->addWidget(hiddenRow(w));
}

QWidget* TarnwellPicker::offeredRow(const TarnWindow& w, const std::string& badge, bool lit)
{
    QColor highlight = ThemeStore::shared().scheme().accent;
    highlight.setAlphaF(0.16);
    auto* row = rowButton(rows_, lit ? highlight : QColor(Qt::transparent));
    row->setObjectName(QStringLiteral("tarnwell-picker-row"));
    row->setAccessibleName(QString::fromStdString(w.appName));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 3, 6, 3);
    h->setSpacing(10);
    auto* icon = new AppIconView(w.bundleID, w.appName, 22, row);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->addWidget(label(QString::fromStdString(w.appName), 13, QFont::Medium, Brand::ink(), row));
    QStringList sub;
    if (!w.title.empty())
        sub << QString::fromStdString(w.title);
    if (!badge.empty())
        sub << QString::fromStdString(badge);
    if (!sub.isEmpty()) {
        // Shortened to the width the row leaves it, so the chip and the size beside it never cover it.
        auto* subtitle = new ui::home::ElidedLabel(row);
        subtitle->setFont(ui::designFont(11, QFont::Normal, subtitle));
        subtitle->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(css(Brand::ink2())));
        subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
        subtitle->setObjectName(QStringLiteral("tarnwell-picker-subtitle"));
        subtitle->setElideMode(Qt::ElideRight);
        subtitle->setFullText(sub.join(QStringLiteral(" · ")));
        text->addWidget(subtitle);
    }
    h->addLayout(text, 1);
    if (w.isMinimized) {
        auto* capsule = label(QStringLiteral("Minimized"), 10, QFont::Medium, Brand::ink2(), row);
        QColor fill = Brand::ink2();
        fill.setAlphaF(0.14);
        capsule->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 7px; padding: 2px 6px;").arg(css(fill)));
        h->addWidget(capsule);
    }
    auto* size = label(sizeText(w), 11, QFont::Normal, Brand::ink2(), row);
    QFont mono = size->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    size->setFont(mono);
    h->addWidget(size);
    row->setMinimumHeight(h->sizeHint().height());
    const TarnWindow window = w;
    connect(row, &QPushButton::clicked, this, [this, window] { open(window); });
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, window](const QPoint& at) {
        if (!deviceId_ || deviceId_->empty())
            return;
        QMenu menu(row);
        QAction* make = menu.addAction(
            QStringLiteral("Make a Dock icon for ") + QString::fromStdString(window.appName));
        if (menu.exec(row->mapToGlobal(at)) == make)
            makeLauncher(window);
    });
    return row;
}

QWidget* TarnwellPicker::hiddenRow(const TarnWindow& w)
{
    const auto names = hiddenLabel(w, roster_);
    auto* row = rowButton(rows_, Qt::transparent);
    row->setObjectName(QStringLiteral("tarnwell-picker-hidden-row"));
    row->setAccessibleName(QString::fromStdString(names.name + ", " + names.sub + ", ") + wholePoints(w.width)
        + QStringLiteral(" by ") + wholePoints(w.height));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(30, 3, 6, 3);
    h->setSpacing(10);
    QColor ink = Brand::ink(), ink2 = Brand::ink2();
    ink.setAlphaF(ink.alphaF() * 0.6);
    ink2.setAlphaF(ink2.alphaF() * 0.6);
    auto* icon = new QLabel(row);
    QPixmap pixmap = AppIconView::icon(w.appName, w.bundleID).pixmap(16, 16);
    QPixmap faded(pixmap.size());
    faded.fill(Qt::transparent);
    {
        QPainter p(&faded);
        p.setOpacity(0.7 * 0.6);
        p.drawPixmap(0, 0, pixmap);
    }
    icon->setPixmap(faded);
    icon->setFixedSize(16, 16);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->addWidget(label(QString::fromStdString(names.name), 12.5, QFont::Medium, ink, row));
    text->addWidget(label(QString::fromStdString(names.sub), 11, QFont::Normal, ink2, row));
    h->addLayout(text, 1);
    h->addWidget(label(sizeText(w), 11, QFont::Normal, ink2, row));
    row->setMinimumHeight(h->sizeHint().height());
    const TarnWindow window = w;
    connect(row, &QPushButton::clicked, this, [this, window] { open(window); });
    return row;
}

void TarnwellPicker::open(const TarnWindow& w)
{
    TarnwellWindowRequest req { sessionKey_, w.windowID, w.bundleID, w.appName, w.title };
    TarnwellOpenWindows::shared().requestedThisRun.insert(req.windowKey());
    TarnwellWindow::open(req);
    // A pick is the picker's end: left open, it stays over the picture behind the window it
    // brought over, and a press on the session raises both over that window.
    if (onClose_)
        onClose_();
}

void TarnwellPicker::makeLauncher(const TarnWindow& w)
{
    if (!deviceId_ || deviceId_->empty())
        return;
    const auto places = LauncherPlaces::standard();
    auto made = teleport::TarnwellLauncherMint::make(places, *deviceId_, w.bundleID,
        w.appName + " on " + sessionKey_,
        w.title.empty() ? std::nullopt : std::optional<std::string>(w.title));
    if (auto* error = std::get_if<std::string>(&made)) {
        note_->setText(QString::fromStdString(*error));
        note_->show();
        return;
    }
    note_->clear();
    note_->hide();
    TarnwellLauncherMint::revealFolder(places);
}

} // namespace kovra::viewer::teleport
