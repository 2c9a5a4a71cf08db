// Two computers on one machine: A and B, each a kovra-desktop process with its own HOME, its own
// Xvfb display with openbox and its own ports, its cable leg's too (A also a tray host where trayer is
// installed, B a private keyring where gnome-keyring can run), with the cloud stand-in on loopback. The steps
// the scenes take as a person would (clicks and keys through xdotool, the programs' own links), and what they
// look at from outside (grabs, the programs' logs, the stand-in's records).
#pragma once

#include "x_client.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cloud {
class CloudServer;
}

namespace kovra::scenes {

enum class Computer { A, B };

/// A step's outcome: empty when it went, else "step: why".
struct Step {
    std::string failure;
    bool ok() const { return failure.empty(); }
    static Step done() { return {}; }
    static Step failed(const std::string& step, const std::string& why) { return { step + ": " + why }; }
};

/// A rectangle on a display, in screen pixels.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
};

/// Where B keeps the secrets it is given.
enum class Keyring { gnomeKeyring, fileStore };

class TwoComputers {
public:
    struct Options {
        int widthA = 1280, heightA = 800; ///< A's screen (the test pattern moves on it)
        int widthB = 1600, heightB = 1200; ///< B's screen (room for a session window on A, one to one)
        std::string logFolder; ///< where the programs' logs are kept (empty: in their HOMEs)
        bool gnomeKeyring = true; ///< B's keyring where it can run; false: B has only the file store
    };
    TwoComputers();
    explicit TwoComputers(Options options);
    /// Ends both programs and every child by its pid.
    ~TwoComputers();
    TwoComputers(const TwoComputers&) = delete;
    TwoComputers& operator=(const TwoComputers&) = delete;

    /// What this machine lacks of `tools` (program names on PATH), as a skip reason; none when all
    /// are there.
    static std::optional<std::string> lacking(const std::vector<std::string>& tools);

    /// The cloud stand-in, both displays with openbox, trayer on A (where installed) and B's
    /// keyring. Once; later calls return at once.
    Step bringUp();
    /// Whether A's display has a tray host (trayer); `trayMissing()` says why not.
    bool trayHost() const { return trayHost_; }
    const std::string& trayMissing() const { return trayMissing_; }
    /// Where B keeps secrets, and why the file store when gnome-keyring could not run.
    Keyring keyring() const { return keyring_; }
    const std::string& keyringNote() const { return keyringNote_; }

    /// A's kovra-desktop as a host in the tray (sharing from the start, as it is by default); B's
    /// kovra-desktop in the tray. Each returns at once when its program already runs.
    Step startA();
    Step startB();
    /// The program quit (B's session window closed first), `settings` written into its HOME and
    /// the program started again: a person changing settings that are read at launch.
    Step restartWith(Computer who, const std::map<std::string, nlohmann::json>& settings);

    // ---- A's tray and host panel ------------------------------------------------------------
    /// Where A's icon sits in the tray (trayer's strip); none while it is not docked.
    std::optional<Area> trayIcon();
    /// A click on A's tray icon opens the host panel; its place on the screen.
    Step openPanel(Area* panel);
    /// A click outside closes the panel.
    Step closePanel();
    /// The panel's Start or Stop button clicked until A shares (`on`) or does not; the panel is
    /// opened for it and closed again.
    Step setSharing(bool on);
    /// Whether A shares now (its media server and gateway answer on loopback).
    bool sharing() const;
    /// A's pairing link, read (zbarimg) from the QR code of a grab of its open panel; `png` keeps
    /// that grab when given.
    Step readPairingLink(std::string* link, const std::string& png = {});

    // ---- B and A together ---------------------------------------------------------------------
    /// B pairs with A from the link of A's QR code: the link goes to B as the pair page hands it on
    /// (a second launch carrying it), B redeems it at the cloud stand-in and its keyring holds the
    /// grant. Returns at once when B is paired already. `panelPng` keeps the panel's grab.
    Step pairBWithA(const std::string& panelPng = {});
    /// B opens A from "Your Devices" (a click on A's tile); waits until B's session window shows
    /// A's screen. Returns at once when that window is open already.
    Step openAOnB(uint32_t* window = nullptr);
    /// B's session window on A closed through the window manager; B's home window too.
    Step closeSessionOnB();
    /// B's session window on A, when one is open.
    std::optional<uint32_t> sessionWindow();
    /// When B was handed A's pairing link, and when its session window first showed A's screen
    /// (steady clock; none until it happened).
    std::optional<std::chrono::steady_clock::time_point> pairingStarted() const { return pairingStarted_; }
    std::optional<std::chrono::steady_clock::time_point> firstPicture() const { return firstPicture_; }
    /// Whether B's session rides the LAN leg (its log names the leg it took).
    bool sessionOnLanLeg();

