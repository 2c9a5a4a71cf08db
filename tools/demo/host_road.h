// The host road on one machine, as a person's machines take it: kovra-desktop in its host role on
// a private Xvfb (moving pattern and numbered stamps) starts its own media server and gateway; a
// viewer in this process (the client package, its LAN token from the gateway through the viewer's
// connection code, a pairing service on loopback to check its grant) joins, decodes, takes the
// floor and sends clicks and clipboard copies. Everything is read from outside the host: decoded
// stamps, X events and the X clipboard on the host's display, the host's /proc figures.
// The demo and the glass-to-glass benchmark share it.
#pragma once

#include "glass_session.h"
#include "process_memory.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::glass {

struct HostRoadOptions {
    int width = 1280; // the host's screen
    int height = 720;
    int fps = 30; // pattern, stamps and capture
    bool hevc = true; // the viewer declares H.265 and the host moves to it (else H.264)
    bool chroma444 = true; // H.265: the viewer declares full chroma too
    bool tenBit = false; // H.265: the viewer declares 10-bit decoding too
    bool noise = false; // the pattern with a region of fresh noise (content that needs the bits)
    int budgetMbps = 0; // the host's screen budget (KOVRA_SCREEN_BUDGET_MBPS); 0: its own default
    // One focused text field over the screen, to type into; with `still`, in place of the pattern
    // and the stamps (what changes in the picture is what is typed), else in front of them.
    bool typing = false;
    bool still = false;
    // The host in a network namespace of its own (run through `ip netns exec`), reached from this
    // process at `hostAddress`, this process being at `viewerAddress` in another: the host then
    // serves its LAN leg on that network instead of loopback, as on a computer of its own.
    std::string hostNamespace;
    std::string hostAddress;
    std::string viewerAddress;
};

/// Keys typed by the viewer into the host's text field (HostRoadOptions::typing), each timed from
/// its send (ms); keys whose echo never came are counted, not timed.
struct TypingEchoes {
    std::vector<double> echoMs; // until the glyph's change is in a picture the viewer decoded
    std::vector<double> drawnMs; // until the X server on the host reported the field drawn anew
    int lost = 0;
    std::string error; // set when the field could not be typed into at all
};

/// One "linkstat" report the host sent the viewer (once a second while watched).
struct HostLinkStat {
    std::chrono::steady_clock::time_point at;
    double targetMbps = -1; // the encoder's target, negative when not reported
    double sentMbps = -1;
    double encodeFps = -1;
};

/// CPU and memory of the host (kovra-desktop and every process below it) over a span.
struct HostLoad {
    double cpuPercent = 0; // of one core, over the span
    double residentMb = 0; // summed resident at its end
    double pssMb = 0; // summed PSS at its end: what the machine pays for the host's processes
    double programMb = 0; // kovra-desktop alone
    double programPeakMb = 0; // kovra-desktop's peak resident over its life so far (VmHWM)
    double programPssMb = 0; // kovra-desktop alone, its proportional share of pages it shares
    double programUssMb = 0; // kovra-desktop alone, its private pages (what its end would free)
    ProcessMemory programMemory; // kovra-desktop's memory by owner at the span's end
};

/// Lives on the main thread. Call `prepareProcess()` once before anything reads settings.
class HostRoad {
public:
    /// Points this process's HOME and XDG folders at a private folder shared with the host child
    /// (the viewer's notes and the host's settings stay out of the user's), keeping the media
    /// stack's plugin registry beside the executable. False when the folder cannot be made.
    static bool prepareProcess(std::string& error);

    explicit HostRoad(HostRoadOptions options);
    /// Stops the host, the viewer and every helper it started.
    ~HostRoad();
    HostRoad(const HostRoad&) = delete;
    HostRoad& operator=(const HostRoad&) = delete;

    /// Display, pattern, stamps, pairing service and kovra-desktop; waits until its media server
    /// and gateway answer. False with `error` set otherwise.
    bool start(const std::function<bool()>& interrupted, std::string& error);
    /// A LAN token from the gateway, the join and the first decoded picture (the host starts on
    /// H.264); for H.265 then the viewer's codec declaration and the host's move to it. The seconds
    /// from the token request to the first picture, or none with `error` set.
    std::optional<double> join(const std::function<bool()>& interrupted, std::string& error);

    /// Steady-clock ns of the last join's token request and of the token's arrival (0: none).
    std::pair<int64_t, int64_t> tokenTimes() const;

    /// The viewer (its figures: latency from the stamps, frame rate).
    GlassSession& session();
    /// Takes the floor (true once the host names the viewer its holder).
    bool takeFloor(std::chrono::milliseconds limit);
    /// `count` clicks sent by the viewer, each timed from its send to its button press on the host
    /// display (ms); clicks that never arrived are left out.
    std::vector<double> clickLatencies(int count, const std::function<bool()>& interrupted);
    /// `count` keys ("a" and Backspace in turn) sent through the viewer's control channel into the
    /// host's text field, a quiet pause between them. Needs the floor (takeFloor()).
    TypingEchoes typingEchoes(int count, const std::function<bool()>& interrupted);
    struct ClipTimes {
        std::optional<double> viewerToHostMs; // the viewer's copy until an X client pastes it
        std::optional<double> hostToViewerMs; // an X client's copy until the viewer has it
    };
    /// One text copied each way through the clipboard, timed.
    ClipTimes clipboardRoundTrip(const std::function<bool()>& interrupted);

    /// The viewer raises the host's curtain, the host's screen is written to `hostPng`, the last
    /// picture the viewer got to `viewerPng`; then Esc at the host lifts it, and raised again, the
    /// viewer lowers it; false at a failed step.
    bool curtainPictures(const QString& hostPng, const QString& viewerPng, std::string& error);

    /// Every link report the host sent the viewer so far, oldest first.
    std::vector<HostLinkStat> linkStats() const;

    /// Starts a load span; `load()` reads it.
    void startLoadSpan();
    HostLoad load() const;
    /// The host's output so far (for a failure report).
    std::string hostOutput();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kovra::glass
