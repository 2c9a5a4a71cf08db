// The settings window's own flat controls: a switch, a radio list, a stepper along a ladder, a text
// box, a button and a colour swatch. Each is built from bindings and callbacks, keeps no settings,
// reads the scheme's accent when it draws and follows its binding on sync(). Main thread.
#pragma once

#include "app/settings/controls/settings_syncable.h"
#include "app/settings/settings_bindings.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QPlainTextEdit;
class QLineEdit;
class QLabel;
class QToolButton;
class QVariantAnimation;

namespace kovra {
class ThemeStore;
}

namespace kovra::settings {

/// A 34×20 switch: accentFill track when on, white 18 % when off; the knob slides over 0.15 s on
/// any change. Accessible as a toggle valued "On"/"Off", identified by `axID` (empty when none).
class BrandToggle : public QAbstractButton, public SettingsSyncable {
    Q_OBJECT
public:
    BrandToggle(ThemeStore& theme, Binding<bool> isOn, std::optional<QString> axID = std::nullopt,
        QWidget* parent = nullptr);
    bool isOn() const { return on_; }
    /// 0 (left, off) to 1 (right, on): where the knob stands now.
    double knobPosition() const { return knob_; }
    void sync() override;
    QSize sizeHint() const override { return { 34, 20 }; }

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override { }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void display(bool on, bool animate);
    ThemeStore& theme_;
    Binding<bool> binding_;
    bool on_ = false;
    double knob_ = 0;
    QVariantAnimation* slide_;
};

/// Exclusive choices one under the other, 6 apart: a ring (with the accent dot when chosen) and
/// the title. A click writes the option's tag (also when already chosen).
class BrandRadio : public QWidget, public SettingsSyncable {
    Q_OBJECT
public:
    BrandRadio(ThemeStore& theme, Binding<QString> selection, std::vector<SettingsBindings::Option> options,
        QWidget* parent = nullptr);
    /// The option buttons, in order (each accessible, checked while chosen).
    QList<QAbstractButton*> optionButtons() const;
    void sync() override;

private:
    ThemeStore& theme_;
    Binding<QString> selection_;
    std::vector<SettingsBindings::Option> options_;
    QList<QAbstractButton*> buttons_;
};

/// "−", the spelled value (at least 96 wide), "+": steps to the neighbouring rung of `ladder`. A
/// value off the ladder counts as the first rung; a step is offered only where a rung exists.
class BrandStepper : public QWidget, public SettingsSyncable {
    Q_OBJECT
public:
    BrandStepper(ThemeStore& theme, Binding<int> value, std::vector<int> ladder,
        std::function<QString(int)> label, QWidget* parent = nullptr);
    QAbstractButton* lowerButton() const;
    QAbstractButton* higherButton() const;
    QString valueText() const;
    void sync() override;

    /// The index of the first rung equal to `value`, else 0.
    static int position(const std::vector<int>& ladder, int value);

private:
    ThemeStore& theme_;
    Binding<int> value_;
    std::vector<int> ladder_;
    std::function<QString(int)> label_;
    QToolButton* minus_;
    QToolButton* plus_;
    QLabel* text_;
};

/// A borderless text box on the window ground with a hairline border; one line (scrolls sideways)
/// unless the upper end of the line range is 2 or more, then it grows from `minLines` to `maxLines`.
class BrandField : public QWidget, public SettingsSyncable {
    Q_OBJECT
public:
    BrandField(ThemeStore& theme, QString placeholder, Binding<QString> text, int minLines = 1,
        int maxLines = 1, QWidget* parent = nullptr);
    QString text() const;
    /// The editor: a QLineEdit for one line, a QPlainTextEdit for several.
    QWidget* editor() const;
    /// Lines the box is high now.
    int visibleLines() const;
    /// Reads the binding; text being typed is kept when it already equals the bound value.
    void sync() override;

private:
    void edited(const QString& text);
    void fitLines();
    ThemeStore& theme_;
    Binding<QString> binding_;
    int minLines_;
    int maxLines_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* block_ = nullptr;
};

/// A flat button: spinner (when busy) or symbol, then the title; accentFill when prominent, white
/// 7 % with a hairline otherwise. Disabled while busy.
class BrandButton : public QAbstractButton {
    Q_OBJECT
public:
    BrandButton(ThemeStore& theme, QString title, std::optional<QString> symbol, bool prominent, bool busy,
        std::function<void()> action, QWidget* parent = nullptr);
    bool busy() const { return busy_; }
    bool prominent() const { return prominent_; }
    void setBusy(bool busy);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    ThemeStore& theme_;
    std::optional<QString> symbol_;
    bool prominent_;
    bool busy_ = false;
    std::function<void()> action_;
    int spinTimer_ = 0;
    int spinStep_ = 0;
};

/// One colour scheme: a 20×20 disc of its accent; a 2-wide ink ring 3 outside when active, a
/// hairline on its edge otherwise. Tooltip the name; accessible as the name (+ ", selected").
class SchemeSwatch : public QAbstractButton {
    Q_OBJECT
public:
    SchemeSwatch(SettingsBindings::Scheme scheme, bool active, std::function<void()> choose,
        QWidget* parent = nullptr);
    bool active() const { return active_; }
    void setActive(bool active);
    QSize sizeHint() const override { return { 28, 28 }; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    SettingsBindings::Scheme scheme_;
    bool active_;
};

/// A small widget that shows one named symbol ("info.circle", "keyboard" …) of the app's vector
/// glyph set, `size` points high, centred in its box.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(QString name, double size, QColor color, QSize box, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QString name() const { return name_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString name_;
    double size_;
    QColor color_;
};

} // namespace kovra::settings
