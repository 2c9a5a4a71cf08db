// The session views that take keys and gestures captured outside them: the system key tap and the
// gesture tap hand what they take to the seat whose window is the active window. Main thread.
#pragma once

#include "app/viewer/input/gesture_tap.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

class ViewerSeats {
public:
    using KeyDelivery = std::function<void(std::int64_t code, bool down, std::uint64_t flags)>;
    using JsonDelivery = std::function<bool(const std::string& json)>;

    /// One registered view and its three delivery functions.
    class Seat final : public GestureSeat {
    public:
        std::string id;
        std::string label;
        QPointer<QWidget> view;
        KeyDelivery deliver;
        KeyDelivery gesture;
        JsonDelivery json;
        void deliverGesture(std::int64_t code, bool down, std::uint64_t flags) override;
        bool deliverJSON(const std::string& text) override;
    };

    static ViewerSeats& shared();

    /// Adds a seat for `view` (a seat already registered for the same view is replaced); its id.
    std::string add(
        QWidget* view, const std::string& label, KeyDelivery deliver, KeyDelivery gesture, JsonDelivery json);
    void remove(QWidget* view);
    /// The first seat whose view's window is the active window; none without one.
    Seat* keySeat();
    Seat* seat(const std::string& id);
    /// Hands a key to the key seat; the seat's id, or none when it was dropped (no seat window active).
    std::optional<std::string> deliverKey(std::int64_t code, bool down, std::uint64_t flags);
    /// Sends a key to one seat, active or not (an up still owed to it).
    void deliverKeyTo(const std::string& id, std::int64_t code, bool down, std::uint64_t flags);
    /// "keytrace: <phase> <key> <down|up> flags=0x<hex> -> <target>" while the trace is on.
    void trace(const std::string& phase, std::int64_t code, bool down, std::uint64_t flags, const Seat* seat);
    /// The trace switch: "viewer_key_trace", read once for the life of the process (absent: off).
    /// Turning it on writes a warning line, since the trace records every key typed.
    bool traceOn();
    /// Forgets the switch read (tests).
    void forgetTraceSwitch() { traceOn_.reset(); }
    /// Some seat's window is the active one.
    bool anyKeyWindow() { return keySeat() != nullptr; }
    /// "keyWindow=<window> frontmost=<app> seats=[<label>@'<title>'#<n>[ KEY], …]" for gate log lines.
    std::string gateDetail();

    /// The active top-level window (default: Qt's); tests replace it.
    std::function<QWidget*()> activeWindow;
    std::function<void(const std::string&)> log;
    /// Told of every key press handed to a seat, with the seat's view: keys the grab takes never
    /// reach the window, yet they are use of its session (default: the app's idle closer hears).
    std::function<void(QWidget* view)> keyUsed;

private:
    ViewerSeats();
    void prune();

    std::vector<std::unique_ptr<Seat>> seats_;
    int next_ = 0;
    std::optional<bool> traceOn_;
};

} // namespace kovra::viewer
