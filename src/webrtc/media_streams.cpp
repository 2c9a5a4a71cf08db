#include "webrtc/internal/media_streams.h"

#include "webrtc/internal/forward_gate.h"
#include "webrtc/internal/frame_transform_probe.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/media_send_streams.h"
#include "webrtc/internal/payload_rewrite.h"
#include "webrtc/internal/payload_type_meanings.h"
#include "webrtc/internal/receive_state.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <set>

namespace kovra::webrtc::detail {

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

bool isH265Name(const std::string& n)
{
    return upper(n) == "H265" || upper(n) == "HEVC";
}

uint32_t randomSsrc()
{
    static std::mutex m;
    static std::mt19937 rng { std::random_device {}() };
    std::lock_guard lock(m);
    return std::uniform_int_distribution<uint32_t>(1, 0xfffffff0u)(rng);
}

void syncAll(const std::vector<GstElement*>& elements)
{
    for (GstElement* e : elements)
        gst_element_sync_state_with_parent(e);
}

} // namespace

std::vector<RtpCodecCapability> defaultCodecs(
    MediaKind kind, VideoEncoderFactory* encoders, VideoDecoderFactory* decoders)
{
    std::vector<RtpCodecCapability> out;
    if (kind == MediaKind::audio) {
        RtpCodecCapability opus;
        opus.name = "opus";
        opus.kind = MediaKind::audio;
        opus.clockRate = 48000;
        opus.numChannels = 2;
        opus.parameters = { { "minptime", "10" }, { "useinbandfec", "1" } };
        out.push_back(opus);
        return out;
    }
    std::vector<VideoCodecInfo> infos;
    if (encoders)
        infos = encoders->supportedCodecs();
    else if (decoders)
        infos = decoders->supportedCodecs();
    for (const auto& info : infos) {
        const std::string name = isH265Name(info.name) ? "H265" : upper(info.name);
        if (name != "H264" && name != "H265")
            continue; // only these have payloaders here
        if (std::any_of(out.begin(), out.end(), [&](auto& c) { return c.name == name; }))
            continue;
        RtpCodecCapability c;
        c.name = name;
        c.parameters = info.parameters;
        out.push_back(c);
    }
    return out;
}

// Bundled sections share one payload-type space: a codec keeps its number on every section of a
// connection, or the receiver reads a republished track's packets as the old codec's.
static int payloadTypeFor(const std::string& name, MediaKind kind)
{
    if (kind == MediaKind::audio)
        return 111;
    return upper(name) == "H265" ? 98 : 96;
}

// A forwarded stream's codec under this connection's number for it, whatever number its publisher
// gave it: the codec as an offer or answer would write it ("a=rtpmap:", "a=fmtp:") picks it.
static void numberForwardedCodec(GstCaps* caps, MediaKind kind, PayloadTypeMeanings& numbers)
{
    if (gst_caps_get_size(caps) == 0)
        return;
    const GstStructure* first = gst_caps_get_structure(caps, 0);
    int pt = -1;
    const gchar* name = gst_structure_get_string(first, "encoding-name");
    if (!name || !gst_structure_get_int(first, "payload", &pt))
        return;
    std::string rtpmap, fmtp;
    GstSDPMedia* media = nullptr;
    gst_sdp_media_new(&media);
    GstCaps* one = gst_caps_copy_nth(caps, 0);
    if (gst_sdp_media_set_media_from_caps(one, media) == GST_SDP_OK) {
        const std::string prefix = std::to_string(pt) + " ";
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
            const std::string value = a->value ? a->value : "";
            if (value.rfind(prefix, 0) != 0)
                continue;
            if (g_strcmp0(a->key, "rtpmap") == 0)
                rtpmap = value.substr(prefix.size());
            else if (g_strcmp0(a->key, "fmtp") == 0)
                fmtp = value.substr(prefix.size());
        }
    }
    gst_caps_unref(one);
    gst_sdp_media_free(media);
    if (rtpmap.empty())
        return;
    const auto number = numbers.codecNumber(rtpmap, fmtp, payloadTypeFor(name, kind));
    if (!number) {
        log(LogSeverity::warning, "forwarding " + std::string(name) + ": no payload type left for it");
        return;
    }
    for (guint i = 0; i < gst_caps_get_size(caps); ++i)
        gst_structure_set(gst_caps_get_structure(caps, i), "payload", G_TYPE_INT, *number, nullptr);
}

GstCaps* codecCaps(const std::vector<RtpCodecCapability>& codecs, MediaKind kind)
{
    GstCaps* caps = gst_caps_new_empty();
    std::set<int> used;
    int spare = kind == MediaKind::audio ? 112 : 100;
    for (const auto& c : codecs) {
        int payload = c.preferredPayloadType.value_or(payloadTypeFor(c.name, kind));
        while (!used.insert(payload).second)
            payload = spare++;
        GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, mediaKindName(kind),
            "encoding-name", G_TYPE_STRING, upper(c.name).c_str(), "payload", G_TYPE_INT, payload,
            "clock-rate", G_TYPE_INT, c.clockRate, nullptr);
        if (kind == MediaKind::video) {
            gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
        } else if (c.numChannels) {
            gst_structure_set(
                s, "encoding-params", G_TYPE_STRING, std::to_string(*c.numChannels).c_str(), nullptr);
        }
        // Profile and level come from the stream itself (the payloader reads the parameter sets);
        // fixing them here would refuse any other level the encoder picks for a frame size.
        for (const auto& [k, v] : c.parameters)
            if (k != "profile-level-id" && k != "level-asymmetry-allowed" && k != "profile-id"
                && k != "level-id")
                gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
        gst_caps_append_structure(caps, s);
    }
    return caps;
}

