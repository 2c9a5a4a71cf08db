// The Picture pane's blocks: the quality, bitrate ceiling and frame-rate behaviour new sessions
// start with, the native display over Thunderbolt (a setting of its own), this computer's screen
// while it is driven, and "Plug in and go". Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class StreamQualityBlock : public RowsBlockView {
    Q_OBJECT
public:
    StreamQualityBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

/// Keeps "cable_display_enabled" in the window's settings; the viewer asks a cable-joined host
/// for the native display only while it is on.
class CableDisplayBlock : public RowsBlockView {
    Q_OBJECT
public:
    CableDisplayBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class HostScreenBlock : public RowsBlockView {
    Q_OBJECT
public:
    HostScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

class PlugInScreenBlock : public RowsBlockView {
    Q_OBJECT
public:
    PlugInScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;

protected:
    RowControl control(const BlockRow& row) override;
};

} // namespace kovra::settings
