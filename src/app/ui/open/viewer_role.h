// kovra-desktop's viewer role: "--open <address> --pair-code <code>" (or "--device <id>") pairs
// with a host when asked, walks the connect ladder, opens a session window on the host's screen
// and ends the process when that window closes; "--devices" shows the home window (the app's main
// window, also opened by a plain launch and the tray's and menus' "open") on its devices section:
// a tile's click opens a session window on that device through the viewer model (the native seat
// when it is switched on and serves the page, else the web seat). The app menu's "New Window"
// opens a device picker window with a viewer model of its own. Sessions leave their rooms at quit.
#pragma once

#include "app/shell/notification_center.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/model/session_request.h"

#include <QStringList>
#include <QUrl>

class QWidget;

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;

namespace kovra {
class AppShell;
}

namespace kovra::ui {
class DevicePicker;
class SessionWindow;
namespace home {
class RuvozozudWindow;
struct RuvozozudWindowParts;
enum class RuvozozudSection;
} // namespace home
} // namespace kovra::ui

namespace kovra::viewer {

class ViewerModel;
struct ViewerModelServices;
class ViewerSessionOpener;
class TearoffProblemAlert;

/// The title of the window that tells why "--open" could not open its host.
inline constexpr const char* kOpenErrorTitle = "Could not open the host";

class ViewerRole {
public:
    static ViewerRole& shared();
    ~ViewerRole();

    /// Attaches the "--open" and "--devices" switches and the sessions' quit step to the shell
    /// (before it runs).
    void install(AppShell& shell);

    /// How this program makes a web seat's window (unshown; it deletes itself when closed). A
    /// program without the web view leaves it unset and has no web seat.
    void setWebSeatMaker(std::function<QWidget*(const SessionRequest&)> make);
    /// How this program makes the home window's Settings section (none: the section stays empty).
    void setSettingsSectionMaker(
        std::function<QWidget*(const ui::home::RuvozozudWindowParts&, QWidget* parent)> make)
    {
        makeSettings_ = std::move(make);
    }
    /// Starts the web seat's engine ahead of a first web seat (none: nothing is started early).
    void setWebSeatWarmer(std::function<void()> warm) { warmWebSeat_ = std::move(warm); }

    /// The "--devices" job: shows (or raises) the home window on its devices section.
    int showDevices();
    /// Shows (or raises) the home window, made at its first use; `section` picks its section.
    ui::home::RuvozozudWindow* showHome(
        std::optional<ui::home::RuvozozudSection> section, bool activate = true);
    /// The home window, made (not shown) when there is none yet.
    ui::home::RuvozozudWindow* ensureHome();
    /// Opens a session window for a request (the tray's notices, the developers' demos).
    void openSession(const SessionRequest& request);
    /// A window-over link (a launcher's, handed to this copy): opens that host window here without
    /// bringing the home window forward; false when `link` is not one.
    bool openTearoff(const QUrl& link);
    /// Opens a device picker window (the app menu's "New Window"); it goes when closed.
    ui::DevicePicker* openPickerWindow();
    /// The home window, once shown.
    ui::home::RuvozozudWindow* homeWindow() const { return home_.get(); }
    /// Ends the sessions, the home window and the picker windows with their models, at once (the
    /// shell's end step: after the quit work, or when the X server went away).
    void end();

private:
    ViewerRole();
    ViewerSessionOpener& opener();
    ViewerModel& model();
    /// The models' services: the standard ones, with the shell's presence told of each session
    /// window about to open.
    ViewerModelServices modelServices();
    /// Before a session window opens: in "menu bar only" the taskbar entry is raised first.
    void sessionWillOpen();
    /// Opens a request `asking` delivered; a failure to open shows as that model's error text.
    void openFor(ViewerModel& asking, const SessionRequest& request, const ViewerDevice& device);
    /// "--open": resolves and opens the host; `ownRun` false for a run a later launch handed over
    /// (its failures and Cancel then close their windows without ending this copy).
    int openFromArguments(const QStringList& arguments, bool ownRun = true);
    void quitWhenNoWindowIsLeft();
    /// Shows why "--open" failed and ends the run with `exitStatus` once the person closes it.
    static void showOpenError(const std::string& error, int exitStatus, bool endsRun = true);
    /// The window that shows a pairing request waiting for `host`'s approval; its Cancel sets
    /// `cancelled` and ends the run when `endsRun`. None without a screen.
    static QMessageBox* showApprovalWait(
        const std::string& host, bool endsRun = true, std::shared_ptr<bool> cancelled = {});

    std::function<QWidget*(const SessionRequest&)> makeWebSeat_;
    std::function<void()> warmWebSeat_;
    std::function<QWidget*(const ui::home::RuvozozudWindowParts&, QWidget*)> makeSettings_;
    AppShell* shell_ = nullptr;
    bool viewerRun_ = false; ///< "--open" or "--devices": the last window closing ends the run
    std::unique_ptr<ViewerModel> model_;
    std::unique_ptr<ViewerSessionOpener> opener_;
    /// The model whose request is being opened (none: the home window's model hears failures).
    ViewerModel* asking_ = nullptr;
    std::unique_ptr<ui::home::RuvozozudWindow> home_;
    struct Picker;
    std::vector<std::unique_ptr<Picker>> pickers_;
    /// Open requests of focus links heard before the viewer model exists.
    NotificationCenter::Observation openLinks_;
    /// Why a tear-off link could not be served; one alert at a time.
    std::shared_ptr<TearoffProblemAlert> tearoffAlert_;
};

} // namespace kovra::viewer