// ---- the transceiver entry -----------------------------------------------------------------

TransceiverEntry::TransceiverEntry() = default;

TransceiverEntry::~TransceiverEntry()
{
    stopStreams();
    if (sendSinkPad)
        gst_object_unref(sendSinkPad);
    if (receiveCaps)
        gst_caps_unref(receiveCaps);
    if (transceiver)
        gst_object_unref(transceiver);
}

void TransceiverEntry::addElement(GstElement* e)
{
    gst_bin_add(GST_BIN(sharedPipeline()), e);
    std::lock_guard lock(elementsMutex);
    elements.push_back(GST_ELEMENT(gst_object_ref(e)));
}

namespace {

GstPad* requestSinkPad(GstElement* webrtc)
{
    GstPad* pad = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!pad)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the peer connection has no free send slot");
    return pad;
}

void watchKeyRequests(GstPad* pad, std::shared_ptr<KeyFrameSignal> signal)
{
    auto* data = new std::shared_ptr<KeyFrameSignal>(std::move(signal));
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            // Made on the thread that added the probe, freed by whichever thread removes it.
            const platform::HandoverScope handover;
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (ev && gst_video_event_is_force_key_unit(ev))
                (*static_cast<std::shared_ptr<KeyFrameSignal>*>(data))->raise();
            return GST_PAD_PROBE_OK;
        },
        data,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<KeyFrameSignal>*>(data);
        });
}

} // namespace

void TransceiverEntry::attachSender(GstElement* webrtc, std::shared_ptr<MediaStreamTrack> newTrack)
{
    sendSsrc = randomSsrc();
    if (kind == MediaKind::video)
        rtxSsrc = randomSsrc();
    sendSinkPad = requestSinkPad(webrtc);
    g_object_get(sendSinkPad, "transceiver", &transceiver, nullptr);
    if (!transceiver)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "cannot link the send chain");
    buildSendChain(codecs.front());
    replaceTrack(std::move(newTrack));
}

void TransceiverEntry::buildSendChain(const RtpCodecCapability& codec)
{
    GstElement* src = makeElement("appsrc");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
        "max-bytes", guint64(kind == MediaKind::video ? 8 << 20 : 1 << 20), nullptr);
    std::vector<GstElement*> chain { src };
    GstElement* pay = nullptr;
    if (kind == MediaKind::video) {
        const bool hevc = isH265Name(codec.name);
        GstCaps* caps = gst_caps_new_simple(hevc ? "video/x-h265" : "video/x-h264", "stream-format",
            G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
        g_object_set(src, "caps", caps, nullptr);
        gst_caps_unref(caps);
        chain.push_back(makeElement(hevc ? "h265parse" : "h264parse"));
        pay = makeElement(hevc ? "rtph265pay" : "rtph264pay");
        // Parameter sets travel in-band with every key frame (the encoders repeat them);
        // config-interval=-1 would split multi-slice access units.
        g_object_set(pay, "config-interval", 0, nullptr);
        // H.264 goes one NAL unit a packet (large ones in fragments), never aggregated: x264's
        // sliced threads cut a picture into a slice per thread, tiny where the screen stood
        // still, and aggregation packed them by the dozen into one packet. A browser's
        // depacketizer gives up on a packet of ten or more NAL units, so the web seat dropped
        // such frames and, once every key frame came so too, stopped for good.
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", hevc ? "zero-latency" : "none");
    } else {
        chain.push_back(makeElement("audioconvert"));
        chain.push_back(makeElement("audioresample"));
        GstElement* enc = makeElement("opusenc");
        gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
        chain.push_back(enc);
        pay = makeElement("rtpopuspay");
    }
    const int payloadType = codec.preferredPayloadType.value_or(payloadTypeFor(codec.name, kind));
    g_object_set(pay, "pt", guint(payloadType), "ssrc", guint(sendSsrc), nullptr);
    chain.push_back(pay);
    for (GstElement* e : chain) {
        gst_bin_add(GST_BIN(sharedPipeline()), e);
        sendElements.push_back(GST_ELEMENT(gst_object_ref(e)));
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            throw WebRtcError(WebRtcError::Kind::operationFailed, "cannot build the send chain");
    // One codec per sender: the payloader sends the first preference (set before linking: the
    // sink pad accepts only what the preferences allow).
    GstCaps* prefs = codecCaps({ codec }, kind);
    g_object_set(transceiver, "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    const bool linked = gst_pad_link(paySrc, sendSinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(paySrc);
    if (!linked)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "cannot link the send chain");
    // Encoded frames meet the sender's transformer just before the payloader: whole access
    // units after the parser (handed over in Annex-B form), Opus packets after the encoder.
    GstPad* framesOut = gst_element_get_static_pad(chain[chain.size() - 2], "src");
    addFrameTransformProbe(framesOut, sendTransform, kind,
        kind == MediaKind::video ? (isH265Name(codec.name) ? "H265" : "H264") : "OPUS", sendSsrc);
    gst_object_unref(framesOut);
    if (kind == MediaKind::video) {
        auto keyFlag = std::make_shared<KeyFrameSignal>();
        GstPad* srcPad = gst_element_get_static_pad(src, "src");
        watchKeyRequests(srcPad, keyFlag);
        gst_object_unref(srcPad);
        videoSend = std::make_unique<VideoSendStream>(src, codec, encoderFactory, keyFlag);
        if (!estimator) {
            const auto enc = effectiveEncoding(parameters.encodings);
            const auto bounds = senderRateBounds(bandwidth,
                enc && enc->maxBitrateBps ? std::optional<int64_t>(*enc->maxBitrateBps) : std::nullopt,
                bandwidthShare);
            estimator.emplace(
                bandwidth.currentBps.value_or(kDefaultStartBitrateBps), bounds.minBps, bounds.maxBps);
        }
        videoSend->setTargetBitrate(estimator->estimateBps());
        videoSend->setConnected(connected_);
    } else {
        audioSend = std::make_unique<AudioSendStream>(src);
        audioSend->connected = bool(connected_);
    }
    syncAll(chain);
}

void TransceiverEntry::teardownSendChain()
{
    if (videoSend)
        videoSend->stop();
    if (!sendElements.empty() && sendSinkPad) {
        GstPad* peer = gst_pad_get_peer(sendSinkPad);
        if (peer) {
            gst_pad_unlink(peer, sendSinkPad);
            gst_object_unref(peer);
        }
    }
    for (GstElement* e : sendElements) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(sharedPipeline()), e);
        gst_object_unref(e);
    }
    sendElements.clear();
    videoSend.reset();
    audioSend.reset();
}

