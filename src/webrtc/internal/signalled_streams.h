// Internal: keeps RTP streams the remote description does not announce out of a connection's RTP
// sessions. A sender may start a new stream before the description that announces it has been
// applied here (an answerer sends as soon as it has answered, and loopback media outruns the
// signalling); the media stack cannot place such a stream, and may hand its packets to another
// section's receiver or take the process down. Its packets are dropped until the description that
// announces it is applied, and so are its reports once its packets were (the session learns a
// stream from its reports as well, and then never places it where the description says); the
// receiver then asks for the key frame it missed. A stream's sender reports also wait for its first
// packet to pass: a session that hears a sender report of a stream with no packet yet counts it a
// sender silent since the session began, times it out at its next report, and the media stack then
// forgets which section the stream belongs to. Other reports of streams that sent nothing here pass:
// they carry the far end's reception reports and key-frame requests.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::webrtc::detail {

class SignalledStreams {
public:
    /// The streams the remote description `sdp` announces: the ssrcs of its sending sections, or
    /// none to check when one of them announces none (the stack places such streams by other
    /// means).
    struct Announced {
        bool checked = false;
        std::set<uint32_t> ssrcs;
        /// When not checked for it: the (first) sending section that names no streams.
        std::string unnamedSection;
    };
    static Announced announcedBy(const std::string& sdp);
    /// Whose a received packet is: an RTP packet's stream, or the sender of an RTCP compound
    /// packet (named by its first report, `fromSender` when that is a sender report); none for
    /// what is neither (DTLS, runts).
    struct Origin {
        uint32_t ssrc = 0;
        bool report = false;
        bool fromSender = false;
        bool operator==(const Origin&) const = default;
    };
    static std::optional<Origin> originOf(const uint8_t* data, size_t size);

    /// The streams the remote description `next` places in a section other than the one the
    /// description handed before it (`previous`, empty for none) placed them in, or that `previous`
    /// did not announce.
    static std::vector<uint32_t> placedAnew(const std::string& previous, const std::string& next);
    /// Main thread, before a remote description that places `streams` anew goes to the media stack:
    /// their packets and reports are held until a description applied announces them. A report
    /// heard before the description would make the RTP session learn the stream, and webrtcbin 1.22
    /// note it as a stream of no section, which the description never corrects: its first packet
    /// then goes to the first section, on one connection the data channel, and webrtcbin
    /// dereferences the transceiver that section lacks.
    /// For an `offer`, no other stream's first packet passes either until this side's answer is
    /// applied: webrtcbin notes the offer's new streams under sections that have no transceiver until
    /// it writes the answer, and a jitter buffer made meanwhile (for any stream) makes it look up the
    /// transceiver of every stream it noted ("jitter_buffer_set_retransmission: code should not be
    /// reached"). Nor does the first report of a sender not heard yet (the session makes a jitter
    /// buffer for that too). Streams already flowing, and senders heard before, go on.
    void expect(const std::vector<uint32_t>& streams, bool offer = false);
    /// Main thread, after `expect` of a remote offer and before handing it to `webrtc`: returns once
    /// no packet that passed the check before is still on its way to the RTP session (bounded, 1 s),
    /// so none makes a jitter buffer after webrtcbin has noted the offer's streams.
    static void waitOutPacketsPastTheCheck(GstElement* webrtc);
    /// Main thread: the description that placed `streams` anew was refused.
    void unexpect(const std::vector<uint32_t>& streams);
    /// Makes webrtcbin forget the section it noted for each of `streams` (of no section, from a
    /// report heard before, or an earlier description's), so the description handed next places
    /// them. `sections`: the description's number of sections (each may be an RTP session of its own).
    static void forgetPlaces(GstElement* webrtc, const std::vector<uint32_t>& streams, unsigned sections);
    /// Whether `ssrc` is one of the streams this side sends in the RTP session of `sessionElement`
    /// (an rtpsession element).
    static bool sendsOwnStream(GstElement* sessionElement, guint ssrc);

    /// Main thread, after a remote description is applied. The streams a remote `offer` places
    /// anew stay held until this side's answer is applied: webrtcbin makes their sections'
    /// transceivers only with the answer, and a packet that comes first finds none.
    void setRemoteDescription(const std::string& sdp, bool offer = false);
    /// Main thread, after this side's answer is applied.
    void answered();
    /// Any thread: whether RTP of `ssrc` goes on into the session. A stream a description lets
    /// through unchecked (a sending section names no streams) is logged, once.
    bool passes(uint32_t ssrc);
    /// Any thread: whether RTCP from `ssrc` goes on: held out while its RTP is, and, for a sender
    /// report (`fromSender`), until its RTP has passed once. Says once per stream why its sender
    /// reports wait.
    bool reportPasses(uint32_t ssrc, bool fromSender);
    uint64_t dropped() const { return dropped_.load(); }
    /// Any thread: whether webrtcbin may hear that the RTP session dropped `ssrc` (a time-out, a
    /// goodbye), upon which it forgets the stream's section: not for a stream the remote
    /// description places (applied or handed on).
    bool mayForget(uint32_t ssrc);

    /// Puts the check on the RTP each transport of `webrtc` receives, now and for transports made
    /// later, and stands between each RTP session and webrtcbin's notes of where streams go: the
    /// notes come from the remote descriptions alone (a stream the session learns from a packet
    /// is noted as one of no section, and a description never corrects a note), and the notes of
    /// the streams they place outlive the session's time-outs and goodbyes (a stream noted again
    /// when it resumes has no section). webrtcbin hands a stream of no section to the first
    /// section's transceiver, and on one connection that section is the data channel's: it
    /// dereferences the transceiver it lacks and takes the process down. A session is known by
    /// rtpbin's new-storage signal just before it, on the same thread; one made otherwise is
    /// logged as unguarded.
    static void install(GstElement* webrtc, const std::shared_ptr<SignalledStreams>& streams);

private:
    mutable std::mutex mutex_;
    Announced announced_;
    /// Streams whose RTP was held out, newest last (a few: a peer that makes up streams cannot
    /// grow it).
    std::deque<uint32_t> held_;
    /// Announced streams whose RTP has passed (a subset of the announced ones).
    std::set<uint32_t> flowing_;
    /// Streams let through unchecked and logged, newest last (a few).
    std::deque<uint32_t> unchecked_;
    /// Streams whose sender reports were held for want of a first packet, said once each (a few).
    std::deque<uint32_t> waitingSenders_;
    /// Streams a description handed to the media stack places anew, until one applied announces
    /// them (a description's sending sections: bounded by its size).
    std::set<uint32_t> expected_;
    /// Of those, the ones an applied remote offer places, held until the answer is applied.
    std::set<uint32_t> awaitingAnswer_;
    /// A remote offer that places streams anew is with the media stack and not answered yet.
    bool offerUnanswered_ = false;
    /// Streams whose first packet was held for an unanswered offer, said once each (a few).
    std::deque<uint32_t> waitingForAnswer_;
    /// Senders of receiver reports (and feedback) that passed, newest last (a few).
    std::deque<uint32_t> reporters_;
    std::atomic<uint64_t> dropped_ { 0 };
};

} // namespace kovra::webrtc::detail
