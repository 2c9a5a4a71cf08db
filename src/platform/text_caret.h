// The desktop's accessibility tree as the text-caret report reads it: an application's focused
// element and the few attributes of it the caret needs, plus a watch for focus and caret moves.
// The Linux backend speaks AT-SPI on the accessibility bus; without that bus it says why and
// reads nothing. Rectangles are in desktop points, origin top-left, y down.
#pragma once

#include "platform/screen_capture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kovra::platform {

/// One read of an accessibility attribute: a value, nothing, or no answer in time.
template <typename T> struct AxRead {
    std::optional<T> value;
    bool busy = false; // the application did not answer within the messaging time-out
};

/// What the caret reads need of an element.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual AxRead<std::string> role() = 0;
    virtual AxRead<std::string> subrole() = 0;
    virtual AxRead<std::pair<double, double>> position() = 0;
    virtual AxRead<std::pair<double, double>> size() = 0;
    virtual AxRead<std::pair<int64_t, int64_t>> selectedRange() = 0; // location, length
    virtual AxRead<CaptureRect> boundsForRange(int64_t location, int64_t length) = 0;
    /// Role "AXTextField", "AXTextArea" or "AXComboBox", subrole "AXSearchField", or an editable
    /// text value.
    virtual bool isTextInput() = 0;
};

/// An application's focused element, read with a short messaging time-out.
class AccessibleApplication {
public:
    virtual ~AccessibleApplication() = default;
    virtual AxRead<std::shared_ptr<AccessibleElement>> focusedElement() = 0;
};

class CaretReader {
public:
    virtual ~CaretReader() = default;
    /// Empty while the reader works; else why it reads nothing on this desktop.
    virtual std::string unavailableReason() const = 0;
    /// The application of that process, or nullptr.
    virtual std::shared_ptr<AccessibleApplication> application(int32_t pid) = 0;
    /// The process whose element took the focus last (0: none known). May ask the bus.
    virtual int32_t focusedProcess() = 0;
    /// `moved` runs on the thread that made the reader whenever a focus or caret moved.
    virtual void setOnCaretMoved(std::function<void()> moved) = 0;
};

/// This desktop's reader over the accessibility bus found through the session bus at
/// `sessionBusAddress` (empty: the process's session bus). Make it on a thread with an event loop.
std::shared_ptr<CaretReader> openCaretReader(const std::string& sessionBusAddress = {});

} // namespace kovra::platform