void addPayloadRewriteProbe(GstPad* pad, const std::shared_ptr<PayloadRewrite>& rewrite)
{
    auto* data = new std::shared_ptr<PayloadRewrite>(rewrite);
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        pad,
        GstPadProbeType(
            GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
            | GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
            // Made on the thread that added the probe, freed by whichever thread removes it.
            const platform::HandoverScope handover;
            return (*static_cast<std::shared_ptr<PayloadRewrite>*>(data))->onProbe(pad, info);
        },
        data,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<PayloadRewrite>*>(data);
        });
}

void TransceiverEntry::updateForwardedPayloadType(const GstSDPMessage* local)
{
    if (!payloadRewrite || !local || !transceiver)
        return;
    gchar* mid = nullptr;
    g_object_get(transceiver, "mid", &mid, nullptr);
    const std::string wantedMid = mid ? mid : "";
    g_free(mid);
    if (wantedMid.empty())
        return;
    for (guint m = 0; m < gst_sdp_message_medias_len(local); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(local, m);
        const gchar* thisMid = gst_sdp_media_get_attribute_val(media, "mid");
        if (!thisMid || wantedMid != thisMid)
            continue;
        // The first format of the media section that carries the forwarded codec.
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (!caps)
                continue;
            const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
            const bool same = name && upper(name) == payloadRewrite->encodingName;
            gst_caps_unref(caps);
            if (same) {
                if (payloadRewrite->target.exchange(pt) != pt)
                    log(LogSeverity::info,
                        "forwarded " + payloadRewrite->encodingName + " goes out as payload type "
                            + std::to_string(pt));
                return;
            }
        }
        return;
    }
}

bool TransceiverEntry::adoptOfferedSection(const GstSDPMedia* offered)
{
    if (!payloadRewrite || payloadRewrite->encodingName.empty() || !transceiver || mid() || !offered)
        return false;
    const char* media = gst_sdp_media_get_media(offered);
    if (!media || mediaKindName(kind) != std::string(media))
        return false;
    if (gst_sdp_media_get_port(offered) == 0 && !gst_sdp_media_get_attribute_val(offered, "bundle-only"))
        return false;
    // The offerer must be willing to receive in it.
    if (gst_sdp_media_get_attribute_val(offered, "sendonly")
        || gst_sdp_media_get_attribute_val(offered, "inactive"))
        return false;
    GstCaps* forwarded = nullptr; // what the publisher sends, as the offer path announces it
    g_object_get(transceiver, "codec-preferences", &forwarded, nullptr);
    if (!forwarded)
        return false;
    bool adopted = false;
    for (guint f = 0; f < gst_sdp_media_formats_len(offered) && !adopted; ++f) {
        const int pt = std::atoi(gst_sdp_media_get_format(offered, f));
        GstCaps* format = gst_sdp_media_get_caps_from_media(offered, pt);
        if (!format)
            continue;
        GstStructure* s = gst_caps_get_structure(format, 0);
        gst_structure_set_name(s, "application/x-rtp");
        const gchar* name = gst_structure_get_string(s, "encoding-name");
        if (name && upper(name) == payloadRewrite->encodingName) {
            // The forwarded stream under the offered payload type is the preference: webrtcbin
            // answers with its intersection with the section (and takes the stream's caps, which
            // the rewrite gives that payload type, as fitting it).
            GstCaps* wanted = gst_caps_copy(forwarded);
            for (guint i = 0; i < gst_caps_get_size(wanted); ++i)
                gst_structure_set(gst_caps_get_structure(wanted, i), "payload", G_TYPE_INT, pt, nullptr);
            if (gst_caps_can_intersect(wanted, format)) {
                g_object_set(transceiver, "codec-preferences", wanted, nullptr);
                payloadRewrite->target = pt;
                adopted = true;
                log(LogSeverity::info,
                    "forwarded " + payloadRewrite->encodingName
                        + " answers an offered section as payload type " + std::to_string(pt));
            }
            gst_caps_unref(wanted);
        }
        gst_caps_unref(format);
    }
    gst_caps_unref(forwarded);
    return adopted;
}

