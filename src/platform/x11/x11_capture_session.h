// One capture run's X resources and the work on them; private to the X11 capture stream.
#pragma once

#include "platform/screen_capture_output.h"
#include "platform/x11/x11_capture_stream.h"
#include "platform/x11/x11_segment_ring.h"
#include "platform/x11/xcb_connection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

namespace kovra::platform {

using x11::ImageSegment;
using x11::SegmentRing;
using x11::XcbConnection;

struct X11CaptureStream::Session {
    std::unique_ptr<XcbConnection> conn;
    ContentFilter filter;
    StreamConfiguration config;

    xcb_drawable_t drawable = 0;
    // A redirected window's own picture: read whole even where the window lies beyond the screen
    // (the window itself answers a read only for its part on the screen).
    xcb_pixmap_t windowPixmap = 0;
    int pixmapBorder = 0;
    int srcX = 0; // source rectangle in drawable coordinates
    int srcY = 0;
    int srcW = 0;
    int srcH = 0;
    bool windowMapped = true;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t region = 0;
    bool useShm = true;
    int imageDepth = 24;

    std::shared_ptr<SegmentRing> ring;
    OutputComposer composer;

    bool damaged = true;
    bool fullDirty = true;
    std::vector<CaptureRect> pendingDirty; // source coordinates
    std::optional<CapturePoint> pointer; // source coordinates, when over the source
    bool exclusionsDirty = true;
    std::vector<CaptureRect> exclusions; // source coordinates
    // Windows no picture may show (HiddenWindows), as of `hiddenGeneration`, and where they lie:
    // filled in every picture, whatever lies in front of them.
    bool hiddenRead = false;
    uint64_t hiddenGeneration = 0;
    std::vector<uint32_t> hidden;
    // Each hidden window and the windows holding it, up to its root child (none when it is gone),
    // as last walked; checked again with every picture.
    struct HiddenChain {
        uint32_t id = 0;
        std::vector<xcb_window_t> holders; // the window itself first
    };
    std::vector<HiddenChain> hiddenChains;
    bool hiddenChainsKnown = false;
    // Where the hidden windows lay when the picture was read: asked in the same server grab as the
    // image, so no move lands between the two.
    struct HiddenAsk {
        std::vector<xcb_query_tree_cookie_t> trees; // every holder of every chain, in order
        struct Place {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t where;
        };
        std::vector<std::optional<Place>> places; // one per chain
    };
    std::vector<CaptureRect> filled; // source coordinates
    // A display's places a hidden window's pixels may still hold (`stillTainted`), by its root
    // child, in root coordinates (they outlive a change of display): where it lay while this
    // picture and the last one were made, and what it uncovered that has not been drawn again
    // since (`lastDamage`). Every root child's visits are kept, each move's place before and
    // after, so a window that comes to hold a hidden one between two pictures brings its recent
    // places along, and one that drew and moved between a damage read and a grab is not lost.
    using Places = std::map<xcb_window_t, std::vector<CaptureRect>>;
    Places tainted, visited, visitedBefore;
    std::vector<CaptureRect> lastDamage; // root coordinates
    // Where each root child lies, from the set-up's look (inside a server grab with the event
    // selection) and its events since; root coordinates, borders included.
    std::map<xcb_window_t, CaptureRect> placeOf;
    // The hidden windows each tainted root child held: its taint is forgotten only once none of
    // them is hidden any more.
    std::map<xcb_window_t, std::vector<uint32_t>> heldIds;
    // The key of a window capture's own picture in `tainted` and `visited` (its coordinates).
    static constexpr xcb_window_t ownPicture = XCB_NONE;
    // A window capture's root child, and where the window's content lies in it (from the set-up).
    xcb_window_t windowTop = 0;
    std::optional<CapturePoint> offsetInTop;
    // Root children that hold an excepted window (a window manager's frame holds its client), and
    // the hidden windows' (`hiddenChains`): never composed from, never asked to draw again.
    std::vector<xcb_window_t> leftOutTopLevels;
    // Excepted windows of a plain display capture are replaced by what lies under them, composed
    // from the other windows' Composite backing; without Composite they stay black.
    bool composing = false;
    bool subwindowsRedirected = false;
    int64_t nextComposeNs = 0;
    std::optional<CaptureError> failure;

    // Binds the session to its filter: finds the source and sets up Damage. Throws CaptureError.
    void setUp();

    // Follows a display that moved or changed size; false (and `failure`) when it is gone.
    bool refreshDisplayFrame();

    // The picture of the window as it is now (after a map or a resize a new one stands).
    void nameWindowPixmap();

    void releaseWindowPixmap();

    // What reads the picture, and where the window's content starts in it.
    xcb_drawable_t readable() const { return windowPixmap ? windowPixmap : drawable; }
    int readOffset() const { return windowPixmap ? pixmapBorder : 0; }

    void tearDown();

    void addDirty(const CaptureRect& r);

    // Handles one event; sets `failure` when the source is gone.
    void handleEvent(xcb_generic_event_t* event);

    // Areas of the display to blank: excepted windows, and windows of applications left out,
    // each where no window kept in the picture lies in front of it.
    void refreshExclusions();

    // Takes a changed hidden list (one atomic read when it did not change); true when it changed.
    bool pickUpHidden();

    // Walks each hidden window's holders up to the root (round trips: outside any grab).
    void walkHiddenChains();

