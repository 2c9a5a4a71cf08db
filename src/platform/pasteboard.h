#pragma once
// The general pasteboard (the system clipboard): a change counter and typed items. Types are
// MIME-style names ("text/plain", "image/png") or the marker names other programs declare
// ("org.nspasteboard.ConcealedType"). The system backend is the Qt clipboard over the X11
// CLIPBOARD selection and must be used on the Qt main thread; the sim backend
// (sim/sim_pasteboard.h) is a scripted in-memory board for tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

struct PasteboardItem {
    std::string type;
    std::string data; // raw bytes; UTF-8 for text

    bool operator==(const PasteboardItem&) const = default;
};

class Pasteboard {
public:
    static constexpr std::string_view plainTextType = "text/plain";
    static constexpr std::string_view pngType = "image/png";

    virtual ~Pasteboard() = default;
    // Grows by at least one for every change of the content, ours or another program's.
    virtual std::int64_t changeCount() = 0;
    // The types on offer; reading them never reads the content.
    virtual std::vector<std::string> types() = 0;
    // The bytes of one type, none when it is not on offer.
    virtual std::optional<std::string> data(std::string_view type) = 0;
    // Clears the board and puts `items` on it as one change.
    virtual void write(const std::vector<PasteboardItem>& items) = 0;

    // The plain text (UTF-8), none when no text is on offer.
    std::optional<std::string> string() { return data(plainTextType); }
};

// The system clipboard of this display (one per process), made on first use on the main thread.
std::shared_ptr<Pasteboard> systemPasteboard();

} // namespace kovra::platform