void TransceiverEntry::attachForward(GstElement* webrtc, TransceiverEntry& from,
    const ForwardingOptions& options, PayloadTypeMeanings& numbers)
{
    sendSsrc = from.receiveSsrc.value_or(0); // packets go on with the publisher's ssrc
    if (sendSsrc && kind == MediaKind::video)
        rtxSsrc = randomSsrc(); // retransmissions are this connection's own
    sendTrackId = options.trackId;
    if (sendTrackId.empty())
        if (auto source = from.remoteTrack())
            sendTrackId = source->trackId();
    GstElement* queue = makeElement("queue");
    g_object_set(queue, "max-size-buffers", guint(std::max(1, options.maxQueuedPackets)), "max-size-bytes",
        0u, "max-size-time", guint64(0), nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    addElement(queue);
    GstPad* sink = requestSinkPad(webrtc);
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    // Codec preferences from what the publisher sends, without its ssrc (the packets keep it) and
    // under this connection's number for the codec (the packets are given it on the way).
    // The tee learns its caps with the first packet, which may not have passed yet: then the
    // caps the stream arrived with stand in. Without preferences webrtcbin leaves the section
    // out of the offer and nothing is ever forwarded.
    GstPad* fromPad = gst_element_get_static_pad(from.receiveTee, "sink");
    GstCaps* current = gst_pad_get_current_caps(fromPad);
    gst_object_unref(fromPad);
    if (!current && from.receiveCaps && gst_caps_is_fixed(from.receiveCaps))
        current = gst_caps_ref(from.receiveCaps);
    if (!current)
        log(LogSeverity::warning, "forwarding a stream whose codec is not known yet");
    payloadRewrite = std::make_shared<PayloadRewrite>();
    if (current) {
        if (const gchar* name = gst_structure_get_string(gst_caps_get_structure(current, 0), "encoding-name"))
            payloadRewrite->encodingName = upper(name);
        GstCaps* prefs = gst_caps_copy(current);
        for (guint i = 0; i < gst_caps_get_size(prefs); ++i) {
            GstStructure* st = gst_caps_get_structure(prefs, i);
            gst_structure_remove_fields(st, "ssrc", "timestamp-offset", "seqnum-offset", nullptr);
            // The publisher's SSRC attributes ("ssrc-<n>-cname") would be written into the fmtp.
            gst_structure_filter_and_map_in_place(
                st,
                [](GQuark field, GValue*, gpointer) {
                    return gboolean(!g_str_has_prefix(g_quark_to_string(field), "ssrc-"));
                },
                nullptr);
        }
        numberForwardedCodec(prefs, kind, numbers);
        g_object_set(transceiver, "codec-preferences", prefs, nullptr);
        gst_caps_unref(prefs);
        gst_caps_unref(current);
    }
    // One encoding, whose active flag pauses this subscriber's copy of the stream.
    parameters.encodings = { RtpEncodingParameters {} };
    forwardSource = from.receive;
    forwardGate = std::make_shared<ForwardGate>();
    // Every key frame this subscriber needs (its own requests, a resumed encoding, the start of
    // forwarding) takes one route: the owner's hook, or the publisher's spaced requests.
    using AskKeyFrame = std::function<void()>;
    AskKeyFrame askKeyFrame;
    if (options.requestKeyFrame) {
        askKeyFrame = [hook = options.requestKeyFrame] { postToMain(hook); };
    } else {
        const int64_t intervalNs
            = std::chrono::duration_cast<std::chrono::nanoseconds>(options.keyFrameRequestInterval).count();
        askKeyFrame = [weak = std::weak_ptr<ReceiveState>(from.receive), intervalNs] {
            if (auto source = weak.lock())
                source->requestKeyFrameSpaced(intervalNs);
        };
    }
    GstPad* qsrc = gst_element_get_static_pad(queue, "src");
    addForwardGateProbe(qsrc, forwardGate, payloadRewrite->encodingName, askKeyFrame);
    // The subscriber's own key-frame requests stop here and take the same route.
    auto* ask = new AskKeyFrame(askKeyFrame);
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        qsrc, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            // Made on the thread that added the probe, freed by whichever thread removes it.
            const platform::HandoverScope handover;
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (!ev || !gst_video_event_is_force_key_unit(ev))
                return GST_PAD_PROBE_OK;
            (*static_cast<AskKeyFrame*>(data))();
            return GST_PAD_PROBE_DROP;
        },
        ask,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<AskKeyFrame*>(data);
        });
    // The publisher's stream ending (its track taken down) ends this copy only: an end-of-stream
    // reaching the subscriber's connection would stop every stream bundled with it.
    gst_pad_add_probe(
        qsrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            return ev && GST_EVENT_TYPE(ev) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(qsrc);
    // The queue runs before the tee feeds it: the tee pushes on its streaming thread at once, and
    // a push into a queue that is still stopped returns "flushing", which stops the publisher's
    // whole receive path for good (the tee has no other branch when nothing is decoded here).
    gst_element_sync_state_with_parent(queue);
    forwardQueue = queue;
    forwardSinkPad = sink;
    forwardTee = GST_ELEMENT(gst_object_ref(from.receiveTee));
    forwardKeyFrameRequest = askKeyFrame;
}

