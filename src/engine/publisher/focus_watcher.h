// Tells viewers when the focus on the host is in a text field and where its caret is. The watcher
// follows the focused element of the front application through the accessibility reader and
// reports text-focus changes and caret rectangles (desktop points, origin top-left, y down); the
// publisher turns them into "textFocus", "caret" and "caretField" messages placed in fractions of
// the captured display (FocusMessages). Every reader call runs on the watcher's own queue; state
// lives on the main thread, where results are checked against the attach generation again.
#pragma once

#include "engine/control/caret_feed.h"
#include "engine/control/caret_geometry.h"
#include "parlane/support/serial_queue.h"
#include "platform/screen_capture.h"

#include <QTimer>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

using FocusRect = platform::CaptureRect;

/// The pure placing and wording of the focus messages.
struct FocusMessages {
    /// The part of `r` on display `d`, in fractions of it, origin clamped to 0..1 (not a number
    /// counts as 0), width and height cut at the display's edge; none without overlap or when a
    /// side is 0.002 or less.
    static std::optional<FocusRect> normalizedFocusRect(const FocusRect& r, const FocusRect& d);
    /// {"t":"textFocus","on"[,"secure"][,"replay"],"attr":true[,"by"][,"x","y","w","h"]}.
    static nlohmann::json textFocus(bool on, bool secure, bool replay, const std::optional<std::string>& by,
        const std::optional<FocusRect>& field);
    /// "focus: textInput=…" with the secure, local-activity and field notes.
    static std::string textFocusLine(
        bool on, bool secure, bool active, const std::optional<FocusRect>& field);
    /// {"t":"caret","x","y","h"}: the caret's left and top edges in fractions of `d` and its
    /// height, at most 1 − y; none unless `d` is a real display holding the caret's left edge at
    /// its vertical middle.
    static std::optional<nlohmann::json> caret(const FocusRect& caret, const FocusRect& d);
    /// {"t":"caretField","x","y","w","h"} of the field on `d`; none when it is not on it.
    static std::optional<nlohmann::json> caretField(const FocusRect& field, const FocusRect& d);
};

class FocusWatcher : public std::enable_shared_from_this<FocusWatcher> {
public:
    /// A live watch of one application's focus and selection notices; destroying it ends them.
    class Observation {
    public:
        virtual ~Observation() = default;
    };
    struct Reader {
        /// The application of that process, read with short time-outs; none when unreadable.
        std::function<std::shared_ptr<AccessibleApplication>(int32_t pid)> application;
        /// Starts the notices "AXFocusedUIElementChanged", "AXFocusedWindowChanged" and
        /// "AXSelectedTextChanged" of that process, delivered on any thread; none when it
        /// cannot be watched.
        std::function<std::unique_ptr<Observation>(int32_t pid, std::function<void(std::string)> notice)>
            observe;
        /// Empty while the reader works; else why it reads nothing on this desktop.
        std::function<std::string()> unavailableReason;
    };
    /// The reader over the desktop's caret feed: its applications, and each focus or caret move
    /// of the watched process as "AXFocusedUIElementChanged" (the watcher re-reads the focus and
    /// then the caret).
    static Reader readerOver(std::shared_ptr<CaretFeed> feed);
    struct Hooks {
        std::function<void(bool isText, std::optional<FocusRect> rect, bool secure)> onTextFocusChange;
        std::function<void(const FocusRect& caret)> onCaret;
        /// The field, when a forced caret read finds no caret.
        std::function<void(const FocusRect& field)> onCaretField;
        /// Asked before any caret work.
        std::function<bool()> caretWanted;
        /// Absolute seconds, for when the last caret was reported.
        std::function<double()> now;
    };

    /// Main thread; inert until hooks are set.
    static std::shared_ptr<FocusWatcher> create(Reader reader);
    ~FocusWatcher();
    void setHooks(Hooks hooks);

    // Main thread.
    /// Watches another application (nothing for the one watched or a pid below 1).
    void attach(int32_t pid);
    /// The front application changed: attach and read its focus.
    void appActivated(int32_t pid);
    /// One notice of the watched application.
    void notice(const std::string& name);
    /// Re-reads the focused element and reports a text-focus change.
    void evaluate();
    /// Forgets what was reported and reads again, so the focus is reported to new viewers.
    void reportAfresh();
    /// Debounced caret read: requests closer together than `after` collapse into one made after
    /// the last; a forced request stays forced.
    void scheduleCaret(double after, bool force);
    void evaluateCaret(bool force);

    /// Origins and sizes differ by less than 4 points each.
    static bool similar(const FocusRect& a, const FocusRect& b);
    int32_t pid() const { return pid_; }

private:
    /// What the reader queue's work uses: never the watcher itself, so the watcher is only ever
    /// released on the main thread.
    struct AxCore {
        Reader reader;
        std::mutex genLock;
        uint64_t liveGen = 0;
        bool live(uint64_t gen)
        {
            std::lock_guard guard(genLock);
            return gen == liveGen;
        }
    };

    explicit FocusWatcher(Reader reader);
    void reportFocus(bool isText, std::optional<FocusRect> rect, bool secure);
    /// Runs `work` on the main thread while the watcher lives.
    static void onMain(std::weak_ptr<FocusWatcher> weak, std::function<void(FocusWatcher&)> work);

    const std::shared_ptr<AxCore> ax_;
    Hooks hooks_;
    parlane::SerialQueue axQueue_ { "kovra.focuswatcher.ax" };
    std::shared_ptr<Observation> observer_;
    int32_t pid_ = 0;
    uint64_t attachGen_ = 0;
    std::optional<bool> last_;
    std::optional<FocusRect> lastRect_;
    std::optional<bool> lastSecure_;
    std::optional<FocusRect> lastCaret_;
    double lastCaretAt_ = 0;
    std::unique_ptr<QTimer> caretWork_;
    bool pendingForce_ = false;
};

} // namespace kovra
