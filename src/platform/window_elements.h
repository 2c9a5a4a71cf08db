// The controls inside programs' windows (buttons, check boxes, text fields, menus…) as an element
// tree per process: the application element, children in order, each element's role, names,
// value, frame, state and actions; hit-testing a point, pressing, acting and setting values.
// Backends: AT-SPI on the desktop's accessibility bus (AtspiWindowElements, linux/), which reads
// and drives every program that exposes its widgets there; the sim (SimWindowElements), which
// holds the trees a test places. The app's own widgets are read through a backend of the app
// layer.
#pragma once

#include "platform/screen_capture.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::platform {

struct UIElement {
    uint64_t id = 0; // equal ids, equal elements
    std::string role; // "AXButton", "AXTextField", …
    CaptureRect frame;
    bool enabled = true;
    std::vector<std::string> actions; // "AXPress", …
    std::optional<uint64_t> parent; // none: a top-level child of its application
    std::optional<uint32_t> window; // the top-level window it lies in
    std::string title;
    std::string description;
    std::string value;
    std::string identifier;
    /// The desktop accessibility bus's own names beside them: its role ("push button") and the
    /// actions as the program names them ("click"); empty where the backend has none.
    std::string nativeRole {};
    std::vector<std::string> nativeActions {};
    bool operator==(const UIElement&) const = default;
};

/// One element's attributes as read, its children in order.
struct ElementReading {
    UIElement element;
    std::vector<uint64_t> children;
};

class WindowElements {
public:
    /// Outcomes, as the accessibility API numbers them.
    static constexpr int pressed = 0;
    static constexpr int illegalArgument = -25201;
    static constexpr int invalidElement = -25202;
    static constexpr int cannotComplete = -25204;
    static constexpr int attributeUnsupported = -25205;
    static constexpr int actionUnsupported = -25206;
    static constexpr int notImplemented = -25208;
    static constexpr int noValue = -25212;

    virtual ~WindowElements() = default;
    /// The deepest element of the process at a desktop point; an error code when the hit test fails.
    virtual std::optional<UIElement> hitTest(int32_t pid, double x, double y, int& error) = 0;
    virtual std::optional<UIElement> element(uint64_t id) = 0;
    /// Presses the element; one of the outcomes above or another error code.
    virtual int press(uint64_t id) = 0;

    /// Whether this facility may read and act on the process's tree.
    virtual bool trusted(int32_t pid) = 0;
    /// The application element of a process; none when it has no tree.
    virtual std::optional<uint64_t> application(int32_t pid) = 0;
    /// Reads one element (the application element too); 0 or an error code (cannotComplete: the
    /// program did not answer).
    virtual int read(uint64_t id, ElementReading& out) = 0;
    /// An element-valued attribute: "AXParent", and of an application "AXFocusedWindow",
    /// "AXFocusedUIElement", "AXMenuBar"; none when missing.
    virtual std::optional<uint64_t> related(uint64_t id, const std::string& attribute) = 0;
    /// Performs a named action ("AXPress", "AXShowMenu", …).
    virtual int perform(uint64_t id, const std::string& action) = 0;
    /// Sets a text attribute ("AXValue") or a boolean one ("AXFocused", …).
    virtual int setText(uint64_t id, const std::string& attribute, const std::string& text) = 0;
    virtual int setFlag(uint64_t id, const std::string& attribute, bool value) = 0;
    /// The element under a desktop point, whatever its process: (pid, element).
    virtual std::optional<std::pair<int32_t, UIElement>> elementAt(double x, double y) = 0;
    /// Sets a boolean attribute of an application element (Electron's "AXManualAccessibility").
    virtual int setApplicationFlag(int32_t pid, const std::string& attribute, bool value) = 0;
    /// Why the process's tree cannot be read (a sentence: "the accessibility bus does not answer",
    /// "sakura exposes no accessible tree"); empty when it can, or when the backend does not say.
    virtual std::string refusal(int32_t /*pid*/) { return {}; }
    /// The last 4000 characters of the terminal or text area in the process's main window (a
    /// terminal's screen); none when there is none or it cannot be read.
    virtual std::optional<std::string> windowText(int32_t /*pid*/) { return std::nullopt; }
};

