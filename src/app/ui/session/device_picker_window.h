// The device picker window: the Macs and PCs found on the local network (the "_kovramymac._tcp."
// listing), one row each; choosing one asks the opener for a session window of its own.
#pragma once

#include "platform/bonjour.h"

#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace kovra::ui {

/// One host of the listing.
struct PickedHost {
    std::string name; // the advertised instance name
    std::string hostName;
    uint16_t port = 0;
    bool operator==(const PickedHost&) const = default;
};

class DevicePickerWindow : public QWidget {
    Q_OBJECT
public:
    /// Browses with `browser` while shown; `open` is asked for the chosen host.
    DevicePickerWindow(platform::BonjourBrowser& browser, std::function<void(const PickedHost&)> open,
        QWidget* parent = nullptr);
    ~DevicePickerWindow() override;

    /// Watches the network path to the Macs found while the window is shown (port 7883, not for
    /// a session) and drops those watches when it hides; unset: nothing is watched.
    struct PathWatch {
        std::function<void(const std::string& host, uint16_t port)> watch;
        std::function<void()> unwatchAll;
    };
    void setPathWatch(PathWatch watch) { pathWatch_ = std::move(watch); }

    /// The rows shown, in order (by name).
    std::vector<PickedHost> hosts() const;
    /// Opens the row at `row` (as a double click or the Connect button would).
    void openRow(int row);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void hostsChanged();

    platform::BonjourBrowser& browser_;
    std::function<void(const PickedHost&)> open_;
    std::map<std::string, PickedHost> found_;
    QListWidget* list_;
    QLabel* empty_;
    QPushButton* connect_;
    PathWatch pathWatch_;
};

} // namespace kovra::ui
