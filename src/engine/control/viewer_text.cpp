#include "engine/control/viewer_text.h"

#include <cstdio>

namespace kovra {

std::string ViewerText::clean(std::string_view text, size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string piece;
        if (c == '\\') {
            piece = "\\\\";
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            piece = hex;
        } else {
            // Continuation bytes never start a cut: a multi-byte character stays whole or goes.
            size_t length = 1;
            if (c >= 0xf0)
                length = 4;
            else if (c >= 0xe0)
                length = 3;
            else if (c >= 0xc0)
                length = 2;
            length = std::min(length, text.size() - i);
            piece.assign(text.substr(i, length));
            if (out.size() + piece.size() > limit)
                break;
            out += piece;
            i += length - 1;
            continue;
        }
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
    }
    if (i < text.size())
        out += "…(" + std::to_string(text.size() - i) + " more bytes)";
    return out;
}

ViewerLineThrottle::Verdict ViewerLineThrottle::admit(const std::string& identity, double now)
{
    std::lock_guard guard(lock_);
    auto it = seen_.find(identity);
    if (it == seen_.end()) {
        if (seen_.size() >= maxIdentities) {
            for (auto old = seen_.begin(); old != seen_.end();) {
                old = now - old->second.at >= interval_ ? seen_.erase(old) : std::next(old);
            }
            if (seen_.size() >= maxIdentities)
                return { false, 0 };
        }
        seen_.emplace(identity, Entry { now, 0 });
        return { true, 0 };
    }
    if (now - it->second.at < interval_) {
        ++it->second.heldBack;
        return { false, 0 };
    }
    Verdict verdict { true, it->second.heldBack };
    it->second = Entry { now, 0 };
    return verdict;
}

} // namespace kovra
