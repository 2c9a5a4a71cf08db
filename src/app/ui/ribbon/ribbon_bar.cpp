#include "app/ui/ribbon/ribbon_bar.h"

#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/picture_chip.h"
#include "app/ui/ribbon/customize_sheet.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/ui/ribbon/launcher_popover.h"
#include "app/ui/ribbon/ribbon_item.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"
#include "app/ui/ribbon/system_shortcut.h"

#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace kovra::ui {

using viewer::StripEntry;

namespace {

QFont ribbonFont(double points, QFont::Weight weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(qRound(points)); // the fixed frames (210-wide field, 340-wide launcher) are in pixels too
    f.setWeight(weight);
    return f;
}

const char* occupantSymbol(viewer::RoomOccupant::Kind kind)
{
    switch (kind) {
    case viewer::RoomOccupant::Kind::mac:
        return "laptopcomputer";
    case viewer::RoomOccupant::Kind::phone:
        return "iphone";
    case viewer::RoomOccupant::Kind::tablet:
        return "ipad";
    case viewer::RoomOccupant::Kind::web:
        return "globe";
    case viewer::RoomOccupant::Kind::unknown:
        break;
    }
    return "person.fill";
}

} // namespace

RibbonBar::RibbonBar(Shared shared, Inputs inputs, Views views, QWidget* parent)
    : QWidget(parent)
    , shared_(std::move(shared))
    , inputs_(std::move(inputs))
    , views_(std::move(views))
{
    setObjectName("ribbonBar");
    setAttribute(Qt::WA_TranslucentBackground);
    reveal_ = new GlyphReveal(this);
    revealTimer_.setSingleShot(true);
    revealTimer_.setInterval(revealDelayMs);
    connect(&revealTimer_, &QTimer::timeout, this, [this] {
        if (!pending_)
            return;
        open_ = pending_;
        pending_.reset();
        showRevealFor(openEntry()); // a forced preview keeps its label
    });
    auto relayout = [this](const std::vector<std::string>&) { rebuild(); };
    fullWatch_ = shared_.order.full.subscribe(relayout);
    compactWatch_ = shared_.order.compact.subscribe(relayout);
    customizeWatch_
        = shared_.notices.observe(customizeNotice, std::nullopt, [this](const viewer::Notification& n) {
              if (n.object == inputs_.sessionURL)
                  openCustomize();
          });
    themeWatch_ = connect(&shared_.theme, &ThemeStore::schemeIDChanged, this, [this] { refreshItems(); });
    if (shared_.services.watchMic)
        micWatch_ = shared_.services.watchMic([this] { refreshItems(); });
    rebuild();
}

RibbonBar::~RibbonBar()
{
    if (launcher_)
        launcher_->disconnect(this);
}

void RibbonBar::setInputs(Inputs inputs)
{
    inputs_ = std::move(inputs);
    rebuild();
}

const viewer::RibbonComposer::Order& RibbonBar::savedOrder() const
{
    return shared_.order.order(inputs_.context.compact);
}

std::vector<StripEntry> RibbonBar::entries() const
{
    return viewer::RibbonComposer::entries(inputs_.context, savedOrder());
}

QWidget* RibbonBar::itemWidget(StripEntry entry) const
{
    for (const auto& [e, w] : slots_)
        if (e == entry)
            return w;
    return nullptr;
}

std::vector<QWidget*> RibbonBar::slotWidgets() const
{
    std::vector<QWidget*> out;
    for (const auto& slot : slots_)
        out.push_back(slot.second);
    return out;
}

std::optional<StripEntry> RibbonBar::hotEntry() const
{
    return inputs_.previewReveal ? inputs_.previewReveal : hot_;
}

std::optional<StripEntry> RibbonBar::openEntry() const
{
    return inputs_.previewReveal ? inputs_.previewReveal : open_;
}

