#include "parlane/e2ee/frame_layout.h"

namespace parlane::e2ee {

namespace {
constexpr unsigned char kGuard = 0x80;

unsigned char at(const std::string& s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}

bool isPictureNal(const std::string& au, std::size_t header, bool hevc)
{
    if (hevc)
        return ((at(au, header) >> 1) & 0x3f) < 32; // VCL types 0-31
    const int type = at(au, header) & 0x1f;
    return type >= 1 && type <= 5;
}
} // namespace

std::optional<std::size_t> videoClearPrefixLength(const std::string& au, bool hevc)
{
    const std::size_t headerLength = hevc ? 2 : 1;
    // Each NAL unit begins after a 00 00 01 start code (a leading zero of 00 00 00 01 belongs
    // to the start code as well; it stays in clear either way).
    for (std::size_t i = 0; i + 3 + headerLength <= au.size(); ++i) {
        if (at(au, i) != 0 || at(au, i + 1) != 0 || at(au, i + 2) != 1)
            continue;
        const std::size_t header = i + 3;
        if (isPictureNal(au, header, hevc))
            return header + headerLength;
        i = header - 1;
    }
    return std::nullopt;
}

std::string escapeNalPayload(const std::string& data)
{
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 2);
    int zeros = 0;
    auto put = [&](unsigned char c) {
        if (zeros >= 2 && c <= 3) {
            out.push_back(char(3));
            zeros = 0;
        }
        out.push_back(char(c));
        zeros = c == 0 ? zeros + 1 : 0;
    };
    for (char c : data)
        put(static_cast<unsigned char>(c));
    put(kGuard);
    return out;
}

std::optional<std::string> unescapeNalPayload(const std::string& payload)
{
    std::string out;
    out.reserve(payload.size());
    int zeros = 0;
    for (char ch : payload) {
        const auto c = static_cast<unsigned char>(ch);
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(ch);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    if (out.empty() || at(out, out.size() - 1) != kGuard)
        return std::nullopt;
    out.pop_back();
    return out;
}

} // namespace parlane::e2ee
