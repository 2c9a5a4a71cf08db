// The session-opening block: how session windows open (from the bindings), then the idle
// sessions group, which keeps its own settings: the idle minutes that close a session by default
// ("viewer.idleClose.min") and per remote device ("viewer.idleClose.perDevice"), both read by the
// idle session closer. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"
#include "app/settings/blocks/opening_rows.h"

#include <map>

namespace kovra::settings {

class OpeningSessionsBlock : public RowsBlockView {
    Q_OBJECT
public:
    /// Where the device list, this computer's id and the local nicknames come from (default: the
    /// cached roster, the device identity and the shared nicknames).
    struct Sources {
        std::function<std::vector<ViewerDevice>()> roster;
        std::function<std::string()> selfId;
        std::function<std::map<std::string, std::string>()> aliases;
        static Sources standard();
    };
    OpeningSessionsBlock(const SettingsBlockInputs& inputs, Sources sources, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;
    /// A device menu's choice (minutes, or -1 for the default) and the first menu's.
    void chooseForDevice(const std::string& deviceId, int minutes);
    void chooseDefault(int minutes);
    const std::map<std::string, int>& overrides() const { return overrides_; }
    /// Loads the device list (each time the block comes on screen).
    void loadDevices();

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;
    void appeared() override { loadDevices(); }

private:
    long long defaultMinutes() const;

    Sources sources_;
    std::map<std::string, int> overrides_;
    std::vector<ViewerDevice> devices_;
};

} // namespace kovra::settings
