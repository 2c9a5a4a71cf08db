#include "app/shell/screen_faults.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/shown_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QRegularExpression>
#include <QShortcut>
#include <QTextDocumentFragment>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kovra {
namespace {

double luminance(const QColor& colour)
{
    return Brand::luminance(colour);
}

QString whereOf(const QWidget* widget)
{
    return windowName(widget) + QStringLiteral(" \u203a ")
        + (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName());
}

// The text a widget draws itself, as plain text (a label's rich text read as it shows).
QString ownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (!label->pixmap().isNull() || label->movie())
            return {};
        const bool rich = label->textFormat() == Qt::RichText
            || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        return (rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text()).trimmed();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text().trimmed();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        return (edit->text().isEmpty() ? edit->placeholderText() : edit->text()).trimmed();
    return {};
}

// Where a label draws its text inside its rectangle: the lines' box at its alignment (a label laid
// wider than its text leaves the rest bare, which another widget may cover without a fault).
QRect textBox(const QWidget* widget, const QString& text)
{
    const auto* label = qobject_cast<const QLabel*>(widget);
    if (!label || label->wordWrap())
        return widget->rect();
    const QRect room = label->contentsRect().marginsRemoved(QMargins(label->margin(), label->margin(),
        label->margin(), label->margin()));
    const QRect box = label->fontMetrics().boundingRect(room, int(label->alignment()), text);
    return box.intersected(widget->rect());
}

bool shownIn(const QWidget* widget, const QWidget* window)
{
    return widget == window || widget->isVisibleTo(window);
}

// The colour most of `area` of `image` is painted in: the ground a text sits on.
QColor groundOf(const QImage& image, const QRect& area)
{
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb best = 0xffffffffu;
    int most = -1;
    for (const auto& [rgb, n] : counts)
        if (n > most) {
            most = n;
            best = rgb;
        }
    return QColor::fromRgb(best);
}

// The colour the widget's text is drawn in: its palette's foreground for its kind.
QColor inkOf(const QWidget* widget)
{
    const QPalette& palette = widget->palette();
    if (qobject_cast<const QLineEdit*>(widget)) {
        const auto* edit = static_cast<const QLineEdit*>(widget);
        return edit->text().isEmpty() ? palette.color(QPalette::PlaceholderText) : palette.color(QPalette::Text);
    }
    if (qobject_cast<const QAbstractButton*>(widget))
        return palette.color(widget->foregroundRole() == QPalette::WindowText ? QPalette::ButtonText
                                                                              : widget->foregroundRole());
    return palette.color(widget->foregroundRole());
}

// Whether `ink` is painted somewhere in `area` (within a few levels): a style or stylesheet that
// draws the text in another colour than the palette's leaves no such pixel.
bool paintedIn(const QImage& image, const QRect& area, const QColor& ink)
{
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) <= 24)
                return true;
        }
    return false;
}

// The pixel of `area` farthest from `ground` in luminance: the ink as painted.
QColor strongestInk(const QImage& image, const QRect& area, const QColor& ground)
{
    const QRect inside = area.intersected(image.rect());
    const double base = luminance(ground);
    QColor best = ground;
    double far = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            if (const double d = std::abs(luminance(c) - base); d > far) {
                far = d;
                best = c;
            }
        }
    return best;
}

// What of `widget` `window` shows: its rectangle inside every parent's, in the window's coordinates.
QRect visibleIn(const QWidget* widget, const QWidget* window)
{
    QRect visible(widget->mapTo(window, QPoint(0, 0)), widget->size());
    for (const QWidget* up = widget->parentWidget(); up && widget != window && up != window; up = up->parentWidget())
        visible &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
    return visible;
}

QString contrastWhy(const QColor& ink, const QColor& ground, double found)
{
    return QStringLiteral("is %1 on %2, %3:1 (below %4:1)")
        .arg(ink.name(), ground.name(), QString::number(found, 'f', 2), QString::number(kReadableContrast));
}

