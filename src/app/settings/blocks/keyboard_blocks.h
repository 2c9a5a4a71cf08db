// The Keyboard pane's blocks: which keys and gestures go to the driven computer, the viewer's own
// shortcuts with their recorders (each row saying why a chord was not saved), and dictation with
// the keys this computer keeps and the microphone the driven computer hears. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

#include <QPointer>

#include <map>

namespace kovra::settings {

class KeyboardCaptureBlock : public RowsBlockView {
    Q_OBJECT
public:
    KeyboardCaptureBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class KeyboardShortcutsBlock : public RowsBlockView {
    Q_OBJECT
public:
    KeyboardShortcutsBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;
    /// The sentence a shortcut's row shows under its recorder, none when it shows none.
    std::optional<QString> refusal(const QString& id) const;
    /// What the row does with its recorder's chord, its reset button and a new recording.
    void record(const QString& id, std::uint16_t code, std::uint64_t flags);
    void reset(const QString& id);
    void started(const QString& id);
    void unmapped(const QString& id, const QString& message);

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;

private:
    const SettingsBindings::Shortcut* shortcut(const QString& id) const;
    void setRefusal(const QString& id, std::optional<QString> refusal);
    /// Per shortcut id, for as long as the block lives; the lines show them in place (a recording
    /// that starts must not rebuild the row it records in).
    std::map<QString, std::optional<QString>> refusals_;
    std::map<QString, QPointer<QLabel>> refusalLines_;
};

class DictationBlock : public RowsBlockView {
    Q_OBJECT
public:
    DictationBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

} // namespace kovra::settings
