#include "app/settings/controls/brand_shortcut_field.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/platform_words.h"
#include "app/shell/theme_store.h"
#include "platform/mac_key_codes.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>

namespace kovra::settings {

namespace shortcutkeys {

QString glyphs(std::uint64_t flags)
{
    QString text;
    if (flags & kControl)
        text += QChar(0x2303);
    if (flags & kOption)
        text += QChar(0x2325);
    if (flags & kShift)
        text += QChar(0x21E7);
    if (flags & kCommand)
        text += QChar(0x2318);
    return text;
}

std::uint64_t flagsOfQt(Qt::KeyboardModifiers modifiers)
{
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= kShift;
    if (modifiers & Qt::ControlModifier)
        flags |= kControl;
    if (modifiers & Qt::AltModifier)
        flags |= kOption;
    if (modifiers & Qt::MetaModifier)
        flags |= kCommand;
    return flags;
}

std::optional<std::uint16_t> macCodeOfXKeycode(quint32 nativeScanCode)
{
    if (nativeScanCode == 0 || nativeScanCode > 255)
        return std::nullopt;
    return platform::macCodeForXKeycode(std::uint8_t(nativeScanCode));
}

} // namespace shortcutkeys

namespace {

// The flag a modifier key itself stands for (Qt reports a modifier key's own press and release
// with the state before the change on some platforms, so the key is counted in or out here).
std::uint64_t flagOfModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
        return shortcutkeys::kShift;
    case Qt::Key_Control:
        return shortcutkeys::kControl;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        return shortcutkeys::kOption;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return shortcutkeys::kCommand;
    default:
        return 0;
    }
}

bool isModifierKey(const QKeyEvent& e)
{
    switch (e.key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        break;
    }
    const auto code = shortcutkeys::macCodeOfXKeycode(e.nativeScanCode());
    return code && platform::isModifierCode(*code);
}

} // namespace

BrandShortcutField::BrandShortcutField(ThemeStore& theme, QString title, QString chord, Record onRecord,
    std::function<void()> onStart, QWidget* parent)
    : QAbstractButton(parent)
    , theme_(theme)
    , title_(std::move(title))
    , chord_(std::move(chord))
    , onRecord_(std::move(onRecord))
    , onStart_(std::move(onStart))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleDescription(QStringLiteral("Click, then press the keys you want."));
    connect(this, &QAbstractButton::clicked, this, [this] { clicked_(); });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
    refreshAccessible();
}

BrandShortcutField::~BrandShortcutField()
{
    stop();
}

QString BrandShortcutField::shownText() const
{
    if (recording_)
        return held_.isEmpty() ? QStringLiteral("Press a shortcut") : held_;
    return chord_;
}

QString BrandShortcutField::paintedText() const
{
    return platformText(shownText());
}

void BrandShortcutField::setChord(const QString& chord)
{
    if (chord == chord_)
        return;
    chord_ = chord;
    refreshAccessible();
    updateGeometry();
    update();
}

void BrandShortcutField::sync()
{
    if (chordSource)
        setChord(chordSource());
}

QSize BrandShortcutField::sizeHint() const
{
    const QFontMetricsF m(ui::designFont(12, QFont::DemiBold));
    const double text = std::max({ m.horizontalAdvance(platformText(chord_)),
        m.horizontalAdvance(QStringLiteral("Press a shortcut")), m.horizontalAdvance(platformText(held_)) });
    return { int(std::ceil(std::max(128.0, text) + 20)), int(std::ceil(m.height() + 12)) };
}

void BrandShortcutField::clicked_()
{
    if (recording_) {
        stop();
        return;
    }
    if (monitor_)
        return;
    start();
}

void BrandShortcutField::start()
{
    if (onStart_)
        onStart_();
    held_.clear();
    recording_ = true;
    if (qApp) {
        qApp->installEventFilter(this);
        monitor_ = true;
    }
    refreshAccessible();
    updateGeometry();
    update();
}

void BrandShortcutField::stop()
{
    if (monitor_ && qApp)
        qApp->removeEventFilter(this);
    monitor_ = false;
    const bool was = recording_;
    recording_ = false;
    held_.clear();
    if (was) {
        refreshAccessible();
        update();
    }
}

void BrandShortcutField::hideEvent(QHideEvent* event)
{
    stop();
    QAbstractButton::hideEvent(event);
}

bool BrandShortcutField::eventFilter(QObject* watched, QEvent* event)
{
    if (!recording_)
        return QAbstractButton::eventFilter(watched, event);
    const auto type = event->type();
    if (type == QEvent::ShortcutOverride) {
        // While recording no menu shortcut fires: the key comes here as a key press.
        event->accept();
        return true;
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return QAbstractButton::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    std::uint64_t flags = shortcutkeys::flagsOfQt(key->modifiers()) & shortcutkeys::kMask;
    if (isModifierKey(*key)) {
        const std::uint64_t own = flagOfModifierKey(key->key());
        flags = type == QEvent::KeyPress ? (flags | own) : (flags & ~own);
        held_ = shortcutkeys::glyphs(flags);
        refreshAccessible();
        updateGeometry();
        update();
        return false; // modifier changes continue
    }
    if (type == QEvent::KeyRelease)
        return false;
    if (key->isAutoRepeat())
        return true;
    const auto code = shortcutkeys::macCodeOfXKeycode(key->nativeScanCode());
    stop();
    if (!code) {
        if (onUnmapped)
            onUnmapped(QStringLiteral("That key cannot be stored as a shortcut. Choose another key."));
        return true;
    }
    if (!(*code == shortcutkeys::kEscape && flags == 0) && onRecord_)
        onRecord_(*code, flags);
    return true;
}

void BrandShortcutField::refreshAccessible()
{
    setAccessibleName(recording_ ? title_ + QStringLiteral(": press a shortcut, or Escape to cancel")
                                 : title_ + QStringLiteral(": ") + chord_);
}

void BrandShortcutField::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const auto box = ui::roundedRect(r, 8);
    p.fillPath(box, Brand::bg());
    if (recording_)
        p.setPen(QPen(theme_.scheme().accent, 1.5));
    else
        p.setPen(QPen(Brand::line(), 1));
    p.drawPath(box);
    const bool prompt = recording_ && held_.isEmpty();
    p.setFont(ui::designFont(12, prompt ? QFont::Normal : QFont::DemiBold));
    p.setPen(prompt ? Brand::ink2() : Brand::ink());
    p.drawText(QRectF(rect()).adjusted(10, 6, -10, -6), Qt::AlignCenter, paintedText());
}

} // namespace kovra::settings