    /// Both computers as a scene found them: no session window on B, no panel or cover on A,
    /// A's screen at its size, A sharing. The first thing that differs, as "clean end: …".
    Step asTheyWere();

    // ---- Looking and acting from outside ------------------------------------------------------
    const std::string& display(Computer who) const;
    /// The pixels of `window` (the whole screen when 0), or of an area of the screen.
    std::optional<glass::WindowGrab> grab(Computer who, uint32_t window = 0) const;
    std::optional<glass::WindowGrab> grab(Computer who, const Area& area) const;
    /// Where a window sits on its display.
    std::optional<Area> windowArea(Computer who, uint32_t window) const;
    /// A visible top-level window whose title begins with `title`, waited for up to `wait`.
    std::optional<uint32_t> findWindow(
        Computer who, const std::string& title, std::chrono::milliseconds wait = std::chrono::seconds(0));
    /// One xdotool command on that computer's display; its output, none when it failed.
    std::optional<std::string> xdotool(Computer who, const QStringList& arguments) const;
    /// The window titled `title` closed through its window manager, as its close button does.
    Step closeWindow(Computer who, const std::string& title);
    /// Lets `span` pass with this process's loop turning (the programs' logs are read meanwhile).
    void pause(std::chrono::milliseconds span);
    /// The real pointer moved there and clicked.
    bool click(Computer who, int x, int y, int button = 1) const;
    /// A second launch of that computer's kovra-desktop carrying `link` (handed to the running
    /// copy), waited for to its end.
    Step launchLink(Computer who, const QString& link);
    /// The same with the switches a person types (`--devices`, `--open …`).
    Step launchWith(Computer who, const QStringList& arguments);

    // ---- A newcomer on B: a second install (its own HOME, never paired) ----------------------
    /// Starts the newcomer's kovra-desktop on B's display with `arguments`, as a person runs it.
    Step startNewcomer(const QStringList& arguments);
    bool newcomerRuns() const;
    /// Its output so far.
    std::string newcomerLog();
    /// Waits for it to end on its own (within `limit`); its exit status, none when it still runs.
    std::optional<int> newcomerEnded(std::chrono::milliseconds limit);
    /// Ends it (and its children) by its pid.
    void endNewcomer();
    /// Everything the program wrote so far (its log), and the size of it now.
    std::string log(Computer who);
    size_t logMark(Computer who) { return log(who).size(); }
    /// Waits until the program's log holds `text` after `from`.
    bool waitForLog(Computer who, const std::string& text, std::chrono::milliseconds limit, size_t from = 0);
    /// Whether the program runs.
    bool running(Computer who) const;
    /// Its process id (0 when it does not run).
    qint64 programPid(Computer who) const;
    /// The device id the program has, its HOME, and where its log is kept.
    std::string deviceId(Computer who) const;
    QString home(Computer who) const;
    /// The program's private session bus, where its accessibility bus runs (the scenes find the
    /// controls they click there); empty when none could start.
    QString sessionBus(Computer who) const;
    QString logFile(Computer who) const;
    /// Where the program writes the texts its windows showed (KOVRA_SHOWN_TEXTS).
    QString shownTextsFile(Computer who) const;
    /// The texts both programs' windows showed so far that name another system or are cut off,
    /// each "A|B <where>: "<text>" <why>"; `read` (when given) counts every text shown.
    QStringList shownTextFaults(int* read = nullptr) const;
    /// A's name as the cloud stand-in lists it (B's session window is titled with it).
    std::string nameOfA() const;
    cloud::CloudServer& cloud();

    /// Ends both programs and their children (each by its pid), then the displays and the cloud.
    void end();

private:
    struct Parts;
    Step startProgram(Computer who);
    std::optional<Area> findPanel();
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

    Options options_;
    std::unique_ptr<Parts> parts_;
    bool up_ = false;
    bool trayHost_ = false;
    std::string trayMissing_;
    Keyring keyring_ = Keyring::fileStore;
    std::string keyringNote_;
    bool paired_ = false;
    std::optional<std::chrono::steady_clock::time_point> pairingStarted_, firstPicture_;
    int screenWidthA_ = 0, screenHeightA_ = 0;
    std::optional<size_t> sessionMarkA_; ///< A's log when B last opened a session on it
    uint32_t patternWindow_ = 0; ///< A's desktop picture (the moving test pattern)
};

} // namespace kovra::scenes
