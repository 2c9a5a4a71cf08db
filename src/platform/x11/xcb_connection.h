#pragma once
// Private to the X11 backends: one xcb connection with the extensions screen capture uses, atoms
// and property helpers.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace kovra::platform::x11 {

// Owns a reply of xcb (malloc'ed).
template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> XcbReply<T> takeReply(T* reply)
{
    return XcbReply<T>(reply, &std::free);
}

// Whether the X server itself made `event`: the top bit of its type marks a copy that another
// client wrote and sent (SendEvent), which proves nothing of what happened. A guard or a grab
// decision reads only the server's own.
inline bool fromServer(const xcb_generic_event_t* event)
{
    return (event->response_type & 0x80) == 0;
}

// The name of the selection a compositing manager of the screen rooted at `root` owns (EWMH's
// _NET_WM_CM_S<screen>).
std::string compositorSelectionName(xcb_connection_t* c, xcb_window_t root);
// The owner of that selection now: XCB_WINDOW_NONE when no compositing manager runs.
xcb_window_t compositorOwner(xcb_connection_t* c, xcb_atom_t selection);

class XcbConnection {
public:
    // nullptr when the display does not open; `displayName` empty means $DISPLAY.
    static std::unique_ptr<XcbConnection> open(const std::string& displayName);
    // xcb_connect, one call at a time in the process: it finds the authority file through libXau,
    // whose XauFileName fills one static buffer (freed and remade when it is too short), so two
    // threads connecting at once race on it. Every connection of ours is made through here.
    static xcb_connection_t* connect(const char* displayName, int* screenNumber);
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool hasError() const { return xcb_connection_has_error(connection_) != 0; }

    bool hasShm() const { return hasShm_; }
    bool hasDamage() const { return hasDamage_; }
    bool hasXfixes() const { return hasXfixes_; }
    bool hasRandrMonitors() const { return hasRandrMonitors_; }
    bool hasComposite() const { return hasComposite_; }
    uint8_t damageEventBase() const { return damageEventBase_; }
    // Bits per pixel of ZPixmap images at the root depth, and whether they are little-endian.
    int rootBitsPerPixel() const { return rootBitsPerPixel_; }
    bool imageLsbFirst() const { return imageLsbFirst_; }

    // Interned atom (cached; thread-safe).
    xcb_atom_t atom(const char* name);
    std::string atomName(xcb_atom_t atom);

    // Property readers; nullopt when the property is missing or of another format.
    std::optional<std::vector<uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    std::optional<std::string> text(xcb_window_t window, xcb_atom_t property);

    // The compositing manager's selection of this connection's screen, and its owner now
    // (XCB_WINDOW_NONE: no compositing manager runs).
    xcb_atom_t compositorSelection();
    xcb_window_t compositorOwner();

    // Whether the window still exists (its attributes can be read).
    bool windowExists(xcb_window_t window);
    // A client message about `window` to the root window, as EWMH and ICCCM ask (not flushed).
    void rootMessage(xcb_window_t window, const char* type, std::initializer_list<uint32_t> data);

private:
    XcbConnection() = default;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    bool hasShm_ = false;
    bool hasDamage_ = false;
    bool hasXfixes_ = false;
    bool hasRandrMonitors_ = false;
    bool hasComposite_ = false;
    uint8_t damageEventBase_ = 0;
    int rootBitsPerPixel_ = 0;
    bool imageLsbFirst_ = true;
    std::mutex atomsMutex_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
    std::unordered_map<xcb_atom_t, std::string> atomNames_; // atoms are never freed while connected
};

} // namespace kovra::platform::x11
