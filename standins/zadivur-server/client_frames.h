// Reads the frame headers of a client's WebSocket stream as it arrives, to hold it to the rule the
// WebSocket library leaves unchecked: every frame a client sends is masked. Payloads are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::zadivur_server {

class ClientFrameScanner {
public:
    /// `skip`: bytes before the first frame (the upgrade request).
    explicit ClientFrameScanner(uint64_t skip = 0)
        : skip_(skip)
    {
    }
    /// Reads the next bytes of the stream; false once a frame is unmasked (later bytes are ignored).
    bool feed(std::string_view bytes);
    /// Bytes that can be passed over unread (the rest of a payload, or of the request).
    uint64_t skippable() const { return skip_; }
    /// Passes over `n` bytes, at most skippable().
    void pass(uint64_t n) { skip_ -= n < skip_ ? n : skip_; }
    bool broken() const { return broken_; }

private:
    uint64_t skip_;
    unsigned char header_[14] {};
    size_t have_ = 0;
    bool broken_ = false;
};

} // namespace kovra::zadivur_server
