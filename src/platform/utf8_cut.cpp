#include "platform/utf8_cut.h"

namespace kovra::platform {

std::string cutUtf8(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return std::string(text);
    // Step back over continuation bytes to the lead byte of the character the budget splits;
    // at most three, so a run of stray continuation bytes is cut where the budget says.
    std::size_t end = bytes;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++back)
        --end;
    if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        end = bytes;
    return std::string(text.substr(0, end));
}

} // namespace kovra::platform