bool isPopupOver(const QWidget* top, const QWidget* window)
{
    if (top == window || !top->isVisible() || !top->isWindow())
        return false;
    const Qt::WindowType type = top->windowType();
    if (type != Qt::Popup && type != Qt::Tool && type != Qt::ToolTip)
        return false;
    if (type == Qt::ToolTip)
        return false;
    const QWidget* owner = top->parentWidget() ? top->parentWidget()->window() : nullptr;
    return owner == window;
}

// A network engine's or a server's code shown as it came: "net::ERR_NAME_NOT_RESOLVED", "HTTP 403".
const QRegularExpression& engineCode()
{
    static const QRegularExpression pattern(QStringLiteral("\\bnet::ERR_[A-Z_]+|\\bHTTP[ /]\\d{3}\\b|\\bERR_[A-Z]+_[A-Z_]+"));
    return pattern;
}

// A key of the settings file ("host.loopbackOnly", "viewer.gatewayPort", "cable_display_enabled"):
// the program's own name for a setting, not words a person reads. An address or a file in a
// link ("…/viewer.html") is no key.
const QRegularExpression& settingsKey()
{
    static const QRegularExpression pattern(QStringLiteral(
        "(?<![\\w./@:-])(?:(?:host|hostmode|viewer|cloud|kmm|kovra|cable)(?:\\.[A-Za-z][A-Za-z0-9]*)+"
        "|(?:cable_display|viewer|lan_playout)(?:_[a-z0-9]+)+)(?![\\w/-])"));
    return pattern;
}

// A chord a text gives as its own shortcut, at its end: "Settings  Super+,", "Find (Ctrl+K)".
const QRegularExpression& ownChordPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        "(?:\\s{2,}|\\t|\\()((?:(?:Ctrl|Alt|Shift|Super)\\+)+(?:F\\d{1,2}|[A-Z0-9]|Space|Tab|Esc|Return|Enter|[,.;/\\[\\]=\\-]))\\)?\\s*$"));
    return pattern;
}

QString chordKey(const QString& chord)
{
    // "Ctrl+Alt+K" and "Alt+Ctrl+K" are one chord: its parts sorted.
    QStringList parts = chord.split(QLatin1Char('+'));
    const QString key = parts.takeLast();
    parts.sort();
    parts.append(key);
    return parts.join(QLatin1Char('+'));
}

void collectBound(const QList<QAction*>& actions, std::set<QString>& bound, std::set<const QObject*>& seen)
{
    for (const QAction* action : actions) {
        if (!seen.insert(action).second)
            continue;
        for (const QKeySequence& sequence : action->shortcuts())
            bound.insert(chordKey(shortcutText(sequence)));
        if (action->menu())
            collectBound(action->menu()->actions(), bound, seen);
    }
}

// Whether a widget's words are exempt from the contrast ratio because they belong to a control
// that is off. WCAG 2 exempts the text of an inactive user interface component (1.4.3, its
// "incidental" case): a greyed button, switch or field, and the label that names such a control
// (a label whose buddy is off). A label on its own is not a control: greyed, it still tells the
// person something (why a choice is off, what to do), so it is measured like any other text.
bool inactiveControl(const QWidget* widget)
{
    if (widget->isEnabled())
        return false;
    const auto* label = qobject_cast<const QLabel*>(widget);
    if (!label)
        return true;
    return label->buddy() && !label->buddy()->isEnabled();
}

} // namespace

QString ScreenFault::line() const
{
    return kind + QStringLiteral(": ") + where + QStringLiteral(": \"") + text + QStringLiteral("\" ") + why;
}

