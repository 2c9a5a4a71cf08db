// Reading the media sections of an SDP text: what the client sends, and under which track ids.
// All SDP the server reads goes through here (GStreamer's SDP parser underneath).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

enum class SdpDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpSection {
    std::string kind; // "audio", "video", "application"
    int port = 9;
    bool bundleOnly = false; // "a=bundle-only": port 0 then means bundled, not rejected
    std::string mid;
    SdpDirection direction = SdpDirection::SendRecv;
    std::string msidStream;
    std::string msidTrack;
    std::vector<std::string> codecs; // encoding names from a=rtpmap, upper-case
    std::vector<std::string> extensions; // header extension URIs from a=extmap
    std::vector<std::string> feedback; // a=rtcp-fb values without the payload type ("transport-cc")
    /// Port 0 without bundle-only: rejected (in an answer) or stopped (in an offer).
    bool rejected() const { return port == 0 && !bundleOnly; }
    /// The offerer sends media on this section (not stopped, send direction).
    bool sending() const;
};

/// The media sections in order; empty when the text is not SDP.
std::vector<SdpSection> parseSdpSections(const std::string& sdp);

/// The first "a=ice-ufrag:" value ("" when absent); a new one in an offer asks for an ICE restart.
std::string sdpIceUfrag(const std::string& sdp);

/// msid track ids of the sections the offerer is sending on.
std::vector<std::string> sendingTrackIds(const std::vector<SdpSection>& sections);

/// msid track ids of the offer's sending sections that the answer rejects (port 0, matched by mid):
/// the answerer cannot take them, typically for want of the codec.
std::vector<std::string> rejectedTrackIds(
    const std::vector<SdpSection>& offer, const std::vector<SdpSection>& answer);

/// The header extension of transport-wide congestion control: its feedback comes from the
/// receiving side of the media stack, so the server answers it.
inline constexpr const char* kTransportWideCcUri
    = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

/// `answer` made truthful about feedback to the offerer: each answered media section takes the
/// offer's transport-wide-cc extension (same id), and loses REMB feedback, which the server never
/// sends. Sections are matched by mid; rejected ones are left alone.
std::string withAnsweredFeedback(const std::string& offer, const std::string& answer);

/// A bundled description whose sections all carry the first section's DTLS fingerprint: the
/// media stack can give a section added in a renegotiation a fingerprint of its own, which it
/// then refuses to set ("differs from previous fingerprint"); bundled, only the first section's
/// transport runs DTLS. Unbundled descriptions are returned as they are.
std::string withOneFingerprint(const std::string& sdp);

/// Sets "a=msid:<value>" (and the msid of "a=ssrc:" lines) in the sections with the given mids.
std::string rewriteMsids(const std::string& sdp, const std::map<std::string, std::string>& msidByMid);

} // namespace kovra::zadivur_server