viewer::RibbonItemState RibbonBar::itemState() const
{
    viewer::RibbonItemState s;
    s.context = inputs_.context;
    s.deviceName = inputs_.deviceName;
    s.controlOn = inputs_.controlOn;
    s.fitMode = shared_.fit.mode();
    s.facts = shared_.facts ? shared_.facts() : viewer::RibbonFacts {};
    s.curtainOn = curtainState(s.facts);
    s.micRefusal = shared_.services.micRefusal ? shared_.services.micRefusal() : std::nullopt;
    s.micIsThisMac = shared_.services.micIsThisMac && shared_.services.micIsThisMac();
    return s;
}

bool RibbonBar::curtainState(const viewer::RibbonFacts& facts) const
{
    // The host's word wins each time it changes (its person lifted the curtain, another viewer
    // raised it); in between, the switch shows what this bar last asked for.
    if (facts.hostCurtain && facts.hostCurtain != hostCurtainSeen_) {
        hostCurtainSeen_ = facts.hostCurtain;
        curtainOn_ = *facts.hostCurtain;
    }
    return curtainOn_;
}

void RibbonBar::flipCurtain()
{
    curtainOn_ = !curtainState(shared_.facts ? shared_.facts() : viewer::RibbonFacts {});
    if (inputs_.actions.setCurtain)
        inputs_.actions.setCurtain(curtainOn_);
}

void RibbonBar::record(const std::string& usage) const
{
    if (shared_.services.recordUsage)
        shared_.services.recordUsage(usage);
}

viewer::RibbonMenus::Inputs RibbonBar::menuInputs()
{
    const auto state = itemState();
    viewer::RibbonMenus::Inputs in;
    in.context = inputs_.context;
    in.deviceName = inputs_.deviceName;
    in.controlOn = inputs_.controlOn;
    in.curtainOn = state.curtainOn;
    in.fitMode = state.fitMode;
    in.facts = state.facts;
    in.actions = inputs_.actions;
    in.services = shared_.services;
    QPointer<RibbonBar> self(this);
    in.setFit = [self](viewer::PictureFitMode mode) {
        if (self) {
            self->shared_.fit.set(mode);
            self->refreshItems();
        }
    };
    in.flipCurtain = [self] {
        if (!self)
            return;
        self->flipCurtain();
        self->refreshItems();
    };
    in.openCustomize = [self] {
        if (self)
            self->openCustomize();
    };
    return in;
}

std::vector<viewer::RibbonMenuRow> RibbonBar::trayRows()
{
    return viewer::RibbonMenus::tray(menuInputs(), savedOrder());
}

std::vector<viewer::RibbonMenuRow> RibbonBar::dockMenuRows(const viewer::RibbonContext& context)
{
    auto in = menuInputs();
    in.context = context;
    return viewer::RibbonMenus::dockMenu(in);
}

std::vector<viewer::RibbonMenuRow> RibbonBar::barMenuRows() const
{
    return inputs_.barMenu ? inputs_.barMenu() : std::vector<viewer::RibbonMenuRow> {};
}

void RibbonBar::contextMenuEvent(QContextMenuEvent* event)
{
    const auto rows = barMenuRows();
    if (rows.empty())
        return;
    auto* popup = new QMenu(this);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    fillRibbonMenu(*popup, rows, shared_.services);
    menuShown(popup);
    popup->popup(event->globalPos());
}

std::vector<viewer::RibbonMenuRow> RibbonBar::entryMenuRows(StripEntry entry)
{
    QPointer<RibbonBar> self(this);
    return viewer::RibbonMenus::entryMenu(
        entry, inputs_.context, savedOrder(),
        [self](const viewer::RibbonComposer::Order& order, const std::string& how) {
            if (self)
                self->applyEdit(order, how);
        },
        barMenuRows());
}

void RibbonBar::applyEdit(const viewer::RibbonComposer::Order& order, const std::string& how)
{
    record("ribbon." + how);
    shared_.order.setOrder(order, inputs_.context.compact);
}

std::vector<std::pair<std::string, viewer::RibbonComposer::Frame>> RibbonBar::entryFrames() const
{
    std::vector<std::pair<std::string, viewer::RibbonComposer::Frame>> frames;
    for (const auto& [entry, widget] : slots_) {
        if (!viewer::RibbonComposer::editable(entry, inputs_.context))
            continue;
        auto* item = dynamic_cast<RibbonItem*>(widget);
        const QRect g = item ? item->restingGeometry() : widget->geometry();
        frames.emplace_back(viewer::StripEntries::id(entry),
            viewer::RibbonComposer::Frame {
                double(g.x()), double(g.y()), double(g.width()), double(g.height()) });
    }
    return frames;
}