bool TransceiverEntry::linkForwardOnceNegotiated()
{
    if (!forwardSinkPad || forwardTeePad || !forwardTee || !mid())
        return false;
    // Not before: webrtcbin takes the caps of a linked input as what the transceiver sends, and
    // the publisher's payload type would then rule out any other the subscriber's offer gives.
    GstPad* qsrc = gst_element_get_static_pad(forwardQueue, "src");
    const GstPadLinkReturn linked = gst_pad_link(qsrc, forwardSinkPad);
    gst_object_unref(qsrc);
    forwardTeePad = gst_element_request_pad_simple(forwardTee, "src_%u");
    // The payload type is rewritten before the queue: its input accepts only caps that webrtcbin
    // accepts, which are the subscriber's.
    if (forwardTeePad) {
        addPayloadRewriteProbe(forwardTeePad, payloadRewrite);
        // A forwarded copy is one branch of the publisher's tee, and a tee stops its stream when a
        // branch answers with a fatal flow (this copy taken down, renegotiated or closed while the
        // publisher sends); that answer would travel back and pause the publisher's connection.
        // After the rewrite: the probe hands the buffers on itself.
        keepPushingWhateverItAnswers(forwardTeePad, "a forwarded copy");
    }
    GstPad* qsink = gst_element_get_static_pad(forwardQueue, "sink");
    const GstPadLinkReturn fed = forwardTeePad ? gst_pad_link(forwardTeePad, qsink) : GST_PAD_LINK_REFUSED;
    gst_object_unref(qsink);
    if (linked != GST_PAD_LINK_OK || fed != GST_PAD_LINK_OK) {
        log(LogSeverity::warning, "cannot link a forwarded stream (the publisher may be gone)");
        return false;
    }
    // The publisher's next key frame lets the new subscriber start.
    if (forwardKeyFrameRequest)
        forwardKeyFrameRequest();
    return true;
}

SectionStreams TransceiverEntry::announcedStreams() const
{
    std::lock_guard lock(announcedMutex);
    return announced;
}

void TransceiverEntry::setAnnouncedStreams(const SectionStreams& streams)
{
    std::lock_guard lock(announcedMutex);
    announced = streams;
}

std::optional<std::string> TransceiverEntry::mid() const
{
    if (!transceiver)
        return std::nullopt;
    gchar* value = nullptr;
    g_object_get(transceiver, "mid", &value, nullptr);
    std::optional<std::string> out;
    if (value && *value)
        out = value;
    g_free(value);
    return out;
}

std::optional<SectionStreams> TransceiverEntry::sentStreams(const std::string& cname) const
{
    if (senderId.empty()
        || (direction != RtpTransceiverDirection::sendRecv && direction != RtpTransceiverDirection::sendOnly))
        return std::nullopt;
    SectionStreams out;
    out.streamIds = streamIds;
    if (track)
        out.trackId = track->trackId();
    else if (!sendTrackId.empty())
        out.trackId = sendTrackId;
    else
        out.trackId = senderId;
    if (sendSsrc)
        out.ssrc = sendSsrc;
    if (sendSsrc && rtxSsrc)
        out.rtxSsrc = rtxSsrc;
    out.cname = cname;
    return out;
}

bool TransceiverEntry::replaceTrack(std::shared_ptr<MediaStreamTrack> newTrack)
{
    if (newTrack && newTrack->kind() != kind)
        return false;
    if (videoSend && track)
        static_cast<VideoTrack&>(*track).removeRenderer(videoSend.get());
    if (videoSend && newTrack != track)
        videoSend->forgetLastFrame();
    if (audioSend && track)
        static_cast<AudioTrack&>(*track).removeSink(audioSend.get());
    track = std::move(newTrack);
    if (videoSend) {
        auto* vt = static_cast<VideoTrack*>(track.get());
        videoSend->setEncoding(effectiveEncoding(parameters.encodings), vt && vt->source()->isScreencast());
        if (vt)
            vt->addRenderer(videoSend.get());
    }
    if (audioSend) {
        audioSend->track = track.get();
        if (track)
            static_cast<AudioTrack&>(*track).addSink(audioSend.get());
    }
    return true;
}

