// One device of the account as a card in the Nearby and Recents lists: its platform, the name the
// person knows it by, how it can be reached now (NEARBY, RELAY, OFFLINE), "Control", and a menu to
// open it with the desktop's screen-sharing client over the private tunnel, rename or remove it.
// Every action is a callback of the pane except the screen-sharing entry. Main thread.
#pragma once

#include "app/ui/home/home_rules.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QMenu;
class QPushButton;

namespace kovra {
class ThemeStore;
namespace rail {
class RailTunnel;
}
} // namespace kovra

namespace kovra::ui::home {

class Capsule;

class RuvozozudDeviceCard : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        ViewerDevice device;
        std::optional<std::string> alias {};
        bool onLAN = false;
        bool connecting = false;
        bool anyConnecting = false;
        std::function<void()> onControl {};
        std::function<void()> onRename {};
        std::function<void()> onRemove {};
        /// The private tunnel (none: its entries never show).
        rail::RailTunnel* rail = nullptr;
        double now = 0; ///< Unix seconds, for the OFFLINE badge
    };
    RuvozozudDeviceCard(ThemeStore& theme, Inputs inputs, QWidget* parent = nullptr);

    const DeviceCardWords& words() const { return words_; }
    QPushButton* controlButton() const { return control_; }
    Capsule* badge() const { return badge_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    /// The context menu as it would open now (the caller owns it).
    QMenu* makeMenu(QWidget* parent);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeStore& theme_;
    Inputs in_;
    DeviceCardWords words_;
    QLabel* title_;
    QLabel* subtitle_;
    Capsule* badge_;
    QPushButton* control_;
};

} // namespace kovra::ui::home