std::vector<ScreenFault> screenFaults(QWidget* window)
{
    std::vector<ScreenFault> out;
    if (!window)
        return out;
    for (const ShownText& shown : shownTexts(window)) {
        if (const QStringList words = foreignWords(shown.text, shown.verbatim); !words.isEmpty())
            out.push_back({ "foreign", shown.where, shown.text, QStringLiteral("says ") + words.join(", ") });
        if (shown.cut)
            out.push_back({ "cut", shown.where, shown.text, QStringLiteral("is cut off") });
        if (const auto code = engineCode().match(shown.text); code.hasMatch())
            out.push_back({ "code", shown.where, shown.text,
                QStringLiteral("shows the code %1 where a person needs words").arg(code.captured(0)) });
        if (const auto key = settingsKey().match(shown.text); key.hasMatch())
            out.push_back({ "key", shown.where, shown.text,
                QStringLiteral("shows the settings key %1 where a person needs words: the setting's row in "
                               "Settings, or what is true where it has none")
                    .arg(key.captured(0)) });
    }
    auto* menu = qobject_cast<QMenu*>(window);
    // The title as the window manager shows it: Qt adds the application's name unless the title
    // ends with it. Named twice it says nothing more and takes the room the title bar has.
    if (const QString title = window->windowTitle(); !menu && window->isWindow() && !title.isEmpty()) {
        const QString product = QGuiApplication::applicationDisplayName();
        QString shownTitle = title;
        if (!product.isEmpty() && !title.endsWith(product))
            shownTitle += QStringLiteral(" — ") + product;
        if (!product.isEmpty() && shownTitle.count(product) > 1)
            out.push_back({ "title", whereOf(window), shownTitle, QStringLiteral("names the product twice") });
        // The bar's buttons (close, maximise, minimise) and its margins take about 100 pixels.
        QFont bar = QApplication::font();
        bar.setBold(true);
        constexpr int kBarButtons = 100;
        if (QFontMetrics(bar).horizontalAdvance(shownTitle) > window->width() - kBarButtons)
            out.push_back({ "title", whereOf(window), shownTitle,
                QStringLiteral("is cut by the window manager: wider than the %1 pixels its title bar leaves")
                    .arg(window->width() - kBarButtons) });
    }

    // The window as painted, in its own pixels.
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = image.width() > 0 && window->width() > 0 ? qreal(image.width()) / window->width() : 1.0;
    struct Text {
        const QWidget* widget;
        QString text;
        QRect box; // in the window's coordinates
    };
    std::vector<Text> texts;
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (const QWidget* widget : widgets) {
        // A widget of a window of its own (a popup parented here) is read with that window.
        if (widget->window() != window || !shownIn(widget, window) || widget->width() <= 0 || widget->height() <= 0)
            continue;
        const QString text = ownText(widget);
        if (text.isEmpty())
            continue;
        const QRect visible = visibleIn(widget, window);
        if (visible.isEmpty())
            continue;
        const QRect whole(widget->mapTo(window, textBox(widget, text).topLeft()), textBox(widget, text).size());
        const QRect box = whole.intersected(visible).intersected(window->rect());
        if (box.isEmpty())
            continue;
        texts.push_back({ widget, text, box });

        // A control that is off need not reach the ratio (a greyed label must); a text scrolled
        // out of view but for a sliver shows no words to read. A button's line sits in its middle
        // (a tool button's may sit under its icon): its edge alone at a view's fold shows none of it.
        const int line = widget->fontMetrics().height();
        int shownLine = box.height();
        if (qobject_cast<const QAbstractButton*>(widget) && !qobject_cast<const QToolButton*>(widget))
            shownLine = box.intersected(QRect(widget->mapTo(window, QPoint(0, (widget->height() - line) / 2)),
                                            QSize(widget->width(), line)))
                            .height();
        if (inactiveControl(widget) || shownLine < line / 2)
            continue;
        QRect pixels(QPoint(qRound(box.left() * ratio), qRound(box.top() * ratio)),
            QSize(qRound(box.width() * ratio), qRound(box.height() * ratio)));
        // A button's rounded corners show the window's ground, not its own: read inside them.
        if (qobject_cast<const QAbstractButton*>(widget)) {
            const int inset = std::min({ qRound(6 * ratio), pixels.width() / 4, pixels.height() / 4 });
            pixels.adjust(inset, inset, -inset, -inset);
        }
        const QColor ground = groundOf(image, pixels);
        // A style that paints words in another colour than the palette's leaves no pixel of the
        // palette's ink: the strongest pixel painted is the ink then. A lone symbol's strokes are
        // thinner than a pixel and never reach their ink: its palette's ink is read.
        QColor ink = inkOf(widget);
        if (text.size() > 2 && !paintedIn(image, pixels, ink))
            ink = strongestInk(image, pixels, ground);
        if (ink.rgb() == ground.rgb()) {
            // Not a pixel of it painted: something the window shows covers it.
            if (box == whole)
                out.push_back({ "overlap", whereOf(widget), text, QStringLiteral("is not painted: something covers it") });
            continue;
        }
        if (const double ratioFound = Brand::contrast(ink, ground); ratioFound < kReadableContrast)
            out.push_back({ "contrast", whereOf(widget), text, contrastWhy(ink, ground, ratioFound) });
    }
    // A menu's rows, painted by its style: each row's words against the row's ground, greyed rows
    // too. A greyed row in a menu is most often a caption that explains (read by the person), and
    // a command that is off shares its grey (Brand::setReadableGreyed).
    if (menu)
        for (QAction* action : menu->actions()) {
            const QString text
                = action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&')).trimmed();
            if (action->isSeparator() || !action->isVisible() || text.isEmpty())
                continue;
            const QRect row = menu->actionGeometry(action).intersected(menu->rect());
            if (row.height() < menu->fontMetrics().height() / 2)
                continue;
            const QRect pixels(QPoint(qRound(row.left() * ratio), qRound(row.top() * ratio)),
                QSize(qRound(row.width() * ratio), qRound(row.height() * ratio)));
            const QColor ground = groundOf(image, pixels);
            const QPalette::ColorGroup group
                = action->isEnabled() && menu->isEnabled() ? QPalette::Active : QPalette::Disabled;
            QColor ink = menu->palette().color(
                group, menu->activeAction() == action ? QPalette::HighlightedText : QPalette::Text);
            if (!paintedIn(image, pixels, ink))
                ink = strongestInk(image, pixels, ground);
            if (ink.rgb() == ground.rgb())
                continue;
            if (const double found = Brand::contrast(ink, ground); found < kReadableContrast)
                out.push_back({ "contrast", whereOf(menu) + QStringLiteral(" (row)"), text,
                    contrastWhy(ink, ground, found) });
        }
    // The texts a widget paints itself, where its painter says it put them and in its pen, read
    // against the ground painted there as a widget's text is.
    QList<QWidget*> painters = widgets;
    painters.prepend(window);
    for (const QWidget* widget : painters) {
        if (widget->window() != window || !shownIn(widget, window) || inactiveControl(widget))
            continue;
        for (const PaintedText& painted : paintedTexts(widget)) {
            if (painted.box.isEmpty() || !painted.ink.isValid() || painted.text.trimmed().isEmpty())
                continue;
            const QRect box = QRect(widget->mapTo(window, painted.box.topLeft()), painted.box.size())
                                  .intersected(visibleIn(widget, window))
                                  .intersected(window->rect());
            // As with a widget's text: a sliver at the edge of a scrolled view shows no words.
            if (box.isEmpty() || box.height() < std::min(painted.box.height(), widget->fontMetrics().height()) / 2)
                continue;
            const QRect pixels(QPoint(qRound(box.left() * ratio), qRound(box.top() * ratio)),
                QSize(qRound(box.width() * ratio), qRound(box.height() * ratio)));
            const QColor ground = groundOf(image, pixels);
            QColor ink = Brand::over(painted.ink, ground); // the colour its full strokes show
            if (!paintedIn(image, pixels, ink))
                ink = strongestInk(image, pixels, ground);
            if (ink.rgb() == ground.rgb())
                continue; // nothing of it painted there
            if (const double found = Brand::contrast(ink, ground); found < kReadableContrast)
                out.push_back({ "contrast", whereOf(widget) + QStringLiteral(" (painted)"), painted.text,
                    contrastWhy(ink, ground, found) });
        }
    }
    // Two texts of one window laid over each other (neither inside the other).
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const Text& a = texts[i];
            const Text& b = texts[j];
            if (a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget))
                continue;
            const QRect both = a.box.intersected(b.box);
            if (both.width() > 2 && both.height() > 2)
                out.push_back({ "overlap", whereOf(a.widget) + QStringLiteral(" / ") + whereOf(b.widget),
                    a.text + QStringLiteral("\" over \"") + b.text, QStringLiteral("overlap") });
        }
    // A popup or panel of this window left open over a text of it, or over a card it paints.
    for (const QWidget* widget : widgets)
        if (widget->window() == window && shownIn(widget, window) && ownText(widget).isEmpty()
            && !widget->accessibleDescription().isEmpty())
            texts.push_back({ widget, widget->accessibleName(), QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()) });
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!isPopupOver(top, window))
            continue;
        const QRect over(window->mapFromGlobal(top->mapToGlobal(QPoint(0, 0))), top->size());
        for (const Text& text : texts)
            if (text.box.intersects(over)) {
                QStringList its;
                for (const ShownText& shown : shownTexts(top))
                    its.append(shown.text);
                out.push_back({ "overlap", whereOf(text.widget), text.text,
                    QStringLiteral("is covered by an open %1 (%2)")
                        .arg(QString::fromLatin1(top->metaObject()->className()), its.join(QStringLiteral(" / "))) });
                break;
            }
    }
    return out;
}