    // Asks where the hidden windows lie and checks their chains, requests only: sent inside the
    // server grab that holds the image read.
    HiddenAsk askHiddenPlaces();

    // The answers to `ask`: the hidden windows' frames in source coordinates, clipped to the
    // picture; none when a chain changed (a window reparented, made or gone: walked again).
    std::optional<std::vector<CaptureRect>> takeHiddenPlaces(const HiddenAsk& ask);

    // Fills `frames` from now on; the places that changed are read again in every picture of the
    // ring and count as changed. Gives those places.
    std::vector<CaptureRect> placeHidden(std::vector<CaptureRect> frames);

    // Notes a place a root child held (its events and the grabs; root coordinates), for `tainted`.
    void noteVisit(xcb_window_t top, const CaptureRect& frame);

    // A root child's place changed (or it mapped, unmapped or went: `to` none): both places are
    // visits.
    void moveTop(xcb_window_t top, std::optional<CaptureRect> to);

    // Selects the root's window events and learns every root child's place in the same server
    // grab, so each later move knows the place it left.
    void watchTopLevels();

    // A window capture's form of it: follows `tops` only (its own root child and the hidden
    // windows'; the root's events would be every window's, more than a resize storm leaves time
    // for); `inGrab` sends requests held with them.
    void watchTops(const std::vector<xcb_window_t>& tops, const std::function<void()>& inGrab = {});

    // A window capture's own picture starts as a copy of the screen where the window lies (when
    // it is redirected, mapped or resized): the hidden windows over it then are copied in, and
    // stay until the window draws there. Notes where they lie (`placeOf`, as of the event being
    // handled) as places of the picture's own taint. Without a known place of the window, the
    // whole picture.
    void taintCopiedPicture();

    // `frame` (root coordinates) in a window capture's own coordinates, clipped; none when it
    // misses the window, the whole picture when where the window lies is not known.
    std::optional<CaptureRect> inWindow(const CaptureRect& frame) const;

    // A display picture's places to fill: where the hidden windows lie as it is read and what their
    // pixels may still hold; the visits are counted from here on.
    std::vector<CaptureRect> stillTaintedPlaces();

    // A window no longer hidden that shows now may show what it left behind too.
    void forgetShownTaint();

    // Whether `window` is the root child of a hidden window.
    bool isHiddenTop(xcb_window_t window) const;

    // Refreshes the exclusions when they changed: what was left out and what is left out now are
    // read again in every picture of the ring and count as changed. Gives those areas.
    std::vector<CaptureRect> followExclusions();

    // Handles the events read while replies were awaited.
    void handleQueuedEvents();

    // The root child `window` lies in (itself when it is one); 0 when it is gone.
    xcb_window_t topLevelOf(xcb_window_t window);

    // An excepted or hidden window, or a root child holding one.
    bool leftOut(xcb_window_t window) const;

    // Every top-level window keeps its own picture (automatic redirection: the server still draws
    // the screen) while something is composed under excepted windows.
    void setComposing(bool on);

    // Clears every mapped window under `parent` (not the excepted ones) with exposures, so its
    // client paints it afresh. Bounded in depth and count.
    void exposeBelow(xcb_window_t parent, int depth);

    // Copies a tightly packed BGRX area read at (x, y) of the source into the segment, clipped.
    void place(
        ImageSegment& segment, const uint8_t* from, size_t available, int x, int y, int w, int h) const;

    // What lies under the excepted windows in `area` (source coordinates, whole pixels): the root
    // pixmap of the wallpaper (black without one), then every other mapped top-level window from
    // the back, read from its own backing.
    void composeUnder(ImageSegment& segment, const CaptureRect& area);

    // Pointer position over the source, or nullopt when it is elsewhere.
    std::optional<CapturePoint> queryPointer();

    // Notes pointer motion as damage around the old and new positions.
    void pollPointer();

    // Changed areas since the last picture (clears the server's damage).
    void collectDamage();

    // Reads `areas` of the source (whole pixels, disjoint) into their places in `segment`, all
    // requests sent before the first reply is awaited (`afterRequests` runs then). Areas as wide as
    // the picture land in place through shared memory; narrower ones go through the ring's scratch
    // segment, row by row. False when a read failed (`failure` set when the source or the
    // connection is gone).
    bool readImage(ImageSegment& segment, const std::vector<CaptureRect>& areas, SegmentRing& ring,
        const std::function<void()>& afterRequests = {});

    // Rows of a `w` × `h` area read tightly packed, into their place in `segment`.
    void copyRows(
        const uint8_t* from, size_t available, ImageSegment& segment, int x, int y, int w, int h) const;

    void noteReadError(xcb_generic_error_t* error);

    // In the areas just read: alpha to opaque (the X server leaves the pad byte undefined at
    // depth 24), excluded areas black (or composed), hidden windows' frames filled whole. Only a BGRA output
    // reads the alpha: a picture converted to YUV here never does, and the pass over the whole picture cost
    // 0.6 ms a frame (4 % of a core at 60 frames a second). A change of output format reads the whole picture
    // again, so no segment carries undefined bytes into a BGRA picture.
    void finishPixels(ImageSegment& segment, const std::vector<CaptureRect>& areas);

    // Draws the pointer's cursor image (premultiplied ARGB) over the picture; where it was drawn.
    std::optional<CaptureRect> drawCursor(ImageSegment& segment);
};

} // namespace kovra::platform
