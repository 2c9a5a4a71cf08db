#include "parlane/core/sdp_munging.h"

#include "parlane/core/sdp.h"

#include <charconv>
#include <vector>

namespace parlane {

namespace {
// The "m=" line split at single spaces with empty pieces dropped.
std::vector<std::string_view> mediaLinePieces(std::string_view line)
{
    std::vector<std::string_view> pieces;
    std::string_view rest = sdpTrim(line);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        if (!piece.empty())
            pieces.push_back(piece);
        if (space == std::string_view::npos)
            break;
        rest = rest.substr(space + 1);
    }
    return pieces;
}

bool isRtpSection(const std::vector<std::string_view>& pieces)
{
    return pieces.size() >= 3 && pieces[2].find("RTP/") != std::string_view::npos;
}
} // namespace

std::optional<std::int64_t> parseStartBitrateKbps(const std::optional<std::string>& value)
{
    if (!value || value->empty())
        return std::nullopt;
    std::string_view text = *value;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt; // out of range (the lowest 64-bit value is negative anyway)
    if (negative || magnitude < 1)
        return std::nullopt;
    return magnitude;
}

std::int64_t startBitrateMinimumKbps(std::int64_t kbps)
{
    return kbps < 1200 ? 300 : kbps / 4;
}

std::string mungeInactiveToRecvOnlyForMedia(std::string_view text)
{
    SDP sdp = SDP::parse(text);
    for (auto& section : sdp.mediaSections) {
        if (!isRtpSection(mediaLinePieces(section.lines.front())))
            continue;
        if (section.direction() == SDPDirection::inactive)
            section.setDirection(SDPDirection::recvonly);
    }
    return sdp.write();
}

std::string kovraMungeStartBitrate(std::string_view text, std::int64_t kbps)
{
    SDP sdp = SDP::parse(text);
    const std::string start = "x-google-start-bitrate=" + std::to_string(kbps);
    const std::string minimum = "x-google-min-bitrate=" + std::to_string(startBitrateMinimumKbps(kbps));
    for (auto& section : sdp.mediaSections) {
        const auto pieces = mediaLinePieces(section.lines.front());
        if (!isRtpSection(pieces) || pieces[0].substr(2) != "video")
            continue;
        for (const auto& fmtp : section.fmtps()) {
            section.appendFmtpParameter(start, fmtp.payload);
            section.appendFmtpParameter(minimum, fmtp.payload);
        }
    }
    return sdp.write();
}

std::string startBitrateReportLine(std::string_view appliedSdp, std::int64_t kbps)
{
    const std::string needle = "x-google-start-bitrate=" + std::to_string(kbps);
    const bool applied = appliedSdp.find(needle) != std::string_view::npos;
    return std::string("KOVRA-START-BITRATE: ") + (applied ? "APPLIED" : "NOT-APPLIED")
        + " kbps=" + std::to_string(kbps) + "\n";
}

} // namespace parlane

namespace parlane {

namespace {
// Length of the newline sequence starting at `i` (LF, CR, VT, FF, NEL, LS, PS), or 0.
std::size_t newlineLength(std::string_view text, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
        return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
        && (static_cast<unsigned char>(text[i + 2]) == 0xA8
            || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

std::string_view trimSpacesAndTabs(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
} // namespace

std::optional<std::uint64_t> parseSDPMaxMessageSize(std::string_view sdp)
{
    constexpr std::string_view prefix = "a=max-message-size:";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= sdp.size(); ++i) {
        const std::size_t length = i < sdp.size() ? newlineLength(sdp, i) : 1;
        if (length == 0)
            continue;
        const std::string_view line = trimSpacesAndTabs(sdp.substr(start, i - start));
        start = i + length;
        i = start - 1;
        if (line.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view value = trimSpacesAndTabs(line.substr(prefix.size()));
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (error != std::errc() || end != value.data() + value.size())
            return std::nullopt;
        return parsed;
    }
    return std::nullopt;
}

} // namespace parlane
