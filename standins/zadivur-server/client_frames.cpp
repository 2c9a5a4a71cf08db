#include "client_frames.h"

#include <algorithm>

namespace kovra::zadivur_server {
namespace {

constexpr unsigned char kMaskBit = 0x80;

/// Header length (2, then 2 or 8 length bytes, then the 4-byte mask) once its second byte is known.
size_t headerLength(unsigned char second)
{
    const unsigned char len = second & 0x7F;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
}

} // namespace

bool ClientFrameScanner::feed(std::string_view bytes)
{
    size_t at = 0;
    while (!broken_ && at < bytes.size()) {
        if (skip_ > 0) {
            const uint64_t n = std::min<uint64_t>(skip_, bytes.size() - at);
            skip_ -= n;
            at += size_t(n);
            continue;
        }
        header_[have_++] = static_cast<unsigned char>(bytes[at++]);
        if (have_ < 2)
            continue;
        if (!(header_[1] & kMaskBit)) {
            broken_ = true;
            break;
        }
        if (have_ < headerLength(header_[1]))
            continue;
        const unsigned char len = header_[1] & 0x7F;
        uint64_t payload = len;
        if (len >= 126) {
            payload = 0;
            for (size_t i = 2; i < have_ - 4; ++i)
                payload = (payload << 8) | header_[i];
        }
        skip_ = payload;
        have_ = 0;
    }
    return !broken_;
}

} // namespace kovra::zadivur_server