void RibbonBar::dragEnded(StripEntry entry, QPoint translation)
{
    const auto order = viewer::RibbonEdits::dropped(
        inputs_.context, savedOrder(), entry, entryFrames(), translation.x(), translation.y());
    if (order)
        applyEdit(*order, "reorder-drag");
}

void RibbonBar::hoverChanged(StripEntry entry, bool hovering)
{
    revealTimer_.stop();
    pending_.reset();
    askedTip_.reset();
    if (hovering) {
        if (showSearch()) {
            hot_.reset();
            refreshItems();
            return;
        }
        hot_ = entry;
        open_.reset();
        pending_ = entry;
        revealTimer_.start();
    } else {
        if (hot_ == entry)
            hot_.reset();
        if (open_ == entry)
            open_.reset();
    }
    showRevealFor(openEntry());
    refreshItems();
}

void RibbonBar::menuShown(QMenu* menu)
{
    menu_ = menu;
    revealTimer_.stop();
    pending_.reset();
    open_.reset();
    showRevealFor(std::nullopt);
}

void RibbonBar::popupShown(QWidget* popup)
{
    popup_ = popup;
    revealTimer_.stop();
    pending_.reset();
    showRevealFor(std::nullopt);
}

void RibbonBar::showRevealFor(std::optional<StripEntry> entry)
{
    const bool covered = shownMenu() || (popup_ && popup_->isVisible());
    QWidget* item = entry && !covered ? itemWidget(*entry) : nullptr;
    if (!item || !item->isVisible()) {
        reveal_->hide();
        refreshItems();
        return;
    }
    const auto text = viewer::RibbonTexts::reveal(*entry, itemState());
    QString shortcut;
    if (*entry == StripEntry::fullscreen)
        // The session window's View menu carries the command (the bar sits in that window).
        shortcut = SystemShortcut::forAction(
            "toggleFullScreen", shared_.menuBar ? shared_.menuBar : window()->findChild<const QMenuBar*>())
                       .value_or(QString());
    // The words of a tip asked for over a widget the item holds (the link's path, the picture's
    // tier) join the card's detail, unless the card says them already.
    QString detail = QString::fromStdString(text.detail);
    if (askedTip_ && askedTip_->first == *entry && !detail.contains(askedTip_->second))
        detail = askedTip_->second.contains(detail) ? askedTip_->second
                                                    : detail + QLatin1Char('\n') + askedTip_->second;
    reveal_->setTexts(
        QString::fromStdString(text.name), detail, shortcut, { QString::fromStdString(inputs_.deviceName) });
    reveal_->showBeside(
        QRect(item->mapToGlobal(QPoint(0, 0)), item->size()), inputs_.context.revealPlacement);
    refreshItems();
}

bool RibbonBar::event(QEvent* event)
{
    // A tip an item does not answer itself comes here on its way to the bar's container.
    if (event->type() == QEvent::ToolTip) {
        const QPoint at = static_cast<QHelpEvent*>(event)->pos();
        for (const auto& [entry, widget] : slots_)
            if (widget && widget->isVisible() && isAncestorOf(widget)
                && widget->rect().contains(widget->mapFrom(this, at))) {
                QToolTip::hideText();
                event->accept();
                return true;
            }
    }
    return QWidget::event(event);
}

bool RibbonBar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ChildPolished) {
        if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
            watchTips(child);
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() != QEvent::ToolTip || !widget)
        return false;
    for (const auto& [entry, slot] : slots_) {
        if (slot != widget && !slot->isAncestorOf(widget))
            continue;
        QString tip = widget->toolTip();
        if (Qt::mightBeRichText(tip))
            tip = QTextDocumentFragment::fromHtml(tip).toPlainText();
        // Its lines kept, its blank lines dropped: the card is smaller than a tip.
        tip = tip.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char('\n')).trimmed();
        if (hot_ == entry && !tip.isEmpty()) {
            // The card shows now if its delay has not run out yet, with the tip's words.
            revealTimer_.stop();
            pending_.reset();
            open_ = entry;
            askedTip_ = std::pair { entry, tip };
            showRevealFor(openEntry());
        }
        QToolTip::hideText();
        event->accept();
        return true;
    }
    return false;
}

