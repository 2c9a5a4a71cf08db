// Negotiation: webrtcbin's configuration and signals, offers, answers and descriptions.
#include "webrtc/internal/peer_connection_impl.h"

namespace kovra::webrtc {

namespace detail {

GstWebRTCRTPTransceiverDirection toGst(RtpTransceiverDirection d)
{
    switch (d) {
    case RtpTransceiverDirection::sendRecv:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::sendOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::recvOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    default:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    }
}

std::optional<RtpTransceiverDirection> fromGst(GstWebRTCRTPTransceiverDirection d)
{
    switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
        return RtpTransceiverDirection::sendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
        return RtpTransceiverDirection::sendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
        return RtpTransceiverDirection::recvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
        return RtpTransceiverDirection::inactive;
    default:
        return std::nullopt;
    }
}

std::string replyError(GstPromise* promise, GstPromiseResult result)
{
    if (result != GST_PROMISE_RESULT_REPLIED)
        return "the operation was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply)
        return {};
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string msg = error ? error->message : "unknown error";
        g_clear_error(&error);
        return msg;
    }
    return {};
}

} // namespace detail

namespace {

// webrtc-style URLs ("stun:host:port") to the forms webrtcbin takes ("stun://host:port").
std::optional<std::string> gstIceUrl(const std::string& url, const IceServer& server)
{
    auto colon = url.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0)
        rest = rest.substr(2);
    if (scheme == "stun" || scheme == "stuns")
        return scheme + "://" + rest;
    if (scheme == "turn" || scheme == "turns") {
        auto esc = [](const std::string& s) {
            gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
            std::string r = e;
            g_free(e);
            return r;
        };
        return scheme + "://" + esc(server.username.value_or("")) + ":" + esc(server.credential.value_or(""))
            + "@" + rest;
    }
    return std::nullopt;
}

bool loopbackForced()
{
    const QByteArray v = qgetenv("KOVRA_WEBRTC_LOOPBACK_ONLY");
    return !v.isEmpty() && v != "0";
}

// The remote description webrtcbin holds now; safe on any thread.
std::string remoteDescriptionText(GstElement* webrtc)
{
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "remote-description", &desc, nullptr);
    if (!desc)
        return {};
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

std::optional<uint32_t> padSsrc(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    guint ssrc = 0;
    const bool found = caps && gst_caps_get_size(caps) > 0
        && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
    if (caps)
        gst_caps_unref(caps);
    return found ? std::optional<uint32_t>(ssrc) : std::nullopt;
}

} // namespace

void PeerConnectionImpl::applyIceConfig()
{
    // config.continualGatheringPolicy needs nothing here: libnice gathers once per stream, which is
    // what gathering once asks for; gathering continually has no counterpart (see configuration.h).
    const bool loopback = config.loopbackOnly || loopbackForced();
    g_object_set(webrtc, "bundle-policy",
        config.bundlePolicy == BundlePolicy::maxBundle       ? GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE
            : config.bundlePolicy == BundlePolicy::maxCompat ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                                                             : GST_WEBRTC_BUNDLE_POLICY_BALANCED,
        "ice-transport-policy",
        config.iceTransportPolicy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                               : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
        "latency", guint(std::max(0, config.jitterBufferLatencyMs)), nullptr);
    GstWebRTCICE* iceObj = nullptr;
    g_object_get(webrtc, "ice-agent", &iceObj, nullptr);
    if (iceObj) {
        if (loopback) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(iceObj, "add-local-ip-address", "127.0.0.1", &ok);
            GObject* agent = nullptr;
            g_object_get(iceObj, "agent", &agent, nullptr);
            if (agent) {
                g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceObj), "ice-tcp"))
            g_object_set(iceObj, "ice-tcp", gboolean(config.tcpCandidates && !loopback), nullptr);
        gst_object_unref(iceObj);
    }
    if (loopback)
        return;
    bool stunSet = false;
    for (const auto& server : config.iceServers) {
        for (const auto& url : server.urls) {
            auto g = gstIceUrl(url, server);
            if (!g) {
                log(LogSeverity::warning, "ignoring ICE server URL with an unknown scheme");
                continue;
            }
            if (g->rfind("stun", 0) == 0) {
                if (!stunSet)
                    g_object_set(webrtc, "stun-server", g->c_str(), nullptr);
                stunSet = true;
            } else {
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", g->c_str(), &ok);
                if (!ok)
                    log(LogSeverity::warning, "a TURN server was refused");
            }
        }
    }
}

