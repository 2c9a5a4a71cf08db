// The desktop picture of one screen area, under every window: what the lock covers show
// darkened. Thread-safe; each call reads the display afresh.
#pragma once

#include <QImage>
#include <QRect>

#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

class Wallpaper {
public:
    virtual ~Wallpaper() = default;
    /// The picture in `area` (root-window pixels): the window manager's desktop windows there
    /// (read through Composite, so the windows above them do not show), else the root window's
    /// background pixmap; none, with the reason in `why`, when there is neither.
    virtual std::optional<QImage> capture(const QRect& area, std::string* why) = 0;
    /// Whether the display offers Composite (the screen capture needs it to show what lies under
    /// a window it leaves out).
    virtual bool hasComposite() const = 0;
};

/// The X display's (`displayName` empty: $DISPLAY); none when it does not open.
std::unique_ptr<Wallpaper> createWallpaper(const std::string& displayName = {});

} // namespace kovra::platform
