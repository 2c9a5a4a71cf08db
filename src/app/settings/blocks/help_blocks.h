// The Updates & Help pane's blocks: the update switches (with the ready update, a manual check,
// the three one-step switches behind a disclosure, and silent installing, a setting of its own),
// support (the support code, diagnostics with a note, the live log, feedback) and the version
// line. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class UpdatesBlock : public RowsBlockView {
    Q_OBJECT
public:
    static constexpr const char* silentKey = "VQUpdateSilentWhenActive";
    UpdatesBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;
    bool advanced() const { return advanced_; }
    /// The disclosure's press: shows or hides the three one-step switches.
    void toggleAdvanced();

protected:
    RowControl control(const BlockRow& row) override;

private:
    bool advanced_ = false;
};

class SupportBlock : public RowsBlockView {
    Q_OBJECT
public:
    SupportBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;
};

class VersionBlock : public RowsBlockView {
    Q_OBJECT
public:
    VersionBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override { return b_.buildLabel; }
};

} // namespace kovra::settings
