// Internal: what the layer reads from and writes into the media sections of an SDP text that
// the media stack does not handle itself (stream ids and track ids, directions, send layers).
// Pure text functions with no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc::detail {

/// The lines of `sdp` by block, without line ends: [0] the session part, [i + 1] the i-th media
/// section; trailing empty lines dropped.
std::vector<std::vector<std::string>> sdpBlocks(const std::string& sdp);

/// The media streams a section's track belongs to ("a=msid:<stream id> <track id>", one line per
/// stream; "-" stands for no stream).
struct SectionStreams {
    std::vector<std::string> streamIds;
    std::optional<std::string> trackId;
    /// Written only: the RTP stream that carries the track, announced with "a=ssrc:" lines
    /// (CNAME and msid) so the far end can tell bundled streams apart before any packet arrives.
    std::optional<uint32_t> ssrc;
    /// Written only: the stream that carries `ssrc`'s retransmissions, announced with it in an
    /// "a=ssrc-group:FID" when the section has an RTX payload type.
    std::optional<uint32_t> rtxSsrc;
    std::string cname;
    bool operator==(const SectionStreams&) const = default;
};

enum class SectionDirection { sendRecv, sendOnly, recvOnly, inactive };

struct MediaSection {
    int index = 0; ///< m-line index
    std::string kind; ///< "audio", "video", "application"
    int port = 0; ///< 0: rejected or stopped, unless bundle-only
    bool bundleOnly = false;
    std::string mid;
    SectionDirection direction = SectionDirection::sendRecv;
    SectionStreams streams;
    std::vector<std::string> sendRids; ///< "a=rid:<id> send" in order
    std::vector<uint32_t> ssrcs; ///< from "a=ssrc:" lines, each once
    /// "a=ssrc-group:FID <media> <resends>": each stream's retransmission stream.
    std::map<uint32_t, uint32_t> rtxBySsrc;
    std::vector<int> parityPayloadTypes; ///< "a=rtpmap:<pt> ulpfec/…" in order
    /// True when the section's owner sends media in it.
    bool sends() const
    {
        return (port != 0 || bundleOnly) && kind != "application"
            && (direction == SectionDirection::sendRecv || direction == SectionDirection::sendOnly);
    }
};

/// The media sections of `sdp` in order. Stream ids come from "a=msid:" lines, else from
/// "a=ssrc:<n> msid:" attributes; never throws on malformed lines (they are skipped).
std::vector<MediaSection> parseMediaSections(const std::string& sdp);

/// The section with `mid`, if any.
std::optional<MediaSection> sectionWithMid(const std::string& sdp, const std::string& mid);
/// The section that announces the RTP stream `ssrc`, if any.
std::optional<MediaSection> sectionWithSsrc(const std::string& sdp, uint32_t ssrc);

/// Puts "a=msid:" lines (one per stream, "-" when there is none) into the sections given by
/// m-line index, replacing the msid lines they had (ssrc msid attributes name the first stream).
/// A section given its ssrc is announced by that stream alone: the ssrc and FID lines it had (the
/// media stack's own, under its CNAME) give way to the stream's CNAME and msid, and to its
/// retransmission stream (an FID group) when the section has an RTX payload type. An FID group of
/// SSRC 0 (the media stack's for a stream whose SSRC it does not know) goes from every section,
/// with its RTX stream's lines. Ids with blanks or line breaks are refused (the section is left as
/// it was, but for such a group). Line ends become CRLF.
std::string withSectionStreams(const std::string& sdp, const std::map<int, SectionStreams>& byIndex);

/// True when `id` may stand in an msid line (non-empty, no blanks or control characters).
bool isValidMsidToken(const std::string& id);

} // namespace kovra::webrtc::detail