RtpParameters TransceiverEntry::currentParameters() const
{
    RtpParameters p = parameters;
    for (auto& e : p.encodings)
        if (sendSsrc && !e.ssrc)
            e.ssrc = sendSsrc;
    return p;
}

void TransceiverEntry::setParameters(const RtpParameters& p)
{
    if (p.encodings.size() != parameters.encodings.size())
        throw WebRtcError(WebRtcError::Kind::invalidArgument, "the number of encodings cannot change");
    for (const auto& e : p.encodings) {
        if (e.scaleResolutionDownBy && *e.scaleResolutionDownBy < 1.0)
            throw WebRtcError(WebRtcError::Kind::invalidArgument, "scaleResolutionDownBy below 1");
        if (e.maxFramerate && *e.maxFramerate < 0)
            throw WebRtcError(WebRtcError::Kind::invalidArgument, "negative maxFramerate");
    }
    parameters = p;
    for (auto& e : parameters.encodings)
        e.ssrc.reset();
    const auto enc = effectiveEncoding(parameters.encodings);
    if (forwardGate) {
        const bool resume = enc && !forwardGate->active.exchange(true);
        if (!enc)
            forwardGate->active = false;
        if (resume && forwardKeyFrameRequest)
            forwardKeyFrameRequest(); // the gate waits for the next key frame
    }
    if (videoSend) {
        auto* vt = static_cast<VideoTrack*>(track.get());
        videoSend->setEncoding(enc, vt && vt->source()->isScreencast());
        applyBandwidth(bandwidth, bandwidthShare, false);
    }
}

