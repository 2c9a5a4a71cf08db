// A line-level model of SDP text: session lines, media sections, direction
// attributes and fmtp lines. Everything it does not interpret is written back
// byte for byte with the input's own line separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlane {

/// Media direction attribute; the raw value is the case name ("sendrecv", ...).
enum class SDPDirection { sendrecv, sendonly, recvonly, inactive };

std::string_view rawValue(SDPDirection direction);
/// The direction with exactly this raw value.
std::optional<SDPDirection> sdpDirectionFromRawValue(std::string_view raw);
/// The direction of one attribute line ("a=recvonly", surrounding white space allowed).
std::optional<SDPDirection> sdpDirectionFromLine(std::string_view line);

/// One "a=fmtp:<payload> <config>" attribute.
struct SDPFmtp {
    std::string payload;
    std::string config;

    /// The configuration split at ";", empty pieces dropped, each trimmed.
    std::vector<std::string> parameters() const;
    bool operator==(const SDPFmtp&) const = default;
};

/// One media section; lines[0] is its "m=" line.
struct SDPMediaSection {
    std::vector<std::string> lines;

    /// The first direction attribute after the "m=" line.
    std::optional<SDPDirection> direction() const;
    /// Replaces the first direction attribute, or appends one as the last line.
    void setDirection(SDPDirection direction);
    /// Every well-formed fmtp line of the section, in order.
    std::vector<SDPFmtp> fmtps() const;
    /// Appends ";<parameter>" to the fmtp line of `payload` unless that exact
    /// parameter is there already. Returns whether the section changed.
    bool appendFmtpParameter(const std::string& parameter, const std::string& payload);

    bool operator==(const SDPMediaSection&) const = default;
};

/// A parsed SDP text. Parsing never fails; write() of an unchanged model
/// returns the parsed text exactly.
struct SDP {
    std::vector<std::string> sessionLines;
    std::vector<SDPMediaSection> mediaSections;
    std::string lineSeparator = "\n";
    bool endsWithSeparator = false;

    static SDP parse(std::string_view text);
    std::string write() const;
};

/// Trims spaces, tabs, carriage returns and line feeds at both ends.
std::string_view sdpTrim(std::string_view text);

} // namespace parlane
