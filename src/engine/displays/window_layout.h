// Where the windows of the ordinary applications sit, saved before a display change and put
// back after it (through the window manager: EWMH move and resize, see platform::Workspace).
// The put-back runs on its own serial thread ("kovra.windowlayout") so a slow server never holds
// the caller; the walk is taken on the caller's thread, which keeps the snapshot in memory.
#pragma once

#include "platform/workspace.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct WindowLayout {
    struct Saved {
        int32_t pid = 0;
        int index = 0; // position among the application's windows at snapshot time
        std::string title;
        platform::CaptureRect frame;
        bool operator==(const Saved&) const = default;
    };
    struct Restored {
        int moved = 0;
        int missing = 0; // the rest of the snapshot was found in place
        bool operator==(const Restored&) const = default;
    };

    /// Puts `saved` back on the layout queue (the snapshot is taken with snapshotBlocking).
    static QCoro::Task<Restored> restore(
        std::shared_ptr<platform::Workspace> workspace, std::vector<Saved> saved);
    /// The same on the calling thread.
    static std::vector<Saved> snapshotBlocking(platform::Workspace& workspace);
    static Restored restoreBlocking(platform::Workspace& workspace, const std::vector<Saved>& saved);
    /// Moves the ordinary applications' windows lying on `from` onto `to`, at the same offset and
    /// clipped to its size (pure placement in `placeOnto`); how many moved. Their saved frames
    /// bring them back.
    static int moveOntoBlocking(
        platform::Workspace& workspace, const platform::CaptureRect& from, const platform::CaptureRect& to);
    /// Where a window at `frame` on `from` goes on `to`; none when it does not lie on `from`.
    static std::optional<platform::CaptureRect> placeOnto(const platform::CaptureRect& frame,
        const platform::CaptureRect& from, const platform::CaptureRect& to);
    /// Saved records of one application to its current windows (by title, else by index); a
    /// current window is claimed at most once.
    static std::vector<std::optional<size_t>> match(
        const std::vector<Saved>& saved, const std::vector<std::string>& titles);
    /// A window that moved by less than 2 points on every edge is in place.
    static bool inPlace(const platform::CaptureRect& now, const platform::CaptureRect& saved);
};

} // namespace kovra
