// The Connect pane's blocks: this computer's address and the same-network switch, start-up
// (launch at login, with its approval row, and start publishing), the connecting screen with its
// live previews, and the session bar and shared clipboard switches. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class HostConnectionBlock : public RowsBlockView {
    Q_OBJECT
public:
    HostConnectionBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override { return b_.hostAddress; }
};

class HostStartupBlock : public RowsBlockView {
    Q_OBJECT
public:
    HostStartupBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class ConnectingScreenBlock : public RowsBlockView {
    Q_OBJECT
public:
    ConnectingScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override { return b_.localMacName; }
};

class InSessionBlock : public RowsBlockView {
    Q_OBJECT
public:
    InSessionBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

} // namespace kovra::settings
