// Where the text caret of the focused element is: the reads of an accessibility element that the
// focus watcher makes, and the pure geometry that turns character bounds into a caret rectangle.
// Rectangles are in desktop points, origin top-left, y down.
#pragma once

#include "platform/screen_capture.h"
#include "platform/text_caret.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

using CaretBox = platform::CaptureRect;

template <typename T> using AxRead = platform::AxRead<T>;
using AccessibleElement = platform::AccessibleElement;
using AccessibleApplication = platform::AccessibleApplication;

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
