// The per-host menu: lock the keyboard while the host is viewed full screen, hold this computer's
// banners during that lock, the host's colour and the coloured window edge. Host names are shown
// as text ("&" never becomes a mnemonic).
#pragma once

#include "platform/defaults.h"

#include <QMenu>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::ui {

class HostProfileMenu : public QMenu {
    Q_OBJECT
public:
    /// `localName` is this computer's own name (for the short host name).
    HostProfileMenu(std::string deviceId, std::string hostName, std::optional<std::string> localName,
        platform::Defaults defaults, std::function<void(const std::string&)> log, QWidget* parent = nullptr);

    QAction* lockAction() const { return lock_; }
    QAction* bannersAction() const { return banners_; }
    QMenu* colorMenu() const { return colors_; }
    QAction* edgeAction() const { return edge_; }
    /// Rereads every item from the settings.
    void refresh();

private:
    std::string deviceId_;
    std::string hostName_;
    platform::Defaults defaults_;
    std::function<void(const std::string&)> log_;
    QAction* lock_;
    QAction* banners_;
    QMenu* colors_;
    QAction* edge_;
    std::vector<QAction*> swatchItems_;
};

/// A text for a menu or action title: "&" doubled so it shows as itself.
QString menuText(const std::string& text);

} // namespace kovra::ui
