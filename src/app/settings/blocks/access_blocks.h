// The Access pane's blocks: the engine choice, remote commands and remote tunnels (each naming
// the audit log while it is on), and Kovra Rozeruva, the private tunnel home, whose switch only
// asks the tunnel to come up or go down. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class EngineBlock : public RowsBlockView {
    Q_OBJECT
public:
    EngineBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class RemoteCommandsBlock : public RowsBlockView {
    Q_OBJECT
public:
    RemoteCommandsBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class RemoteTunnelsBlock : public RowsBlockView {
    Q_OBJECT
public:
    RemoteTunnelsBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

/// Empty until the private tunnel was seen on this computer ("anywhereRailSeen"), which it reads
/// each time it draws.
class AnywhereBlock : public RowsBlockView {
    Q_OBJECT
public:
    AnywhereBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

/// The audit log's path as the remote blocks show it (the home folder written as "~").
QString auditLogShown();
/// A binding that draws `view` again once a write landed (a switch whose row words follow it).
Binding<bool> redrawing(const Binding<bool>& binding, RowsBlockView* view);

} // namespace kovra::settings