void TransceiverEntry::setCodecPreferences(const std::vector<RtpCodecCapability>& wanted,
    VideoEncoderFactory* encoders, VideoDecoderFactory* decoders)
{
    const auto available
        = defaultCodecs(kind, senderId.empty() ? nullptr : encoders, senderId.empty() ? decoders : nullptr);
    for (const auto& c : wanted) {
        if (c.kind != kind)
            throw WebRtcError(
                WebRtcError::Kind::invalidArgument, "codec " + c.mimeType() + " is of another kind");
        if (std::none_of(
                available.begin(), available.end(), [&](auto& a) { return upper(a.name) == upper(c.name); }))
            throw WebRtcError(
                WebRtcError::Kind::invalidArgument, "codec " + c.mimeType() + " is not available");
    }
    const auto next = wanted.empty() ? available : wanted;
    if (videoSend && upper(next.front().name) != upper(codecs.front().name)) {
        // The send chain is rebuilt for the new codec; once negotiated (the section has its mid)
        // the section keeps its codec.
        if (mid())
            throw WebRtcError(
                WebRtcError::Kind::unsupported, "a negotiated sending transceiver keeps its codec");
        auto keep = track;
        replaceTrack(nullptr);
        teardownSendChain();
        codecs = next;
        buildSendChain(codecs.front());
        replaceTrack(std::move(keep));
        return;
    }
    codecs = next;
    GstCaps* caps
        = codecCaps(senderId.empty() ? codecs : std::vector<RtpCodecCapability> { codecs.front() }, kind);
    g_object_set(transceiver, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
}

void TransceiverEntry::setConnected(bool up)
{
    connected_ = up;
    if (videoSend)
        videoSend->setConnected(up);
    if (audioSend)
        audioSend->connected = up;
}

void TransceiverEntry::requestKeyFrame(bool fir)
{
    if (receive)
        receive->requestKeyFrame(fir);
}

std::string TransceiverEntry::receiverId() const
{
    auto t = remoteTrack();
    return t ? t->trackId() : std::string();
}

std::shared_ptr<MediaStreamTrack> TransceiverEntry::remoteTrack() const
{
    if (!receive)
        return nullptr;
    if (receive->videoTrack)
        return receive->videoTrack;
    return receive->audioTrack;
}

void TransceiverEntry::applyBandwidth(const BandwidthSettings& settings, int share, bool restart)
{
    bandwidth = settings;
    bandwidthShare = std::max(1, share);
    if (!videoSend || !estimator)
        return;
    const auto enc = effectiveEncoding(parameters.encodings);
    const auto bounds = senderRateBounds(bandwidth,
        enc && enc->maxBitrateBps ? std::optional<int64_t>(*enc->maxBitrateBps) : std::nullopt,
        bandwidthShare);
    estimator->setBounds(bounds.minBps, bounds.maxBps);
    if (restart && bandwidth.currentBps)
        estimator->reset(*bandwidth.currentBps / bandwidthShare);
    videoSend->setTargetBitrate(estimator->estimateBps());
}

void TransceiverEntry::addStatistics(StatisticsReport& report, int64_t& availableBitrate,
    const std::map<uint32_t, uint32_t>& rtxBySsrc,
    const std::function<void(uint32_t, Statistics&)>& fromSession) const
{
    if (estimator)
        availableBitrate += estimator->estimateBps();
    bool reported = false;
    std::optional<Statistics> source;
    for (auto& [id, st] : report.statistics) {
        auto ssrc = st.number("ssrc");
        if (!ssrc)
            continue;
        if (st.type == "outbound-rtp" && videoSend && uint32_t(*ssrc) == sendSsrc) {
            const auto stages = videoSend->stages.snapshot(monotonicNs());
            st.values["kind"] = std::string("video");
            st.values["framesEncoded"] = uint64_t(videoSend->stats.framesEncoded);
            st.values["framesPerSecond"] = stages.encodeFps;
            st.values["totalEncodeTime"] = stages.totalEncodeSeconds;
            st.values["qualityLimitationReason"] = stages.limitation;
            st.values["qualityLimitationDurations"]
                = std::map<std::string, double> { { "none", stages.durations[0] },
                      { "cpu", stages.durations[1] }, { "bandwidth", stages.durations[2] },
                      { "other", stages.durations[3] } };
            // The capture's side: what the track handed this stream.
            source.emplace();
            source->id = "SV-" + std::to_string(sendSsrc);
            source->type = "media-source";
            source->timestamp_us = st.timestamp_us;
            source->values["kind"] = std::string("video");
            source->values["framesPerSecond"] = stages.captureFps;
            st.values["mediaSourceId"] = source->id;
            st.values["keyFramesEncoded"] = uint64_t(videoSend->stats.keyFramesEncoded);
            st.values["frameWidth"] = uint64_t(videoSend->stats.width);
            st.values["frameHeight"] = uint64_t(videoSend->stats.height);
            st.values["encoderImplementation"] = videoSend->implementationName();
            if (auto rid = effectiveEncoding(parameters.encodings); rid && rid->rid)
                st.values["rid"] = *rid->rid;
            if (videoSend->stats.targetBps > 0)
                st.values["targetBitrate"] = double(videoSend->stats.targetBps);
        }
        if (st.type == "inbound-rtp" && receive && receiveSsrc && uint32_t(*ssrc) == *receiveSsrc) {
            addReceiveStatistics(st);
            if (const auto rtx = rtxBySsrc.find(*receiveSsrc); rtx != rtxBySsrc.end())
                addRetransmissionsReceived(report, rtx->second, st, fromSession);
            reported = true;
        }
    }
    if (source)
        report.statistics.insert_or_assign(source->id, std::move(*source));
    // The media stack leaves out the inbound entry of a stream now and then (seen under load, and
    // on every read of a track republished in another codec once parity is on) although its
    // pictures arrive; what this side and the RTP session counted is reported anyway.
    if (!reported && receive && receiveSsrc && receive->framesReceived > 0) {
        Statistics st;
        st.id = "IT-" + std::to_string(*receiveSsrc);
        st.type = "inbound-rtp";
        st.timestamp_us = report.timestamp_us;
        st.values["ssrc"] = uint64_t(*receiveSsrc);
        if (fromSession)
            fromSession(*receiveSsrc, st);
        if (const auto rtx = rtxBySsrc.find(*receiveSsrc); rtx != rtxBySsrc.end())
            addRetransmissionsReceived(report, rtx->second, st, fromSession);
        addReceiveStatistics(st);
        report.statistics.emplace(st.id, std::move(st));
    }
}

void TransceiverEntry::addReceiveStatistics(Statistics& st) const
{
    st.values["kind"] = std::string(mediaKindName(kind));
    if (auto t = remoteTrack())
        st.values["trackIdentifier"] = t->trackId();
    if (kind == MediaKind::video) {
        st.values["framesReceived"] = uint64_t(receive->framesReceived);
        st.values["framesDecoded"] = uint64_t(receive->framesDecoded);
        st.values["keyFramesDecoded"] = uint64_t(receive->keyFramesDecoded);
        st.values["framesDropped"] = uint64_t(receive->framesDroppedAwaitingKeyFrame
            + receive->framesDroppedBehindDecoder + receive->stalePicturesNotShown);
        st.values["frameWidth"] = uint64_t(receive->width);
        st.values["frameHeight"] = uint64_t(receive->height);
        if (receive->framesDecoded > 0)
            st.values["decoderImplementation"] = receive->decoderImplementation;
        // Figures of our own receive queue and decoder; each is left out until it was measured.
        std::lock_guard lock(receive->timingsMutex);
        const auto& t = receive->timings;
        if (t.queueEmitted > 0) {
            st.values["jitterBufferDelay"] = t.queueDelaySeconds;
            st.values["jitterBufferEmittedCount"] = uint64_t(t.queueEmitted);
        }
        if (receive->framesDecoded > 0) {
            const int64_t now = monotonicNs();
            st.values["framesPerSecond"] = double(std::count_if(t.recentDecodedNs.begin(),
                t.recentDecodedNs.end(), [now](int64_t at) { return now - at <= 1'000'000'000; }));
            st.values["totalDecodeTime"] = t.decodeSeconds;
        }
        if (receive->framesDecoded > 1) {
            st.values["totalInterFrameDelay"] = t.interFrameSeconds;
            st.values["totalSquaredInterFrameDelay"] = t.squaredInterFrameSeconds;
        }
    }
}

void TransceiverEntry::addRetransmissionsReceived(const StatisticsReport& report, uint32_t rtxSsrc,
    Statistics& st, const std::function<void(uint32_t, Statistics&)>& fromSession) const
{
    // webrtcbin reports the RTX stream as an inbound stream of its own; the jitter buffer's
    // "packets-repaired" stays 0 in 1.22 although resends arrive and fill the gaps. When the report
    // leaves the RTX stream out, the RTP session's counts stand in.
    const Statistics* resends = nullptr;
    for (const auto* entry : report.ofType("inbound-rtp"))
        if (const auto ssrc = entry->number("ssrc"); ssrc && uint32_t(*ssrc) == rtxSsrc)
            resends = entry;
    Statistics fromRtpSession;
    if (!resends && fromSession) {
        fromSession(rtxSsrc, fromRtpSession);
        resends = &fromRtpSession;
    }
    if (!resends)
        return;
    if (const auto packets = resends->number("packetsReceived"))
        st.values["retransmittedPacketsReceived"] = uint64_t(*packets);
    if (const auto bytes = resends->number("bytesReceived"))
        st.values["retransmittedBytesReceived"] = uint64_t(*bytes);
}

void TransceiverEntry::applyFeedback(const StatisticsReport& report, const ReportBlockBook& blocks)
{
    if (!videoSend || !estimator || !sendSsrc)
        return;
    const auto block = blocks.latest(sendSsrc);
    if (!block)
        return;
    // Counted over the whole step: a report's own fraction covers only the last 20 ms or so.
    const auto share = lastFeedback ? lossShareBetween(*lastFeedback, *block) : std::nullopt;
    lastFeedback = block;
    BandwidthFeedback f;
    f.fractionLost = share.value_or(block->fractionLost / 256.0);
    for (const auto* st : report.ofType("remote-inbound-rtp"))
        if (auto ssrc = st->number("ssrc"); ssrc && uint32_t(*ssrc) == sendSsrc)
            f.roundTripTimeSeconds = st->number("roundTripTime");
    videoSend->setTargetBitrate(estimator->update(f, std::chrono::steady_clock::now()));
}

void TransceiverEntry::stopStreams()
{
    if (track)
        replaceTrack(nullptr);
    if (videoSend)
        videoSend->stop();
    // No picture reaches a renderer once the streams are stopped.
    if (receive)
        receive->stopDecodingThread();
}

namespace {

// webrtcbin holds buffers back at a sink pad until its transceiver is negotiated. A streaming thread
// waiting there keeps its element's stream lock, so stopping that element would wait forever.
// Flushing the webrtcbin pads our elements push into wakes such a thread (its push returns FLUSHING).
void flushWebRtcPadsAfter(GstElement* element)
{
    GstIterator* it = gst_element_iterate_src_pads(element);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        if (GstPad* peer = gst_pad_get_peer(GST_PAD(g_value_get_object(&item)))) {
            // Only webrtcbin's pads carry a transceiver; pads of other peer connections' chains
            // (a forward from our receive tee) are left alone.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(peer), "transceiver"))
                gst_pad_send_event(peer, gst_event_new_flush_start());
            gst_object_unref(peer);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

} // namespace

void TransceiverEntry::removeElements()
{
    // Only on close: the pads flushed here are never used again.
    if (sendSinkPad && !sendElements.empty())
        gst_pad_send_event(sendSinkPad, gst_event_new_flush_start());
    std::vector<GstElement*> gone;
    {
        std::lock_guard lock(elementsMutex);
        gone.swap(elements);
    }
    // The publisher's tee lets go of this copy first: the flushing below then never reaches it.
    if (forwardTeePad) {
        GstPad* peer = gst_pad_get_peer(forwardTeePad);
        if (peer) {
            gst_pad_unlink(forwardTeePad, peer);
            gst_object_unref(peer);
        }
        gst_element_release_request_pad(forwardTee, forwardTeePad);
        gst_object_unref(forwardTeePad);
        forwardTeePad = nullptr;
    }
    for (GstElement* e : gone)
        flushWebRtcPadsAfter(e);
    if (forwardTee) {
        gst_object_unref(forwardTee);
        forwardTee = nullptr;
    }
    if (forwardSinkPad) {
        gst_object_unref(forwardSinkPad);
        forwardSinkPad = nullptr;
    }
    teardownSendChain();
    if (sendSinkPad) {
        gst_object_unref(sendSinkPad);
        sendSinkPad = nullptr;
    }
    for (GstElement* e : gone) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(sharedPipeline()), e);
        gst_object_unref(e);
    }
    receiveTee = nullptr;
}

} // namespace kovra::webrtc::detail
