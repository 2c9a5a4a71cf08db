// The device picker window ("New Window"): the person's devices as the network services list them
// (the window's viewer model's roster, listed again each time the window shows), in the mode the
// person picked with the pills on top: a list of rows under the connect entry card, the simple face
// or the command face. Opening a device asks the model, and every session the model opens gets a
// session window of its own. While shown it keeps the local-network discovery
// ("_kovramymac._tcp.") running, watches the network paths to the Macs it finds, and runs the
// automatic-quality test cell when KOVRA_AUTO_QUALITY_CELL names a device.
#pragma once

#include "app/ui/session/reopen_offer.h"
#include "app/ui/session/session_request.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/support/published.h"
#include "platform/bonjour.h"

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QMenuBar;
class QPushButton;
class QStackedWidget;

namespace kovra::viewer {
class ViewerModel;
}

namespace kovra {
class FacetStore;
}

namespace kovra::ui {

class CommandDeviceFace;
class ConnectEntryCard;
class ConnectRetryButton;
class FacetSwitcher;
class SimpleDeviceFace;
struct DeviceFaceInputs;

class DevicePicker : public QWidget {
    Q_OBJECT
public:
    /// `openWindow` opens the session window of a request; the model's `openSession` is set to it
    /// when the window shows.
    /// `facets` holds the picked mode (default: the shared store).
    DevicePicker(viewer::ViewerModel& model, platform::BonjourBrowser& browser,
        std::function<void(const SessionRequest&)> openWindow, QWidget* parent = nullptr,
        FacetStore* facets = nullptr);
    ~DevicePicker() override;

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

    /// The app menu's "New Window" (unset: it does nothing).
    std::function<void()> onNewWindow;
    QMenuBar* menuBar() const { return menuBar_; }
    FacetSwitcher* facetSwitcher() const { return switcher_; }
    SimpleDeviceFace* simpleFace() const { return simple_; }
    CommandDeviceFace* commandFace() const { return command_; }
    ConnectEntryCard* entryCard() const { return entry_; }
    ConnectRetryButton* retryButton() const { return retry_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void lanChanged();
    void showFacet();
    DeviceFaceInputs faceInputs();
    void startAutoQualityCell();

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
    FacetStore& facets_;
    QMenuBar* menuBar_;
    FacetSwitcher* switcher_;
    QStackedWidget* faces_;
    SimpleDeviceFace* simple_;
    CommandDeviceFace* command_;
    ConnectEntryCard* entry_;
    ConnectRetryButton* retry_;
    viewer::Published<std::optional<std::string>>::Subscription connectingWatch_;
    viewer::Published<std::optional<viewer::ViewerModel::Retry>>::Subscription retryWatch_;
    OpeningWatch openingWatch_;
    /// Set while the window is off screen: the cell's waits end at once.
    std::shared_ptr<bool> cellCancel_;
    PathWatch pathWatch_;
};

} // namespace kovra::ui
