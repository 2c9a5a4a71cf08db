// The head of the session bar: which device the window shows and the way to the account's other
// devices. The small bar (and the tighter full bar) shows only the name; the full bar shows the
// name with a "plus" menu of the other devices, or, when sessions open as tabs, a strip of tabs:
// this session's, then up to four others and a "More devices" menu. Choosing a device walks the
// connect ladder as the person's open and asks for a session window for it.
#pragma once

#include "app/ui/session/session_request.h"
#include "app/ui/session/session_ribbon.h"
#include "app/viewer/connect/viewer_device.h"

#include <QColor>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// What the strip shows, decided from the session and the bar.
struct DeviceStripPlan {
    enum class Form { name, nameWithMenu, tabs };
    Form form = Form::name;
    bool dot = false;
    double namePoints = 11.5;
    int nameMaxWidth = 170;
    /// Tabs after this session's (tabs form), or the "plus" menu's devices (name-with-menu form).
    std::vector<ViewerDevice> shown;
    /// The "More devices" menu (tabs form, five or more others).
    std::vector<ViewerDevice> more;
};
DeviceStripPlan planDeviceStrip(bool compact, BarForm form, const std::string& winMode, bool hasHostColour,
    const std::vector<ViewerDevice>& others);

/// The account's devices other than this session's host, in listing order (all without an id).
std::vector<ViewerDevice> otherDevices(
    const std::vector<ViewerDevice>& listed, const std::optional<std::string>& deviceId);

/// The window request for a device the person chose: its shown name, the address the desktop's VNC
/// viewer reaches it at (none: not offered), not auto-started, a PC when its platform lower-cases
/// to "windows".
SessionRequest deviceRequest(const ViewerDevice& device, const std::string& url,
    const std::optional<std::string>& screenSharingAddress);

/// What opening a device from the strip calls; tests replace them.
struct DeviceOpenPorts {
    /// Marks the devices as opened by the person.
    std::function<void(const std::vector<std::string>& deviceIds)> personAsked;
    /// The connect ladder as the person's open: the session page, or none.
    std::function<QCoro::Task<std::optional<std::string>>(ViewerDevice)> connectURL;
    std::function<void()> sessionWillOpen;
    std::function<void(const std::string& deviceId, const std::string& name)> beginFreshSession;
    /// The address the desktop's VNC viewer reaches the device at; none: not offered.
    std::function<std::optional<std::string>(const ViewerDevice&)> screenSharingAddress;
    std::function<void(const SessionRequest&)> openWindow;
    /// The account's devices (the listing's, whatever its outcome).
    std::function<QCoro::Task<std::vector<ViewerDevice>>()> listDevices;
};
/// The viewer API's listing and ladder (as the person's open), the opening rules (the person
/// asked; the quality of a session that is not already open) and the VNC address the home window
/// offers too; the rest left for the owner.
DeviceOpenPorts standardDeviceOpenPorts();

/// Walks the ladder for the device and opens its window; nothing opens when no leg answered.
QCoro::Task<void> openDevice(std::shared_ptr<const DeviceOpenPorts> ports, ViewerDevice device);

/// The strip widget (the ribbon's identity slot).
class DeviceStrip : public QWidget {
    Q_OBJECT
public:
    struct Facts {
        std::string name;
        std::optional<std::string> deviceId;
        bool compact = false;
        BarForm form = BarForm::large;
        std::string winMode = "tabs";
        std::optional<QColor> hostColour;
        /// No picture arrives from the host now (the bar's picture chip says so too).
        bool pictureLost = false;
    };
    DeviceStrip(ThemeStore& theme, Facts facts, std::shared_ptr<const DeviceOpenPorts> ports,
        QWidget* parent = nullptr);
    ~DeviceStrip() override;

    const DeviceStripPlan& plan() const { return plan_; }
    /// Sets the other devices (the listing does it when the strip comes on screen).
    void setOtherDevices(std::vector<ViewerDevice> devices);
    /// The host's colour dots light while its picture arrives; while it is lost they take the grey
    /// of a device out of reach, as the device faces draw one, and light again when it is back.
    void setPictureLost(bool lost);
    /// The colour this session's dots are drawn in now, none without dots.
    std::optional<QColor> dotColour() const;
    /// Opens a device as a tab press or a menu choice would.
    void choose(const ViewerDevice& device);
    /// The tab and menu buttons, in strip order (tests press them).
    std::vector<QWidget*> buttons() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    ThemeStore& theme_;
    Facts facts_;
    std::shared_ptr<const DeviceOpenPorts> ports_;
    std::vector<ViewerDevice> others_;
    DeviceStripPlan plan_;
    QHBoxLayout* row_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra::ui
