// Internal: payload types that keep their meaning for the life of a connection. webrtcbin 1.22
// numbers a section's RED, ULPFEC and RTX formats afresh in every offer, from the lowest numbers
// the codecs it knows of at that moment leave free; so a number that was one section's parity in
// one offer can be another section's codec in the next (the media server forwarding H.264, parity
// at 98, then H.265, whose codec is 98). The receiving RTP session keeps the first meaning it
// learnt of a number and takes the new codec's packets for parity: the track is never decoded.
// Our own offers are therefore renumbered here: codecs keep their numbers, and RED, ULPFEC and
// RTX take the number they had before on the connection, or one nothing has meant on it yet.
// A forwarded stream's codec takes the connection's number for that codec and its parameters, not
// the one its publisher chose: publishers number freely (a browser's H.264 at 127, where the
// connection has RED), and bundled sections may not give one number two meanings.
// Pure text functions with no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kovra::webrtc::detail {

/// What each dynamic payload type has meant on one connection: "h264/90000 packetization-mode=1"
/// (a codec's parameters in key order), "ulpfec/90000", "rtx/90000 apt=96". Main thread.
class PayloadTypeMeanings {
public:
    /// Learns the formats of every audio and video section of `sdp` (a description applied in
    /// either direction: the far end's numbers stand as they come).
    void learn(const std::string& sdp);

    /// `offer` (made by the media stack, not applied yet) with its RED, ULPFEC and RTX formats
    /// renumbered, then learnt: a format keeps the number its meaning had, else it takes the
    /// highest one nothing has meant (codecs take numbers from 96 up), so all video sections share
    /// one RED and one ULPFEC number, as bundled sections may. A codec that takes a number an
    /// earlier repair format had wins it; the repair format moves. Nothing when the numbers run out.
    std::optional<std::string> stabilised(const std::string& offer);

    /// The number of the codec `encoding` ("H264/90000", as in "a=rtpmap:") with the format
    /// parameters `parameters` (as in "a=fmtp:") on this connection: the one it already has, else
    /// `preferred` when nothing has meant that, else the lowest number nothing has meant; taken from
    /// now on. Nothing when every number means something else.
    std::optional<int> codecNumber(const std::string& encoding, const std::string& parameters, int preferred);

    std::optional<std::string> meaningOf(int payloadType) const;

private:
    std::map<int, std::string> meaning_;
};

/// `answer` with one configuration ("a=fmtp:") for each number its bundled sections give
/// differently: the one `offer` gives it (where the offer's number stands for the same encoding),
/// else that of the first answer section listing it. An answer can only use the offer's numbers,
/// and a forwarded stream brings its publisher's parameters (a browser's
/// "level-asymmetry-allowed=1;…" beside the host's "packetization-mode=1"): one number, two
/// configurations in one bundle. The receiver decodes from the stream's own parameter sets, so
/// the offerer's configuration serves both. Sections that agree are left as they are.
std::string withOneConfigurationPerNumber(const std::string& answer, const std::string& offer);

} // namespace kovra::webrtc::detail