void PeerConnectionImpl::connectSignals()
{
    const WeakPc weak = weak_from_this();
    using detail::connectWithData;

    auto onNegotiation = +[](GstElement*, WeakPc* w) {
        postToMain([w = *w] {
            auto pc = w.lock();
            if (pc && !pc->closed && pc->delegate)
                pc->delegate->shouldNegotiate();
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiation), weak));

    auto onCandidate = +[](GstElement*, guint mline, gchar* candidate, WeakPc* w) {
        std::string text = candidate ? candidate : "";
        if (text.rfind("a=", 0) == 0)
            text = text.substr(2);
        postToMain([w = *w, mline, text] {
            auto pc = w.lock();
            if (!pc || pc->closed || !pc->delegate)
                return;
            pc->delegate->didGenerateIceCandidate(
                IceCandidate(text, int(mline), pc->midOfLine(pc->local, mline)));
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), weak));

    auto onSignaling = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCSignalingState s;
        g_object_get(o, "signaling-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            static const SignalingState map[] = { SignalingState::stable, SignalingState::closed,
                SignalingState::haveLocalOffer, SignalingState::haveRemoteOffer,
                SignalingState::haveLocalPrAnswer, SignalingState::haveRemotePrAnswer };
            const SignalingState v = int(s) >= 0 && int(s) < 6 ? map[int(s)] : SignalingState::stable;
            if (v != pc->signaling) {
                pc->signaling = v;
                if (pc->delegate)
                    pc->delegate->didChangeSignalingState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::signaling-state", G_CALLBACK(onSignaling), weak));

    auto onIce = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCICEConnectionState s;
        g_object_get(o, "ice-connection-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            const auto v = IceConnectionState(std::clamp(int(s), 0, 6));
            if (v == IceConnectionState::checking || v == IceConnectionState::connected)
                detail::enlargeIceReceiveBuffers(pc->webrtc);
            if (v != pc->ice) {
                pc->ice = v;
                if (pc->delegate)
                    pc->delegate->didChangeIceConnectionState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::ice-connection-state", G_CALLBACK(onIce), weak));

    auto onGathering = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCICEGatheringState s;
        g_object_get(o, "ice-gathering-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            const auto v = IceGatheringState(std::clamp(int(s), 0, 2));
            detail::enlargeIceReceiveBuffers(pc->webrtc); // gathering made the sockets
            if (v != pc->gathering) {
                pc->gathering = v;
                if (pc->delegate)
                    pc->delegate->didChangeIceGatheringState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering), weak));

    auto onConnection = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCPeerConnectionState s;
        g_object_get(o, "connection-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            pc->setState(PeerConnectionState(std::clamp(int(s), 0, 5)));
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::connection-state", G_CALLBACK(onConnection), weak));

    auto onDataChannel = +[](GstElement* bin, GstWebRTCDataChannel* channel, WeakPc* w) {
        auto dc = detail::wrapDataChannel(channel, bin);
        postToMain([w = *w, dc] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            pc->channels.push_back(dc);
            if (pc->delegate)
                pc->delegate->didOpenDataChannel(dc);
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-data-channel", G_CALLBACK(onDataChannel), weak));

    auto onPadAdded = +[](GstElement* bin, GstPad* pad, WeakPc* w) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        const WeakPc weak = *w; // the copy marks the hand-over from the connecting thread
        auto pc = weak.lock();
        if (!pc)
            return; // the last reference is only ever dropped on the main thread
        std::lock_guard pads(pc->padLock);
        if (pc->padsClosed)
            return;
        // Bundled streams are told apart by the ssrc the remote description announces for each
        // section; the pad's own transceiver is only a fallback (the media stack may give every
        // bundled stream the first one when it cannot map the ssrc itself).
        // The emitting element, not `pc->webrtc`: a close on the main thread may be letting go of
        // that while this runs on the streaming thread.
        const std::string remote = remoteDescriptionText(bin);
        int index = -1;
        if (auto ssrc = padSsrc(pad))
            if (auto section = detail::sectionWithSsrc(remote, *ssrc); section && !section->mid.empty())
                index = pc->indexOfMid(section->mid);
        GstWebRTCRTPTransceiver* t = nullptr;
        g_object_get(pad, "transceiver", &t, nullptr);
        if (index < 0)
            index = t ? pc->indexOf(t) : -1;
        if (index < 0) {
            auto e = std::make_unique<TransceiverEntry>();
            e->transceiver = t ? GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t)) : nullptr;
            e->direction = RtpTransceiverDirection::recvOnly;
            index = pc->addEntry(std::move(e));
        }
        if (t)
            gst_object_unref(t);
        TransceiverEntry* e = pc->entry(index);
        if (!e)
            return; // closed meanwhile: the entries are gone
        SectionStreams announced;
        if (auto mid = e->mid())
            if (auto section = sectionWithMid(remote, *mid))
                announced = section->streams;
        try {
            e->attachReceivePad(pad, pc->config, pc->decoderFactory, announced, pc->mutex);
        } catch (const std::exception& ex) {
            log(LogSeverity::error, std::string("cannot receive a remote track: ") + ex.what());
            postToMain([pc] {});
            return;
        }
        postToMain([index, pc] {
            if (pc->closed)
                return;
            pc->announceReceiver(index);
        });
    };
    handlers.push_back(connectWithData(webrtc, "pad-added", G_CALLBACK(onPadAdded), weak));
}

void PeerConnectionImpl::create(
    bool offer, const MediaConstraints& c, PeerConnection::DescriptionHandler handler)
{
    if (closed) {
        postToMain([handler] {
            handler(
                std::nullopt, WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
        });
        return;
    }
    auto restart = c.mandatory.find(kMediaConstraintsIceRestart);
    if (offer
        && ((restart != c.mandatory.end() && restart->second == kMediaConstraintsValueTrue)
            || iceRestartPending)) {
        // webrtcbin 1.22 keeps its ICE credentials for the life of the connection: the offer is
        // made as usual and the existing ICE session continues.
        log(LogSeverity::info, "ICE restart requested: offering with the current ICE session");
        iceRestartPending = false;
    }
    const WeakPc weak = weak_from_this();
    const SdpType type = offer ? SdpType::offer : SdpType::answer;
    GstPromise* promise = promiseOnMain([weak, handler, type, offer](
                                            const std::string& error, GstStructure* reply) {
        auto pc = weak.lock();
        if (!pc || pc->closed) {
            handler(
                std::nullopt, WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
            return;
        }
        GstWebRTCSessionDescription* desc = nullptr;
        if (reply)
            gst_structure_get(
                reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (!desc) {
            handler(std::nullopt,
                WebRtcError(WebRtcError::Kind::operationFailed,
                    error.empty() ? std::string("no ") + (offer ? "offer" : "answer") + " was created"
                                  : error));
            return;
        }
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        std::string sdp = pc->withLocalStreams(text);
        g_free(text);
        if (offer) {
            if (auto stable = pc->payloadTypes.stabilised(sdp))
                sdp = std::move(*stable);
            else
                log(LogSeverity::warning, "offer: no payload type left to keep RED, ULPFEC and RTX apart");
        } else if (pc->remote) {
            sdp = detail::withOneConfigurationPerNumber(sdp, pc->remote->sdp());
        }
        SessionDescription sd(type, sdp);
        gst_webrtc_session_description_free(desc);
        handler(sd, std::nullopt);
    });
    if (detail::lossRepairWanted(config))
        detail::askForRepairOnVideoTransceivers(webrtc);
    if (detail::forwardErrorCorrectionWanted(config))
        detail::askForParityOnVideoTransceivers(webrtc, config.parityPercent);
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

void PeerConnectionImpl::setDescription(
    const SessionDescription& d, bool isLocal, PeerConnection::CompletionHandler handler)
{
    auto fail = [handler](WebRtcError::Kind kind, std::string message) {
        postToMain([handler, kind, message] { handler(WebRtcError(kind, message)); });
    };
    if (closed)
        return fail(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (d.type() == SdpType::rollback)
        return fail(WebRtcError::Kind::unsupported, "rollback is not supported");
    if (auto why = d.validationError(); !why.empty())
        return fail(WebRtcError::Kind::invalidArgument, "invalid session description: " + why);
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(d.sdp().c_str(), &sdp);
    if (!sdp)
        return fail(WebRtcError::Kind::invalidArgument, "invalid session description: not parseable");
    const GstWebRTCSDPType type = d.type() == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER
        : d.type() == SdpType::prAnswer                      ? GST_WEBRTC_SDP_TYPE_PRANSWER
                                                             : GST_WEBRTC_SDP_TYPE_ANSWER;
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    payloadTypes.learn(d.sdp());
    if (!isLocal) {
        repairStreams->setRemoteDescription(d.sdp()); // its streams' jitter buffers may come first
        parityStreams->setRemoteDescription(d.sdp());
    }
    announceRetransmissionStreams(); // before the RTX senders this description makes see a stream
    // Streams this description places anew are held until it is applied, and webrtcbin forgets
    // where it noted them before: it takes a stream's section from the description only when it
    // has no note of the stream.
    std::vector<uint32_t> placedAnew;
    if (!isLocal) {
        placedAnew = detail::SignalledStreams::placedAnew(handedRemoteSdp, d.sdp());
        handedRemoteSdp = d.sdp();
        signalled->expect(placedAnew, d.type() == SdpType::offer);
        if (d.type() == SdpType::offer && !placedAnew.empty())
            detail::SignalledStreams::waitOutPacketsPastTheCheck(webrtc);
        detail::SignalledStreams::forgetPlaces(webrtc, placedAnew, gst_sdp_message_medias_len(sdp));
    }
    const WeakPc weak = weak_from_this();
    GstPromise* promise = promiseOnMain([weak, handler, d, isLocal, placedAnew](
                                            const std::string& error, GstStructure*) {
        auto pc = weak.lock();
        if (!pc || pc->closed) {
            handler(WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
            return;
        }
        if (!error.empty()) {
            if (!isLocal) {
                pc->signalled->unexpect(placedAnew);
                pc->handedRemoteSdp = pc->remote ? pc->remote->sdp() : std::string();
            }
            handler(WebRtcError(WebRtcError::Kind::operationFailed, error));
            return;
        }
        (isLocal ? pc->local : pc->remote) = d;
        if (!isLocal)
            pc->signalled->setRemoteDescription(d.sdp(), d.type() == SdpType::offer);
        else if (d.type() != SdpType::offer)
            pc->signalled->answered();
        if (!isLocal && d.type() == SdpType::offer)
            pc->adoptOfferedSections(d.sdp());
        pc->syncTransceivers();
        pc->updateForwardedPayloadTypes();
        pc->announceRetransmissionStreams(); // forwarded streams linked now
        pc->linkNegotiatedForwards();
        handler(std::nullopt);
        if (!isLocal && !pc->closed)
            pc->applyRemoteSections(d.sdp());
    });
    g_signal_emit_by_name(
        webrtc, isLocal ? "set-local-description" : "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
}

} // namespace kovra::webrtc
