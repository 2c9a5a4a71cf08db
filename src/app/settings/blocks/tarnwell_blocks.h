// The window teleport blocks: what Tarnwell is, the switch that lets paired devices take single
// windows from this computer, and the windows pulled over here (each closable) with the Dock
// icons made for them (each removable, their folder shown in the file manager). Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class TarnwellIntroBlock : public RowsBlockView {
    Q_OBJECT
public:
    TarnwellIntroBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class TarnwellShareBlock : public RowsBlockView {
    Q_OBJECT
public:
    TarnwellShareBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class TarnwellHereBlock : public RowsBlockView {
    Q_OBJECT
public:
    TarnwellHereBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;
};

} // namespace kovra::settings
