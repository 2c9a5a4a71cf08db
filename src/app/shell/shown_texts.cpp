#include "app/shell/shown_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <set>

namespace kovra {
namespace {

constexpr const char* kVerbatim = "kovraVerbatim";
constexpr const char* kWhole = "kovraVerbatimWhole";
constexpr const char* kPainted = "kovraPaintedTexts";
constexpr QChar kEllipsis(0x2026);

QString whereOf(const QWidget* widget, const char* part = nullptr)
{
    QString where = windowName(widget) + QStringLiteral(" \u203a ")
        + (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName());
    if (part)
        where += QStringLiteral(" ") + QLatin1String(part);
    return where;
}

QString withoutMnemonic(QString text)
{
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// A text shortened with "…" from a longer one the widget also holds (its tool tip or accessible
// name): the code elided it to the widget's width.
bool elidedFrom(const QString& shown, const QWidget* widget)
{
    if (!shown.contains(kEllipsis))
        return false;
    for (const QString& full : { widget->toolTip(), widget->accessibleName() })
        if (!full.isEmpty() && full != shown && full.size() > shown.size() && !full.contains(kEllipsis))
            return true;
    return false;
}

bool labelCut(const QLabel* label, const QString& plain)
{
    if (label->width() <= 0 || plain.isEmpty())
        return false;
    // A wrapped label breaks its words at its width: cut when the lines that makes need more height
    // than it was given.
    if (label->wordWrap())
        return label->heightForWidth(label->width()) > label->height() + 1;
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : plain.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const int room = label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
    return widest > room + 1;
}

// A push button's text against the room its style leaves for it (padding included); a tool
// button against its own size hint.
bool buttonCut(const QAbstractButton* button)
{
    if (button->text().isEmpty() || button->width() <= 0)
        return false;
    if (qobject_cast<const QPushButton*>(button)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        int need = 0;
        for (const QString& line : withoutMnemonic(button->text()).split(QLatin1Char('\n')))
            need = std::max(need, button->fontMetrics().horizontalAdvance(line));
        if (!button->icon().isNull())
            need += button->iconSize().width() + 4;
        return need > room.width() + 1;
    }
    if (qobject_cast<const QToolButton*>(button))
        return button->width() + 1 < button->sizeHint().width();
    return false;
}

// A field's placeholder (shown while it is empty) against the room its line leaves: the frame,
// the text margins, the icons and buttons inside it and the two pixels each side the field keeps.
bool placeholderCut(const QLineEdit* edit)
{
    const QString text = edit->placeholderText();
    if (text.isEmpty() || edit->width() <= 0)
        return false;
    QStyleOptionFrame panel;
    panel.initFrom(edit);
    panel.lineWidth
        = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &panel, edit) : 0;
    panel.midLineWidth = 0;
    panel.state |= QStyle::State_Sunken;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &panel, edit);
    room = room.marginsRemoved(edit->textMargins());
    int inside = 0;
    for (const QWidget* part : edit->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (part->isVisibleTo(edit) && qobject_cast<const QToolButton*>(part))
            inside += part->width();
    constexpr int kLineMargin = 2;
    return edit->fontMetrics().horizontalAdvance(text) > room.width() - inside - 2 * kLineMargin + 1;
}

// What a menu paints for an entry: its text, and after a tab the shortcut (Qt's own name of it
// unless the text carries one).
QString menuEntryText(const QAction* action)
{
    QString text = withoutMnemonic(action->text());
    if (!text.contains(QLatin1Char('\t')) && !action->shortcut().isEmpty())
        text += QLatin1Char('\t') + action->shortcut().toString(QKeySequence::NativeText);
    return text;
}

void addActions(std::vector<ShownText>& out, const QList<QAction*>& actions, std::set<const QMenu*>& seen,
    const QString& where, bool inMenu)
{
    for (const QAction* action : actions) {
        if (action->isSeparator() || !action->isVisible())
            continue;
        const QStringList kept = action->property(kVerbatim).toStringList();
        if (!action->property(kWhole).toBool() && !action->text().isEmpty())
            out.push_back(
                { where, inMenu ? menuEntryText(action) : withoutMnemonic(action->text()), false, kept });
        // A submenu shows its entries once it is open.
        if (const QMenu* menu = action->menu(); menu && menu->isVisible() && seen.insert(menu).second)
            addActions(out, menu->actions(), seen,
                where + QStringLiteral(" \u203a ") + withoutMnemonic(action->text()), true);
    }
}

bool shownWithin(const QWidget* widget, const QWidget* root)
{
    return widget == root || widget->isVisibleTo(root);
}

} // namespace

QString windowName(const QWidget* widget)
{
    const QWidget* window = widget->window();
    QString name = window->windowTitle();
    if (name.isEmpty())
        name = window->objectName();
    if (name.isEmpty())
        name = QString::fromLatin1(window->metaObject()->className());
    return name;
}

std::vector<ShownText> shownTexts(const QWidget* root)
{
    std::vector<ShownText> out;
    if (!root)
        return out;
    std::set<const QMenu*> menus;
    if (root->isWindow() && !root->windowTitle().isEmpty())
        out.push_back(
            { whereOf(root, "title"), root->windowTitle(), false, root->property(kVerbatim).toStringList() });
    QList<const QWidget*> widgets { root };
    for (const QWidget* child : root->findChildren<QWidget*>())
        widgets.append(child);
    for (const QWidget* widget : widgets) {
        // A menu is read through its actions while it is open (its own window).
        if (const auto* menu = qobject_cast<const QMenu*>(widget)) {
            if (menu->isVisible() && menus.insert(menu).second)
                addActions(
                    out, menu->actions(), menus, whereOf(widget) + QStringLiteral(" ") + menu->title(), true);
            continue;
        }
        if (widget != root && widget->isWindow() && !widget->isVisible())
            continue;
        if (!shownWithin(widget, root) || widget->property(kWhole).toBool())
            continue;
        const QStringList kept = widget->property(kVerbatim).toStringList();
        const auto add = [&](const char* part, const QString& text, bool cut = false) {
            if (!text.trimmed().isEmpty())
                out.push_back({ whereOf(widget, part), text, cut || lacksGlyph(widget->font(), text), kept });
        };
        QString own;
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            const bool rich = label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            own = rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
            add(nullptr, own, (!rich && labelCut(label, own)) || elidedFrom(own, label));
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            own = withoutMnemonic(button->text());
            add(nullptr, own, buttonCut(button) || elidedFrom(own, button));
        } else if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
            if (edit->text().isEmpty())
                add("placeholder", edit->placeholderText(), placeholderCut(edit));
            else if (edit->echoMode() == QLineEdit::Normal)
                add("text", edit->text());
        } else if (const auto* tabs = qobject_cast<const QTabBar*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                add("tab", tabs->tabText(i));
        } else if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
            for (int i = 0; i < box->count(); ++i)
                add("item", box->itemText(i));
        } else if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
            add("title", group->title());
        } else if (const auto* bar = qobject_cast<const QMenuBar*>(widget)) {
            addActions(out, bar->actions(), menus, whereOf(widget), false);
        }
        for (const PaintedText& painted : paintedTexts(widget))
            add("painted", painted.text, painted.cut);
        // Painted texts say themselves through their accessible names.
        if (const QString name = widget->accessibleName(); !name.isEmpty() && name != own)
            add("accessible", name);
        add("description", widget->accessibleDescription());
        if (const QString tip = widget->toolTip(); !tip.isEmpty() && tip != own)
            add("tip", tip);
    }
    return out;
}

