// Where the text caret of the focused element is: the reads of an accessibility element that the
// focus watcher makes, and the pure geometry that turns character bounds into a caret rectangle.
// Rectangles are in desktop points, origin top-left, y down.
#pragma once

#include "platform/screen_capture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

using CaretBox = platform::CaptureRect;

/// One read of an accessibility attribute: a value, nothing, or no answer in time.
template <typename T> struct AxRead {
    std::optional<T> value;
    bool busy = false; // the application did not answer within the messaging time-out
};

/// What the caret reads need of an element (the desktop's accessibility layer, or a test's).
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual AxRead<std::string> role() = 0;
    virtual AxRead<std::string> subrole() = 0;
    virtual AxRead<std::pair<double, double>> position() = 0;
    virtual AxRead<std::pair<double, double>> size() = 0;
    virtual AxRead<std::pair<int64_t, int64_t>> selectedRange() = 0; // location, length
    virtual AxRead<CaretBox> boundsForRange(int64_t location, int64_t length) = 0;
    /// Role "AXTextField", "AXTextArea" or "AXComboBox", subrole "AXSearchField", or a settable
    /// string value.
    virtual bool isTextInput() = 0;
};

/// An application's focused element, read with a 0.2 s messaging time-out.
class AccessibleApplication {
public:
    virtual ~AccessibleApplication() = default;
    virtual AxRead<std::shared_ptr<AccessibleElement>> focusedElement() = 0;
};

struct FocusReading {
    bool isText = false;
    std::optional<CaretBox> rect;
    bool isSecure = false;
    bool operator==(const FocusReading&) const = default;
};

struct CaretGeometry {
    /// The caret from the bounds of the characters after and before it, else (caret at 0) from the
    /// field itself; nullopt for a selection or when nothing usable is known.
    static std::optional<CaretBox> resolve(std::optional<CaretBox> nextCharBounds,
        std::optional<CaretBox> prevCharBounds, std::optional<int64_t> selectionLocation,
        std::optional<int64_t> selectionLength, std::optional<CaretBox> field);

    static std::optional<CaretBox> frame(AccessibleElement& element);
    static std::optional<CaretBox> boundsOfChar(AccessibleElement& element, int64_t index);
    /// Never for a secure (password) field.
    static std::optional<CaretBox> caretRect(AccessibleElement& element);
    /// nullopt when the application is busy; a late subrole counts as secure.
    static std::optional<FocusReading> readFocus(AccessibleApplication& app);
};

} // namespace kovra
