// SDP from the far end, through every reader of it: the stand-in media server's sections and
// rewrites (offer, answer), the WebRTC layer's media sections and stream lines, and the client's
// line model and mungings. The input is an offer, a zero byte, then an answer.
#include "fuzz_input.h"
#include "parlane/core/sdp.h"
#include "parlane/core/sdp_munging.h"
#include "sdp_sections.h"
#include "webrtc/internal/sdp_sections.h"

namespace {

void standIn(const std::string& offer, const std::string& answer)
{
    using namespace kovra::zadivur_server;
    const auto offered = parseSdpSections(offer);
    const auto answered = parseSdpSections(answer);
    (void)sdpIceUfrag(offer);
    (void)sendingTrackIds(offered);
    (void)rejectedTrackIds(offered, answered);
    (void)withAnsweredFeedback(offer, answer);
    (void)withOneFingerprint(offer);
    std::map<std::string, std::string> msids;
    for (const auto& section : offered)
        msids[section.mid] = "stream-a track-a";
    (void)rewriteMsids(offer, msids);
}

void layer(const std::string& sdp)
{
    using namespace kovra::webrtc::detail;
    const auto sections = parseMediaSections(sdp);
    std::map<int, SectionStreams> streams;
    for (const auto& section : sections) {
        (void)sectionWithMid(sdp, section.mid);
        for (uint32_t ssrc : section.ssrcs)
            (void)sectionWithSsrc(sdp, ssrc);
        SectionStreams s;
        s.streamIds = { "stream-a" };
        s.trackId = section.streams.trackId.value_or("track-a");
        s.ssrc = section.ssrcs.empty() ? 1234u : section.ssrcs.front();
        s.cname = "cname";
        streams[section.index] = s;
    }
    (void)withSectionStreams(sdp, streams);
}

void client(const std::string& sdp)
{
    auto model = parlane::SDP::parse(sdp);
    const std::string written = model.write();
    // What it does not interpret is written back byte for byte.
    if (parlane::SDP::parse(written).write() != written)
        __builtin_trap();
    (void)parlane::mungeInactiveToRecvOnlyForMedia(sdp);
    (void)parlane::kovraMungeStartBitrate(sdp, 5000);
    (void)parlane::startBitrateReportLine(sdp, 5000);
    (void)parlane::parseSDPMaxMessageSize(sdp);
    (void)parlane::parseStartBitrateKbps(sdp.substr(0, 32));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const std::string offer = in.until('\0');
    const std::string answer = in.rest();
    standIn(offer, answer);
    layer(offer);
    client(offer);
    return 0;
}