void notePaintedTexts(QWidget* widget, const std::vector<PaintedText>& texts)
{
    if (!widget)
        return;
    QVariantList list;
    for (const PaintedText& text : texts)
        list.append(QVariant(QVariantList { text.text, text.cut, text.box, text.ink }));
    widget->setProperty(kPainted, list);
}

std::vector<PaintedText> paintedTexts(const QWidget* widget)
{
    std::vector<PaintedText> out;
    if (!widget)
        return out;
    for (const QVariant& painted : widget->property(kPainted).toList()) {
        const QVariantList text = painted.toList();
        if (text.size() == 4)
            out.push_back(
                { text[0].toString(), text[1].toBool(), text[2].toRect(), text[3].value<QColor>() });
    }
    return out;
}

PaintedText drawNotedText(QPainter& p, const QRectF& box, int flags, const QString& text)
{
    const QRectF needed = p.boundingRect(box, flags, text);
    const bool cut = (flags & Qt::TextWordWrap) ? needed.height() > box.height()
                                                : p.fontMetrics().horizontalAdvance(text) > box.width();
    p.drawText(box, flags, text);
    // The painter's transform carries the screen's pixel ratio on a scaled screen: the box is kept
    // in the widget's own units, as its geometry is.
    const qreal pixelRatio = p.device() ? p.device()->devicePixelRatio() : 1.0;
    const QTransform toWidget = p.combinedTransform() * QTransform::fromScale(1 / pixelRatio, 1 / pixelRatio);
    const QRect shown = toWidget.mapRect(needed.intersected(box)).toAlignedRect();
    return { text, cut || lacksGlyph(p.font(), text), shown, p.pen().color() };
}

