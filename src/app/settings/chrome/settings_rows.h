// The pieces every settings block is drawn with: a row (label, detail, info dot, the control on
// the right or under it when narrow), the ready-made switch and choice rows, a line of plain,
// warning or monospaced text, and the window's one record of unfolded tips. Main thread.
#pragma once

#include "app/settings/controls/settings_syncable.h"
#include "app/settings/settings_bindings.h"

#include <QAbstractButton>
#include <QObject>
#include <QSet>
#include <QWidget>

#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;

namespace kovra {
class ThemeStore;
}
namespace kovra::ui {
class BrandSegments;
}

namespace kovra::settings {

class BrandToggle;

/// Which tips are unfolded, one per settings window; tips are keyed by their row's label.
class SettingsTips : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const QSet<QString>& open() const { return open_; }
    bool isOpen(const QString& id) const { return open_.contains(id); }
    /// Unfolds a folded tip, folds an unfolded one.
    void toggle(const QString& id);

signals:
    void changed();

private:
    QSet<QString> open_;
};

/// What every row and control of a window draws with.
struct SettingsEnv {
    ThemeStore& theme;
    SettingsTips& tips;
};

/// The fixed words of a row.
struct RowText {
    RowText(QString label, std::optional<QString> detail = std::nullopt,
        std::optional<QString> tip = std::nullopt, bool dimmed = false)
        : label(std::move(label))
        , detail(std::move(detail))
        , tip(std::move(tip))
        , dimmed(dimmed)
    {
    }
    QString label; ///< the row's title and the key of its tip
    std::optional<QString> detail; ///< a second line; none or empty shows none
    std::optional<QString> tip; ///< help behind an info dot; present (even empty) shows the dot
    bool dimmed = false; ///< drawn at 45 % and takes no input
};

/// The small info button beside a row's label: "info.circle", accent2 while its tip is open.
class InfoDot : public QAbstractButton {
    Q_OBJECT
public:
    InfoDot(const SettingsEnv& env, QString id, QString text, QWidget* parent = nullptr);
    QSize sizeHint() const override { return { 14, 14 }; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeStore& theme_;
    SettingsTips& tips_;
    QString id_;
};

/// One setting: the label block on the left (200 to 340 wide), the control on the right at its
/// own size; under the label when the row is too narrow for both. The tip unfolds under it.
class SettingsRow : public QWidget, public SettingsSyncable {
    Q_OBJECT
public:
    /// `control` becomes the row's child (may be null: a row of words only).
    SettingsRow(const SettingsEnv& env, RowText text, QWidget* control, QWidget* parent = nullptr);

    const RowText& text() const { return text_; }
    QWidget* control() const { return control_; }
    QLabel* labelView() const { return label_; }
    QLabel* detailView() const { return detail_; }
    QLabel* tipView() const { return tipText_; }
    InfoDot* infoDot() const { return dot_; }
    /// Whether the control sits under the label now.
    bool narrow() const { return narrow_; }
    void setDetail(const std::optional<QString>& detail);
    void setDimmed(bool dimmed);
    /// Re-reads the control's binding and the tip's state.
    void sync() override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void arrange(int width);
    int wideIdealWidth() const;
    void showTip();

    SettingsEnv env_;
    RowText text_;
    QWidget* control_;
    QWidget* labelBlock_;
    QLabel* label_;
    QLabel* detail_;
    InfoDot* dot_ = nullptr;
    QLabel* tipText_ = nullptr;
    bool narrow_ = false;
};

/// A row with a BrandToggle.
class SettingsToggleRow : public SettingsRow {
    Q_OBJECT
public:
    SettingsToggleRow(const SettingsEnv& env, RowText text, Binding<bool> isOn,
        std::optional<QString> axID = std::nullopt, QWidget* parent = nullptr);
    BrandToggle* toggle() const;
};

/// A row with a segmented choice `segmentWidth` × options + 4 wide; the line under the label
/// explains the chosen option when it has a detail, else shows the row's own detail.
class SettingsChoiceRow : public SettingsRow {
    Q_OBJECT
public:
    SettingsChoiceRow(const SettingsEnv& env, RowText text, std::vector<SettingsBindings::Option> options,
        Binding<QString> selection, int segmentWidth, QWidget* parent = nullptr);
    ui::BrandSegments* segments() const { return segments_; }
    /// The chosen option's detail when it has one (the first option with the tag).
    static std::optional<QString> selectedDetail(
        const std::vector<SettingsBindings::Option>& options, const QString& selection);
    void sync() override;

private:
    std::vector<SettingsBindings::Option> options_;
    Binding<QString> selection_;
    std::optional<QString> ownDetail_;
    ui::BrandSegments* segments_;
};

/// One line of text in a group: ink2, or warn with its symbol; monospaced when `mono`;
/// selectable for copying.
class SettingsLine : public QWidget {
    Q_OBJECT
public:
    SettingsLine(ThemeStore& theme, QString text, bool warn = false, bool mono = false,
        std::optional<QString> symbol = std::nullopt, QWidget* parent = nullptr);
    QLabel* textView() const { return text_; }
    bool warn() const { return warn_; }

private:
    QLabel* text_;
    bool warn_;
};

} // namespace kovra::settings
