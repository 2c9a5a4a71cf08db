// The viewers of one leg that declared they decode H.265, 4:4:4 chroma and 10-bit video ("cap").
// The leg keeps one; the control channel records declarations, the leg reads them to choose its
// codec and clears them when viewers leave or the room reconnects. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class CodecDeclarations {
public:
    struct Noted {
        /// Log lines for each set that changed.
        std::vector<std::string> lines;
        /// The key declared H.265 for the first time.
        bool firstH265 = false;
    };
    /// An H.265 declaration with its optional chroma and depth flags.
    Noted declare(const std::string& key, std::optional<bool> chroma444, std::optional<bool> tenBit);
    void forget(const std::string& key);
    void clear();
    std::set<std::string> h265() const;
    std::set<std::string> chroma444() const;
    std::set<std::string> tenBit() const;

private:
    mutable std::mutex lock_;
    std::set<std::string> h265_;
    std::set<std::string> c444_;
    std::set<std::string> ten_;
};

} // namespace kovra