bool lacksGlyph(const QFont& font, const QString& text)
{
    const QFontMetrics metrics(font);
    for (const char32_t c : text.toUcs4()) {
        const auto category = QChar::category(c);
        if (QChar::isSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Mark_NonSpacing)
            continue;
        if (!metrics.inFontUcs4(c))
            return true;
    }
    return false;
}

QStringList foreignWords(const QString& text, const QStringList& verbatim)
{
    QString read = text;
    for (const QString& keep : verbatim)
        if (!keep.isEmpty())
            read.replace(keep, QStringLiteral(" "));
    static const std::vector<std::pair<QString, QRegularExpression>> words = [] {
        const auto w = [](const char* name, const char* pattern,
                           QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption) {
            return std::pair { QString::fromUtf8(name),
                QRegularExpression(QString::fromUtf8(pattern), options) };
        };
        return std::vector<std::pair<QString, QRegularExpression>> {
            w("Mac", "\\bMacs?\\b(?!\\s+(?:mini|Pro|Studio)\\b)(?!-)"),
            // Also the head of a longer name ("MacOSScreenCapturer", "macos_capturer").
            w("macOS", "\\b(?i:mac[\\s]?os)(?![a-z\\d])"),
            w("Dock", "\\bDock\\b", QRegularExpression::CaseInsensitiveOption),
            w("Applications", "\\bApplications\\b"),
            w("System Settings", "\\bSystem Settings\\b", QRegularExpression::CaseInsensitiveOption),
            w("Touch ID", "\\bTouch ID\\b", QRegularExpression::CaseInsensitiveOption),
            w("trackpad", "\\btrackpad", QRegularExpression::CaseInsensitiveOption),
            w("menu bar", "\\bmenu[\\s\\x{00a0}\\-\\x{2011}]?bar\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("Finder", "\\bFinder\\b"),
            w("CoreAudio", "\\bCoreAudio\\b"),
            w("Tarnwell", "\\bTarnwell\\b", QRegularExpression::CaseInsensitiveOption),
            w("Privacy & Security", "\\bPrivacy[\\s\\x{00a0}]+(?:&|and)[\\s\\x{00a0}]+Security\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("Apple", "\\bApple\\b"),
            w("Sidecar", "\\bSidecar\\b", QRegularExpression::CaseInsensitiveOption),
            w("Bonjour", "\\bBonjour\\b"),
            w("iPad", "\\biPads?\\b(?!\\s+(?:Pro|Air|mini)\\b)"),
            // A desktop "Space"; the Space key ("Ctrl+Space", "the Space key") is this keyboard's too.
            w("Space", "(?<![+\\w])Spaces?\\b(?!\\+)(?![\\s\\x{00a0}]+(?:key|bar)\\b)"),
            w("Mission Control", "\\bMission[\\s\\x{00a0}]+Control\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("globe key", "\\bglobe[\\s\\x{00a0}]+key", QRegularExpression::CaseInsensitiveOption),
            // The other keyboard's modifiers; a "Command line" is a command line anywhere.
            w("Option", "\\bOption\\b"),
            w("Command", "\\bCommand\\b(?![\\s\\x{00a0}]+line)"),
            w("Meta", "\\bMeta\\+|\\+Meta\\b"),
            w("Command-Tab", "\\bCommand[-\\x{2011}\\s]Tab\\b", QRegularExpression::CaseInsensitiveOption),
            w("Spotlight", "\\bSpotlight\\b"),
            w("iPhone", "\\biPhones?\\b"),
            w("Keychain", "\\bKeychains?\\b", QRegularExpression::CaseInsensitiveOption),
            w("Console", "\\bConsole\\b"),
            w("LaunchServices", "\\bLaunch[\\s]?Services\\b"),
            w("AppKit", "\\bAppKit\\b", QRegularExpression::CaseInsensitiveOption),
            // The other desktop's network daemon and login-item service.
            w("configd", "\\bconfigd\\b"),
            w("ServiceManagement", "\\bService[\\s]?Management\\b"),
            w("first responder", "\\bfirst[\\s\\x{00a0}]+responders?\\b",
                QRegularExpression::CaseInsensitiveOption),
            // The other desktop's name for a notification; a "banner" in general is anyone's word.
            w("Banners", "\\bBanners?\\b"),
            // The other desktop's grant names: "Accessibility" mid-sentence is its grant (this
            // desktop's settings pane of that name heads a line); its key-tap point; its keychain's
            // status numbers; its app bundles, property list files and service manager.
            w("Accessibility", "(?<![.!?:]\\s)(?<=[\\w,;(\"\\x{201c}]\\s|[(\"\\x{201c}])Accessibility\\b"),
            w("Screen Recording", "\\bScreen[\\s\\x{00a0}]+Recording\\b"),
            w("Input Monitoring", "\\bInput[\\s\\x{00a0}]+Monitoring\\b"),
            // Its pane of login items and its state of a password field holding the keyboard (here
            // another program's keyboard grab); a login item and a `secureInput` field stay.
            w("Login Items", "\\bLogin[\\s\\x{00a0}]+Items\\b"),
            w("secure input", "\\bsecure[\\s\\x{00a0}]+input\\b", QRegularExpression::CaseInsensitiveOption),
            w("HID point", "\\bHID[\\s\\x{00a0}]+point\\b", QRegularExpression::CaseInsensitiveOption),
            w("keychain status", "(?<![\\w-])-25[23]\\d\\d\\b"),
            w(".app bundle", "\\b[A-Z]\\w*\\.app(?:/Contents\\b|\\b(?![./\\w-]))"),
            w("plist", "\\.plist\\b", QRegularExpression::CaseInsensitiveOption),
            w("launchd", "\\blaunchd\\b"),
            w("AirPlay", "\\bAirPlay\\b", QRegularExpression::CaseInsensitiveOption),
            w("Launchpad", "\\bLaunchpad\\b", QRegularExpression::CaseInsensitiveOption),
            w("Control Center", "\\bControl[\\s\\x{00a0}]+Cent(?:er|re)\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("Safari", "\\bSafari\\b"),
            w("System Preferences", "\\bSystem[\\s\\x{00a0}]+Preferences\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("tccutil", "\\btccutil\\b", QRegularExpression::CaseInsensitiveOption),
            w("com.apple", "\\bcom\\.apple\\b", QRegularExpression::CaseInsensitiveOption),
            w("Quit and Reopen", "\\bQuit[\\s\\x{00a0}]+(?:&|and)[\\s\\x{00a0}]+Reopen\\b",
                QRegularExpression::CaseInsensitiveOption),
            // The other desktop's frameworks, their classes and calls, also inside a longer name; a
            // plain VT (this desktop's virtual terminal) stays.
            w("ScreenCaptureKit", "\\bScreenCaptureKit\\b"),
            w("SCK", "\\bSCK\\b"),
            w("SC class", "\\bSC[A-Z][a-z]\\w*"),
            w("VideoToolbox", "VideoToolbox"),
            w("VT call", "\\bVT[A-Z][a-z]\\w*|\\bvtMs\\b"),
            w("XCTest", "\\bXCTest\\b"),
            w("NS class", "\\bNS[A-Z][a-z]\\w*"),
            w("CG call", "\\bCG[A-Z][a-z]\\w*"),
            w("CoreGraphics", "\\bCore[\\s]?Graphics\\b"),
            w("AVFoundation", "\\bAVFoundation\\b"),
            w("IOKit", "\\bIOKit\\b"),
            w("TCC", "\\bTCC\\b"),
            w("capture and window calls",
                "\\b(?:updateConfiguration|tabbingMode|tabbingIdentifier|moveToActiveSpace|"
                "fullScreenAuxiliary)\\b"),
            // The other desktop's programming language in a log line: its optional values, its
            // missing values, its destructors and its power assertions (here an inhibit of the screen
            // saver or sleep).
            w("Optional(", "\\bOptional\\("),
            w("nil", "\\bnil\\b"),
            w("deinit", "\\bdeinit\\b"),
            // Its enum cases spelled with a leading dot (".none", "mode .full", ".auto/.metal"); a
            // file's extension or a hidden file (".png", "~/.config") is anyone's.
            w(".case",
                "(?<![\\w./~\\\\-])\\.(?!(?:app|png|jpe?g|gif|svg|json|jsonl|log|txt|md|csv|conf|config|"
                "cache|local|desktop|service|socket|target|so|sock|tmp|xml|html|js|css|sig|pem|crt|"
                "key|ini|ya?ml|toml|mp4|webm|mkv|wav|ogg|bin|gz|xz|zip|tar|deb|rpm|sh|py|pid|item|"
                "lock|ivf|pdf|plist|face)\\b)[a-z][A-Za-z\\d]*\\b(?![.\\w-])"),
            // Its protocol-buffer type names ("Zadivur_SignalResponse"; here zadivur::SignalResponse),
            // the class names of its WebRTC framework ("RTCVideoFrame"; the RTCP protocol stays) and a
            // lambda's "operator()" printed as a function's name.
            w("protobuf type name", "\\b[A-Z][a-z]+_[A-Z][a-z]\\w*"),
            w("RTC class", "\\bRTC(?!P(?![a-z]))[A-Z]\\w*"),
            w("operator()", "\\boperator\\(\\)"),
            w("power assertion", "\\b(?:user[-\\s]activity|power)[\\s\\x{00a0}]+assertions?\\b",
                QRegularExpression::CaseInsensitiveOption),
            w("\u2318", "\u2318"),
            w("\u2325", "\u2325"),
            w("\u2303", "\u2303"),
        };
    }();
    QStringList found;
    for (const auto& [name, pattern] : words)
        if (pattern.match(read).hasMatch())
            found.append(name);
    return found;
}

void recordShownTexts(const QWidget* root)
{
    static const QString file = qEnvironmentVariable("KOVRA_SHOWN_TEXTS");
    if (file.isEmpty() || !root)
        return;
    static std::set<std::pair<QString, QString>> written;
    QByteArray lines;
    for (const ShownText& shown : shownTexts(root)) {
        const QString key = shown.cut ? QStringLiteral("cut ") + shown.where : shown.where;
        if (!written.insert({ key, shown.text }).second)
            continue;
        QJsonObject line { { "where", shown.where }, { "text", shown.text }, { "cut", shown.cut },
            { "foreign", QJsonArray::fromStringList(foreignWords(shown.text, shown.verbatim)) } };
        lines += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    }
    if (lines.isEmpty())
        return;
    QFile out(file);
    if (out.open(QIODevice::Append | QIODevice::WriteOnly))
        out.write(lines);
}

void recordShownWindowsWhileRunning()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || qEnvironmentVariable("KOVRA_SHOWN_TEXTS").isEmpty())
        return;
    auto* timer = new QTimer(app);
    QObject::connect(timer, &QTimer::timeout, app, [] {
        // Texts set since the last pass have their layouts still to come (a label's or button's
        // new width, a wrapped label's new height): read before them, a longer text measures
        // against the old room as cut. A layout pass can ask for another (a scroll area's page
        // grows with what it holds), which Qt keeps for the next call: three calls settle them.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed()) {
                // Read as painted: a text set since the last paint is rendered at its next one.
                window->repaint();
                recordShownTexts(window);
            }
    });
    timer->start(1000);
}

} // namespace kovra
