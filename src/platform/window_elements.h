// The controls inside other programs' windows (buttons, check boxes, text fields…): hit-testing a
// point, walking up to a parent, pressing one. Only the sim (SimWindowElements) exists: X11 has
// no element tree below the window, and the desktop's accessibility bus (AT-SPI) is not read for
// this yet, so on a real desktop there is no source and clicks go out as pointer events.
#pragma once

#include "platform/screen_capture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct UIElement {
    uint64_t id = 0; // equal ids, equal elements
    std::string role; // "AXButton", "AXTextField", …
    CaptureRect frame;
    bool enabled = true;
    std::vector<std::string> actions; // "AXPress", …
    std::optional<uint64_t> parent;
    std::optional<uint32_t> window; // the top-level window it lies in
    bool operator==(const UIElement&) const = default;
};

class WindowElements {
public:
    /// Outcomes of a press, as the accessibility API numbers them.
    static constexpr int pressed = 0;
    static constexpr int actionUnsupported = -25206;
    static constexpr int cannotComplete = -25204;

    virtual ~WindowElements() = default;
    /// The deepest element of the process at a desktop point; an error code when the hit test fails.
    virtual std::optional<UIElement> hitTest(int32_t pid, double x, double y, int& error) = 0;
    virtual std::optional<UIElement> element(uint64_t id) = 0;
    /// Presses the element; one of the outcomes above or another error code.
    virtual int press(uint64_t id) = 0;
};

/// The sim: elements a test places; a hit is the smallest containing frame of the process.
class SimWindowElements final : public WindowElements {
public:
    std::optional<UIElement> hitTest(int32_t pid, double x, double y, int& error) override;
    std::optional<UIElement> element(uint64_t id) override;
    int press(uint64_t id) override;

    void add(int32_t pid, const UIElement& element);
    /// What press() answers for an element (pressed unless set).
    void setPressOutcome(uint64_t id, int outcome);
    std::vector<uint64_t> presses() const;

private:
    mutable std::mutex lock_;
    std::map<uint64_t, std::pair<int32_t, UIElement>> elements_;
    std::map<uint64_t, int> outcomes_;
    std::vector<uint64_t> presses_;
};

} // namespace kovra::platform
