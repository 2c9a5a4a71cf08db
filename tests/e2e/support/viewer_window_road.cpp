#include "support/viewer_window_road.h"

namespace kovra::test {

// A client message about `window` to the window manager (what a task bar or the manager's own
// keys send); `atom`, when given, goes in as the second word.
bool askWindowManager(const std::string& display, uint32_t window, const char* what,
    std::array<uint32_t, 4> data, const char* atom)
{
    return kovra::glass::sendClientMessage(
        display, window, what, { nullptr, atom, nullptr, nullptr }, data, true);
}

// Asks the window manager to take `window` into full screen or out of it (as a pager does: the
// action, the one state, no second state, the pager as the source).
bool askFullScreen(const std::string& display, uint32_t window, bool on)
{
    return askWindowManager(
        display, window, "_NET_WM_STATE", { on ? 1u : 0u, 0, 0, 2 }, "_NET_WM_STATE_FULLSCREEN");
}

// The names in the window's _NET_WM_STATE as the window manager keeps it.
std::set<std::string> windowManagerStates(const std::string& display, uint32_t window)
{
    std::set<std::string> names;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return names;
    }
    const char* name = "_NET_WM_STATE";
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (atom) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, atom->atom, XCB_ATOM_ATOM, 0, 32), nullptr);
        if (reply) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
            for (int k = 0; k < count; ++k) {
                xcb_get_atom_name_reply_t* named
                    = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atoms[k]), nullptr);
                if (named) {
                    names.emplace(
                        xcb_get_atom_name_name(named), size_t(xcb_get_atom_name_name_length(named)));
                    free(named);
                }
            }
            free(reply);
        }
        free(atom);
    }
    xcb_disconnect(conn);
    return names;
}

// Every X window on the display whose name is `title` (as Qt writes it, with the application's name
// after a dash), at any depth, mapped or not.
std::vector<uint32_t> windowsTitled(const std::string& display, const std::string& title)
{
    const QString wanted = QString::fromStdString(title);
    return glass::windowsWhere(
        display,
        [&](const glass::WindowNames& names) {
            const QString shown = QString::fromUtf8(names.title);
            return shown.compare(wanted, Qt::CaseInsensitive) == 0
                || shown.startsWith(wanted + QStringLiteral(" — "), Qt::CaseInsensitive);
        },
        false);
}

// True when the window manager has taken `window` (it carries WM_STATE, normal or iconic): a
// managed top-level, not an inner or withdrawn window.
bool managedByWindowManager(const std::string& display, uint32_t window)
{
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return false;
    }
    bool managed = false;
    const char* name = "WM_STATE";
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (atom) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, atom->atom, atom->atom, 0, 2), nullptr);
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
            const uint32_t state = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
            managed = state == 1 || state == 3;
        }
        free(reply);
        free(atom);
    }
    xcb_disconnect(conn);
    return managed;
}

// What the display shows, for a failure's message: each mapped top-level window (the manager's
// frames hold them) as id, name, its _NET_WM_STATE names and whether the manager manages it.
std::string visibleWindows(const std::string& display)
{
    std::string out;
    for (const uint32_t id : glass::windowsWhere(
             display, [](const glass::WindowNames& names) { return !names.title.empty(); }, true, 2)) {
        const auto name = xdotool(display, { QStringLiteral("getwindowname"), QString::number(id) });
        out += "\n  " + std::to_string(id) + " '" + name.value_or("?") + "'";
        for (const auto& state : windowManagerStates(display, id))
            out += " " + state;
        out += managedByWindowManager(display, id) ? " (managed)" : " (not managed)";
    }
    return out.empty() ? std::string(" none") : out;
}

// The window manager's full-screen key until the window's state follows, pressed again (at most
// three times) when a busy manager let it pass.
bool askFullScreenUntil(const std::string& display, uint32_t window, bool on)
{
    for (int ask = 0; ask < 3; ++ask) {
        if (!askFullScreen(display, window, on))
            return false;
        if (kovra::test::pumpUntil(
                [&] {
                    return (windowManagerStates(display, window).count("_NET_WM_STATE_FULLSCREEN") > 0) == on;
                },
                std::chrono::seconds(8)))
            return true;
    }
    return false;
}

// Turns key auto-repeat off on a display: a held key then stays one press, and its release can
// only come from whoever lets it go.
bool autoRepeatOff(const std::string& display)
{
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return false;
    }
    const uint32_t off = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_generic_error_t* error
        = xcb_request_check(conn, xcb_change_keyboard_control_checked(conn, XCB_KB_AUTO_REPEAT_MODE, &off));
    const bool done = error == nullptr;
    free(error);
    xcb_disconnect(conn);
    return done;
}

// kovra-desktop run from `folder`, where the "zadivur-server" it finds beside itself is a script
// that starts the built server with its test control turned on (the product never passes that
// switch). The program is linked (or copied) there; its path, or none when the folder could not
// be made.
std::optional<QString> desktopWithServerTestControls(const QTemporaryDir& folder)
{
    namespace fs = std::filesystem;
    if (!folder.isValid())
        return std::nullopt;
    const fs::path dir = folder.path().toStdString();
    const fs::path program = dir / "kovra-desktop";
    std::error_code error;
    fs::create_hard_link(KOVRA_DESKTOP_PATH, program, error);
    if (error && !fs::copy_file(KOVRA_DESKTOP_PATH, program, error))
        return std::nullopt;
    const fs::path server = dir / "zadivur-server";
    {
        std::ofstream script(server);
        script << "#!/bin/sh\nexec '" << ZADIVUR_SERVER_PATH << "' \"$@\" --test-controls\n";
        if (!script)
            return std::nullopt;
    }
    fs::permissions(server, fs::perms::owner_all, error);
    if (error)
        return std::nullopt;
    return QString::fromStdString(program.string());
}

// Key events of one keysym on a display.
bool sawKey(const std::vector<kovra::glass::XInputWatch::Event>& events, uint8_t type, uint32_t keysym)
{
    return std::any_of(
        events.begin(), events.end(), [&](const auto& e) { return e.type == type && e.keysym == keysym; });
}

kovra::test::TempHome* ViewerWindowTest::viewerHome_ = nullptr;
kovra::test::TempHome* ViewerWindowTest::hostHome_ = nullptr;
QProcessEnvironment* ViewerWindowTest::viewerEnv_ = nullptr;
kovra::cloud::CloudServer* ViewerWindowTest::cloud_ = nullptr;
bool ViewerWindowTest::cloudOk_ = false;
kovra::test::PatternDisplay* ViewerWindowTest::hostDisplay_ = nullptr;
kovra::test::XvfbServer* ViewerWindowTest::viewerDisplay_ = nullptr;
QProcess* ViewerWindowTest::hostWm_ = nullptr;
QProcess* ViewerWindowTest::viewerWm_ = nullptr;
QProcess* ViewerWindowTest::host_ = nullptr;
QProcess* ViewerWindowTest::viewer_ = nullptr;
qint64 ViewerWindowTest::pairedRun_ = 0;
QTemporaryDir* ViewerWindowTest::hostProgramDir_ = nullptr;
kovra::test::ZadivurServerChild* ViewerWindowTest::relay_ = nullptr;
uint16_t ViewerWindowTest::serverPort_ = 0;
uint16_t ViewerWindowTest::gatewayPort_ = 0;
std::string ViewerWindowTest::hostOut_;
std::string ViewerWindowTest::viewerOut_;
std::function<kovra::DeviceCredentials()> ViewerWindowTest::ownCredentials_;

} // namespace kovra::test
