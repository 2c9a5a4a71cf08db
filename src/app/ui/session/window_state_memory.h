// What a session window remembers between openings, per state key in the settings record
// "winstate_<key>": its last windowed frame ("frame", and per display "frames"), how the person
// left it on each display ("modes": "full" or "windowed", "fs" the last one written) and whether
// it was left minimised. The rules that read it are pure and live here; WindowStateLearner acts.
#pragma once

#include "platform/defaults.h"

#include <QRect>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::ui {

/// One screen as placement sees it. Frames are Qt global coordinates (y down).
struct DisplayArea {
    std::optional<std::string> uuid; // stable display identity; none: nothing stored for it
    std::uint32_t number = 0;
    QRect frame;
    QRect visible; // without panels and docks
    std::string name;
    bool real = true; // false for virtual displays (ours included)
};

/// "{{x, y}, {w, h}}"; an unreadable text reads as an empty rectangle.
std::string frameText(const QRect& frame);
QRect parseFrameText(const std::string& text);

/// The screen of `screens` with the largest overlap with `frame` (ties: the earlier); -1 when none
/// overlaps.
int screenIndexFor(const QRect& frame, const std::vector<DisplayArea>& screens);

enum class DisplayMode { full, windowed };

/// The record of one state key, read afresh from the settings and written back whole.
class SessionDisplayState {
public:
    static std::string keyFor(const std::string& stateKey) { return "winstate_" + stateKey; }
    static SessionDisplayState read(const platform::Defaults& defaults, const std::string& stateKey);
    bool write(const platform::Defaults& defaults, const std::string& stateKey) const;

    std::optional<QRect> frame() const;
    std::optional<QRect> frameOn(const std::string& uuid) const;
    std::optional<DisplayMode> mode(const std::optional<std::string>& uuid) const;
    std::optional<bool> legacyFullScreen() const; // "fs"
    bool minimized() const;

    /// Stores the windowed frame, and under the display when one is given.
    void saveFrame(const QRect& frame, const std::optional<std::string>& uuid);
    void setMode(DisplayMode mode, const std::string& uuid);
    void setMinimized(bool minimized);
    const QVariantMap& values() const { return values_; }

private:
    QVariantMap values_;
};

/// Where a window opens: always on the primary screen (the first real one, or the first of all
/// when none is real); at the frame remembered for it when that lies mostly there, else centred in
/// its visible area with the remembered (or current) size, capped to it.
struct Placement {
    QRect frame;
    int screenIndex = 0;
    std::string how; // "primary display; saved frame already there" or "primary display"
    bool operator==(const Placement&) const = default;
};
std::optional<Placement> placeWindow(
    const SessionDisplayState& record, const std::vector<DisplayArea>& screens, const QSize& currentSize);

/// How a window opens, first rule that applies: left minimised and reopened by the app → stays
/// minimised; always full screen → full; the display's mode; else the legacy "fs" flag; else
/// windowed.
struct OpeningDecision {
    enum class Kind { stayMinimized, windowed, fullScreen };
    Kind kind = Kind::windowed;
    std::string why;
    bool operator==(const OpeningDecision&) const = default;
};
/// `legacy`, when given, stands in for the record's "fs" flag (a move home passes whether the
/// window was in full screen before it).
OpeningDecision decideOpening(const SessionDisplayState& record, const std::optional<std::string>& display,
    bool automatic, bool alwaysFullScreen, bool alwaysForAll, std::optional<bool> legacy = std::nullopt);

/// The display ids of the real screens.
std::set<std::string> realDisplayIds(const std::vector<DisplayArea>& screens);
/// After the screens changed: why the window goes home to the first real screen, or none. It goes
/// when it sits on a screen the app made, or when that primary display has just come back
/// (`before`: the real ids at the last check) and the window is elsewhere; never when only other
/// displays came or went. `windowScreen`: the window's screen in `screens`, -1 when none.
std::optional<std::string> moveHomeWhy(
    const std::set<std::string>& before, const std::vector<DisplayArea>& screens, int windowScreen);
/// Where a window moved home lands: its frame remembered for home when larger than 200 × 150 and
/// on home's screen, else centred in home's visible area at the remembered (else current) size.
QRect homeFrame(const SessionDisplayState& record, const DisplayArea& home, const QSize& currentSize);

/// Who asked for the last full-screen toggle, and when (uptime seconds).
struct FullScreenAsk {
    enum class Asker { titleButton, menu, chord, barButton, program, other };
    Asker asker = Asker::other;
    double at = 0;
    bool whileFullScreen = false;
};
/// Whether an exit from full screen was the person's choice: only his own exits change what the
/// next opening does.
struct ExitCause {
    std::string why;
    bool his = false;
    bool operator==(const ExitCause&) const = default;
};
ExitCause classifyExit(const std::optional<FullScreenAsk>& ask, double now, bool movingHome, bool closed);

} // namespace kovra::ui