void RibbonBar::watchTips(QWidget* widget)
{
    widget->installEventFilter(this);
    for (QWidget* held : widget->findChildren<QWidget*>())
        held->installEventFilter(this);
}

void RibbonBar::openSearch()
{
    if (launcher_)
        return;
    record("ribbon.search");
    revealTimer_.stop();
    pending_.reset();
    open_.reset();
    hot_.reset();
    reveal_->hide();
    viewer::LauncherModel::Setup setup {
        inputs_.deviceName,
        inputs_.actions,
        shared_.services,
        shared_.facts,
        {},
        shared_.now ? shared_.now : [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; },
        shared_.launcherDefaults.value_or(platform::Defaults::standard()),
        shared_.favorites ? shared_.favorites : &viewer::LauncherFavorites::shared(),
        shared_.usage ? shared_.usage : &viewer::LauncherUsage::shared(),
        shared_.iconRequested,
        inputs_.context.hasTarnwell,
    };
    auto* popover = new RibbonSearchPopover(std::move(setup), shared_.theme, this);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    launcher_ = popover;
    connect(popover, &RibbonSearchPopover::closed, this, [this] {
        launcher_ = nullptr;
        shared_.notices.post(searchClosedNotice, inputs_.sessionURL);
        refreshItems();
    });
    QWidget* anchor = itemWidget(StripEntry::search);
    const QRect at = anchor ? QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size())
                            : QRect(mapToGlobal(QPoint(0, 0)), size());
    popover->popUp(at, inputs_.context.vertical);
    refreshItems();
}

