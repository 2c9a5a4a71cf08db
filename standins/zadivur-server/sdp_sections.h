// Reading the media sections of an SDP text: what the client sends, and under which track ids.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

enum class SdpDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpSection {
    std::string kind; // "audio", "video", "application"
    int port = 9;
    std::string mid;
    SdpDirection direction = SdpDirection::SendRecv;
    std::string msidStream;
    std::string msidTrack;
    std::vector<std::string> codecs; // encoding names from a=rtpmap, upper-case
    /// The offerer sends media on this section (not stopped, send direction).
    bool sending() const;
};

std::vector<SdpSection> parseSdpSections(const std::string& sdp);

/// The first "a=ice-ufrag:" value ("" when absent); a new one in an offer asks for an ICE restart.
std::string sdpIceUfrag(const std::string& sdp);

/// msid track ids of the sections the offerer is sending on.
std::vector<std::string> sendingTrackIds(const std::vector<SdpSection>& sections);

/// Sets "a=msid:<value>" (and the msid of "a=ssrc:" lines) in the sections with the given mids.
std::string rewriteMsids(const std::string& sdp, const std::map<std::string, std::string>& msidByMid);

} // namespace kovra::zadivur_server
