#include "parlane/core/sdp.h"

#include <array>

namespace parlane {

namespace {
constexpr std::array<std::pair<SDPDirection, std::string_view>, 4> kDirections { {
    { SDPDirection::sendrecv, "sendrecv" },
    { SDPDirection::sendonly, "sendonly" },
    { SDPDirection::recvonly, "recvonly" },
    { SDPDirection::inactive, "inactive" },
} };

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The fmtp attribute of one line, when the line is one with both parts present.
std::optional<SDPFmtp> readFmtp(std::string_view line)
{
    const std::string_view trimmed = sdpTrim(line);
    constexpr std::string_view prefix = "a=fmtp:";
    if (!startsWith(trimmed, prefix))
        return std::nullopt;
    const std::string_view rest = trimmed.substr(prefix.size());
    const auto space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view payload = rest.substr(0, space);
    const std::string_view config = rest.substr(space + 1);
    if (payload.empty() || config.empty())
        return std::nullopt;
    return SDPFmtp { std::string(payload), std::string(config) };
}
} // namespace

std::string_view sdpTrim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string_view rawValue(SDPDirection direction)
{
    for (const auto& [value, raw] : kDirections) {
        if (value == direction)
            return raw;
    }
    return {};
}

std::optional<SDPDirection> sdpDirectionFromRawValue(std::string_view raw)
{
    for (const auto& [value, text] : kDirections) {
        if (text == raw)
            return value;
    }
    return std::nullopt;
}

std::optional<SDPDirection> sdpDirectionFromLine(std::string_view line)
{
    const std::string_view trimmed = sdpTrim(line);
    if (!startsWith(trimmed, "a="))
        return std::nullopt;
    return sdpDirectionFromRawValue(trimmed.substr(2));
}

std::vector<std::string> SDPFmtp::parameters() const
{
    std::vector<std::string> result;
    std::string_view rest = config;
    while (true) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = sdpTrim(rest.substr(0, semicolon));
        if (!piece.empty())
            result.emplace_back(piece);
        if (semicolon == std::string_view::npos)
            break;
        rest = rest.substr(semicolon + 1);
    }
    return result;
}

std::optional<SDPDirection> SDPMediaSection::direction() const
{
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (auto direction = sdpDirectionFromLine(lines[i]))
            return direction;
    }
    return std::nullopt;
}

void SDPMediaSection::setDirection(SDPDirection direction)
{
    const std::string replacement = "a=" + std::string(rawValue(direction));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (sdpDirectionFromLine(lines[i])) {
            lines[i] = replacement;
            return;
        }
    }
    lines.push_back(replacement);
}

std::vector<SDPFmtp> SDPMediaSection::fmtps() const
{
    std::vector<SDPFmtp> result;
    for (const auto& line : lines) {
        if (auto fmtp = readFmtp(line))
            result.push_back(std::move(*fmtp));
    }
    return result;
}

bool SDPMediaSection::appendFmtpParameter(const std::string& parameter, const std::string& payload)
{
    for (auto& line : lines) {
        const auto fmtp = readFmtp(line);
        if (!fmtp || fmtp->payload != payload)
            continue;
        for (const auto& existing : fmtp->parameters()) {
            if (existing == parameter)
                return false;
        }
        line = "a=fmtp:" + fmtp->payload + " " + fmtp->config + ";" + parameter;
        return true;
    }
    return false;
}

SDP SDP::parse(std::string_view text)
{
    SDP sdp;
    if (text.find("\r\n") != std::string_view::npos)
        sdp.lineSeparator = "\r\n";
    else if (text.find('\n') != std::string_view::npos)
        sdp.lineSeparator = "\n";
    else if (text.find('\r') != std::string_view::npos)
        sdp.lineSeparator = "\r";
    else
        sdp.lineSeparator = "\n";

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(sdp.lineSeparator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + sdp.lineSeparator.size();
    }
    if (pieces.size() >= 2 && pieces.back().empty()) {
        pieces.pop_back();
        sdp.endsWithSeparator = true;
    }
    for (const auto piece : pieces) {
        if (startsWith(piece, "m="))
            sdp.mediaSections.push_back(SDPMediaSection { { std::string(piece) } });
        else if (!sdp.mediaSections.empty())
            sdp.mediaSections.back().lines.emplace_back(piece);
        else
            sdp.sessionLines.emplace_back(piece);
    }
    return sdp;
}

std::string SDP::write() const
{
    std::string out;
    bool first = true;
    auto append = [&](const std::string& line) {
        if (!first)
            out += lineSeparator;
        out += line;
        first = false;
    };
    for (const auto& line : sessionLines)
        append(line);
    for (const auto& section : mediaSections) {
        for (const auto& line : section.lines)
            append(line);
    }
    if (endsWithSeparator)
        out += lineSeparator;
    return out;
}

} // namespace parlane