void RibbonBar::openCustomize()
{
    if (sheet_)
        return;
    auto* sheet = new RibbonCustomizeSheet(inputs_.context, shared_.order, shared_.theme, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->show();
}

void RibbonBar::activate(StripEntry entry)
{
    if (auto* item = dynamic_cast<RibbonItem*>(itemWidget(entry))) {
        if (item->menu)
            item->openMenu();
        else if (item->click)
            item->click();
        else if (auto* capture = item->findChild<ImmersionMenu*>()) // the capture chip's own click
            capture->toggle();
    }
}

void RibbonBar::refreshItems()
{
    const auto state = itemState();
    for (const auto& [entry, widget] : slots_) {
        if (auto* item = dynamic_cast<RibbonItem*>(widget)) {
            item->active = viewer::RibbonTexts::active(entry, state);
            if (entry != StripEntry::company) { // the company chip names itself
                const auto text = viewer::RibbonTexts::reveal(entry, state);
                item->setAccessibleName(QString::fromStdString(text.name));
                item->setAccessibleDescription(QString::fromStdString(text.detail));
            }
        }
        widget->update();
    }
}

RibbonItem* RibbonBar::makeItem(StripEntry entry)
{
    const auto& c = inputs_.context;
    auto ink2 = Brand::ink2();
    auto glyph = [this](QString symbol) {
        return [this, symbol](QPainter& p, const QRectF& r, bool active) {
            const auto& scheme = shared_.theme.scheme();
            if (active) {
                QColor fill = scheme.accent;
                fill.setAlphaF(0.16);
                p.setPen(Qt::NoPen);
                p.setBrush(fill);
                p.drawRoundedRect(r, 6, 6);
            }
            RibbonSymbols::paint(
                p, r.adjusted(5, 5, -5, -5), symbol, active ? scheme.accent2 : Brand::ink2());
        };
    };
    auto* item = new RibbonItem(*this, entry, QSize(22, 22), this);
    const QString symbol = viewer::StripEntries::symbol(entry);
    QPointer<RibbonBar> self(this);
    auto icon = [&](QString sym, std::function<void()> action) {
        item->face = glyph(sym);
        item->click = [self, entry, action] {
            if (!self)
                return;
            self->record(std::string("ribbon.") + viewer::StripEntries::id(entry));
            if (action)
                action();
            if (self)
                self->refreshItems();
        };
    };
    auto call = [](const auto& fn) {
        return [fn] {
            if (fn)
                fn();
        };
    };
    const auto& a = inputs_.actions;
    switch (entry) {
    case StripEntry::identity:
        if (c.vertical) {
            item->face = [this](QPainter& p, const QRectF& r, bool) {
                RibbonSymbols::paint(
                    p, r.adjusted(4, 4, -4, -4), "display", inputs_.hostColor.value_or(Brand::ink2()));
            };
        } else if (c.micro) {
            const QString shortName
                = QFontMetrics(ribbonFont(10, QFont::DemiBold))
                      .elidedText(QString::fromStdString(inputs_.deviceName), Qt::ElideRight, 100);
            item->setFaceSize(std::min(120,
                                  QFontMetrics(ribbonFont(10, QFont::DemiBold)).horizontalAdvance(shortName)
                                      + 12 + (inputs_.hostColor ? 10 : 0)),
                18);
            item->face = [this, item, shortName](QPainter& p, const QRectF& r, bool) {
                double x = r.left() + 6;
                if (inputs_.hostColor) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(*inputs_.hostColor);
                    p.drawEllipse(QRectF(x, r.center().y() - 3, 6, 6));
                    x += 10;
                }
                p.setPen(Brand::ink());
                p.setFont(ribbonFont(10, QFont::DemiBold));
                item->faceText(p, QRectF(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter, shortName);
            };
        } else if (views_.identity) {
            item->hold(views_.identity(item));
        } else {
            const QString name = QString::fromStdString(inputs_.deviceName);
            item->setFaceSize(
                QFontMetrics(ribbonFont(11.5, QFont::DemiBold)).horizontalAdvance(name) + 12, 22);
            item->face = [item, name](QPainter& p, const QRectF& r, bool) {
                p.setPen(Brand::ink());
                p.setFont(ribbonFont(11.5, QFont::DemiBold));
                item->faceText(p, r, Qt::AlignCenter, name);
            };
        }
        break;
    case StripEntry::company: {
        const auto row = viewer::RoomCompany::glyphRow(c.occupants);
        const auto cost = viewer::RoomCompany::costLine(c.occupants, c.negotiatedCodec);
        const int width
            = 10 + static_cast<int>(row.shown.size()) * 14 + (row.overflow > 0 ? 18 : 0) + (cost ? 8 : 0);
        item->setFaceSize(width, 22);
        item->face = [item, row, hasCost = cost.has_value()](QPainter& p, const QRectF& r, bool) {
            QColor fill = Brand::warn(), outline = Brand::warn();
            fill.setAlphaF(hasCost ? 0.16 : 0.09);
            outline.setAlphaF(hasCost ? 0.45 : 0.20);
            p.setPen(QPen(outline, 1));
            p.setBrush(fill);
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            double x = r.left() + 5;
            for (const auto& o : row.shown) {
                RibbonSymbols::paint(p, QRectF(x, r.center().y() - 6, 12, 12), occupantSymbol(o.kind),
                    o.forcesH264 ? Brand::warn() : Brand::ink2());
                x += 14;
            }
            if (row.overflow > 0) {
                p.setPen(Brand::ink2());
                p.setFont(ribbonFont(10.5, QFont::DemiBold));
                item->faceText(p, QRectF(x, r.top(), 18, r.height()), Qt::AlignVCenter,
                    "+" + QString::number(row.overflow));
                x += 18;
            }
            if (hasCost) {
                p.setPen(Qt::NoPen);
                p.setBrush(Brand::warn());
                p.drawEllipse(QRectF(x, r.center().y() - 2.5, 5, 5));
            }
        };
        const std::string label = viewer::RoomCompany::label(c.occupants);
        item->setToolTip(QString::fromStdString(cost ? label + " " + *cost : label));
        item->setAccessibleName(item->toolTip());
        item->menu = [label, keep = a.keepOnlyThis] {
            viewer::RibbonMenuRow text;
            text.kind = viewer::RibbonMenuRow::Kind::text;
            text.title = label;
            viewer::RibbonMenuRow button;
            button.title = "Keep only this connection";
            button.usage = "ribbon.company";
            button.run = [keep] {
                if (keep)
                    keep();
            };
            return std::vector<viewer::RibbonMenuRow> { text, button };
        };
        break;
    }
    case StripEntry::transport:
    case StripEntry::picture: {
        const auto& builder = entry == StripEntry::transport ? views_.transport : views_.picture;
        QWidget* view = builder && !(c.vertical && entry == StripEntry::picture) ? builder(item) : nullptr;
        // The picture chip offers the tiers here: a pick is recorded, then the session sets it.
        if (auto* chip = qobject_cast<PictureChip*>(view)) {
            chip->setCompact(false);
            chip->setQualityPicker([self](const std::string& tier) {
                if (!self)
                    return;
                self->record("ribbon.picture");
                if (self->inputs_.actions.setQuality)
                    self->inputs_.actions.setQuality(tier);
            });
        }
        if (view)
            item->hold(view);
        else
            item->setFaceSize(0, 0);
        break;
    }
    case StripEntry::notice:
        if (!c.vertical && inputs_.notice) {
            const QString text = QString::fromStdString(*inputs_.notice);
            item->setFaceSize(QFontMetrics(ribbonFont(10.5)).horizontalAdvance(text) + 4, 22);
            item->face = [this, item, text](QPainter& p, const QRectF& r, bool) {
                p.setPen(shared_.theme.scheme().accent2);
                p.setFont(ribbonFont(10.5));
                item->faceText(p, r, Qt::AlignCenter, text);
            };
        } else {
            item->setFaceSize(0, 0);
        }
        break;
    case StripEntry::search: {
        const bool bare = c.compact || c.micro;
        // 210 wide, or wider when this desktop's font needs more for the whole placeholder in the
        // face at rest (1/1.12 of the slot).
        const QString placeholder = QStringLiteral("Search or type a command");
        const int textRoom
            = 9 + 12 + 6 + QFontMetrics(ribbonFont(11.5)).horizontalAdvance(placeholder) + 9 + 2;
        const int fieldWidth = std::max(210, static_cast<int>(std::ceil(textRoom * 1.12)));
        item->setFaceSize(bare ? 22 : fieldWidth, 22);
        item->face = [item, bare, placeholder](QPainter& p, const QRectF& r, bool) {
            if (!bare) {
                p.setPen(Qt::NoPen);
                p.setBrush(Brand::line());
                p.drawRoundedRect(r, 6, 6);
            }
            const QRectF glass
                = bare ? r.adjusted(5, 5, -5, -5) : QRectF(r.left() + 9, r.center().y() - 6, 12, 12);
            RibbonSymbols::paint(p, glass, "magnifyingglass", Brand::ink2());
            if (!bare) {
                p.setPen(Brand::ink2());
                p.setFont(ribbonFont(11.5));
                item->faceText(p, r.adjusted(9 + 12 + 6, 0, -9, 0), Qt::AlignVCenter | Qt::AlignLeft, placeholder);
            }
        };
        item->click = [self] {
            if (self)
                self->openSearch();
        };
        break;
    }
    case StripEntry::permission:
        item->face = [this, glyph](QPainter& p, const QRectF& r, bool active) {
            glyph(active ? "lock.open.fill" : "lock.shield")(p, r, active);
        };
        item->click = [self] {
            if (!self)
                return;
            self->record("ribbon.permission");
            const auto facts = self->shared_.facts ? self->shared_.facts() : viewer::RibbonFacts {};
            if (facts.holdsFloor) {
                if (self->shared_.services.releaseFloor)
                    self->shared_.services.releaseFloor();
            } else {
                self->shared_.notices.post(
                    "kovraMenuInject", std::string(viewer::RibbonMenus::takeFloorMessage));
            }
        };
        break;
    case StripEntry::tray:
        item->face = [glyph](QPainter& p, const QRectF& r, bool) { glyph("chevron.down")(p, r, false); };
        item->menu = [self] { return self ? self->trayRows() : std::vector<viewer::RibbonMenuRow> {}; };
        break;
    case StripEntry::control:
        icon("cursorarrow", call(a.toggleControl));
        break;
    case StripEntry::clipboard:
        icon("doc.on.clipboard", call(a.sendClipboard));
        break;
    case StripEntry::keys:
        if (shared_.keys) {
            // The capture chip: its click opens the immersion panel (the tray keeps the menu).
            ImmersionMenu::Session session;
            session.deviceName = inputs_.deviceName;
            session.sendClipboard = inputs_.actions.sendClipboard;
            session.fullscreen = inputs_.actions.toggleFullscreen;
            // The visible way to end the session, as the menu below has it (full screen has no title bar).
            session.disconnect = inputs_.actions.disconnect;
            session.recordClick = [self] {
                if (self)
                    self->record("ribbon.keys");
            };
            session.popupShown = [self](QWidget* popup) {
                if (self)
                    self->popupShown(popup);
            };
            item->hold(new ImmersionMenu(
                shared_.theme, shared_.keys, std::move(session), c.compact, c.vertical, item));
            break;
        }
        item->face = glyph("keyboard");
        item->menu = [self] {
            if (!self)
                return std::vector<viewer::RibbonMenuRow> {};
            auto in = self->menuInputs();
            auto rows = viewer::RibbonMenus::keysSubmenu(in);
            viewer::RibbonMenuRow divider;
            divider.kind = viewer::RibbonMenuRow::Kind::divider;
            rows.push_back(divider);
            viewer::RibbonMenuRow send;
            send.title = "Send Clipboard to " + in.deviceName;
            send.run = [f = in.actions.sendClipboard] {
                if (f)
                    f();
            };
            rows.push_back(send);
            // The visible way to end the session, also in full screen where the window has no
            // title bar and the keyboard's close chord goes to the host.
            if (in.actions.disconnect) {
                viewer::RibbonMenuRow end;
                end.title = "Disconnect";
                end.run = [f = in.actions.disconnect] { f(); };
                rows.push_back(end);
            }
            viewer::RibbonMenuRow full;
            // Named for what it does now, as the View menu names it.
            full.title
                = self->window() && self->window()->isFullScreen() ? "Exit Full Screen" : "Enter Full Screen";
            full.run = [f = in.actions.toggleFullscreen] {
                if (f)
                    f();
            };
            rows.push_back(full);
            return rows;
        };
        break;
    case StripEntry::displays:
        item->face = glyph("display.2");
        item->menu = [self] {
            return self ? viewer::RibbonMenus::displayRows(self->menuInputs(), true)
                        : std::vector<viewer::RibbonMenuRow> {};
        };
        break;
    case StripEntry::scaling:
        item->face = glyph("aspectratio");
        item->menu = [self] {
            return self ? viewer::RibbonMenus::scalingRows(self->menuInputs())
                        : std::vector<viewer::RibbonMenuRow> {};
        };
        break;
    case StripEntry::zoomToFit:
        icon(symbol, [self] {
            if (self)
                self->shared_.fit.set(viewer::PictureFitMode::fit);
        });
        break;
    case StripEntry::curtain:
        icon(symbol, [self] {
            if (!self)
                return;
            self->flipCurtain();
        });
        break;
    case StripEntry::lowLatency:
        icon(symbol, [self] {
            if (!self || !self->inputs_.actions.setQuality || !self->shared_.services.toggleFaster)
                return;
            const auto facts = self->shared_.facts ? self->shared_.facts() : viewer::RibbonFacts {};
            self->inputs_.actions.setQuality(self->shared_.services.toggleFaster(facts.quality));
        });
        break;
    case StripEntry::tarnwell:
        icon(symbol, call(a.openTarnwell));
        break;
    case StripEntry::microphone:
        // Read at the click: the seat and the setting change while the item stays.
        icon("mic", [self] {
            if (!self || !self->shared_.services.setMicIsThisMac)
                return;
            const auto state = self->itemState();
            if (!state.micRefusal)
                self->shared_.services.setMicIsThisMac(!state.micIsThisMac);
        });
        break;
    case StripEntry::missionControl:
        icon(symbol, [launch = a.launchApp] {
            // The verb's name on the wire; the host opens its desktop's window overview.
            if (launch)
                launch("Mission Control");
        });
        break;
    case StripEntry::appSwitcher:
        icon(symbol, call(a.appSwitcher));
        break;
    case StripEntry::fullscreen:
        icon("arrow.up.left.and.arrow.down.right", call(a.toggleFullscreen));
        break;
    case StripEntry::formToggle: {
        const bool micro = c.micro;
        item->setFaceSize(micro ? 18 : 24, micro ? 18 : 24);
        item->face = [this, micro](QPainter& p, const QRectF& r, bool) {
            RibbonSymbols::paint(p, r.adjusted(2, 2, -2, -2),
                micro ? "chevron.up.circle.fill" : "minus.circle.fill", shared_.theme.scheme().accent2);
        };
        item->click = [self, cycle = a.cycleForm] {
            if (!self)
                return;
            self->record("ribbon.formToggle");
            if (cycle)
                cycle();
        };
        break;
    }
    case StripEntry::flexibleSpace:
        item->setMinimumSize(6, 6);
        item->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        item->setSizePolicy(c.vertical ? QSizePolicy::Preferred : QSizePolicy::Expanding,
            c.vertical ? QSizePolicy::Expanding : QSizePolicy::Preferred);
        break;
    case StripEntry::divider:
        item->setFaceSize(c.vertical ? 12 : 1, c.vertical ? 1 : 12);
        item->face = [ink2](QPainter& p, const QRectF& r, bool) {
            QColor line = ink2;
            line.setAlphaF(0.5);
            p.fillRect(r, line);
        };
        break;
    }
    return item;
}

void RibbonBar::paintEvent(QPaintEvent*)
{
    // The bar's own ground, so it reads the same over any picture.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Brand::line(), 1));
    p.setBrush(Brand::card());
    const double radius = std::min(12.0 * inputs_.scale, std::min(width(), height()) / 2.0);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void RibbonBar::rebuild()
{
    // A rebuild may come from an item's own click (an edit): the old slots go later, not now.
    for (const auto& [entry, widget] : slots_) {
        widget->hide();
        widget->deleteLater();
    }
    slots_.clear();
    delete layout_;
    const auto& c = inputs_.context;
    layout_ = new QBoxLayout(c.vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this);
    const double scale = inputs_.scale;
    layout_->setSpacing(qRound((c.vertical ? 3 : (c.minimal || c.compact) ? 5 : 8) * scale));
    int h = 14, v = 6;
    if (c.micro)
        h = 6, v = 2;
    else if (c.vertical)
        h = 5, v = 5;
    else if (c.compact)
        h = 9, v = 5;
    else if (c.minimal)
        h = 9, v = 3; // 3.5 rounded to whole pixels
    layout_->setContentsMargins(qRound(h * scale), qRound(v * scale), qRound(h * scale), qRound(v * scale));
    layout_->setAlignment(Qt::AlignCenter);
    for (StripEntry entry : entries()) {
        RibbonItem* item = makeItem(entry);
        layout_->addWidget(item, entry == StripEntry::flexibleSpace ? 1 : 0, Qt::AlignCenter);
        slots_.emplace_back(entry, item);
        watchTips(item);
        item->show();
    }
    if (open_ && !itemWidget(*open_))
        open_.reset();
    if (hot_ && !itemWidget(*hot_))
        hot_.reset();
    refreshItems();
    adjustSize();
    if (inputs_.previewReveal) {
        // A forced label shows without any pointer, once the items have their places.
        QMetaObject::invokeMethod(
            this,
            [self = QPointer<RibbonBar>(this)] {
                if (self && self->inputs_.previewReveal)
                    self->showRevealFor(self->inputs_.previewReveal);
            },
            Qt::QueuedConnection);
    }
}

} // namespace kovra::ui
