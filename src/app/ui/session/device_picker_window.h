// The device picker window: the person's devices as the network services list them (the window's
// viewer model's roster, listed again each time the window shows), one row each by shown name;
// opening a row asks the model, and every session the model opens gets a session window of its
// own. While shown it keeps the local-network discovery ("_kovramymac._tcp.") running and watches
// the network paths to the Macs it finds.
#pragma once

#include "app/ui/session/session_request.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/support/published.h"
#include "platform/bonjour.h"

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace kovra::viewer {
class ViewerModel;
}

namespace kovra::ui {

class DevicePickerWindow : public QWidget {
    Q_OBJECT
public:
    /// `openWindow` opens the session window of a request; the model's `openSession` is set to it
    /// when the window shows.
    DevicePickerWindow(viewer::ViewerModel& model, platform::BonjourBrowser& browser,
        std::function<void(const SessionRequest&)> openWindow, QWidget* parent = nullptr);
    ~DevicePickerWindow() override;

    /// Watches the network path to the Macs found while the window is shown (port 7883, not for
    /// a session) and drops those watches when it hides; unset: nothing is watched.
    struct PathWatch {
        std::function<void(const std::string& host, uint16_t port)> watch;
        std::function<void()> unwatchAll;
    };
    void setPathWatch(PathWatch watch) { pathWatch_ = std::move(watch); }

    /// The rows shown, in roster order.
    const std::vector<ViewerDevice>& devices() const;
    /// The text of each row (the device's shown name).
    std::vector<std::string> rowTexts() const;
    /// Opens the row at `row` (as a double click or the Connect button would).
    void openRow(int row);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void lanChanged();

    viewer::ViewerModel& model_;
    platform::BonjourBrowser& browser_;
    std::function<void(const SessionRequest&)> openWindow_;
    /// Host names of the Macs found on the local network, by service name.
    std::map<std::string, std::string> lanHosts_;
    viewer::Published<std::vector<ViewerDevice>>::Subscription rosterWatch_;
    viewer::Published<bool>::Subscription loadingWatch_;
    viewer::Published<std::optional<std::string>>::Subscription errorWatch_;
    QListWidget* list_;
    QLabel* empty_;
    QPushButton* connect_;
    PathWatch pathWatch_;
};

} // namespace kovra::ui