std::vector<ScreenFault> missedIconFaults()
{
    std::vector<ScreenFault> out;
    for (const QString& name : ui::RibbonSymbols::missed())
        out.push_back({ "icon", QStringLiteral("symbol"), name, QStringLiteral("was painted with no icon") });
    return out;
}

std::vector<ScreenFault> claimFaults(
    const QWidget* window, const std::vector<ScreenClaim>& claims, const QStringList& alsoBound)
{
    std::vector<ScreenFault> out;
    if (!window)
        return out;
    QList<const QWidget*> widgets { window };
    for (const QWidget* child : window->findChildren<QWidget*>())
        widgets.append(child);
    // The shortcuts bound in the app: every widget's actions (menus included), every QShortcut,
    // and the chords held outside Qt.
    std::set<QString> bound;
    std::set<const QObject*> seen;
    for (const QWidget* widget : QApplication::allWidgets()) {
        collectBound(widget->actions(), bound, seen);
        for (const QShortcut* shortcut : widget->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly))
            bound.insert(chordKey(shortcutText(shortcut->key())));
    }
    for (const QString& chord : alsoBound)
        bound.insert(chordKey(chord));
    for (const QWidget* widget : widgets) {
        if (!shownIn(widget, window))
            continue;
        const QString own = ownText(widget);
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        for (const ScreenClaim& claim : claims) {
            if (claim.holds())
                continue;
            if (claim.onlyChecked && !(button && button->isChecked()))
                continue;
            // A switch's claim is its row's text: the button itself or a label beside it.
            QString read = own + QLatin1Char('\n') + widget->accessibleName() + QLatin1Char('\n') + widget->toolTip();
            if (claim.onlyChecked && button && widget->parentWidget())
                for (const QLabel* label : widget->parentWidget()->findChildren<QLabel*>())
                    read += QLatin1Char('\n') + ownText(label);
            if (read.contains(claim.says, Qt::CaseInsensitive))
                out.push_back({ "claim", whereOf(widget), own.isEmpty() ? read.trimmed() : own,
                    QStringLiteral("says \"%1\" while %2 does not hold").arg(claim.says, claim.fact) });
        }
        // A text or tip that names its own shortcut ("Settings  Super+,", "Find (Ctrl+K)") names
        // one the app binds.
        for (const QString& said : { own, widget->toolTip() }) {
            const auto chord = ownChordPattern().match(said);
            if (chord.hasMatch() && !bound.count(chordKey(chord.captured(1))))
                out.push_back({ "claim", whereOf(widget), said,
                    QStringLiteral("names %1 as its shortcut, which nothing in the app is bound to")
                        .arg(chord.captured(1)) });
        }
    }
    return out;
}

} // namespace kovra