/// A backend for other programs over the accessibility bus found through the session bus at
/// `sessionBusAddress` (empty: the process's own); `processAt` names the program on top at a
/// desktop point; `switchStateFile` keeps the desktop's accessibility switch while this process
/// holds it on. Needs a QCoreApplication; the switch goes back when the application quits.
std::shared_ptr<WindowElements> openDesktopWindowElements(const std::string& sessionBusAddress,
    std::function<std::optional<int32_t>(double x, double y)> processAt, const std::string& switchStateFile);

/// The process's one backend for other programs (made on first use): the process's session bus,
/// the X display's window stack for point lookups and the hit element's window, the switch state
/// in the app's data folder ("accessibility-switch.json"). Needs a QCoreApplication.
std::shared_ptr<WindowElements> desktopWindowElements();

/// The sim: elements a test places, per process; a hit is the smallest containing frame of the
/// process. Every action is recorded ("AXPress 7", "set AXValue 7 text", "flag AXFocused 7 1").
class SimWindowElements final : public WindowElements {
public:
    std::optional<UIElement> hitTest(int32_t pid, double x, double y, int& error) override;
    std::optional<UIElement> element(uint64_t id) override;
    int press(uint64_t id) override;
    bool trusted(int32_t pid) override;
    std::optional<uint64_t> application(int32_t pid) override;
    int read(uint64_t id, ElementReading& out) override;
    std::optional<uint64_t> related(uint64_t id, const std::string& attribute) override;
    int perform(uint64_t id, const std::string& action) override;
    int setText(uint64_t id, const std::string& attribute, const std::string& text) override;
    int setFlag(uint64_t id, const std::string& attribute, bool value) override;
    std::optional<std::pair<int32_t, UIElement>> elementAt(double x, double y) override;
    int setApplicationFlag(int32_t pid, const std::string& attribute, bool value) override;

    /// The application element's id of a process.
    static uint64_t applicationId(int32_t pid) { return 0xA000'0000'0000'0000ULL | uint32_t(pid); }
    /// Adds (or replaces) an element; children follow the order in which they were added.
    void add(int32_t pid, const UIElement& element);
    void remove(uint64_t id);
    /// What press() and perform() answer for an element (pressed unless set).
    void setPressOutcome(uint64_t id, int outcome);
    /// An element (or an application element) that does not answer reads.
    void setUnreadable(uint64_t id, bool unreadable);
    void setFocusedWindow(int32_t pid, std::optional<uint64_t> window);
    void setFocusedElement(int32_t pid, std::optional<uint64_t> element);
    /// While false, no process is trusted (true at start).
    void setTrusted(bool trusted);
    /// What setApplicationFlag answers (pressed unless set).
    void setApplicationFlagOutcome(int outcome);
    std::vector<uint64_t> presses() const;
    std::vector<std::string> actionsDone() const;
    size_t reads() const;

private:
    std::vector<uint64_t> childrenLocked(uint64_t id) const;
    mutable std::mutex lock_;
    std::map<uint64_t, std::pair<int32_t, UIElement>> elements_;
    std::vector<uint64_t> order_;
    std::map<uint64_t, int> outcomes_;
    std::set<uint64_t> unreadable_;
    std::map<int32_t, uint64_t> focusedWindow_;
    std::map<int32_t, uint64_t> focusedElement_;
    bool trusted_ = true;
    int applicationFlagOutcome_ = pressed;
    std::vector<uint64_t> presses_;
    std::vector<std::string> actions_;
    size_t reads_ = 0;
};

} // namespace kovra::platform
