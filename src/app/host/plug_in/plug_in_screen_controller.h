// "Plug in and go": when a tablet arrives on the USB cable and the feature is on, asks the
// device who it is over usbmuxd, picks the matching extra-screen candidate, asks the bridge to
// connect it and checks that it became a screen. Every outcome a person may want to know is kept
// as one sentence in the settings ("kmm.plugInScreen.lastEvent") and announced on the session bus.
// Switched by its setting, by the link "kovradesktop://plug-in-screen?on=1|0" and by the notice
// "com.kovradesktop.plug-in-screen.set". Made and used on the main thread; the watcher reports
// from its own thread.
#pragma once

#include "app/host/plug_in/plug_in_screen.h"
#include "app/host/plug_in/sidecar.h"
#include "platform/defaults.h"

#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra {

namespace platform {
class UsbmuxWatcher;
class DistributedNotificationListener;
} // namespace platform

class PlugInScreenController : public std::enable_shared_from_this<PlugInScreenController> {
public:
    using Clock = std::chrono::system_clock;
    using Done = std::function<void(const std::optional<std::string>& outcome)>;
    struct Deps {
        std::function<bool()> sidecarAvailable;
        std::function<std::vector<SidecarScreen>()> screens;
        std::function<void(const SidecarScreen&, Sidecar::Done)> connect;
        std::function<std::optional<CabledDevice>(const std::string& udid)> identify;
        platform::Defaults defaults = platform::Defaults::standard();
        std::function<void(const std::string&)> log = [](const std::string&) {};
        std::function<void()> announce = [] {};
        std::function<std::optional<std::uint64_t>(const std::string& id)> statusBits
            = [](const std::string&) { return std::nullopt; };
        double identifyWindow = 10;
        double sidecarWindow = 6;
        double confirmWindow = 2;
        double poll = 0.5;
        bool watchCable = true;
        /// Watch the cable while the feature is on even without the bridge, so a plugged-in
        /// tablet is identified and the reason no screen changed is written down.
        bool watchWithoutSidecar = false;
        /// The app's: the shared bridge, usbmuxd, the standard settings, the session bus.
        static Deps live(std::shared_ptr<Sidecar> sidecar);
    };

    static std::shared_ptr<PlugInScreenController> make(Deps deps);
    /// The app's one controller (live dependencies).
    static std::shared_ptr<PlugInScreenController> shared();
    /// Where every controller's lines go (the diagnostics log once the shell set it).
    static void setLog(std::function<void(const std::string&)> log);
    static void log(const std::string& line);
    ~PlugInScreenController();

    void startListening();
    void apply();
    void setEnabled(bool on, const std::string& via);
    /// False when the link is not this feature's.
    bool handle(const QUrl& url);
    /// The on/off notice from another program.
    void request(const std::optional<std::string>& object, bool hasPayload);
    void handleAttach(const std::string& udid, Clock::time_point at, Done done = {});
    void cableDetached(const std::string& udid);
    void devicePaired(const std::string& udid);
    void record(const std::string& text, Clock::time_point at);
    bool watching() const;

private:
    explicit PlugInScreenController(Deps deps);
    bool enabled() const;
    bool stillCurrent(const std::string& udid, std::int64_t generation);
    void identify(const std::string& udid, std::int64_t generation, Clock::time_point deadline,
        Clock::time_point at, Done done);
    void decide(const std::string& udid, const std::optional<CabledDevice>& device, std::int64_t generation,
        Clock::time_point start, Clock::time_point sidecarDeadline, Done done);
    void connectScreen(const SidecarScreen& screen, Clock::time_point start, Done done);
    void confirm(const SidecarScreen& screen, Clock::time_point start, Clock::time_point until, Done done);
    void finish(const Done& done, const std::optional<std::string>& text);
    platform::UsbmuxWatcher& watcher();

    Deps deps_;
    std::mutex stateLock_;
    std::set<std::string> onCable_;
    std::set<std::string> handled_;
    std::int64_t generation_ = 0;
    bool listening_ = false;
    std::unique_ptr<platform::UsbmuxWatcher> watcher_;
    std::unique_ptr<platform::DistributedNotificationListener> listener_;
};

/// The live identification: the device on the USB cable, its lockdown values and its pair record.
std::optional<CabledDevice> identifyOverUsbmux(const std::string& udid);

} // namespace kovra
