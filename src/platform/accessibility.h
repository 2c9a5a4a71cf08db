// Reading the focused text field of the desktop (length, caret, a few characters around it),
// for the check that typed keys land. Backends: AT-SPI on the accessibility bus (the caret
// reader's), and the sim (SimAccessibility), which answers what a test scripts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kovra::platform {

/// One reading of a text field; `measurable` when any of the four parts is present.
struct FieldReading {
    std::optional<std::string> text;
    std::optional<int64_t> length;
    std::optional<std::pair<int64_t, int64_t>> selection; // location, length
    std::optional<std::string> around; // up to 16 characters around the caret
    bool composing = false;
    bool secure = false;
    bool measurable() const { return text || length || selection || around; }
    bool operator==(const FieldReading&) const = default;
};

struct FocusedField {
    FieldReading reading;
    int64_t element = 0; // identifies the element (equal elements, equal values)
    int64_t field = 0; // names the field
    std::string app;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    /// The focused editable text field; nullopt when none can be read (no focus, not a text
    /// input, disabled, secure, no permission).
    virtual std::optional<FocusedField> readFocusedField() = 0;
    /// The last 4000 characters of the text in the main window of process `pid` (a terminal's
    /// screen); nullopt when unreadable. Only the sim answers: on the desktop a terminal's screen
    /// is read through the window elements (`WindowElements::windowText`).
    virtual std::optional<std::string> windowText(int32_t /*pid*/) { return std::nullopt; }
};

/// The process's reader over the desktop's accessibility bus; it reads nothing while no bus
/// answers. The first call comes from the main thread (it receives the bus's focus events).
std::shared_ptr<Accessibility> sharedAccessibility();

/// Sim: answers the scripted field, or nothing.
class SimAccessibility final : public Accessibility {
public:
    std::optional<FocusedField> readFocusedField() override
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        return field_;
    }
    void setFocusedField(std::optional<FocusedField> field)
    {
        std::lock_guard lock(mutex_);
        field_ = std::move(field);
    }
    std::optional<std::string> windowText(int32_t pid) override
    {
        std::lock_guard lock(mutex_);
        const auto it = windowTexts_.find(pid);
        if (it == windowTexts_.end())
            return std::nullopt;
        const std::string& text = it->second;
        std::size_t start = text.size() > 4000 ? text.size() - 4000 : 0;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start; // never from inside a character
        return text.substr(start);
    }
    /// Scripts the window text of a process; nullopt: unreadable.
    void setWindowText(int32_t pid, std::optional<std::string> text)
    {
        std::lock_guard lock(mutex_);
        if (text)
            windowTexts_[pid] = std::move(*text);
        else
            windowTexts_.erase(pid);
    }
    int reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::optional<FocusedField> field_;
    std::map<int32_t, std::string> windowTexts_;
    int reads_ = 0;
};

} // namespace kovra::platform
