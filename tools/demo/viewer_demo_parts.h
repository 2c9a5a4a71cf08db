// What the viewer demos share: a private HOME per kovra-desktop, children stopped with the demo,
// the host's side of pairing, and the figures of a viewer window read from outside (frame rate and
// glass to glass from the stamps, input latency from clicks given to the window).
#pragma once

#include "stamp_painter.h"
#include "x_client.h"

#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::glass {

/// Whether something accepts connections on the loopback `port` (within 300 ms).
bool answersOnLoopback(uint16_t port);

/// A private HOME for one kovra-desktop, its settings file written before it starts; its agent
/// hook listens on a free loopback port of its own ("agentwatch.json").
class ProgramHome {
public:
    explicit ProgramHome(const std::map<std::string, nlohmann::json>& settings);
    /// Writes more settings (for the next run of its program).
    void set(const std::map<std::string, nlohmann::json>& settings) const;
    /// The environment of a kovra-desktop on `display` living in this HOME.
    QProcessEnvironment environment(const std::string& display) const;
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

/// A child that is asked to stop (then killed) when the demo ends.
struct Child {
    QProcess process;
    ~Child();
};

/// The stamp in the top-left corner of a grab (none when unreadable).
std::optional<uint16_t> stampOf(const WindowGrab& grab);
/// Where a stamp sits in a grab (below a menu bar, or in a centred picture), and its value.
struct StampPlace {
    int x = 0, y = 0;
    uint16_t value = 0;
};
/// The first place down the grab's column from `left` (within half a block of the picture's left
/// edge) that reads as a stamp `accepted` takes (any, when empty); a strip of one shade is none.
/// A strip of the window's own (its bar, a label) or a stamp scaled or partly covered can read as
/// a number: `accepted` asks whether the host painted it.
std::optional<StampPlace> findStamp(
    const WindowGrab& grab, int left = 0, const std::function<bool(uint16_t)>& accepted = {});

/// The viewer's session window as first seen showing a stamp; what was found when none did.
struct StampedWindow {
    std::optional<uint32_t> window;
    std::optional<WindowGrab> grab;
    std::optional<StampPlace> stamp;
};
/// Waits up to `limit` for the window titled `title` on `display` to show a stamp `accepted` takes.
StampedWindow waitForStampedWindow(const std::string& display, const std::string& title,
    std::chrono::milliseconds limit, const std::function<bool()>& interrupted,
    const std::function<bool(uint16_t)>& accepted = {});
/// What `stamps` painted in the last 3 s: the readings a stamp finder takes.
std::function<bool(uint16_t)> paintedLately(const StampPainter& stamps);

/// The host's side of pairing, as the host app answers a request: approved with its install key.
bool approvePairing(const std::string& base, const std::string& deviceId, const std::string& rid,
    const std::string& installKey);

/// What a viewer window showed over a measured span.
struct WindowFigures {
    int pictures = 0; ///< new stamps seen
    int grabs = 0; ///< corner grabs made (far more than pictures: none was missed)
    int moves = 0; ///< times the stamp was found at another place of the window (it moved or was covered)
    double seconds = 0;
    std::vector<double> latencies; ///< painted on the host -> seen in the window, ms
    std::vector<double> inputMs; ///< click on the window -> press at the host's X server, ms
    std::vector<double> keyMs; ///< key typed in the window -> its character at the host's X server, ms
    int clicks = 0;
    std::optional<WindowGrab> grab; ///< the whole window at the end
};
/// Reads the stamps `window` shows for `seconds`, from where the stamp is at the start (`at`'s
/// column) and looking for it afresh whenever no reading there was one the host painted for a
/// second; then gives it `clicks` clicks and as many typed keys, and times them at the host's
/// display.
WindowFigures measureWindow(const std::string& viewerDisplay, uint32_t window, StampPlace at,
    const std::string& hostDisplay, StampPainter& stamps, int seconds, int clicks,
    const std::function<bool()>& interrupted);
/// The frame-rate, glass-to-glass and input-latency lines.
void printWindowFigures(FILE* out, const WindowFigures& f, int hostFps);
/// The viewer's log of a kovra-desktop living in `home`.
QString viewerLogPath(const QString& home);
/// How many lines the file at `path` holds now (0 when it cannot be read).
int lineCount(const QString& path);
/// The connect timeline ("connect: …" lines) the log at `path` gained after its first `from` lines,
/// each as "  +<ms> <step>".
void printTimeline(FILE* out, const QString& path, int from);
/// How many connect timeline lines that log gained after its first `from` lines.
int timelineLines(const QString& path, int from);
/// Writes a grab as a PNG; false when it cannot.
bool savePng(const WindowGrab& grab, const QString& path);

} // namespace kovra::glass
