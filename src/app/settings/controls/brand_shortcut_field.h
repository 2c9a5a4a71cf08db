// The box of a keyboard-shortcut row: shows the current chord; a click records the next key with
// the modifiers held (Control, Option, Shift, Command = Super) as a macOS key code and flags, an
// Escape without modifiers cancels, a second click cancels. Keys the shared key table lacks are
// refused (never stored as a code). Main thread.
#pragma once

#include "app/settings/controls/settings_syncable.h"

#include <QAbstractButton>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace kovra {
class ThemeStore;
}

namespace kovra::settings {

namespace shortcutkeys {
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kMask = 0x1E0000;
inline constexpr std::uint16_t kEscape = 53;
/// "⌃⌥⇧⌘" for the flags held, in that order; empty for none.
QString glyphs(std::uint64_t flags);
/// The macOS flags of Qt's keyboard modifiers (Meta, which is Super under X11, is Command).
std::uint64_t flagsOfQt(Qt::KeyboardModifiers modifiers);
/// The macOS code of a pressed key from its X keycode (the key event's native scan code); none
/// for a key the shared table lacks.
std::optional<std::uint16_t> macCodeOfXKeycode(quint32 nativeScanCode);
} // namespace shortcutkeys

class BrandShortcutField : public QAbstractButton, public SettingsSyncable {
    Q_OBJECT
public:
    using Record = std::function<void(std::uint16_t keyCode, std::uint64_t flags)>;
    BrandShortcutField(ThemeStore& theme, QString title, QString chord, Record onRecord,
        std::function<void()> onStart = {}, QWidget* parent = nullptr);
    ~BrandShortcutField() override;

    bool recording() const { return recording_; }
    QString held() const { return held_; }
    /// The text the box shows now (the chord, the held glyphs or "Press a shortcut").
    QString shownText() const;
    /// That text as the box paints it: painted by hand, so its keys are named as every other text
    /// on screen names them (platformText: "⌃⌥K" is "Ctrl+Alt+K").
    QString paintedText() const;
    void setChord(const QString& chord);
    /// Said when a key the table lacks was pressed (the row shows it); unset: nothing is said.
    std::function<void(const QString& message)> onUnmapped;
    /// The chord to show on sync (the row's current chord); unset: the chord stays.
    std::function<QString()> chordSource;
    void sync() override;
    QSize sizeHint() const override;

    /// Ends a recording (safe while idle).
    void stop();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void clicked_();
    void start();
    void refreshAccessible();

    ThemeStore& theme_;
    QString title_;
    QString chord_;
    Record onRecord_;
    std::function<void()> onStart_;
    bool recording_ = false;
    QString held_;
    bool monitor_ = false;
};

} // namespace kovra::settings
